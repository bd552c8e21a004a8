// The data table shown under an answer: its sorting, its row count, and the texts it copies and
// saves (CSV, tab-separated, and the CSV file's name and bytes).

import type { Cell } from "./chart";

export interface DataTable {
  title?: string | undefined;
  sql: string;
  columns: string[];
  rows: Cell[][];
  truncated: boolean;
}

export type SortDirection = "descending" | "ascending";

export interface SortOrder {
  column: number;
  direction: SortDirection;
}

/** A click on a column header: a new column sorts descending, the same one turns around. */
export function nextSort(current: SortOrder | undefined, column: number): SortOrder {
  if (current?.column !== column) return { column, direction: "descending" };
  return { column, direction: current.direction === "descending" ? "ascending" : "descending" };
}

const collator = new Intl.Collator();

const isEmpty = (cell: Cell | undefined): boolean => cell === null || cell === undefined;

// Numbers against numbers by value, anything else as text in the user's locale order.
function compareCells(a: Cell, b: Cell): number {
  if (typeof a === "number" && typeof b === "number") return a - b;
  return collator.compare(String(a), String(b));
}

/** The rows in the order's direction (a stable sort); empty cells go last either way. */
export function sortRows(rows: Cell[][], order: SortOrder | undefined): Cell[][] {
  if (!order) return rows;
  const sign = order.direction === "ascending" ? 1 : -1;
  return [...rows].sort((first, second) => {
    const a = first[order.column];
    const b = second[order.column];
    if (isEmpty(a) || isEmpty(b)) return Number(isEmpty(a)) - Number(isEmpty(b));
    return sign * compareCells(a!, b!);
  });
}

const grouped = new Intl.NumberFormat("en-US", { maximumFractionDigits: 0 });

/** "1,234 rows", with a "+" when the query stopped before the last row. */
export function rowCountText(count: number, truncated: boolean): string {
  return `${grouped.format(count)}${truncated ? "+" : ""} rows`;
}

function csvCell(cell: Cell | undefined): string {
  if (cell === null || cell === undefined) return "";
  const text = typeof cell === "object" ? JSON.stringify(cell) : String(cell);
  return /[",\r\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

function delimited(columns: string[], rows: Cell[][], separator: string): string {
  return [columns, ...rows].map((row) => row.map(csvCell).join(separator)).join("\n");
}

/** The header and every row as CSV: empty for none, quoted where a cell needs it. */
export function csvText(columns: string[], rows: Cell[][]): string {
  return delimited(columns, rows, ",");
}

/**
 * The CSV text with tabs between the cells, which a spreadsheet pastes into columns; a comma inside
 * a cell stays in its quoted cell.
 */
export function tabText(columns: string[], rows: Cell[][]): string {
  return delimited(columns, rows, "\t");
}

const LONGEST_NAME = 60;
// The documents folder takes names of at most 120 bytes; ".csv" takes four of them.
const LONGEST_NAME_BYTES = 116;
const encoder = new TextEncoder();

/** The CSV file's name: the title's letters, digits, spaces, "_" and "-", or "data". */
export function csvFileName(title: string | undefined): string {
  const kept = (title || "data").replace(/[^\p{L}\p{N} _-]/gu, "").trim();
  let name = Array.from(kept).slice(0, LONGEST_NAME);
  while (encoder.encode(name.join("")).length > LONGEST_NAME_BYTES) name = name.slice(0, -1);
  return `${name.join("") || "data"}.csv`;
}

/** The CSV file's content: a byte-order mark, which spreadsheets need to read it as UTF-8, then the text. */
export function csvFileBytes(columns: string[], rows: Cell[][]): Uint8Array {
  return encoder.encode(`\uFEFF${csvText(columns, rows)}`);
}

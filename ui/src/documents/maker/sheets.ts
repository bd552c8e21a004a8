// Tables of a document as spreadsheets: the sheets of a model, the reading of a cell's text into a
// spreadsheet value, and the CSV and XLSX writers. The file editor uses the same helpers.

import writeXlsxFile from "write-excel-file/universal";
import type { Cell, CellObject } from "write-excel-file/universal";
import type { DocumentModel, TableCell } from "../documentModel";
import { plainText } from "../parse";
import { DEFAULT_ACCENT, tint } from "../templates";

export interface Sheet {
  name: string;
  header: TableCell[];
  rows: TableCell[][];
}

/** The name a sheet gets from a heading: characters a workbook refuses become spaces. */
function sheetName(text: string): string {
  const name = text
    .replace(/[[\]:*?/\\]/g, " ")
    .replace(/\s+/g, " ")
    .trim();
  const cut = Array.from(name).slice(0, 28).join("").trim();
  return cut === "" ? "Sheet" : cut;
}

/** Each table of the model as a sheet named after the title or heading above it. */
export function sheetsOf(model: DocumentModel): Sheet[] {
  let running = model.title !== undefined && model.title.trim() !== "" ? model.title : "Sheet";
  const taken = new Set<string>();
  const sheets: Sheet[] = [];
  for (const block of model.blocks) {
    if (block.kind === "title" || block.kind === "heading") running = plainText(block.content);
    if (block.kind !== "table") continue;
    const base = sheetName(running);
    let name = base;
    for (let number = 2; taken.has(name.toLowerCase()); number++) name = `${base} ${number}`;
    taken.add(name.toLowerCase());
    sheets.push({ name, header: block.header, rows: block.rows });
  }
  return sheets;
}

export type CellValue =
  | { kind: "formula"; formula: string }
  | { kind: "number"; value: number; format?: string }
  | { kind: "text"; text: string };

const NUMBER = /^([-+(])?\s?([$€£₹¥])?\s?(\d[\d,]*)(\.\d+)?\s?(%)?\)?$/;
const GROUPED = /^\d{1,3}(,\d{2,3})*$/;

/** A cell's text as a spreadsheet value: a formula, a number with its display format, or text. */
export function readCell(raw: string): CellValue {
  const text = raw.trim();
  if (/^=[A-Za-z(]/.test(text)) return { kind: "formula", formula: text.slice(1) };
  const match = NUMBER.exec(text);
  if (!match) return { kind: "text", text };
  const [, sign, currency, digits, fraction, percent] = match;
  if (digits!.includes(",") && !GROUPED.test(digits!)) return { kind: "text", text };
  const plain = digits!.replace(/,/g, "");
  const magnitude = Number(plain + (fraction ?? ""));
  const value = sign === "-" || sign === "(" ? -magnitude : magnitude;
  const decimals = fraction ? fraction.length - 1 : 0;
  const tail = decimals > 0 ? `.${"0".repeat(decimals)}` : "";
  if (percent) return { kind: "number", value: value / 100, format: `0${tail}%` };
  if (currency === "₹") {
    const sign = `"₹"`;
    const format = [
      `[>=10000000]${sign}##\\,##\\,##\\,##0${tail}`,
      `[>=100000]${sign}##\\,##\\,##0${tail}`,
      `${sign}#,##0${tail}`,
    ];
    return { kind: "number", value, format: format.join(";") };
  }
  if (currency) return { kind: "number", value, format: `"${currency}"#,##0${tail}` };
  if (digits!.includes(",") || Math.abs(magnitude) >= 10000) return { kind: "number", value, format: `#,##0${tail}` };
  return { kind: "number", value };
}

/** The sheet as CSV text: a byte-order mark, "\r\n" after every line, quoted where needed. */
export function csvText(sheet: Sheet): string {
  const cell = (text: string) => (/["\n\r,]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text);
  const lines = [sheet.header, ...sheet.rows].map((row) => row.map((c) => cell(c.text)).join(",") + "\r\n");
  return "\uFEFF" + lines.join("");
}

function columnWidths(sheet: Sheet): { width: number }[] {
  return sheet.header.map((head, column) => {
    let longest = Array.from(head.text).length + 2;
    for (const row of sheet.rows) longest = Math.max(longest, Array.from(row[column]?.text ?? "").length + 2);
    return { width: Math.min(50, Math.max(8, longest)) };
  });
}

function xlsxCell(cell: TableCell | undefined): Cell {
  if (cell === undefined) return null;
  const bold: Partial<CellObject> = cell.bold ? { fontWeight: "bold" } : {};
  const value = readCell(cell.text);
  if (value.kind === "formula") return { ...bold, type: "Formula", value: value.formula };
  if (value.kind === "number") {
    return { ...bold, type: Number, value: value.value, ...(value.format ? { format: value.format } : {}) };
  }
  return { ...bold, type: String, value: value.text };
}

/** The sheets as one workbook, the header row tinted with the accent and kept in view. */
export async function writeXlsx(sheets: readonly Sheet[], accent = DEFAULT_ACCENT): Promise<Uint8Array> {
  const fill = tint(accent, 0.12).toUpperCase();
  const written = sheets.map((sheet) => {
    const header: Cell[] = sheet.header.map((cell) => ({
      type: String,
      value: cell.text,
      fontWeight: "bold",
      align: "left",
      backgroundColor: fill,
    }));
    const width = sheet.header.length;
    const rows = sheet.rows.map((row) => Array.from({ length: width }, (_, column) => xlsxCell(row[column])));
    return { sheet: sheet.name, data: [header, ...rows], columns: columnWidths(sheet), stickyRowsCount: 1 };
  });
  const blob = await writeXlsxFile(written).toBlob();
  return new Uint8Array(await blob.arrayBuffer());
}

// How the data tools read what the model wrote: the arguments of a call, the names it gives for
// tables, documents, models, datasets and notes, and the texts in which rows and passages go back
// to it.

import { codePointLength, cutCodePoints } from "../lib/text";
import type { Cell } from "./chart";
import type { DataNote, Dataset, DocumentInfo, SavedModel, TableInfo } from "./datasets";
import { plainNumber } from "./numberText";

/** The most characters a note written by the model may hold (the backend itself allows more). */
export const MAX_NOTE = 300;

const EMPTY_NOTE = 'Nothing to save: "text" is empty.';
const LONG_NOTE = `Not saved: a note is one short fact (at most ${MAX_NOTE} characters).`;

export type Arguments = Record<string, unknown>;

/** The arguments of a call as an object (an empty text is "{}"), or nothing when they are not one. */
export function readArguments(text: string): Arguments | undefined {
  const raw = text.trim() === "" ? "{}" : text;
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return undefined;
  }
  return parsed !== null && typeof parsed === "object" && !Array.isArray(parsed) ? (parsed as Arguments) : undefined;
}

/** A text argument, trimmed; empty when it is missing or not text. */
export function textArgument(args: Arguments, key: string): string {
  const value = args[key];
  return typeof value === "string" ? value.trim() : "";
}

/** A number argument, whether written as a number or as text; NaN when it is neither. */
export function numberArgument(args: Arguments, key: string): number {
  const value = args[key];
  if (typeof value === "number") return value;
  if (typeof value === "string" && value.trim() !== "") return Number(value.trim());
  return NaN;
}

/** White-space runs made one space, ends trimmed. */
export function cleanText(text: string): string {
  return text.replace(/\s+/gu, " ").trim();
}

/** Why a note's cleaned text may not be saved, or nothing when it may. */
export function noteRefusal(text: string): string | undefined {
  if (text === "") return EMPTY_NOTE;
  if (codePointLength(text) > MAX_NOTE) return LONG_NOTE;
  return undefined;
}

// ---- names ------------------------------------------------------------------------------------

/** A table found by its SQL name or label, and the dataset that holds it. */
export interface FoundTable {
  table: TableInfo;
  dataset: Dataset;
}

export function findTable(datasets: readonly Dataset[], given: string): FoundTable | undefined {
  const wanted = given.trim().toLowerCase();
  for (const dataset of datasets) {
    for (const table of dataset.tables) {
      if (table.name.toLowerCase() === wanted || table.label.toLowerCase() === wanted) return { table, dataset };
    }
  }
  return undefined;
}

const QUOTES = /^["“”]|["“”]$/gu;
const EXTENSION = /\.[\p{L}\p{N}]+$/u;

// A name as the model may have written it: trimmed, lower-cased, without a quote at either end.
function unquoted(given: string): string {
  return given.trim().toLowerCase().replace(QUOTES, "");
}

const withoutExtension = (name: string): string => name.replace(EXTENSION, "");

/** The documents that can be read: those with at least one passage. */
export function readableDocuments(datasets: readonly Dataset[]): DocumentInfo[] {
  return datasets.flatMap((dataset) => dataset.documents.filter((document) => document.passages > 0));
}

/**
 * A readable document by its name: the same name, else the same name without extension, else one
 * whose name holds the given name or is held in it. No name means the only one there is.
 */
export function findDocument(datasets: readonly Dataset[], given: string): DocumentInfo | undefined {
  const documents = readableDocuments(datasets);
  const wanted = unquoted(given);
  if (wanted === "") return documents.length === 1 ? documents[0] : undefined;
  const named = documents.map((document) => ({ document, name: document.name.toLowerCase() }));
  const stem = withoutExtension(wanted);
  return (
    named.find(({ name }) => name === wanted) ??
    named.find(({ name }) => withoutExtension(name) === stem) ??
    named.find(({ name }) => (stem !== "" && name.includes(stem)) || wanted.includes(name))
  )?.document;
}

/** A saved model found by its name, and its dataset. */
export interface FoundModel {
  model: SavedModel;
  dataset: Dataset;
}

export function findModel(datasets: readonly Dataset[], given: string): FoundModel | undefined {
  const wanted = unquoted(given);
  for (const dataset of datasets) {
    const model = dataset.models.find((one) => one.name.toLowerCase() === wanted);
    if (model) return { model, dataset };
  }
  return undefined;
}

/** A dataset by its name; no name, or one that matches none, means the only dataset there is. */
export function findDataset(datasets: readonly Dataset[], given: string): Dataset | undefined {
  const wanted = given.trim().toLowerCase();
  const named = wanted === "" ? undefined : datasets.find((dataset) => dataset.name.toLowerCase() === wanted);
  return named ?? (datasets.length === 1 ? datasets[0] : undefined);
}

/** The dataset a query reads: the first with a table the query names, else the first dataset. */
export function datasetOfSql(datasets: readonly Dataset[], sql: string): Dataset | undefined {
  const words = new Set(sql.toLowerCase().split(/[^a-z0-9_]+/u));
  return datasets.find((dataset) => dataset.tables.some((table) => words.has(table.name.toLowerCase()))) ?? datasets[0];
}

// A note id as a number, or as the prompt writes it ("[12]").
function noteId(value: unknown): number | undefined {
  if (typeof value === "number") return value;
  if (typeof value !== "string") return undefined;
  let text = value.trim();
  if (text.startsWith("[")) text = text.slice(1);
  if (text.endsWith("]")) text = text.slice(0, -1);
  if (text.trim() === "") return undefined;
  const id = Number(text);
  return Number.isFinite(id) ? id : undefined;
}

export function findNote(datasets: readonly Dataset[], value: unknown): DataNote | undefined {
  const id = noteId(value);
  if (id === undefined) return undefined;
  for (const dataset of datasets) {
    const note = dataset.notes.find((one) => one.id === id);
    if (note) return note;
  }
  return undefined;
}

// ---- texts ------------------------------------------------------------------------------------

const STATEMENT_START = /^\s*(?:select|with)\b/iu;

/** Whether a text starts, after white space, with the word select or with. */
export function startsAsSelect(sql: string): boolean {
  return STATEMENT_START.test(sql);
}

const FROM_NAME = /\bfrom\s+["`]?([\p{L}\p{N}_]+)/iu;
const GROUP_BY = /\bgroup\s+by\b([\s\S]*?)(?=\b(?:order|limit|having)\b|$)/iu;
const MONTH_OF = /strftime\s*\(\s*'%Y-%m'\s*,[^)]*\)/giu;
const LONGEST_GROUPING = 40;

/** What a query looks up, for its step label: "sales by month", "sales", or "your data". */
export function sqlSummary(sql: string): string {
  const name = FROM_NAME.exec(sql)?.[1];
  if (name === undefined) return "your data";
  const grouping = GROUP_BY.exec(sql)?.[1];
  if (grouping === undefined) return name;
  const clause = cleanText(grouping.replace(MONTH_OF, "month").replace(/["'`]/gu, ""));
  return `${name} by ${cutCodePoints(clause, LONGEST_GROUPING).trimEnd()}`;
}

const ROWS_TO_SHOW = /[",\r\n]/u;

function rowCell(cell: Cell | undefined): string {
  if (cell === null || cell === undefined) return "";
  const text = typeof cell === "number" ? plainNumber(cell) : String(cell);
  return ROWS_TO_SHOW.test(text) ? `"${text.replace(/"/gu, '""')}"` : text;
}

/**
 * Query rows as the model reads them: the column names, then at most `limit` rows, comma
 * separated; a last line says when rows were left out.
 */
export function rowsText(columns: readonly string[], rows: readonly Cell[][], truncated: boolean, limit: number) {
  const lines = [columns.join(","), ...rows.slice(0, limit).map((row) => row.map(rowCell).join(","))];
  const left = rows.length - Math.min(rows.length, limit);
  if (truncated || left > 0) {
    lines.push(`(${truncated ? "more" : left} rows not shown: aggregate in SQL instead of listing rows)`);
  }
  return lines.join("\n");
}

/** A passage as an answer cites it. */
export type SourceEntry = {
  n: number;
  title: string;
  url: string;
  documentId?: number | string | undefined;
  page?: number | undefined;
  passage: string;
};

const LONGEST_READ = 1600;
const LONGEST_SHOWN = 800;

/** A passage's text for a citation: its start, spaces and tabs run together, at most 800 characters. */
export function citedPassage(text: string): string {
  const passage = cutCodePoints(text, LONGEST_READ)
    .trim()
    .replace(/[ \t]+/gu, " ");
  if (codePointLength(passage) <= LONGEST_SHOWN) return passage;
  return `${cutCodePoints(passage, LONGEST_SHOWN - 1)}…`;
}

export function sourceEntry(
  n: number,
  title: string,
  text: string,
  documentId: number | string | undefined,
  page: number | null | undefined,
): SourceEntry {
  return {
    n,
    title,
    url: "",
    ...(documentId !== undefined ? { documentId } : {}),
    ...(typeof page === "number" ? { page } : {}),
    passage: citedPassage(text),
  };
}

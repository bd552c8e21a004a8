// What the data tools leave in an answer besides text: charts, tables, the steps of "How this was
// calculated" and note changes. Chats keep them as saved JSON, so each is read back with care: an
// item that is not of its shape is not drawn, rather than breaking the whole answer.

import type { Cell, Chart, ChartBand, ChartKind, ChartSeries } from "./chart";
import type { DataTable } from "./dataTable";

type Loose = Record<string, unknown>;

const isObject = (value: unknown): value is Loose => typeof value === "object" && value !== null;
const isText = (value: unknown): value is string => typeof value === "string";
const textOr = (value: unknown): string | undefined => (isText(value) && value !== "" ? value : undefined);
const KINDS: readonly ChartKind[] = ["line", "bar", "area", "scatter"];

function values(value: unknown): (number | null)[] | undefined {
  if (!Array.isArray(value)) return undefined;
  return value.map((one) => (typeof one === "number" && Number.isFinite(one) ? one : null));
}

function isCellRow(value: unknown): value is Cell[] {
  return Array.isArray(value);
}

/** The chart a tool gave, or undefined when the value is not one. */
export function asChart(value: unknown): Chart | undefined {
  if (!isObject(value) || !Array.isArray(value.labels) || !Array.isArray(value.series)) return undefined;
  const series: ChartSeries[] = [];
  for (const one of value.series) {
    const numbers = isObject(one) ? values(one.values) : undefined;
    if (!isObject(one) || !numbers) return undefined;
    series.push({ name: String(one.name ?? ""), values: numbers });
  }
  let band: ChartBand | undefined;
  if (isObject(value.band)) {
    const lower = values(value.band.lower);
    const upper = values(value.band.upper);
    if (lower && upper) band = { lower, upper, from: typeof value.band.from === "number" ? value.band.from : 0 };
  }
  return {
    title: String(value.title ?? ""),
    kind: KINDS.includes(value.kind as ChartKind) ? (value.kind as ChartKind) : "line",
    xLabel: String(value.xLabel ?? ""),
    unit: value.unit === "money" || value.unit === "percent" ? value.unit : undefined,
    sql: textOr(value.sql),
    note: textOr(value.note),
    labels: value.labels.map((label) => (label === null || label === undefined ? "" : String(label))),
    series,
    band,
  };
}

/** The data table a tool gave, or undefined when the value is not one. */
export function asDataTable(value: unknown): DataTable | undefined {
  if (!isObject(value) || !Array.isArray(value.columns) || !Array.isArray(value.rows)) return undefined;
  if (!value.rows.every(isCellRow)) return undefined;
  return {
    title: textOr(value.title),
    sql: isText(value.sql) ? value.sql : "",
    columns: value.columns.map(String),
    rows: value.rows,
    truncated: value.truncated === true,
  };
}

export interface WorkStep {
  what: string;
  rows?: number | undefined;
  method?: string | undefined;
  accuracy?: string | undefined;
  sql?: string | undefined;
}

/** The work steps of an answer, in order; anything that is not a step is left out. */
export function workSteps(value: unknown): WorkStep[] {
  if (!Array.isArray(value)) return [];
  return value.filter(isObject).map((step) => ({
    what: String(step.what ?? ""),
    rows: typeof step.rows === "number" ? step.rows : undefined,
    method: textOr(step.method),
    accuracy: textOr(step.accuracy),
    sql: textOr(step.sql),
  }));
}

const grouped = new Intl.NumberFormat("en-US", { maximumFractionDigits: 0 });

/** A step's heading: what was done, with the number of rows when it is known. */
export function workHeading(step: WorkStep): string {
  return step.rows === undefined ? step.what : `${step.what} · ${grouped.format(step.rows)} rows`;
}

export type NoteChangeKind = "saved" | "updated" | "forgot";

export type NoteChange = {
  kind: NoteChangeKind;
  id: number;
  datasetId: number;
  text: string;
  before?: string | undefined;
  origin?: string | undefined;
  step?: string | undefined;
  undone?: boolean | undefined;
};

const NOTE_LABELS: Record<NoteChangeKind, { label: string; undone: string }> = {
  saved: { label: "Saved to your data notes", undone: "Note removed" },
  updated: { label: "Updated a data note", undone: "Note change undone" },
  forgot: { label: "Deleted a data note", undone: "Note restored" },
};

/** The line an answer shows for a note change: what happened and the note, or how it was undone. */
export function noteLine(change: unknown): string {
  const loose = isObject(change) ? change : {};
  // As the store undoes them, a change that is neither a save nor an update is a removal.
  const kind = loose.kind === "saved" || loose.kind === "updated" ? loose.kind : "forgot";
  const labels = NOTE_LABELS[kind];
  if (loose.undone === true) return labels.undone;
  return `${labels.label}: “${String(loose.text ?? "")}”`;
}

/** Whether a note change was undone already. */
export function noteUndone(change: unknown): boolean {
  return isObject(change) && change.undone === true;
}

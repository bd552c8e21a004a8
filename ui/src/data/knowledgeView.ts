// The wording and the small rules of the knowledge-base page: counted words, the overview's filter,
// what a previewed file holds, the add button's summary, and how a column's profile reads.

import { cutCodePoints } from "../lib/text";
import { axisNumber, EMPTY_CELL, tableNumber } from "./chartNumbers";
import { countText, type KnowledgeFile, type KnowledgeFiles } from "./chatScope";
import { DATE_KINDS, NUMERIC_KINDS, type ColumnInfo, type Dataset } from "./datasets";
import type { FilePreview } from "./knowledgeStorage";

/** The column kinds a user can choose, in the order offered, with their labels. */
export const KIND_CHOICES: readonly [kind: string, label: string][] = [
  ["text", "Text"],
  ["integer", "Whole number"],
  ["number", "Number"],
  ["money", "Money"],
  ["percent", "Percent"],
  ["date", "Date"],
  ["datetime", "Date and time"],
  ["bool", "Yes / no"],
];

export function kindLabel(kind: string): string {
  return KIND_CHOICES.find(([name]) => name === kind)?.[1] ?? kind;
}

const MODEL_KINDS: Record<string, string> = {
  forecast: "Forecast",
  classifier: "Yes / no prediction",
  regressor: "Amount prediction",
};

export function modelKindLabel(kind: string): string {
  return MODEL_KINDS[kind] ?? kind;
}

/** "1 page", "12 pages": a document's page count with its unit word ("pages", "slides") as counted words read. */
export function pagesText(pages: number, unit: string): string {
  const plural = unit.endsWith("s") ? unit : `${unit}s`;
  return countText(pages, pages === 1 && unit.endsWith("s") ? unit.slice(0, -1) : unit, plural);
}

/** "1 document and picture", "2 documents and pictures": both words take the plural. */
export function documentsAndPictures(count: number): string {
  return countText(count, "document and picture", "documents and pictures");
}

// ---- previews --------------------------------------------------------------------------------------

export interface ColumnPreview {
  label: string;
  kind: string;
  unreadable: number;
}

export interface SheetPreview {
  index: number;
  label: string;
  headerRow: number;
  columns: ColumnPreview[];
  sample: string[][];
  rows: number;
  skipped: number;
  dayFirst: boolean;
}

export interface DocumentPreview {
  pages: number | null;
  unit: string;
  chars: number;
  passages: number;
  snippet: string;
}

/** A previewed file as the page reads it. */
export interface PickedFile {
  token: string;
  name: string;
  kind: string;
  sheets: SheetPreview[];
  document: DocumentPreview | null;
  image: string | null;
  /** Why the picture is not shown: its header asks for more than a view decodes. */
  imageNote: string | null;
  error: string | null;
}

const array = <T>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);

/**
 * The most characters of a sheet's name, a column's label or a sample cell that the import screen
 * shows. A file may hold a label or a cell a whole book long, which the page would otherwise lay out
 * whole; the backend cuts them too, this keeps the screen safe whatever it is sent.
 */
export const PREVIEW_TEXT_LIMIT = 200;

const shownText = (value: unknown) => cutCodePoints(typeof value === "string" ? value : "", PREVIEW_TEXT_LIMIT);

/** A sheet's preview with every text it shows cut to what the screen shows. */
export function shownSheet(sheet: SheetPreview): SheetPreview {
  return {
    ...sheet,
    label: shownText(sheet.label),
    columns: array<ColumnPreview>(sheet.columns).map((column) => ({
      ...column,
      label: shownText(column.label),
    })),
    sample: array<unknown>(sheet.sample).map((row) => array<unknown>(row).map(shownText)),
  };
}

export function pickedFile(preview: FilePreview): PickedFile {
  const text = (value: unknown) => (typeof value === "string" ? value : "");
  return {
    token: text(preview.token),
    name: text(preview.name),
    kind: text(preview.kind),
    sheets: array<SheetPreview>(preview.sheets).map(shownSheet),
    document: (preview.document as DocumentPreview | null | undefined) ?? null,
    image: typeof preview.image === "string" ? preview.image : null,
    imageNote: typeof preview.imageNote === "string" ? preview.imageNote : null,
    error: typeof preview.error === "string" ? preview.error : null,
  };
}

/** The name a new dataset starts with: the first usable file's name without extension, "_" and "-" as spaces. */
export function defaultDatasetName(files: readonly PickedFile[]): string {
  const first = files.find((file) => file.error === null);
  if (!first) return "My data";
  const dot = first.name.lastIndexOf(".");
  const stem = dot > 0 ? first.name.slice(0, dot) : first.name;
  return stem.replace(/[_-]+/g, " ");
}

/** "{rows} rows and {n} documents and pictures", leaving out the parts that are zero. */
export function addSummary(rows: number, others: number): string {
  const parts: string[] = [];
  if (rows > 0) parts.push(countText(rows, "row", "rows"));
  if (others > 0) parts.push(documentsAndPictures(others));
  return parts.join(" and ");
}

// ---- the overview's filter ---------------------------------------------------------------------------

/** The files and collections the overview shows for a filter text. */
export function filterFiles(
  grouped: KnowledgeFiles,
  filter: string,
): { collections: Dataset[]; documents: KnowledgeFile[]; spreadsheets: KnowledgeFile[]; pictures: KnowledgeFile[] } {
  const needle = filter.trim().toLowerCase();
  const fileMatches = (file: KnowledgeFile) =>
    needle === "" ||
    file.name.toLowerCase().includes(needle) ||
    file.type.toLowerCase().includes(needle) ||
    (file.collection?.name.toLowerCase().includes(needle) ?? false);
  const collections = grouped.collections.filter(
    (collection) =>
      needle === "" ||
      collection.name.toLowerCase().includes(needle) ||
      grouped.files.some((file) => file.collection === collection && fileMatches(file)),
  );
  return {
    collections,
    documents: grouped.documents.filter(fileMatches),
    spreadsheets: grouped.spreadsheets.filter(fileMatches),
    pictures: grouped.pictures.filter(fileMatches),
  };
}

/** A collection's line: "{n} files: {counts}" or "Empty", its notes, models and local-only mark. */
export function collectionLine(collection: Dataset, files: readonly KnowledgeFile[]): string {
  const own = files.filter((file) => file.collection === collection);
  const types: [string, number][] = [];
  for (const file of own) {
    const seen = types.find(([type]) => type === file.type);
    if (seen) seen[1] += 1;
    else types.push([file.type, 1]);
  }
  const parts = [
    own.length === 0
      ? "Empty"
      : `${countText(own.length, "file", "files")}: ${types.map(([type, count]) => `${count} ${type}`).join(", ")}`,
  ];
  if (collection.notes.length > 0) parts.push(countText(collection.notes.length, "note", "notes"));
  if (collection.models.length > 0) parts.push(countText(collection.models.length, "model", "models"));
  if (collection.localOnly) parts.push("local models only");
  return parts.join(" · ");
}

// ---- the dataset screen --------------------------------------------------------------------------------

const updatedDate = new Intl.DateTimeFormat(undefined, { day: "numeric", month: "short", year: "numeric" });

export function shortDate(ms: number): string {
  return updatedDate.format(new Date(ms));
}

/** "{n} tables · {rows} rows · {n} documents and pictures · updated {date}". */
export function datasetFacts(dataset: Dataset): string {
  const parts: string[] = [];
  if (dataset.tables.length > 0) {
    const rows = dataset.tables.reduce((sum, table) => sum + table.rows, 0);
    parts.push(`${countText(dataset.tables.length, "table", "tables")} · ${countText(rows, "row", "rows")}`);
  }
  if (dataset.documents.length > 0) parts.push(documentsAndPictures(dataset.documents.length));
  parts.push(`updated ${shortDate(dataset.updatedAt)}`);
  return parts.join(" · ");
}

/** What a column's profile says about the values in it, or nothing. */
export function inTheData(column: ColumnInfo): string {
  const profile = column.profile;
  if (!profile) return "";
  if (NUMERIC_KINDS.includes(column.kind) && typeof profile.min === "number" && typeof profile.max === "number") {
    const range = `${axisNumber(profile.min)} to ${axisNumber(profile.max)}`;
    return column.kind === "money" && typeof profile.sum === "number"
      ? `${range} · total ${axisNumber(profile.sum)}`
      : range;
  }
  if (DATE_KINDS.includes(column.kind) && profile.min !== null && profile.min !== undefined) {
    return `${String(profile.min)} to ${String(profile.max ?? "")}`;
  }
  const top = profile.top ?? [];
  if (top.length > 0) {
    const values = top
      .slice(0, 4)
      .map(([value, count]) => `${value === null ? EMPTY_CELL : String(value)} (${tableNumber(count)})`)
      .join(", ");
    const distinct = profile.distinct ?? 0;
    return distinct > 4 ? `${values} · ${tableNumber(distinct)} values` : values;
  }
  return "";
}

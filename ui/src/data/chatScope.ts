// The rules of a chat's knowledge scope: switching datasets and single files on and off (a whole
// dataset splits into its files when one of them goes off, and merges back when all are on), the
// part of the knowledge base a scope lets the model see, the files the menu lists, the chips that
// show the scope, and the dataset a typed question seems to be about.

import type { ChatSources, Dataset, DocumentInfo, SavedModel, TableInfo } from "./datasets";

export type ScopeKind = "dataset" | "table" | "document";

export interface ScopeItem {
  kind: ScopeKind;
  id: number;
}

export function emptyScope(): ChatSources {
  return { all: false, datasets: [], documents: [], tables: [] };
}

export function isEmptyScope(scope: ChatSources): boolean {
  return !scope.all && scope.datasets.length === 0 && scope.documents.length === 0 && scope.tables.length === 0;
}

type ListKey = "datasets" | "documents" | "tables";

function listOf(kind: ScopeKind): ListKey {
  return `${kind}s` as ListKey;
}

/** The scope that holds exactly these items, each once. */
export function scopeOf(items: readonly ScopeItem[]): ChatSources {
  const scope = emptyScope();
  for (const item of items) {
    const list = scope[listOf(item.kind)];
    if (!list.includes(item.id)) list.push(item.id);
  }
  return scope;
}

function copyScope(scope: ChatSources): ChatSources {
  return {
    all: scope.all,
    datasets: [...scope.datasets],
    documents: [...scope.documents],
    tables: [...scope.tables],
  };
}

function datasetOf(datasets: readonly Dataset[], item: ScopeItem): Dataset | undefined {
  if (item.kind === "dataset") return datasets.find((dataset) => dataset.id === item.id);
  if (item.kind === "table") return datasets.find((dataset) => dataset.tables.some((table) => table.id === item.id));
  return datasets.find((dataset) => dataset.documents.some((document) => document.id === item.id));
}

/** Whether the scope lets the chat use an item. */
export function inScope(scope: ChatSources, datasets: readonly Dataset[], item: ScopeItem): boolean {
  if (scope.all) return true;
  if (item.kind === "dataset") return scope.datasets.includes(item.id);
  if (scope[listOf(item.kind)].includes(item.id)) return true;
  const dataset = datasetOf(datasets, item);
  return dataset !== undefined && scope.datasets.includes(dataset.id);
}

/** Some of a dataset's tables or documents are in scope, but not the whole dataset. */
export function partlyInScope(scope: ChatSources, dataset: Dataset): boolean {
  if (scope.all || scope.datasets.includes(dataset.id)) return false;
  return (
    dataset.tables.some((table) => scope.tables.includes(table.id)) ||
    dataset.documents.some((document) => scope.documents.includes(document.id))
  );
}

/** "All knowledge" switched: off to nothing, on to everything. */
export function toggleAll(scope: ChatSources): ChatSources {
  return scope.all ? emptyScope() : { ...emptyScope(), all: true };
}

function remove(list: number[], id: number): void {
  const index = list.indexOf(id);
  if (index >= 0) list.splice(index, 1);
}

function add(list: number[], id: number): void {
  if (!list.includes(id)) list.push(id);
}

/** One item switched on or off, splitting or merging its dataset as needed. */
export function toggleItem(scope: ChatSources, datasets: readonly Dataset[], item: ScopeItem): ChatSources {
  const next = scope.all
    ? { all: false, datasets: datasets.map((dataset) => dataset.id), documents: [], tables: [] }
    : copyScope(scope);
  const dataset = datasetOf(datasets, item);
  const tableIds = dataset?.tables.map((table) => table.id) ?? [];
  const documentIds = dataset?.documents.map((document) => document.id) ?? [];

  if (item.kind === "dataset") {
    if (next.datasets.includes(item.id)) remove(next.datasets, item.id);
    else {
      add(next.datasets, item.id);
      for (const id of tableIds) remove(next.tables, id);
      for (const id of documentIds) remove(next.documents, id);
    }
    return next;
  }
  if (dataset && next.datasets.includes(dataset.id)) {
    // Switching one file off a whole dataset keeps its siblings on, one by one.
    remove(next.datasets, dataset.id);
    for (const id of tableIds) if (!(item.kind === "table" && id === item.id)) add(next.tables, id);
    for (const id of documentIds) if (!(item.kind === "document" && id === item.id)) add(next.documents, id);
    return next;
  }
  const list = next[listOf(item.kind)];
  if (list.includes(item.id)) remove(list, item.id);
  else add(list, item.id);
  if (dataset && tableIds.length + documentIds.length > 1) {
    const all =
      tableIds.every((id) => next.tables.includes(id)) && documentIds.every((id) => next.documents.includes(id));
    if (all) {
      for (const id of tableIds) remove(next.tables, id);
      for (const id of documentIds) remove(next.documents, id);
      add(next.datasets, dataset.id);
    }
  }
  return next;
}

/** A file switched: off when all of it is in scope, else on. */
export function toggleFile(scope: ChatSources, datasets: readonly Dataset[], file: KnowledgeFile): ChatSources {
  const on = file.scope.every((item) => inScope(scope, datasets, item));
  let next = scope;
  for (const item of file.scope) {
    if (inScope(next, datasets, item) === on) next = toggleItem(next, datasets, item);
  }
  return next;
}

// ---- what the model sees -------------------------------------------------------------------------

/** The tables a saved model was made from: its spec's table, or the words of its SQL. */
function modelTables(model: SavedModel): string[] {
  const spec = model.spec;
  if (typeof spec !== "object" || spec === null) return [];
  const { table, sql } = spec as { table?: unknown; sql?: unknown };
  if (typeof table === "string") return [table.toLowerCase()];
  if (typeof sql === "string") return sql.toLowerCase().split(/[^a-z0-9_]+/);
  return [];
}

/** The datasets a scope reaches, each cut to the tables, documents and models in scope. */
export function datasetsInScope(scope: ChatSources, datasets: readonly Dataset[]): Dataset[] {
  if (scope.all) return [...datasets];
  const kept: Dataset[] = [];
  for (const dataset of datasets) {
    if (scope.datasets.includes(dataset.id)) {
      kept.push(dataset);
      continue;
    }
    const tables = dataset.tables.filter((table) => scope.tables.includes(table.id));
    const documents = dataset.documents.filter((document) => scope.documents.includes(document.id));
    if (tables.length === 0 && documents.length === 0) continue;
    const names = new Set(tables.map((table) => table.name.toLowerCase()));
    const models = dataset.models.filter((model) => modelTables(model).some((name) => names.has(name)));
    kept.push({ ...dataset, tables, documents, models });
  }
  return kept;
}

/** The ids queries and searches are limited to. */
export function scopeIds(
  scope: ChatSources,
  datasets: readonly Dataset[],
): { datasets: number[]; tables: number[]; documents: number[] } {
  const ids = { datasets: [] as number[], tables: [] as number[], documents: [] as number[] };
  for (const dataset of datasetsInScope(scope, datasets)) {
    if (scope.all || scope.datasets.includes(dataset.id)) ids.datasets.push(dataset.id);
    else {
      ids.tables.push(...dataset.tables.map((table) => table.id));
      ids.documents.push(...dataset.documents.map((document) => document.id));
    }
  }
  return ids;
}

// ---- files ---------------------------------------------------------------------------------------

export type FileKind = "document" | "picture" | "spreadsheet";

/** What the menu lists: a document, a picture, or the sheets of one spreadsheet. */
export interface KnowledgeFile {
  key: string;
  kind: FileKind;
  name: string;
  type: string;
  detail: string;
  dataset: Dataset;
  document?: DocumentInfo | undefined;
  tables: TableInfo[];
  addedAt: number;
  unusable?: string | undefined;
  /** The dataset, when it holds other than exactly one file. */
  collection?: Dataset | undefined;
  /** What choosing the file switches. */
  scope: ScopeItem[];
}

const TYPE_NAMES: Record<string, string> = {
  pdf: "PDF",
  doc: "Word",
  docx: "Word",
  ppt: "PowerPoint",
  pptx: "PowerPoint",
  txt: "Text",
  md: "Markdown",
  markdown: "Markdown",
  html: "Web page",
  htm: "Web page",
  rtf: "Rich text",
  json: "JSON",
  csv: "CSV",
  tsv: "TSV",
  xlsx: "Excel",
  xls: "Excel",
  xlsm: "Excel",
  ods: "Spreadsheet",
  png: "PNG",
  jpg: "JPEG",
  jpeg: "JPEG",
  webp: "WebP",
  gif: "GIF",
  bmp: "BMP",
};

function extensionOf(name: string): string | undefined {
  const dot = name.lastIndexOf(".");
  return dot > 0 && dot < name.length - 1 ? name.slice(dot + 1) : undefined;
}

/** The type name of a file's extension: "PDF", "Excel", the extension in capitals, or "File". */
export function typeName(name: string): string {
  const extension = extensionOf(name);
  if (extension === undefined) return "File";
  return TYPE_NAMES[extension.toLowerCase()] ?? extension.toUpperCase();
}

const grouping = new Intl.NumberFormat("en-US");

/** "1 page", "2,400 rows": the singular for exactly 1. */
export function countText(count: number, singular: string, plural: string): string {
  return `${grouping.format(count)} ${count === 1 ? singular : plural}`;
}

/** The file a table came from: its source before the sheet's " › ". */
function sourceFile(table: TableInfo): string {
  return table.source.split(" › ")[0] ?? table.source;
}

function joined(parts: readonly string[]): string {
  return parts.filter((part) => part !== "").join(" · ");
}

/** A dataset's files, without their collection yet. */
function filesOfDataset(dataset: Dataset): KnowledgeFile[] {
  const files: KnowledgeFile[] = [];
  const claimed = new Set<number>();
  for (const document of dataset.documents) {
    const tables = dataset.tables.filter((table) => sourceFile(table) === document.name);
    for (const table of tables) claimed.add(table.id);
    const type = typeName(document.name);
    const base = { name: document.name, type, dataset, document, tables, addedAt: document.createdAt, scope: [] };
    if (document.kind === "image") {
      files.push({
        ...base,
        key: `p${document.id}`,
        kind: "picture",
        detail: `${type} picture${document.described ? "" : " · not described yet"}`,
        unusable: document.passages === 0 ? "Not described yet: open it to describe it" : undefined,
      });
      continue;
    }
    const pages =
      document.pages === null
        ? ""
        : document.unit === "slides"
          ? countText(document.pages, "slide", "slides")
          : countText(document.pages, "page", "pages");
    files.push({
      ...base,
      key: `d${document.id}`,
      kind: "document",
      detail: joined([type, pages, tables.length > 0 ? countText(tables.length, "table", "tables") : ""]),
      unusable: document.passages === 0 && tables.length === 0 ? "No text could be read from it" : undefined,
    });
  }
  const groups = new Map<string, TableInfo[]>();
  for (const table of dataset.tables) {
    if (claimed.has(table.id)) continue;
    const source = sourceFile(table);
    groups.set(source, [...(groups.get(source) ?? []), table]);
  }
  for (const [source, tables] of groups) {
    const first = tables[0]!;
    const bare = extensionOf(source) === undefined;
    const rows = tables.reduce((sum, table) => sum + table.rows, 0);
    const type = typeName(source);
    files.push({
      key: `s${first.id}`,
      kind: "spreadsheet",
      name: bare && tables.length === 1 ? first.label || first.name : source,
      type,
      detail: joined([
        type,
        tables.length > 1 ? countText(tables.length, "sheet", "sheets") : "",
        countText(rows, "row", "rows"),
      ]),
      dataset,
      tables,
      addedAt: dataset.createdAt,
      scope: [],
    });
  }
  return files;
}

export interface KnowledgeFiles {
  collections: Dataset[];
  documents: KnowledgeFile[];
  spreadsheets: KnowledgeFile[];
  pictures: KnowledgeFile[];
  /** Every file, newest first. */
  files: KnowledgeFile[];
}

/** The files of all datasets, with the datasets that hold other than one file as collections. */
export function knowledgeFiles(datasets: readonly Dataset[]): KnowledgeFiles {
  const collections: Dataset[] = [];
  const files: KnowledgeFile[] = [];
  for (const dataset of datasets) {
    const own = filesOfDataset(dataset);
    const collection = own.length === 1 ? undefined : dataset;
    if (collection) collections.push(collection);
    for (const file of own) {
      file.collection = collection;
      file.scope = collection
        ? [
            ...(file.document ? [{ kind: "document" as const, id: file.document.id }] : []),
            ...file.tables.map((table) => ({ kind: "table" as const, id: table.id })),
          ]
        : [{ kind: "dataset", id: dataset.id }];
      files.push(file);
    }
  }
  files.sort((a, b) => b.addedAt - a.addedAt);
  return {
    collections,
    documents: files.filter((file) => file.kind === "document"),
    spreadsheets: files.filter((file) => file.kind === "spreadsheet"),
    pictures: files.filter((file) => file.kind === "picture"),
    files,
  };
}

// ---- chips and the chat's title -------------------------------------------------------------------

export interface ScopeChip {
  /** The item its remove button switches off; none for "All knowledge". */
  item?: ScopeItem | undefined;
  label: string;
}

export const ALL_KNOWLEDGE = "All knowledge";

/** The chips that show a scope, in dataset order. */
export function scopeChips(scope: ChatSources, datasets: readonly Dataset[]): ScopeChip[] {
  if (scope.all) return [{ label: ALL_KNOWLEDGE }];
  const chips: ScopeChip[] = [];
  for (const dataset of datasets) {
    if (scope.datasets.includes(dataset.id)) {
      const own = filesOfDataset(dataset);
      chips.push({ item: { kind: "dataset", id: dataset.id }, label: own.length === 1 ? own[0]!.name : dataset.name });
      continue;
    }
    const documents = dataset.documents.filter((document) => scope.documents.includes(document.id));
    const underDocument = new Set(documents.map((document) => document.name));
    for (const table of dataset.tables) {
      if (!scope.tables.includes(table.id) || underDocument.has(sourceFile(table))) continue;
      chips.push({ item: { kind: "table", id: table.id }, label: table.label || table.name });
    }
    for (const document of documents) chips.push({ item: { kind: "document", id: document.id }, label: document.name });
  }
  return chips;
}

/** The chips shown (the first three), and the "+{} more" button with the others as its hint. */
export function shownChips(chips: readonly ScopeChip[]): {
  shown: ScopeChip[];
  more?: { label: string; hint: string };
} {
  if (chips.length <= 3) return { shown: [...chips] };
  const rest = chips.slice(3);
  return {
    shown: chips.slice(0, 3),
    more: { label: `+${rest.length} more`, hint: rest.map((chip) => chip.label).join(", ") },
  };
}

/** The title of a chat over its scope: "your knowledge base", the one chip, or a count. */
export function scopeTitle(scope: ChatSources, chips: readonly ScopeChip[]): string {
  if (scope.all) return "your knowledge base";
  if (chips.length === 1) return chips[0]!.label;
  return `${chips.length} items from your knowledge base`;
}

// ---- suggesting a dataset --------------------------------------------------------------------------

const ASKS_FOR_NUMBERS = new RegExp(
  String.raw`\b(?:how many|how much|total|sum of|average|median|trend|growth|by month|per month|monthly|quarterly|year[ -]on[ -]year|yoy|top\s+\d+|highest|lowest|percentage|breakdown|revenue|sales|leads|clients|customers|orders|invoices|deals|conversion rate|churn|forecast|predict|projection|(?:next|this|last) (?:month|quarter|year))\b`,
  "i",
);
const SPEAKS_OF_DOCUMENTS =
  /\b(?:documents?|pdfs?|policy|policies|contracts?|agreements?|clauses?|according to|handbook|manual|invoice|quotation|minutes|slides?|deck)\b/i;

function questionWords(question: string): Set<string> {
  return new Set(
    question
      .toLowerCase()
      .split(/[^\p{L}\p{N}_]+/u)
      .filter((word) => [...word].length >= 4),
  );
}

function namesTable(table: TableInfo, words: Set<string>, question: string): boolean {
  const name = table.name.toLowerCase();
  if (words.has(name) || [...words].some((word) => word.endsWith("s") && word.slice(0, -1) === name)) return true;
  return table.columns.some((column) => {
    const columnName = column.name.toLowerCase();
    return words.has(columnName) || (columnName.includes("_") && question.includes(columnName.replaceAll("_", " ")));
  });
}

function namesDocument(document: DocumentInfo, words: Set<string>): boolean {
  const dot = document.name.lastIndexOf(".");
  const stem = (dot > 0 ? document.name.slice(0, dot) : document.name).toLowerCase();
  return stem.split(/[^\p{L}\p{N}]+/u).some((word) => [...word].length >= 4 && words.has(word));
}

/** The dataset a question seems to be about, if any. */
export function suggestDataset(question: string, datasets: readonly Dataset[]): Dataset | undefined {
  const words = questionWords(question);
  const lower = question.toLowerCase();
  for (const dataset of datasets) {
    if (dataset.tables.some((table) => namesTable(table, words, lower))) return dataset;
    if (dataset.documents.some((document) => namesDocument(document, words))) return dataset;
  }
  if (ASKS_FOR_NUMBERS.test(question)) return datasets.find((dataset) => dataset.tables.length > 0) ?? datasets[0];
  if (SPEAKS_OF_DOCUMENTS.test(question)) return datasets.find((dataset) => dataset.documents.length > 0);
  return undefined;
}

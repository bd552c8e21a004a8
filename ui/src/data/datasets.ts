// The knowledge base's records as the backend lists them: datasets with their tables, columns,
// links, documents, notes and saved models, and one chat's choice of what it may use.

import type { Observable } from "../lib/service";

/** A column's profile: counts for every kind, the range for numbers and dates, frequent values. */
export interface ColumnProfile {
  distinct?: number | undefined;
  filled?: number | undefined;
  min?: number | string | null | undefined;
  max?: number | string | null | undefined;
  mean?: number | null | undefined;
  sum?: number | null | undefined;
  /** The most frequent values with their counts, most frequent first. */
  top?: [value: string | number | null, count: number][] | undefined;
}

export interface ColumnInfo {
  position: number;
  name: string;
  label: string;
  kind: string;
  description: string | null;
  unreadable?: number | undefined;
  profile: ColumnProfile | null;
}

export interface LinkInfo {
  column: string;
  table: string;
  refColumn: string;
}

export interface TableInfo {
  id: number;
  /** The table's SQL name. */
  name: string;
  label: string;
  /** The file (and sheet, after " › ") it was imported from. */
  source: string;
  rows: number;
  skipped?: number | undefined;
  columns: ColumnInfo[];
  links: LinkInfo[];
}

export interface DocumentInfo {
  id: number;
  name: string;
  kind: "document" | "image";
  pages: number | null;
  unit: string | null;
  chars: number;
  passages: number;
  described: boolean;
  preview?: string | undefined;
  createdAt: number;
  pinned: boolean;
}

export interface DataNote {
  id: number;
  datasetId: number;
  text: string;
  origin: "user" | "model";
  createdAt: number;
  updatedAt: number;
}

export interface SavedModel {
  id: number;
  datasetId: number;
  name: string;
  kind: string;
  target: string;
  spec: unknown;
  metrics: unknown;
  dataVersion: number;
  createdAt: number;
}

export interface Dataset {
  id: number;
  name: string;
  localOnly: boolean;
  version: number;
  createdAt: number;
  updatedAt: number;
  tables: TableInfo[];
  notes: DataNote[];
  models: SavedModel[];
  documents: DocumentInfo[];
}

/** What one chat may use of the knowledge base: all of it, or these datasets, documents and tables. */
export interface ChatSources {
  all: boolean;
  datasets: number[];
  documents: number[];
  tables: number[];
}

export const NUMERIC_KINDS: readonly string[] = ["integer", "number", "money", "percent"];
export const DATE_KINDS: readonly string[] = ["date", "datetime"];

/** The knowledge base as a chat's view uses it: the datasets, and each chat's scope. */
export interface ChatKnowledge extends Observable {
  readonly datasets: readonly Dataset[];
  /** The chat's scope; the empty scope until it has loaded. */
  scope(chatId: string): ChatSources;
  setScope(chatId: string, scope: ChatSources): void;
}

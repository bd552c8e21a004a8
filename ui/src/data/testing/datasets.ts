// Small knowledge-base records for the tests of the features that read them.

import type { ColumnInfo, Dataset, DocumentInfo, TableInfo } from "../datasets";

export function column(name: string, kind: string, fields: Partial<ColumnInfo> = {}): ColumnInfo {
  return { position: 0, name, label: name, kind, description: null, profile: {}, ...fields };
}

export function table(id: number, name: string, source: string, fields: Partial<TableInfo> = {}): TableInfo {
  const columns = (fields.columns ?? []).map((entry, position) => ({ ...entry, position }));
  return { id, name, label: name, source, rows: 10, links: [], ...fields, columns };
}

export function document(id: number, name: string, fields: Partial<DocumentInfo> = {}): DocumentInfo {
  return {
    id,
    name,
    kind: "document",
    pages: null,
    unit: null,
    chars: 1000,
    passages: 3,
    described: false,
    createdAt: id,
    pinned: false,
    ...fields,
  };
}

export function dataset(id: number, name: string, fields: Partial<Dataset> = {}): Dataset {
  return {
    id,
    name,
    localOnly: false,
    version: 1,
    createdAt: id,
    updatedAt: id,
    tables: [],
    notes: [],
    models: [],
    documents: [],
    ...fields,
  };
}

// The knowledge-base commands of the backend, one operation per command, and the substitute the
// page uses outside the desktop app, where there is no knowledge base to reach.

import { invoke, listen } from "../bridge";
import type { DocumentPart, ModelToSave, PassageHit, QueryResult } from "./dataAgent";
import type { ChatSources, DataNote, Dataset, SavedModel } from "./datasets";
import { emptyScope } from "./chatScope";

/** A picked file as the backend previews it; the knowledge-base view reads its fields. */
export type FilePreview = Record<string, unknown>;

/** The progress of an import: the picked file's token and the rows written so far. */
export interface ImportProgress {
  token: string;
  rows: number;
}

export interface KnowledgeBaseStorage {
  pick(): Promise<FilePreview[]>;
  previewAttachment(id: string, name: string): Promise<FilePreview>;
  import(token: string, into: number | null | undefined, name: string, sheets: unknown): Promise<Dataset>;
  onImportProgress(callback: (progress: ImportProgress) => void): () => void;
  list(): Promise<Dataset[]>;
  rename(id: number, name: string): Promise<void>;
  setLocalOnly(id: number, on: boolean): Promise<void>;
  setDocumentPinned(documentId: number, on: boolean): Promise<void>;
  remove(id: number): Promise<void>;
  removeTable(tableId: number): Promise<void>;
  describeColumn(tableId: number, position: number, description: string | null): Promise<void>;
  query(sql: string, datasetIds: number[], maxRows: number, tableIds?: number[]): Promise<QueryResult>;
  addNote(datasetId: number, text: string, origin: "user" | "model", restoreId?: number): Promise<DataNote>;
  pruneChats(keep: string[]): Promise<number>;
  forgetPending(tokens: string[]): Promise<void>;
  updateNote(id: number, text: string): Promise<DataNote>;
  removeNote(id: number): Promise<void>;
  saveModel(model: ModelToSave): Promise<SavedModel>;
  removeModel(id: number): Promise<void>;
  chatSources(conversationId: string): Promise<ChatSources>;
  setChatSources(conversationId: string, sources: ChatSources): Promise<void>;
  search(terms: string[], datasetIds: number[], limit: number, documentIds?: number[]): Promise<PassageHit[]>;
  readDocument(documentId: number, from: number, limit: number): Promise<DocumentPart>;
  image(documentId: number): Promise<string>;
  setDocumentText(documentId: number, text: string): Promise<void>;
  removeDocument(documentId: number): Promise<void>;
}

const nothing = async (command: string, args?: Record<string, unknown>): Promise<void> => {
  await invoke(command, args);
};

/** The knowledge base of the desktop app. */
export const backendKnowledgeStorage: KnowledgeBaseStorage = {
  pick: () => invoke<FilePreview[]>("data_pick"),
  previewAttachment: (id, name) => invoke<FilePreview>("data_preview_attachment", { id, name }),
  import: (token, into, name, sheets) => invoke<Dataset>("data_import", { token, into: into ?? null, name, sheets }),
  onImportProgress: (callback) => listen<ImportProgress>("data-import-progress", callback),
  list: () => invoke<Dataset[]>("data_list"),
  rename: (id, name) => nothing("data_rename", { id, name }),
  setLocalOnly: (id, on) => nothing("data_local_only", { id, on }),
  setDocumentPinned: (documentId, on) => nothing("data_document_pin", { documentId, on }),
  remove: (id) => nothing("data_delete", { id }),
  removeTable: (tableId) => nothing("data_delete_table", { tableId }),
  describeColumn: (tableId, position, description) =>
    nothing("data_describe_column", { tableId, position, description }),
  query: (sql, datasetIds, maxRows, tableIds) =>
    invoke<QueryResult>("data_query", { sql, datasetIds, tableIds: tableIds ?? [], maxRows }),
  addNote: (datasetId, text, origin, restoreId) =>
    invoke<DataNote>("data_note_add", { datasetId, text, origin, restoreId: restoreId ?? null }),
  pruneChats: (keep) => invoke<number>("data_chat_prune", { keep }),
  forgetPending: (tokens) => nothing("data_pending_forget", { tokens }),
  updateNote: (id, text) => invoke<DataNote>("data_note_update", { id, text }),
  removeNote: (id) => nothing("data_note_delete", { id }),
  saveModel: (model) =>
    invoke<SavedModel>("data_model_save", {
      datasetId: model.datasetId,
      name: model.name,
      kind: model.kind,
      target: model.target,
      spec: model.spec,
      metrics: model.metrics,
    }),
  removeModel: (id) => nothing("data_model_delete", { id }),
  chatSources: (conversationId) => invoke<ChatSources>("data_chat_get", { conversationId }),
  setChatSources: (conversationId, sources) => nothing("data_chat_set", { conversationId, sources }),
  search: (terms, datasetIds, limit, documentIds) =>
    invoke<PassageHit[]>("data_search", { terms, datasetIds, documentIds: documentIds ?? [], limit }),
  readDocument: (documentId, from, limit) => invoke<DocumentPart>("data_read_document", { documentId, from, limit }),
  image: (documentId) => invoke<string>("data_image", { documentId }),
  setDocumentText: (documentId, text) => nothing("data_document_text", { documentId, text }),
  removeDocument: (documentId) => nothing("data_delete_document", { documentId }),
};

export const DESKTOP_ONLY = "The knowledge base is only available in the desktop app";

const unavailable = async (): Promise<never> => {
  throw new Error(DESKTOP_ONLY);
};

/** Outside the desktop app: an empty knowledge base in which every change says it needs the app. */
export const browserKnowledgeStorage: KnowledgeBaseStorage = {
  pick: unavailable,
  previewAttachment: unavailable,
  import: unavailable,
  onImportProgress: () => () => {},
  list: async () => [],
  rename: unavailable,
  setLocalOnly: unavailable,
  setDocumentPinned: unavailable,
  remove: unavailable,
  removeTable: unavailable,
  describeColumn: unavailable,
  query: unavailable,
  addNote: unavailable,
  pruneChats: async () => 0,
  forgetPending: async () => {},
  updateNote: unavailable,
  removeNote: unavailable,
  saveModel: unavailable,
  removeModel: unavailable,
  chatSources: async () => emptyScope(),
  setChatSources: async () => {},
  search: async () => [],
  readDocument: unavailable,
  image: unavailable,
  setDocumentText: unavailable,
  removeDocument: unavailable,
};

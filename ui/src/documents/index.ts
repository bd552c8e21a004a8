// The documents feature's public entry: the facade over the backend's documents folder.

export { DocumentFiles, documentFiles } from "./files";
export type { ChatFiles, StoredDocument } from "./files";

// The documents feature's public entry: the facade over the backend's documents folder, and the
// document code. That code is large (the PDF library and its fonts), so it is loaded on demand and
// never with the first page.

export { DocumentFiles, documentFiles } from "./files";
export type { ChatFiles, StoredDocument } from "./files";
export type {
  Block,
  DocumentModel,
  DocumentStyle,
  FittedPdf,
  Picture,
  Pictures,
  RenderedPdf,
  Run,
} from "./documentModel";

/** The document model, the PDF layout and rendering, loaded on first use. */
export function loadPdfDocuments(): Promise<typeof import("./pdfDocuments")> {
  return import("./pdfDocuments");
}

/** The Word file model, its metrics and its PDF layout, loaded on first use. */
export function loadWordDocuments(): Promise<typeof import("./wordDocuments")> {
  return import("./wordDocuments");
}

/** PDF to Word conversion (with the PDF library), loaded on first use. */
export function loadPdfWordDocuments(): Promise<typeof import("./pdfWordDocuments")> {
  return import("./pdfWordDocuments");
}

/** Editing attached files in their own look (outline, rework, in-place edits), loaded on first use. */
export function loadEditorDocuments(): Promise<typeof import("./editorDocuments")> {
  return import("./editorDocuments");
}

/** Slide decks as PowerPoint files and slides PDFs, loaded on first use. */
export function loadSlideDocuments(): Promise<typeof import("./slidesDocuments")> {
  return import("./slidesDocuments");
}

/** The document maker (every format, off the page's thread) and its helpers, loaded on first use. */
export function loadDocumentMaker(): Promise<typeof import("./makerDocuments")> {
  return import("./makerDocuments");
}

/** Only under automation: the probe that makes PDFs in the real window, loaded on demand. */
export function loadPdfProbe(): Promise<typeof import("./automation")> {
  return import("./automation");
}

export { asksForFile, setsLength } from "./tools/questions";
export { DocumentMaker, DocumentToolSet, pdfPrompt } from "./tools/documentTools";
export { EditToolSet, keptFiles } from "./tools/editTools";
export { pageDocumentMaker } from "./tools/pageMaker";
export { DocumentEditor, editedName } from "./editor/editor";
export { pageDocumentEditor } from "./editor/pageEditor";

export { AttachmentFiles, attachmentFiles } from "./attachmentFiles";
export { bytesToBase64 } from "./base64";
export type { PhoneFile } from "./attachmentFiles";
export { UNOPENABLE_IMAGE } from "./prepare";
export { AttachmentChip } from "./AttachmentChip";

// The file editor as the page runs it: kept copies read through the documents facade, results
// stored in the documents folder, and the heavy document code loaded on first use.

import { documentFiles } from "../files";
import type { ReadArguments } from "../tools/documentTools";
import { DocumentEditor } from "./editor";

export function pageDocumentEditor(readArguments: ReadArguments): DocumentEditor {
  const editing = () => import("../editorDocuments");
  return new DocumentEditor(
    {
      attachment: (id, name) => documentFiles.attachment(id, name),
      store: (name, bytes) => documentFiles.store(name, bytes),
      async pdfToWord(bytes) {
        return (await import("../pdfWordDocuments")).pdfToWord(bytes);
      },
      async wordPdf(docx) {
        return (await import("../makerDocuments")).wordPdf(docx);
      },
      async reworkDocx(docx, content, metrics, options) {
        return (await editing()).reworkDocx(docx, content, metrics, options);
      },
      async tightenDocx(docx, factor) {
        return (await editing()).tightenDocx(docx, factor);
      },
      async editFile(format, bytes, request) {
        return (await editing()).editFile(format, bytes, request);
      },
      async metrics() {
        return (await import("../wordDocuments")).wordMetrics();
      },
    },
    readArguments,
  );
}

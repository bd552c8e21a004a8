// The document maker: every format from one request, the spreadsheet helpers and Word files as PDFs,
// as one chunk loaded on first use. The document worker is started from here.

export { makeFiles, NO_TABLE } from "./maker/make";
export type { FileFormat, MadeFile, MakeArgs } from "./maker/make";
export { DocumentWorker, madeOnMainThread, makeFilesOffThread } from "./maker/offThread";
export { csvText, readCell, sheetsOf, writeXlsx } from "./maker/sheets";
export type { CellValue, Sheet } from "./maker/sheets";
export { writeDocx } from "./maker/word";
export { wordPdf } from "./maker/wordPdf";
export { wordMetrics } from "./word/metrics";

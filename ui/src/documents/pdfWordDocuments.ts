// PDF to Word conversion with its PDF library, as one chunk loaded on first use.

export { pdfToWord } from "./pdfWord/convert";
export type { PdfToWord } from "./pdfWord/convert";

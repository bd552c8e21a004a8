// Only under WebDriver automation: lets the end-to-end suite and the benchmarks make a PDF from
// Markdown in the real window, through the same chunks, library and fonts as a made document, and
// turn a PDF into a Word file there.

import { loadDocumentMaker, loadPdfDocuments, loadPdfWordDocuments } from ".";
import { bytesToBase64 } from "./base64";
import type { FileFormat } from "./maker/make";
import type { DocumentStyle } from "./documentModel";

export interface MadePdf {
  /** The file, Base64-encoded so that it travels through WebDriver. */
  base64: string;
  pages: number;
  milliseconds: number;
  /** Set for one-page fits. */
  scale?: number;
  tooLong?: boolean;
}

export interface MadeFiles {
  files: { name: string; format: string; base64: string; pages?: number; tooLong?: boolean }[];
  milliseconds: number;
  /** The largest gap between ticks of a 16 ms timer on the page's thread while the files were made. */
  longestPauseMs: number;
  /** Whether the document worker had failed and the page made the files itself. */
  onMainThread: boolean;
}

export interface WordFromPdf {
  pages: number;
  /** Why the PDF was not converted. */
  why?: string;
  /** The Word file, Base64-encoded. */
  docx?: string;
}

export interface PdfProbe {
  /** Makes a PDF of `markdown`; with style.onePage it is fitted to one page. */
  make(markdown: string, style?: Partial<DocumentStyle>): Promise<MadePdf>;
  /** Makes the files of one request through the document worker, as the document tools do. */
  files(
    markdown: string,
    formats: string[],
    style?: Partial<DocumentStyle>,
    title?: string,
    theme?: "light" | "dark",
  ): Promise<MadeFiles>;
  /** Converts a PDF (Base64-encoded) into a Word file, as an attached PDF is converted. */
  toWord(pdf: string): Promise<WordFromPdf>;
}

declare global {
  var __talvoriaPdf: PdfProbe | undefined;
}

const DEFAULT_STYLE: DocumentStyle = {
  template: "document",
  paper: "A4",
  landscape: false,
  font: "sans",
  pageNumbers: false,
  onePage: false,
};

export function installPdfProbe(): void {
  if (Object.getOwnPropertyDescriptor(globalThis, "__talvoriaPdf") !== undefined) return;
  const probe: PdfProbe = {
    async make(markdown, style = {}) {
      const documents = await loadPdfDocuments();
      const full = { ...DEFAULT_STYLE, ...style };
      const started = performance.now();
      const model = documents.parse(markdown);
      if (full.onePage) {
        const fitted = await documents.fitOnePage(model, full, new Map());
        const milliseconds = performance.now() - started;
        const made = { base64: bytesToBase64(fitted.pdf.bytes), pages: fitted.pdf.pages, milliseconds };
        return { ...made, scale: fitted.scale, tooLong: fitted.tooLong };
      }
      const pdf = await documents.renderPdf(model, full, new Map());
      const milliseconds = performance.now() - started;
      return { base64: bytesToBase64(pdf.bytes), pages: pdf.pages, milliseconds };
    },
    async files(markdown, formats, style = {}, title, theme = "light") {
      const maker = await loadDocumentMaker();
      let longestPauseMs = 0;
      let last = performance.now();
      const timer = setInterval(() => {
        const now = performance.now();
        longestPauseMs = Math.max(longestPauseMs, now - last);
        last = now;
      }, 16);
      const started = performance.now();
      try {
        const made = await maker.makeFilesOffThread(
          markdown,
          formats as FileFormat[],
          { ...DEFAULT_STYLE, ...style },
          title,
          theme,
          new Map(),
        );
        const milliseconds = performance.now() - started;
        longestPauseMs = Math.max(longestPauseMs, performance.now() - last);
        const files = made.map((file) => ({
          name: file.name,
          format: file.format,
          base64: bytesToBase64(file.bytes),
          ...(file.pages !== undefined ? { pages: file.pages } : {}),
          ...(file.tooLong !== undefined ? { tooLong: file.tooLong } : {}),
        }));
        return { files, milliseconds, longestPauseMs, onMainThread: maker.madeOnMainThread() };
      } finally {
        clearInterval(timer);
      }
    },
    async toWord(pdf) {
      const { pdfToWord } = await loadPdfWordDocuments();
      const bytes = Uint8Array.from(atob(pdf), (character) => character.charCodeAt(0));
      const result = await pdfToWord(bytes);
      return "docx" in result
        ? { pages: result.pages, docx: bytesToBase64(result.docx) }
        : { pages: result.pages, why: result.why };
    },
  };
  Object.defineProperty(globalThis, "__talvoriaPdf", {
    value: Object.freeze(probe),
    writable: false,
    configurable: false,
  });
}

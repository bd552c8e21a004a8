// Only under WebDriver automation: lets the end-to-end suite and the benchmarks make a PDF from
// Markdown in the real window, through the same chunks, library and fonts as a made document.

import { loadPdfDocuments } from ".";
import { bytesToBase64 } from "./base64";
import type { DocumentStyle } from "./model";

export interface MadePdf {
  /** The file, Base64-encoded so that it travels through WebDriver. */
  base64: string;
  pages: number;
  milliseconds: number;
  /** Set for one-page fits. */
  scale?: number;
  tooLong?: boolean;
}

export interface PdfProbe {
  /** Makes a PDF of `markdown`; with style.onePage it is fitted to one page. */
  make(markdown: string, style?: Partial<DocumentStyle>): Promise<MadePdf>;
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
  };
  Object.defineProperty(globalThis, "__talvoriaPdf", {
    value: Object.freeze(probe),
    writable: false,
    configurable: false,
  });
}

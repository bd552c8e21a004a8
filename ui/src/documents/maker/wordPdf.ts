// A Word file as a PDF: loaded, laid out with the metrics of the registered fonts, and rendered.

import { renderDefinition } from "../pdf";
import { hasHeadersOrFooters, wordPdfDefinition } from "../word/layout";
import { loadWord } from "../word/load";
import { wordMetrics } from "../word/metrics";

export interface WordPdf {
  bytes: Uint8Array;
  pages: number;
  /** What the PDF leaves out of the Word file. */
  problems: string[];
}

export async function wordPdf(docx: Uint8Array): Promise<WordPdf> {
  const file = await loadWord(docx);
  const headers = await hasHeadersOrFooters(file);
  const { definition, problems } = wordPdfDefinition(file, await wordMetrics(), { headers });
  const pdf = await renderDefinition(definition);
  return { ...pdf, problems };
}

// A text PDF rebuilt as a simple Word file that keeps its look: fonts, sizes, colours, indents,
// tab stops, bullets, rules and spacing. PDFs whose look it cannot keep are refused with a reason.

import { wordMetrics } from "../word/metrics";
import { writeDocx } from "./docx";
import { COLUMNS, ConversionRefused, inColumns, NO_TEXT, pageLines, pageRefusal } from "./lines";
import { layOut } from "./paragraphs";
import { type ReadingLimits, readPages } from "./read";

export type PdfToWord = { docx: Uint8Array; pages: number } | { why: string; pages: number };

/**
 * The PDF as a Word file, or the reason it cannot be one. A file that the PDF library cannot open
 * fails with the library's error.
 */
export async function pdfToWord(bytes: Uint8Array, limits?: ReadingLimits): Promise<PdfToWord> {
  const read = await readPages(bytes, limits);
  if ("why" in read) return { why: read.why, pages: read.count };
  const { pages, count } = read;
  const refused = count === 0 ? NO_TEXT : pageRefusal(pages);
  if (refused !== undefined) return { why: refused, pages: count };
  let lines: ReturnType<typeof pageLines>;
  try {
    lines = pageLines(pages);
  } catch (failure) {
    if (failure instanceof ConversionRefused) return { why: failure.message, pages: count };
    throw failure;
  }
  if (lines.length === 0) return { why: NO_TEXT, pages: count };
  if (inColumns(lines)) return { why: COLUMNS, pages: count };
  const layout = layOut(lines, pages, await wordMetrics());
  return { docx: await writeDocx(layout, pages), pages: count };
}

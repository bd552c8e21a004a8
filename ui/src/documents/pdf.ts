// Rendering a laid-out document to PDF bytes, and fitting a document on one page by scaling it down.

import { preparedPdfMake } from "./fonts";
import { pdfLayout } from "./layout";
import type { DocumentModel, DocumentStyle, FittedPdf, Pictures, RenderedPdf } from "./documentModel";

/**
 * Renders a page description. The page count comes from the footer function, which the library
 * calls with the total number of pages; the description's own footer still prints what it prints.
 */
export async function renderDefinition(
  definition: object & { footer?: (currentPage: number, pageCount: number) => unknown },
): Promise<RenderedPdf> {
  const pdfMake = await preparedPdfMake();
  let pages = 0;
  const footer = definition.footer;
  const counted = {
    ...definition,
    footer: (currentPage: number, pageCount: number) => {
      pages = pageCount;
      return footer ? footer(currentPage, pageCount) : "";
    },
  };
  const bytes = await pdfMake.createPdf(counted).getBuffer();
  return { bytes: new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength), pages };
}

/** The model as a PDF in the style, with its page count. */
export function renderPdf(model: DocumentModel, style: DocumentStyle, pictures: Pictures): Promise<RenderedPdf> {
  return renderDefinition(pdfLayout(model, style, pictures));
}

/**
 * The first candidate that fits, searching from the largest: the first is tried alone, then the
 * rest by halving. Each candidate is made at most once. Index −1 (with the last candidate's result)
 * when none fits.
 */
export async function largestFitting<C, R>(
  candidates: readonly C[],
  make: (candidate: C) => Promise<R>,
  fits: (result: R) => boolean,
): Promise<{ index: number; result: R }> {
  const made = new Map<number, R>();
  const result = async (index: number) => {
    if (!made.has(index)) made.set(index, await make(candidates[index]!));
    return made.get(index)!;
  };
  const first = await result(0);
  if (fits(first)) return { index: 0, result: first };
  const count = candidates.length;
  let low = 0;
  let high = count;
  while (high - low > 1) {
    const middle = Math.floor((low + high) / 2);
    if (fits(await result(middle))) high = middle;
    else low = middle;
  }
  if (high < count) return { index: high, result: await result(high) };
  return { index: -1, result: await result(count - 1) };
}

export const FIT_SCALES = [1, 0.95, 0.9, 0.86, 0.82, 0.78, 0.74] as const;

/** The model on one page at the largest scale that fits, or at the smallest scale, too long. */
export async function fitOnePage(model: DocumentModel, style: DocumentStyle, pictures: Pictures): Promise<FittedPdf> {
  const found = await largestFitting(
    FIT_SCALES,
    (scale) => renderPdf(model, { ...style, scale }, pictures),
    (pdf) => pdf.pages <= 1,
  );
  const smallest = FIT_SCALES[FIT_SCALES.length - 1]!;
  if (found.index < 0) return { pdf: found.result, scale: smallest, tooLong: true };
  return { pdf: found.result, scale: FIT_SCALES[found.index]!, tooLong: false };
}

// Reads a made PDF back with pdf.js, the way a viewer would: its pages' text in reading order, its
// fonts and its document information.

import { getDocument } from "pdfjs-dist/legacy/build/pdf.mjs";

export interface PdfPageText {
  /** The page's text lines, top to bottom, each line's pieces joined left to right. */
  lines: string[];
  /** The page's text pieces with their positions (x from the left, y from the top). */
  items: { text: string; x: number; y: number; width: number; height: number }[];
  width: number;
  height: number;
}

export interface PdfReadBack {
  pages: PdfPageText[];
  /** The fonts used, by their PostScript names without the subset tag, and whether each is embedded. */
  fonts: { name: string; embedded: boolean }[];
  info: Record<string, unknown>;
}

export async function readPdf(bytes: Uint8Array): Promise<PdfReadBack> {
  const document = await getDocument({
    data: bytes.slice(),
    useSystemFonts: false,
    isEvalSupported: false,
    verbosity: 0,
  }).promise;
  const pages: PdfPageText[] = [];
  const fonts = new Map<string, boolean>();
  for (let number = 1; number <= document.numPages; number++) {
    const page = await document.getPage(number);
    const viewport = page.getViewport({ scale: 1 });
    const content = await page.getTextContent();
    const items = content.items
      .filter((item) => "str" in item && item.str !== "")
      .map((item) => {
        const piece = item as { str: string; transform: number[]; width: number; height: number };
        return {
          text: piece.str,
          x: piece.transform[4]!,
          y: viewport.height - piece.transform[5]!,
          width: piece.width,
          height: piece.height,
        };
      });
    const rows = new Map<number, typeof items>();
    for (const item of items) {
      const key = [...rows.keys()].find((y) => Math.abs(y - item.y) < 4) ?? item.y;
      rows.set(key, [...(rows.get(key) ?? []), item]);
    }
    const lines = [...rows.entries()]
      .sort(([a], [b]) => a - b)
      .map(([, row]) =>
        row
          .sort((a, b) => a.x - b.x)
          .map((item) => item.text)
          .join("")
          .replace(/\s+/g, " ")
          .trim(),
      )
      .filter((line) => line !== "");
    await page.getOperatorList();
    for (const id of Object.keys(content.styles)) {
      const font = page.commonObjs.has(id)
        ? (page.commonObjs.get(id) as { name?: string; missingFile?: boolean })
        : undefined;
      if (font?.name) fonts.set(font.name.replace(/^[A-Z]{6}\+/, ""), font.missingFile !== true);
    }
    pages.push({ lines, items, width: viewport.width, height: viewport.height });
  }
  const metadata = await document.getMetadata();
  await document.destroy();
  return {
    pages,
    fonts: [...fonts.entries()].map(([name, embedded]) => ({ name, embedded })),
    info: metadata.info as Record<string, unknown>,
  };
}

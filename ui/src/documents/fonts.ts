// The document fonts and the PDF library set up with them. Each thread (the page or the document
// worker) fetches the font files once and registers them once; later calls share the set-up.

import pdfMake from "pdfmake";

type PdfMake = typeof pdfMake;

export type FontFaces = Record<"normal" | "bold" | "italics" | "bolditalics", string>;

/** The families the layouts name, with the file of each face. */
export const FONT_FAMILIES: Record<string, FontFaces> = {
  Inter: {
    normal: "Inter-Regular.ttf",
    bold: "Inter-SemiBold.ttf",
    italics: "Inter-Italic.ttf",
    bolditalics: "Inter-Italic.ttf",
  },
  SourceSerif: {
    normal: "SourceSerif4-Regular.ttf",
    bold: "SourceSerif4-Semibold.ttf",
    italics: "SourceSerif4-It.ttf",
    bolditalics: "SourceSerif4-It.ttf",
  },
  Sans: {
    normal: "LiberationSans-Regular.ttf",
    bold: "LiberationSans-Bold.ttf",
    italics: "LiberationSans-Italic.ttf",
    bolditalics: "LiberationSans-BoldItalic.ttf",
  },
  Serif: {
    normal: "LiberationSerif-Regular.ttf",
    bold: "LiberationSerif-Bold.ttf",
    italics: "LiberationSerif-Italic.ttf",
    bolditalics: "LiberationSerif-BoldItalic.ttf",
  },
  Calibri: {
    normal: "Carlito-Regular.ttf",
    bold: "Carlito-Bold.ttf",
    italics: "Carlito-Italic.ttf",
    bolditalics: "Carlito-BoldItalic.ttf",
  },
};

/** Every font file name, once. */
export function fontFileNames(): string[] {
  return [...new Set(Object.values(FONT_FAMILIES).flatMap((faces) => Object.values(faces)))];
}

export type FontReader = (fileName: string) => Promise<Uint8Array>;

/** The built page serves the font files beside its scripts, under "fonts/". */
async function fetchFont(fileName: string): Promise<Uint8Array> {
  const response = await fetch(`${import.meta.env.BASE_URL}fonts/${fileName}`);
  if (!response.ok) throw new Error(`The font ${fileName} could not be loaded (${response.status}).`);
  return new Uint8Array(await response.arrayBuffer());
}

let readFont: FontReader = fetchFont;
let fontFiles: Promise<Map<string, Uint8Array>> | undefined;
let prepared: Promise<PdfMake> | undefined;

/** Where fonts come from outside the built page (the tests and the benchmarks in Node). */
export function setFontReader(reader: FontReader): void {
  readFont = reader;
  fontFiles = undefined;
  prepared = undefined;
}

/** The font files by name, read once per thread. */
export function loadFontFiles(): Promise<Map<string, Uint8Array>> {
  fontFiles ??= Promise.all(fontFileNames().map(async (name) => [name, await readFont(name)] as const)).then(
    (entries) => new Map(entries),
  );
  fontFiles.catch(() => (fontFiles = undefined));
  return fontFiles;
}

/**
 * The PDF library with the document fonts registered and every address refused: a document never
 * loads anything from outside the page.
 */
export function preparedPdfMake(): Promise<PdfMake> {
  prepared ??= loadFontFiles().then((files) => {
    for (const [name, bytes] of files) pdfMake.sharedVirtualfs.writeFileSync(name, bytes);
    pdfMake.setUrlAccessPolicy(() => false);
    pdfMake.setLocalAccessPolicy?.(() => false);
    pdfMake.addFonts({ ...FONT_FAMILIES });
    return pdfMake;
  });
  prepared.catch(() => (prepared = undefined));
  return prepared;
}

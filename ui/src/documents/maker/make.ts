// Making the files of one document request: the Markdown read once, then each asked format written
// from the same model, a deck when a presentation is asked.

import { fileName, sheetFileName } from "../fileName";
import { loadFontFiles, preparedPdfMake } from "../fonts";
import type { DocumentStyle, Pictures, RenderedPdf } from "../documentModel";
import { parse } from "../parse";
import { fitOnePage, renderDefinition, renderPdf } from "../pdf";
import { slides } from "../slides/deck";
import { writePptx } from "../slides/pptx";
import { slidesPdfLayout } from "../slides/slidesPdf";
import type { SlideTheme } from "../slides/theme";
import { accentOf } from "../templates";
import { csvText, sheetsOf, writeXlsx } from "./sheets";
import { writeDocx } from "./word";

export type FileFormat = "pdf" | "docx" | "xlsx" | "csv" | "pptx";

export interface MadeFile {
  name: string;
  format: FileFormat;
  bytes: Uint8Array;
  /** PDF only. */
  pages?: number;
  /** PDF and Word files of one-page requests only. */
  tooLong?: boolean;
}

export const NO_TABLE = "A spreadsheet needs at least one table";

export type MakeArgs = [
  markdown: string,
  formats: readonly FileFormat[],
  style: DocumentStyle,
  title: string | undefined,
  slideTheme: SlideTheme | undefined,
  pictures: Pictures,
];

const utf8 = new TextEncoder();

/** The requested files, in the order the formats were asked, presentations first. */
export async function makeFiles(
  markdown: string,
  formats: readonly FileFormat[],
  style: DocumentStyle,
  title: string | undefined,
  slideTheme: SlideTheme = "light",
  pictures: Pictures = new Map(),
): Promise<MadeFile[]> {
  const model = parse(markdown);
  const base = fileName(title?.trim() ? title : (model.title ?? ""));
  await preparedPdfMake();
  const unique = [...new Set(formats)];

  if (unique.includes("pptx")) {
    const deck = slides(markdown, pictures.keys());
    const accent = style.accent !== undefined ? accentOf(style) : undefined;
    const made: MadeFile[] = [
      { name: `${base}.pptx`, format: "pptx", bytes: await writePptx(deck, { theme: slideTheme, accent }, pictures) },
    ];
    if (unique.includes("pdf")) {
      const pdf = await renderDefinition(
        slidesPdfLayout(deck, { theme: slideTheme, accent, font: style.font }, pictures),
      );
      made.push({ name: `${base}.pdf`, format: "pdf", bytes: pdf.bytes, pages: pdf.pages });
    }
    const rest = unique.filter((format) => format !== "pptx" && format !== "pdf");
    if (rest.length > 0) made.push(...(await makeFiles(markdown, rest, style, base, slideTheme, pictures)));
    return made;
  }

  let used = style;
  let fitted: { pdf: RenderedPdf; tooLong: boolean } | undefined;
  if (style.onePage && (unique.includes("pdf") || unique.includes("docx"))) {
    const fit = await fitOnePage(model, style, pictures);
    used = { ...style, scale: fit.scale };
    fitted = { pdf: fit.pdf, tooLong: fit.tooLong };
  }
  const tooLong = fitted ? { tooLong: fitted.tooLong } : {};

  const made: MadeFile[] = [];
  for (const format of unique) {
    if (format === "pdf") {
      const pdf = fitted?.pdf ?? (await renderPdf(model, used, pictures));
      made.push({ name: `${base}.pdf`, format, bytes: pdf.bytes, pages: pdf.pages, ...tooLong });
    } else if (format === "docx") {
      const bytes = await writeDocx(model, used, pictures, await loadFontFiles());
      made.push({ name: `${base}.docx`, format, bytes, ...tooLong });
    } else if (format === "xlsx" || format === "csv") {
      const sheets = sheetsOf(model);
      if (sheets.length === 0) throw new Error(NO_TABLE);
      if (format === "xlsx") {
        made.push({ name: `${base}.xlsx`, format, bytes: await writeXlsx(sheets, accentOf(style)) });
      } else {
        for (const sheet of sheets) {
          const name = sheets.length === 1 ? `${base}.csv` : sheetFileName(base, sheet.name);
          made.push({ name, format, bytes: utf8.encode(csvText(sheet)) });
        }
      }
    }
  }
  return made;
}

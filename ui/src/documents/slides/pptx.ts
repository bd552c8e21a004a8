// Writes a deck as a PowerPoint file in the wide layout (13.333 × 7.5 inches). Positions are inches.

import JSZip from "jszip";
import PptxGenJS from "pptxgenjs";
import { APP_NAME, pngDataUrl } from "../layout";
import type { ListItem, Picture, Pictures, Run } from "../documentModel";
import { type KindWriters, writeKind } from "../kinds";
import { plainText } from "../parse";
import type { Deck, Slide, SlideOf, SlidePicture, SlideTable } from "./deck";
import { fitInBox, type SlideTheme, themeColors, type ThemeColors } from "./theme";

export const SLIDE_WIDTH = 13.333;
export const SLIDE_HEIGHT = 7.5;
const FONT = "Calibri";
const BODY = { x: 0.7, y: 1.75, w: 11.933, h: 5.05 };

/** Where the picture goes on a content slide, in inches, and the width left for text. */
export function contentBoxes(slide: SlideOf<"content">, pictureLoaded: boolean) {
  const shared = pictureLoaded && (slide.text !== undefined || slide.items !== undefined || slide.table !== undefined);
  const alone = pictureLoaded && !shared;
  const textWidth = shared ? 0.48 * BODY.w : BODY.w;
  const pictureBox = shared
    ? { x: BODY.x + 0.52 * BODY.w, y: BODY.y, w: 0.48 * BODY.w, h: BODY.h }
    : { x: BODY.x, y: BODY.y, w: BODY.w, h: 4.55 };
  return { shared, alone, textWidth, pictureBox };
}

function textRuns(runs: readonly Run[], colors: ThemeColors): PptxGenJS.TextProps[] {
  return runs.map((run) => {
    const options: PptxGenJS.TextPropsOptions = {};
    if (run.bold) options.bold = true;
    if (run.italic) options.italic = true;
    if (run.link !== undefined) {
      options.hyperlink = { url: run.link };
      options.color = colors.accent;
    }
    return { text: run.text, options };
  });
}

/** What a slide's writer draws with: its page and the deck's colours. */
interface SlidePage {
  page: PptxGenJS.Slide;
  colors: ThemeColors;
  pictures: Pictures;
  bar: (x: number, y: number, w: number, h: number) => void;
  text: (content: string | PptxGenJS.TextProps[], props: PptxGenJS.TextPropsOptions) => void;
}

function titleSlide(slide: SlideOf<"title">, { colors, bar, text }: SlidePage): void {
  bar(0, 0, 0.22, SLIDE_HEIGHT);
  text(slide.title, {
    x: 0.9,
    y: 2.2,
    w: 11.533,
    h: 1.6,
    fontSize: 40,
    bold: true,
    valign: "bottom",
    fit: "shrink",
  });
  text(slide.lines.join("\n"), {
    x: 0.9,
    y: 3.95,
    w: 11.533,
    h: 1.4,
    fontSize: 18,
    color: colors.muted,
    valign: "top",
  });
  bar(0.9, 3.85, 1.6, 0.06);
}

function sectionSlide(slide: SlideOf<"section">, { text }: SlidePage): void {
  text(slide.title, {
    x: 0.9,
    y: 2.6,
    w: 11.533,
    h: 2,
    fontSize: 36,
    bold: true,
    color: "FFFFFF",
    valign: "middle",
  });
}

function closingSlide(slide: SlideOf<"closing">, { colors, text }: SlidePage): void {
  text(slide.title, {
    x: 0.9,
    y: 2.4,
    w: 11.533,
    h: 1.5,
    fontSize: 44,
    bold: true,
    color: colors.accent,
    align: "center",
    valign: "middle",
  });
  text(slide.lines.join("\n"), {
    x: 0.9,
    y: 3.9,
    w: 11.533,
    h: 1.2,
    fontSize: 18,
    color: colors.muted,
    align: "center",
    valign: "top",
  });
}

function quoteSlide(slide: SlideOf<"quote">, { colors, text }: SlidePage): void {
  text("“", { x: 0.9, y: 1, w: 1.5, h: 1.5, fontSize: 96, color: colors.accent, fontFace: "Georgia" });
  const quote = slide.quote
    .map((paragraph) => plainText(paragraph))
    .join("\n")
    .trim()
    .replace(/^["“”]+|["“”]+$/g, "");
  text(quote, { x: 1.6, y: 2, w: 10.133, h: 3.2, fontSize: 28, italic: true, valign: "middle", fit: "shrink" });
  text(slide.title, { x: 1.6, y: 5.3, w: 10.133, h: 0.6, fontSize: 16, color: colors.muted });
}

/** The paragraphs of a content slide at the top of its body; answers where the next part starts. */
function contentText(slide: SlideOf<"content">, textWidth: number, { colors, text }: SlidePage): number {
  const crowded = slide.items !== undefined || slide.table !== undefined;
  if (!slide.text) return BODY.y;
  const paragraphs = slide.text.flatMap((runs, at) => {
    const made = textRuns(runs, colors);
    if (at < slide.text!.length - 1 && made.length > 0)
      made[made.length - 1]!.options = { ...made[made.length - 1]!.options, breakLine: true };
    return made;
  });
  text(paragraphs, {
    x: BODY.x,
    y: BODY.y,
    w: textWidth,
    h: crowded ? 0.9 : 5,
    fontSize: crowded ? 18 : 22,
    paraSpaceAfter: 10,
    valign: "top",
  });
  return BODY.y + (crowded ? 1 : 5);
}

function contentItems(items: readonly ListItem[], y: number, textWidth: number, { colors, text }: SlidePage): void {
  const runs = items.flatMap((item, at) => {
    const made = textRuns(item.content, colors);
    if (made.length === 0) made.push({ text: "" });
    made[0]!.options = {
      ...made[0]!.options,
      bullet: item.ordered ? { type: "number" } : true,
      indentLevel: item.level,
      fontSize: item.level === 1 ? 17 : 20,
      paraSpaceAfter: item.level === 1 ? 4 : 10,
    };
    if (at < items.length - 1) made[made.length - 1]!.options = { ...made[made.length - 1]!.options, breakLine: true };
    return made;
  });
  text(runs, {
    x: BODY.x,
    y,
    w: textWidth,
    h: Math.max(0.5, SLIDE_HEIGHT - 0.7 - y),
    fontSize: 20,
    valign: "top",
  });
}

function contentPicture(
  shown: SlidePicture,
  picture: Picture,
  boxes: ReturnType<typeof contentBoxes>,
  { page, colors, text }: SlidePage,
): void {
  const box = fitInBox(picture, boxes.pictureBox);
  page.addImage({
    data: pngDataUrl(picture.png).slice("data:".length),
    ...box,
    altText: shown.caption,
  });
  if (boxes.alone && shown.caption !== "") {
    text(shown.caption, {
      x: 0.7,
      y: 6.35,
      w: 11.933,
      h: 0.4,
      fontSize: 14,
      color: colors.muted,
      align: "center",
    });
  }
}

function contentTable(table: SlideTable, y: number, { page, colors }: SlidePage): void {
  const cell = (content: { text: string; bold?: boolean }, column: number, header: boolean): PptxGenJS.TableCell => {
    const options: PptxGenJS.TableCellProps = { align: table.align[column] ?? "left" };
    if (header || content.bold) options.bold = true;
    if (header) options.fill = { color: colors.tint };
    return { text: content.text, options };
  };
  const rows = [
    table.header.map((content, column) => cell(content, column, true)),
    ...table.rows.map((row) => row.map((content, column) => cell(content, column, false))),
  ];
  page.addTable(rows, {
    x: BODY.x,
    y,
    w: BODY.w,
    fontSize: 14,
    fontFace: FONT,
    color: colors.text,
    border: { type: "solid", pt: 0.75, color: colors.rule },
    rowH: 0.42,
    margin: 0.08,
  });
}

function contentSlide(slide: SlideOf<"content">, on: SlidePage): void {
  on.text(slide.title, {
    x: 0.7,
    y: 0.45,
    w: 11.933,
    h: 0.9,
    fontSize: 28,
    bold: true,
    valign: "bottom",
    fit: "shrink",
  });
  on.bar(0.7, 1.38, 1.1, 0.06);
  const picture = slide.picture ? on.pictures.get(slide.picture.id) : undefined;
  const boxes = contentBoxes(slide, picture !== undefined);
  const y = contentText(slide, boxes.textWidth, on);
  if (slide.items) contentItems(slide.items, y, boxes.textWidth, on);
  if (picture && slide.picture) contentPicture(slide.picture, picture, boxes, on);
  if (slide.table) contentTable(slide.table, y, on);
}

const SLIDE_WRITERS: KindWriters<Slide, SlidePage, void> = {
  title: titleSlide,
  section: sectionSlide,
  closing: closingSlide,
  quote: quoteSlide,
  content: contentSlide,
};

function addSlide(pptx: PptxGenJS, slide: Slide, colors: ThemeColors, pictures: Pictures): PptxGenJS.Slide {
  const page = pptx.addSlide();
  page.background = { color: slide.kind === "section" ? colors.strong : colors.background };
  if (slide.notes !== undefined) page.addNotes(slide.notes);
  writeKind(SLIDE_WRITERS, slide, {
    page,
    colors,
    pictures,
    bar: (x, y, w, h) =>
      page.addShape(pptx.ShapeType.rect, {
        x,
        y,
        w,
        h,
        fill: { color: colors.accent },
        line: { color: colors.accent, width: 0 },
      }),
    text: (content, props) => page.addText(content, { fontFace: FONT, color: colors.text, margin: 0, ...props }),
  });
  return page;
}

/** The .pptx bytes of a deck. */
export async function writePptx(
  deck: Deck,
  options: { theme: SlideTheme; accent?: string | undefined },
  pictures: Pictures,
): Promise<Uint8Array> {
  const colors = themeColors(options.theme, options.accent);
  const pptx = new PptxGenJS();
  pptx.layout = "LAYOUT_WIDE";
  pptx.title = deck.title;
  pptx.author = APP_NAME;
  const count = deck.slides.length;

  deck.slides.forEach((slide, index) => {
    const page = addSlide(pptx, slide, colors, pictures);
    if (slide.kind === "section" || slide.kind === "quote" || slide.kind === "content") {
      page.addText(`${index + 1} / ${count}`, {
        x: 11.733,
        y: 7,
        w: 1.1,
        h: 0.3,
        fontSize: 10,
        fontFace: FONT,
        color: colors.muted,
        align: "right",
        margin: 0,
      });
    }
  });

  const written = (await pptx.write({ outputType: "uint8array" })) as Uint8Array;
  return storePicturesOnce(written);
}

/**
 * Pictures used on several slides are stored once: media files with the same content are reduced
 * to the first, and every relationship to a removed copy points at the kept one. The package is
 * written again with deflate; without copies it is left as it was.
 */
export async function storePicturesOnce(bytes: Uint8Array): Promise<Uint8Array> {
  const zip = await JSZip.loadAsync(bytes);
  const media = Object.keys(zip.files)
    .filter((name) => name.startsWith("ppt/media/") && !zip.files[name]!.dir)
    .sort();
  // Equal contents are equal Base64 texts; the bytes are compared instead of their longer text,
  // and only between files of the same length.
  const kept: { name: string; bytes: Uint8Array }[] = [];
  const replaced = new Map<string, string>();
  for (const name of media) {
    const bytes = await zip.file(name)!.async("uint8array");
    const same = kept.find((candidate) => sameBytes(candidate.bytes, bytes));
    if (same) replaced.set(name.slice("ppt/media/".length), same.name.slice("ppt/media/".length));
    else kept.push({ name, bytes });
  }
  if (replaced.size === 0) return bytes;
  for (const name of Object.keys(zip.files)) {
    if (!name.endsWith(".rels")) continue;
    const xml = await zip.file(name)!.async("string");
    const pointed = xml.replace(/Target="\.\.\/media\/([^"]+)"/g, (whole, file: string) => {
      const kept = replaced.get(file);
      return kept === undefined ? whole : `Target="../media/${kept}"`;
    });
    if (pointed !== xml) zip.file(name, pointed);
  }
  for (const name of replaced.keys()) zip.remove(`ppt/media/${name}`);
  return zip.generateAsync({ type: "uint8array", compression: "DEFLATE" });
}

function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  if (a.length !== b.length) return false;
  for (let at = 0; at < a.length; at++) if (a[at] !== b[at]) return false;
  return true;
}

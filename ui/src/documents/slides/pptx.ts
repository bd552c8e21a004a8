// Writes a deck as a PowerPoint file in the wide layout (13.333 × 7.5 inches). Positions are inches.

import JSZip from "jszip";
import PptxGenJS from "pptxgenjs";
import { APP_NAME, pngDataUrl } from "../layout";
import type { Pictures, Run } from "../documentModel";
import { plainText } from "../parse";
import type { Deck, Slide } from "./deck";
import { fitInBox, type SlideTheme, themeColors, type ThemeColors } from "./theme";

export const SLIDE_WIDTH = 13.333;
export const SLIDE_HEIGHT = 7.5;
const FONT = "Calibri";
const BODY = { x: 0.7, y: 1.75, w: 11.933, h: 5.05 };

/** Where the picture goes on a content slide, in inches, and the width left for text. */
export function contentBoxes(slide: Extract<Slide, { kind: "content" }>, pictureLoaded: boolean) {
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
    const page = pptx.addSlide();
    page.background = { color: slide.kind === "section" ? colors.strong : colors.background };
    if (slide.notes !== undefined) page.addNotes(slide.notes);
    const bar = (x: number, y: number, w: number, h: number) =>
      page.addShape(pptx.ShapeType.rect, {
        x,
        y,
        w,
        h,
        fill: { color: colors.accent },
        line: { color: colors.accent, width: 0 },
      });
    const text = (content: string | PptxGenJS.TextProps[], props: PptxGenJS.TextPropsOptions) =>
      page.addText(content, { fontFace: FONT, color: colors.text, margin: 0, ...props });

    switch (slide.kind) {
      case "title":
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
        break;
      case "section":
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
        break;
      case "closing":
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
        break;
      case "quote": {
        text("“", { x: 0.9, y: 1, w: 1.5, h: 1.5, fontSize: 96, color: colors.accent, fontFace: "Georgia" });
        const quote = slide.quote
          .map((paragraph) => plainText(paragraph))
          .join("\n")
          .trim()
          .replace(/^["“”]+|["“”]+$/g, "");
        text(quote, { x: 1.6, y: 2, w: 10.133, h: 3.2, fontSize: 28, italic: true, valign: "middle", fit: "shrink" });
        text(slide.title, { x: 1.6, y: 5.3, w: 10.133, h: 0.6, fontSize: 16, color: colors.muted });
        break;
      }
      case "content": {
        text(slide.title, {
          x: 0.7,
          y: 0.45,
          w: 11.933,
          h: 0.9,
          fontSize: 28,
          bold: true,
          valign: "bottom",
          fit: "shrink",
        });
        bar(0.7, 1.38, 1.1, 0.06);
        const picture = slide.picture ? pictures.get(slide.picture.id) : undefined;
        const boxes = contentBoxes(slide, picture !== undefined);
        const crowded = slide.items !== undefined || slide.table !== undefined;
        let y = BODY.y;
        if (slide.text) {
          const paragraphs = slide.text.flatMap((runs, at) => {
            const made = textRuns(runs, colors);
            if (at < slide.text!.length - 1 && made.length > 0)
              made[made.length - 1]!.options = { ...made[made.length - 1]!.options, breakLine: true };
            return made;
          });
          text(paragraphs, {
            x: BODY.x,
            y,
            w: boxes.textWidth,
            h: crowded ? 0.9 : 5,
            fontSize: crowded ? 18 : 22,
            paraSpaceAfter: 10,
            valign: "top",
          });
          y += crowded ? 1 : 5;
        }
        if (slide.items) {
          const items = slide.items.flatMap((item, at) => {
            const made = textRuns(item.content, colors);
            if (made.length === 0) made.push({ text: "" });
            made[0]!.options = {
              ...made[0]!.options,
              bullet: item.ordered ? { type: "number" } : true,
              indentLevel: item.level,
              fontSize: item.level === 1 ? 17 : 20,
              paraSpaceAfter: item.level === 1 ? 4 : 10,
            };
            if (at < slide.items!.length - 1)
              made[made.length - 1]!.options = { ...made[made.length - 1]!.options, breakLine: true };
            return made;
          });
          text(items, {
            x: BODY.x,
            y,
            w: boxes.textWidth,
            h: Math.max(0.5, SLIDE_HEIGHT - 0.7 - y),
            fontSize: 20,
            valign: "top",
          });
        }
        if (picture && slide.picture) {
          const box = fitInBox(picture, boxes.pictureBox);
          page.addImage({
            data: pngDataUrl(picture.png).slice("data:".length),
            ...box,
            altText: slide.picture.caption,
          });
          if (boxes.alone && slide.picture.caption !== "") {
            text(slide.picture.caption, {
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
        if (slide.table) {
          const table = slide.table;
          const cell = (
            content: { text: string; bold?: boolean },
            column: number,
            header: boolean,
          ): PptxGenJS.TableCell => {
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
        break;
      }
    }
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

// Lays a deck out as a PDF for the PDF library: one 960 × 540 point page per slide, with the same
// colours and boxes as the PowerPoint file. Sizes are points.

import { APP_NAME, FONT_FEATURES, pngDataUrl } from "../layout";
import type { ListItem, Picture, Pictures, Run } from "../documentModel";
import { type KindWriters, writeKind } from "../kinds";
import type { Deck, Slide, SlideOf, SlidePicture, SlideTable } from "./deck";
import { contentBoxes } from "./pptx";
import { fitInBox, type SlideTheme, themeColors, type ThemeColors } from "./theme";

type Node = Record<string, unknown>;

const PAGE = { width: 960, height: 540 };
const MARGINS: [number, number, number, number] = [50.4, 32.4, 50.4, 43.2];
const POINTS = 72;

const hex = (color: string) => `#${color}`;

function inlines(runs: readonly Run[], colors: ThemeColors): Node[] {
  return runs.map((run) => {
    const node: Node = { text: run.text };
    if (run.bold) node.bold = true;
    if (run.italic) node.italics = true;
    if (run.link !== undefined) {
      node.link = run.link;
      node.color = hex(colors.accent);
    }
    return node;
  });
}

function titleSize(title: string): number {
  const length = [...title].length;
  return length <= 50 ? 28 : length <= 66 ? 23 : 19;
}

/** What a slide's layout draws with: the deck's colours and the loaded pictures. */
interface SlideLayout {
  colors: ThemeColors;
  pictures: Pictures;
}

const at = (x: number, y: number, node: Node): Node => ({ ...node, absolutePosition: { x, y } });

function bar(w: number, h: number, color: string): Node {
  return { canvas: [{ type: "rect", x: 0, y: 0, w, h, color: hex(color) }] };
}

function listNode(items: readonly ListItem[], colors: ThemeColors): Node {
  const ordered = items[0]!.ordered;
  const top: Node[] = [];
  for (const item of items) {
    const node: Node = {
      text: inlines(item.content, colors),
      fontSize: item.level === 1 ? 17 : 20,
      margin: [0, 0, 0, item.level === 1 ? 4 : 8],
    };
    const parent = top[top.length - 1];
    if (item.level === 1 && parent) {
      const nested = (parent.nested as Node[] | undefined) ?? [];
      nested.push(node);
      parent.nested = nested;
    } else top.push(node);
  }
  const listItems = top.map((node) => {
    const nested = node.nested as Node[] | undefined;
    delete node.nested;
    if (!nested) return node;
    return { stack: [node, { [ordered ? "ol" : "ul"]: nested, markerColor: hex(colors.muted) }] };
  });
  return { [ordered ? "ol" : "ul"]: listItems, markerColor: hex(colors.accent) };
}

function tableNode(table: SlideTable, colors: ThemeColors): Node {
  return {
    table: {
      headerRows: 1,
      widths: table.header.map(() => "*"),
      body: [
        table.header.map((cell, index) => ({
          text: cell.text,
          bold: true,
          fillColor: hex(colors.tint),
          alignment: table.align[index] ?? "left",
        })),
        ...table.rows.map((row) =>
          row.map((cell, index) => ({
            text: cell.text,
            bold: cell.bold === true,
            alignment: table.align[index] ?? "left",
          })),
        ),
      ],
    },
    layout: {
      hLineWidth: () => 0.75,
      vLineWidth: () => 0,
      hLineColor: () => hex(colors.rule),
      paddingLeft: () => 8,
      paddingRight: () => 8,
      paddingTop: () => 6,
      paddingBottom: () => 6,
    },
    fontSize: 14,
  };
}

function pictureNodes(
  shown: SlidePicture,
  picture: Picture,
  boxes: ReturnType<typeof contentBoxes>,
  colors: ThemeColors,
): Node[] {
  const box = fitInBox(picture, boxes.pictureBox);
  const nodes = [
    at(box.x * POINTS, box.y * POINTS, {
      image: pngDataUrl(picture.png),
      width: box.w * POINTS,
      height: box.h * POINTS,
    }),
  ];
  if (boxes.alone && shown.caption !== "") {
    nodes.push(
      at(MARGINS[0], 460.8, {
        text: shown.caption,
        fontSize: 14,
        color: hex(colors.muted),
        alignment: "center",
        width: PAGE.width - MARGINS[0] - MARGINS[2],
      }),
    );
  }
  return nodes;
}

function contentSlide(slide: SlideOf<"content">, { colors, pictures }: SlideLayout): Node[] {
  const nodes: Node[] = [
    { text: slide.title, fontSize: titleSize(slide.title), bold: true, margin: [0, 18, 0, 8] },
    { ...bar(79.2, 4.32, colors.accent), margin: [0, 0, 0, 18] },
  ];
  const picture = slide.picture ? pictures.get(slide.picture.id) : undefined;
  const boxes = contentBoxes(slide, picture !== undefined);
  const crowded = slide.items !== undefined || slide.table !== undefined;
  const column: Node[] = [];
  for (const text of slide.text ?? [])
    column.push({ text: inlines(text, colors), fontSize: crowded ? 18 : 22, margin: [0, 0, 0, 10] });
  if (slide.items && slide.items.length > 0) column.push(listNode(slide.items, colors));
  if (slide.table) column.push(tableNode(slide.table, colors));
  if (boxes.shared)
    nodes.push({
      columns: [
        { width: boxes.textWidth * POINTS, stack: column },
        { width: "*", text: "" },
      ],
    });
  else nodes.push(...column);
  if (picture && slide.picture) nodes.push(...pictureNodes(slide.picture, picture, boxes, colors));
  return nodes;
}

const SLIDE_LAYOUTS: KindWriters<Slide, SlideLayout, Node[]> = {
  title: (slide, { colors }) => [
    at(64.8, 183.6, { text: slide.title, fontSize: 40, bold: true }),
    at(64.8, 277.2, bar(115.2, 4.32, colors.accent)),
    at(64.8, 291.6, { text: slide.lines.join("\n"), fontSize: 18, color: hex(colors.muted) }),
  ],
  section: (slide) => [at(64.8, 230.4, { text: slide.title, fontSize: 36, bold: true, color: "#ffffff" })],
  closing: (slide, { colors }) => [
    {
      text: slide.title,
      fontSize: 44,
      bold: true,
      color: hex(colors.accent),
      alignment: "center",
      margin: [0, 194.4, 0, 12],
    },
    { text: slide.lines.join("\n"), fontSize: 18, color: hex(colors.muted), alignment: "center" },
  ],
  quote: (slide, { colors }) => {
    const quote = slide.quote
      .map((paragraph) => paragraph.map((run) => run.text).join(""))
      .join("\n")
      .trim()
      .replace(/^["“”]+|["“”]+$/g, "");
    return [
      at(61.2, 50.4, { text: "“", font: "SourceSerif", fontSize: 110, color: hex(colors.accent) }),
      { text: quote, fontSize: 28, italics: true, margin: [50.4, 136.8, 50.4, 16] },
      { text: slide.title, fontSize: 16, color: hex(colors.muted), margin: [50.4, 0, 0, 0] },
    ];
  },
  content: contentSlide,
};

function slideContent(slide: Slide, colors: ThemeColors, pictures: Pictures): Node[] {
  return writeKind(SLIDE_LAYOUTS, slide, { colors, pictures });
}

/** The page description of a deck. */
export function slidesPdfLayout(
  deck: Deck,
  options: { theme: SlideTheme; accent?: string | undefined; font: "sans" | "serif" },
  pictures: Pictures,
) {
  const colors = themeColors(options.theme, options.accent);
  const count = deck.slides.length;
  const content = deck.slides.map((slide, index) => {
    const stack: Node = { stack: slideContent(slide, colors, pictures) };
    if (index < count - 1) stack.pageBreak = "after";
    return stack;
  });
  const slideAt = (page: number) => deck.slides[Math.min(page, count) - 1];
  return {
    pageSize: PAGE,
    pageMargins: MARGINS,
    info: { title: deck.title, creator: APP_NAME },
    defaultStyle: {
      font: options.font === "serif" ? "SourceSerif" : "Inter",
      fontSize: 18,
      lineHeight: 1.2,
      color: hex(colors.text),
      fontFeatures: FONT_FEATURES,
    },
    content,
    background: (currentPage: number) => {
      const slide = slideAt(currentPage);
      const shapes: Node[] = [
        {
          type: "rect",
          x: 0,
          y: 0,
          w: PAGE.width,
          h: PAGE.height,
          color: hex(slide?.kind === "section" ? colors.strong : colors.background),
        },
      ];
      if (slide?.kind === "title")
        shapes.push({ type: "rect", x: 0, y: 0, w: 15.84, h: PAGE.height, color: hex(colors.accent) });
      return { canvas: shapes };
    },
    footer: (currentPage: number, pageCount: number) => {
      const slide = slideAt(currentPage);
      if (!slide || slide.kind === "title" || slide.kind === "closing") return "";
      return {
        text: `${currentPage} / ${pageCount}`,
        alignment: "right",
        fontSize: 10,
        color: slide.kind === "section" ? "#ffffff" : hex(colors.muted),
        margin: [MARGINS[0], 10.8, MARGINS[2], 0],
      };
    },
  };
}

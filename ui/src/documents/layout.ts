// Lays the document model out as a page description for the PDF library, in one of the four
// templates. Sizes are points.

import { bytesToBase64 } from "./base64";
import type { Block, BlockOf, DocumentModel, DocumentStyle, ListItem, Pictures, Run, TableCell } from "./documentModel";
import { type KindWriters, writeKind } from "./kinds";
import { accentOf, COLORS, pageSize, TEMPLATE_SIZES, type TemplateSizes, tint } from "./templates";

/** A node of the PDF library's page description. */
export type PdfNode = Record<string, unknown>;

export interface PdfDefinition {
  pageSize: { width: number; height: number };
  pageMargins: [number, number, number, number];
  info: { title?: string; creator: string };
  defaultStyle: PdfNode;
  content: PdfNode[];
  footer: (currentPage: number, pageCount: number) => PdfNode | string;
  pageBreakBefore: (node: { headlineLevel?: unknown }, context: { getFollowingNodesOnPage(): unknown[] }) => boolean;
}

export const APP_NAME = "Talvoria";

/** Ligatures would join letters that a reader copies apart; kerning keeps the type even. */
export const FONT_FEATURES = { liga: false, clig: false, dlig: false, kern: true };

const SIDE_MARGIN = 48;
const TOP_MARGIN = 45;

/** How many pictures share a page's picture height. */
export function imageCount(model: DocumentModel, style: Pick<DocumentStyle, "onePage">): number {
  if (!style.onePage) return 1;
  return Math.max(1, model.blocks.filter((block) => block.kind === "image").length);
}

// A picture's data URL is built once per picture and reused by every layout that shows it.
const dataUrls = new WeakMap<Uint8Array, string>();

export function pngDataUrl(png: Uint8Array): string {
  const known = dataUrls.get(png);
  if (known !== undefined) return known;
  const url = `data:image/png;base64,${bytesToBase64(png)}`;
  dataUrls.set(png, url);
  return url;
}

/** Runs in the PDF library's inline form. */
function inlines(
  runs: readonly Run[],
  accent: string,
  transform: (text: string) => string = (text) => text,
): PdfNode[] {
  return runs.map((run) => {
    const node: PdfNode = { text: transform(run.text) };
    if (run.bold) node.bold = true;
    if (run.italic) node.italics = true;
    if (run.code) {
      node.background = COLORS.codeBackground;
      node.color = COLORS.codeText;
    }
    if (run.link !== undefined) {
      node.link = run.link;
      node.color = accent;
    }
    return node;
  });
}

/** What a block's layout needs: the style's measures and what the blocks before it left. */
interface Layout {
  style: DocumentStyle;
  sizes: TemplateSizes;
  resume: boolean;
  accent: string;
  pictures: Pictures;
  pictureBox: number[];
  /** A size scaled with the page; font sizes and the numbers of margin lists follow the scale. */
  s: (value: number) => number;
  margin: (left: number, top: number, right: number, bottom: number) => number[];
  line: (color: string, width: number) => PdfNode;
  runs: (content: readonly Run[], transform?: (text: string) => string) => PdfNode[];
  beforeFirstHeading: boolean;
  paragraphsBeforeHeading: number;
  previous: Block | undefined;
}

function listNode(items: readonly ListItem[], layout: Layout): PdfNode[] {
  const { resume, margin, runs } = layout;
  const itemMargin = resume ? 1 : 1.5;
  const groups: { ordered: boolean; items: PdfNode[] }[] = [];
  let parent: { node: PdfNode; children: ListItem[] } | undefined;
  const closeParent = () => {
    if (parent && parent.children.length > 0) {
      const ordered = parent.children[0]!.ordered;
      const children = parent.children.map((child) => ({
        text: runs(child.content),
        margin: margin(0, itemMargin, 0, itemMargin),
      }));
      const first = parent.node;
      parent.node.stack = [
        { text: first.text, margin: first.margin },
        { [ordered ? "ol" : "ul"]: children, markerColor: COLORS.listMarker },
      ];
      delete parent.node.text;
      delete parent.node.margin;
    }
    parent = undefined;
  };
  for (const item of items) {
    if (item.level === 1 && parent) {
      parent.children.push(item);
      continue;
    }
    closeParent();
    const node: PdfNode = { text: runs(item.content), margin: margin(0, itemMargin, 0, itemMargin) };
    const last = groups[groups.length - 1];
    if (last && last.ordered === item.ordered) last.items.push(node);
    else groups.push({ ordered: item.ordered, items: [node] });
    parent = { node, children: [] };
  }
  closeParent();
  return groups.map((group) => ({
    [group.ordered ? "ol" : "ul"]: group.items,
    markerColor: COLORS.listMarker,
    margin: margin(resume ? 2 : 4, 2, 0, 3),
  }));
}

function tableCell(cell: TableCell, alignment: string): PdfNode {
  const node: PdfNode = { text: cell.text, alignment };
  if (cell.bold) node.bold = true;
  if (cell.code) node.fillColor = COLORS.codeBackground;
  return node;
}

function level2Heading(block: BlockOf<"heading">, layout: Layout): PdfNode {
  const { style, resume, accent, s, margin, line } = layout;
  const text: PdfNode = {
    text: layout.runs(block.content, resume ? (text) => text.toUpperCase() : undefined),
    fontSize: s(layout.sizes.level2),
    bold: true,
    color: accent,
  };
  if (resume) text.characterSpacing = 0.85;
  const ruled = resume || style.template === "report";
  const node: PdfNode = ruled
    ? {
        stack: [{ ...text, margin: margin(0, 0, 0, 3) }, resume ? line(COLORS.resumeRule, 0.75) : line(accent, 1.5)],
      }
    : text;
  node.margin = margin(0, resume ? 13 : 18, 0, 6);
  node.headlineLevel = 2;
  return node;
}

function level3Heading(block: BlockOf<"heading">, layout: Layout): PdfNode {
  const { resume, s, margin, sizes } = layout;
  const left: PdfNode = { text: layout.runs(block.content), bold: true, fontSize: s(sizes.level3) };
  const node: PdfNode =
    block.right === undefined
      ? left
      : {
          columns: [
            { ...left, width: "*" },
            {
              text: block.right,
              width: "auto",
              alignment: "right",
              fontSize: s(sizes.body - 0.6),
              color: COLORS.right,
              margin: margin(12, 0.8, 0, 0),
            },
          ],
        };
  node.margin = margin(0, resume ? 8 : 12, 0, resume ? 1 : 3);
  node.headlineLevel = 3;
  return node;
}

function heading(block: BlockOf<"heading">, layout: Layout): PdfNode[] {
  layout.beforeFirstHeading = false;
  if (block.level === 2) return [level2Heading(block, layout)];
  if (block.level === 3) return [level3Heading(block, layout)];
  return [
    {
      text: layout.runs(block.content),
      fontSize: layout.s(layout.sizes.level4),
      bold: true,
      color: COLORS.level4,
      margin: layout.margin(0, 9, 0, 3),
      headlineLevel: 4,
    },
  ];
}

function paragraph(block: BlockOf<"paragraph">, layout: Layout): PdfNode[] {
  const { resume, sizes, s, margin, previous } = layout;
  const text = layout.runs(block.content);
  if (layout.beforeFirstHeading) {
    const first = layout.paragraphsBeforeHeading === 0;
    layout.paragraphsBeforeHeading++;
    if (resume && first) {
      return [{ text, bold: true, color: layout.accent, fontSize: s(sizes.body + 1), margin: margin(0, 0, 0, 2) }];
    }
    const size = resume ? sizes.body - 0.4 : sizes.body + 0.5;
    return [{ text, color: COLORS.muted, fontSize: s(size), margin: margin(0, 0, 0, 1) }];
  }
  if (resume && previous?.kind === "heading" && previous.level === 3) {
    return [{ text, italics: true, color: COLORS.muted, margin: margin(0, 0, 0, 2) }];
  }
  return [{ text, margin: margin(0, 3, 0, 3) }];
}

function table(block: BlockOf<"table">, layout: Layout): PdfNode[] {
  return [
    {
      table: {
        headerRows: 1,
        widths: block.header.map(() => "*"),
        body: [
          block.header.map((cell, column) => ({
            ...tableCell(cell, block.align[column] ?? "left"),
            bold: true,
            fillColor: tint(layout.accent, 0.09),
          })),
          ...block.rows.map((row) => row.map((cell, column) => tableCell(cell, block.align[column] ?? "left"))),
        ],
      },
      layout: {
        hLineWidth: (index: number) => (index === 0 ? 0 : 0.75),
        vLineWidth: () => 0,
        hLineColor: () => COLORS.tableLine,
        paddingLeft: () => 6,
        paddingRight: () => 6,
        paddingTop: () => 4,
        paddingBottom: () => 4,
      },
      fontSize: layout.s(layout.sizes.body - 0.5),
      margin: layout.margin(0, 6, 0, 8),
    },
  ];
}

function quote(block: BlockOf<"quote">, layout: Layout): PdfNode[] {
  const { accent, margin } = layout;
  return [
    {
      table: {
        widths: ["*"],
        body: [
          [
            {
              stack: block.paragraphs.map((paragraph) => ({
                text: layout.runs(paragraph),
                margin: margin(0, 1.5, 0, 1.5),
              })),
              fillColor: tint(accent, 0.06),
              color: COLORS.level4,
            },
          ],
        ],
      },
      layout: {
        hLineWidth: () => 0,
        vLineWidth: (index: number) => (index === 0 ? 2.5 : 0),
        vLineColor: () => accent,
        paddingLeft: () => 10,
        paddingRight: () => 10,
        paddingTop: () => 6,
        paddingBottom: () => 6,
      },
      margin: margin(0, 6, 0, 6),
    },
  ];
}

function code(block: BlockOf<"code">, layout: Layout): PdfNode[] {
  return [
    {
      table: {
        widths: ["*"],
        body: [
          [
            {
              text: block.text === "" ? " " : block.text,
              preserveLeadingSpaces: true,
              fillColor: COLORS.codeBackground,
              color: COLORS.codeText,
              fontSize: layout.s(layout.sizes.body - 1.2),
            },
          ],
        ],
      },
      layout: {
        hLineWidth: () => 0.75,
        vLineWidth: () => 0.75,
        hLineColor: () => COLORS.codeLine,
        vLineColor: () => COLORS.codeLine,
        paddingLeft: () => 8,
        paddingRight: () => 8,
        paddingTop: () => 6,
        paddingBottom: () => 6,
      },
      margin: layout.margin(0, 5, 0, 5),
    },
  ];
}

function image(block: BlockOf<"image">, layout: Layout): PdfNode[] {
  const picture = layout.pictures.get(block.picture);
  if (!picture) return [];
  return [
    {
      image: pngDataUrl(picture.png),
      fit: layout.pictureBox,
      alignment: "center",
      margin: layout.margin(0, 6, 0, 8),
    },
  ];
}

const BLOCK_LAYOUTS: KindWriters<Block, Layout, PdfNode[]> = {
  title: (block, { runs, s, sizes, resume, margin }) => [
    {
      text: runs(block.content),
      fontSize: s(sizes.title),
      bold: true,
      color: COLORS.title,
      characterSpacing: resume ? -0.3 : -0.25,
      margin: margin(0, 0, 0, resume ? 3 : 6),
    },
  ],
  heading,
  paragraph,
  list: (block, layout) => listNode(block.items, layout),
  table,
  quote,
  code,
  image,
  rule: (_block, { line, margin }) => [{ ...line(COLORS.rule, 0.75), margin: margin(0, 9, 0, 9) }],
  pageBreak: () => [{ text: "", pageBreak: "after" }],
};

/** The page description of a model in a style, with the loaded pictures. */
export function pdfLayout(model: DocumentModel, style: DocumentStyle, pictures: Pictures): PdfDefinition {
  const sizes = TEMPLATE_SIZES[style.template] ?? TEMPLATE_SIZES.document;
  const resume = style.template === "resume";
  const accent = accentOf(style);
  const scale = style.scale !== undefined && style.scale < 1 ? style.scale : 1;
  const marginScale = Math.max(scale, 0.75);
  // Font sizes and the numbers of margin lists follow the scale; the page margins shrink less.
  const s = (value: number) => value * scale;
  const margin = (left: number, top: number, right: number, bottom: number) => [s(left), s(top), s(right), s(bottom)];

  const page = pageSize(style);
  const bottomMargin = style.pageNumbers ? 52 : 43;
  const pageMargins: [number, number, number, number] = [
    SIDE_MARGIN * marginScale,
    TOP_MARGIN * marginScale,
    SIDE_MARGIN * marginScale,
    bottomMargin * marginScale,
  ];
  // Lines span the content, which widens as the side margins shrink.
  const contentWidth = page.width - 2 * SIDE_MARGIN * marginScale;
  const pictureHeight = ((page.height - TOP_MARGIN - bottomMargin) * 0.6) / imageCount(model, style);
  const layout: Layout = {
    style,
    sizes,
    resume,
    accent,
    pictures,
    pictureBox: [s(page.width - 2 * SIDE_MARGIN), s(pictureHeight)],
    s,
    margin,
    line: (color, width) => ({
      canvas: [{ type: "line", x1: 0, y1: 0, x2: contentWidth, y2: 0, lineWidth: width, lineColor: color }],
    }),
    runs: (content, transform) => inlines(content, accent, transform),
    beforeFirstHeading: true,
    paragraphsBeforeHeading: 0,
    previous: undefined,
  };

  const content: PdfNode[] = [];
  for (const block of model.blocks) {
    content.push(...writeKind(BLOCK_LAYOUTS, block, layout));
    layout.previous = block;
  }

  const info: PdfDefinition["info"] = { creator: APP_NAME };
  if (model.title !== undefined) info.title = model.title;
  return {
    pageSize: page,
    pageMargins,
    info,
    defaultStyle: {
      font: style.font === "serif" ? "SourceSerif" : "Inter",
      fontSize: s(sizes.body),
      lineHeight: style.template === "letter" ? 1.3 : resume ? 1.15 : 1.2,
      color: COLORS.text,
      fontFeatures: FONT_FEATURES,
    },
    content,
    footer: (currentPage, pageCount) =>
      style.pageNumbers
        ? {
            text: `${currentPage} / ${pageCount}`,
            alignment: "center",
            fontSize: s(8.5),
            color: COLORS.pageNumber,
            margin: margin(0, 18, 0, 0),
          }
        : "",
    pageBreakBefore: (node, context) =>
      node.headlineLevel !== undefined && context.getFollowingNodesOnPage().length === 0,
  };
}

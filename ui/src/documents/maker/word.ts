// The document model as a Word file: the same templates as the PDF, mapped onto the Word library's
// paragraphs, runs, tables and numbering. Sizes are in twentieths of a point unless said.

import {
  AlignmentType,
  BorderStyle,
  CharacterSet,
  Document,
  ExternalHyperlink,
  Footer,
  ImageRun,
  LevelFormat,
  Packer,
  PageBreak,
  PageNumber,
  PageOrientation,
  Paragraph,
  ShadingType,
  Table,
  TableCell,
  TableRow,
  TabStopType,
  TextRun,
  WidthType,
} from "docx";
import type { IParagraphOptions, IRunOptions, ParagraphChild } from "docx";
import { APP_NAME, imageCount } from "../layout";
import type { Block, BlockOf, DocumentModel, DocumentStyle, Pictures, Run } from "../documentModel";
import { type KindWriters, writeKind } from "../kinds";
import { plainText } from "../parse";
import { accentOf, COLORS, tint } from "../templates";

/** Half-point sizes of each template. */
export const WORD_SIZES = {
  document: { body: 20, title: 44, level2: 28, level3: 23, level4: 21 },
  report: { body: 21, title: 52, level2: 30, level3: 24, level4: 21 },
  letter: { body: 21, title: 32, level2: 22, level3: 21, level4: 21 },
  resume: { body: 20, title: 46, level2: 19, level3: 21, level4: 20 },
} as const;

export const WORD_PAPER = { A4: { width: 11906, height: 16838 }, Letter: { width: 12240, height: 15840 } } as const;

const SANS = { regular: "Inter", bold: "Inter SemiBold" };
const SERIF = { regular: "Source Serif 4", bold: "Source Serif 4 Semibold" };
const CODE_FONT = "Consolas";
const CODE_SHADE = "F4F6F9";

/** The font files a Word file embeds, by their file names. */
export type WordFontData = ReadonlyMap<string, Uint8Array>;

const hex = (color: string) => color.replace(/^#/, "").toUpperCase();

interface Context {
  style: DocumentStyle;
  sizes: { body: number; title: number; level2: number; level3: number; level4: number };
  fonts: { regular: string; bold: string };
  accent: string;
  contentWidth: number;
  pageHeight: number;
  sideMargin: number;
  scale: number;
  images: number;
  pictures: Pictures;
  /** What the blocks written so far leave for the next one. */
  seenHeading: boolean;
  firstParagraph: boolean;
  previous: Block | undefined;
}

function runs(content: readonly Run[], context: Context, base: IRunOptions = {}): ParagraphChild[] {
  return content.map((run) => {
    const options: IRunOptions = {
      ...base,
      text: run.text,
      ...(run.bold ? { font: context.fonts.bold } : {}),
      ...(run.italic ? { italics: true } : {}),
      ...(run.code ? { shading: { type: ShadingType.CLEAR, color: "auto", fill: CODE_SHADE } } : {}),
    };
    if (run.link === undefined) return new TextRun(options);
    return new ExternalHyperlink({
      link: run.link,
      children: [new TextRun({ ...options, color: context.accent })],
    });
  });
}

function tableBlock(block: BlockOf<"table">, context: Context): (Table | Paragraph)[] {
  const columns = Math.max(1, block.header.length);
  const width = Math.floor(context.contentWidth / columns);
  const size = context.sizes.body - 1;
  const cell = (text: Run[], options: { header: boolean; bold?: boolean | undefined; code?: boolean | undefined }) =>
    new TableCell({
      width: { size: width, type: WidthType.DXA },
      margins: { top: 60, bottom: 60, left: 100, right: 100 },
      ...(options.header
        ? { shading: { type: ShadingType.CLEAR, color: "auto", fill: hex(tint(context.accent, 0.09)) } }
        : {}),
      children: [
        new Paragraph({
          children: runs(text, context, {
            size,
            ...(options.header || options.bold ? { font: context.fonts.bold } : {}),
            ...(options.code ? { shading: { type: ShadingType.CLEAR, color: "auto", fill: CODE_SHADE } } : {}),
          }),
        }),
      ],
    });
  const header = new TableRow({
    tableHeader: true,
    children: block.header.map((head) => cell([{ text: head.text }], { header: true })),
  });
  const rows = block.rows.map(
    (row) =>
      new TableRow({
        children: Array.from({ length: columns }, (_, column) => {
          const value = row[column] ?? { text: "" };
          return cell([{ text: value.text }], { header: false, bold: value.bold, code: value.code });
        }),
      }),
  );
  return [
    new Table({
      columnWidths: Array.from({ length: columns }, () => width),
      width: { size: width * columns, type: WidthType.DXA },
      rows: [header, ...rows],
    }),
    new Paragraph({ spacing: { after: 80 } }),
  ];
}

function level2Heading(block: BlockOf<"heading">, context: Context): Paragraph {
  const { style, sizes, accent } = context;
  const resume = style.template === "resume";
  const border =
    style.template === "resume"
      ? { color: hex(COLORS.resumeRule), size: 6 }
      : style.template === "report"
        ? { color: accent, size: 12 }
        : undefined;
  return new Paragraph({
    keepNext: true,
    spacing: { before: resume ? 280 : 400, after: 120 },
    ...(border ? { border: { bottom: { style: BorderStyle.SINGLE, space: 3, ...border } } } : {}),
    children: runs(block.content, context, {
      font: context.fonts.bold,
      size: sizes.level2,
      color: accent,
      ...(resume ? { allCaps: true, characterSpacing: 18 } : {}),
    }),
  });
}

function level3Heading(block: BlockOf<"heading">, context: Context): Paragraph {
  const { sizes } = context;
  const resume = context.style.template === "resume";
  const children = runs(block.content, context, { font: context.fonts.bold, size: sizes.level3 });
  if (block.right !== undefined && block.right !== "") {
    children.push(new TextRun({ text: `\t${block.right}`, size: sizes.body - 1, color: "5B6573" }));
  }
  return new Paragraph({
    keepNext: true,
    spacing: { before: resume ? 160 : 260, after: resume ? 20 : 60 },
    tabStops: [{ type: TabStopType.RIGHT, position: context.contentWidth }],
    children,
  });
}

function heading(block: BlockOf<"heading">, context: Context): Paragraph[] {
  context.seenHeading = true;
  if (block.level === 2) return [level2Heading(block, context)];
  if (block.level === 3) return [level3Heading(block, context)];
  return [
    new Paragraph({
      keepNext: true,
      spacing: { before: 200, after: 40 },
      children: runs(block.content, context, {
        font: context.fonts.bold,
        size: context.sizes.level4,
        color: "2C3440",
      }),
    }),
  ];
}

function paragraph(block: BlockOf<"paragraph">, context: Context): Paragraph[] {
  const { style, sizes, accent, previous } = context;
  const resume = style.template === "resume";
  let options: Partial<IParagraphOptions> = { spacing: { after: resume ? 60 : 100 } };
  let base: IRunOptions = {};
  if (!context.seenHeading) {
    options = { spacing: { after: 30 } };
    if (resume && context.firstParagraph) base = { font: context.fonts.bold, color: accent, size: sizes.body + 2 };
    else base = { color: "4A5563", size: style.template === "letter" ? sizes.body - 1 : sizes.body + 1 };
  } else if (resume && previous?.kind === "heading" && previous.level === 3) {
    options = { spacing: { after: 60 } };
    base = { italics: true, color: "4A5563" };
  }
  context.firstParagraph = false;
  return [new Paragraph({ ...options, children: runs(block.content, context, base) })];
}

function quote(block: BlockOf<"quote">, context: Context): Paragraph[] {
  const { accent } = context;
  const border = { style: BorderStyle.SINGLE, size: 18, color: accent, space: 8 };
  return block.paragraphs.map(
    (paragraph) =>
      new Paragraph({
        indent: { left: 200 },
        spacing: { before: 60, after: 60 },
        border: { left: border },
        shading: { type: ShadingType.CLEAR, color: "auto", fill: hex(tint(accent, 0.06)) },
        children: runs(paragraph, context, { color: "2C3440" }),
      }),
  );
}

function code(block: BlockOf<"code">, context: Context): Paragraph[] {
  const lines = block.text.split("\n");
  return lines.map(
    (line, index) =>
      new Paragraph({
        shading: { type: ShadingType.CLEAR, color: "auto", fill: CODE_SHADE },
        spacing: { before: index === 0 ? 80 : 0, after: index === lines.length - 1 ? 80 : 0 },
        children: [new TextRun({ text: line === "" ? " " : line, font: CODE_FONT, size: context.sizes.body - 3 })],
      }),
  );
}

function image(block: BlockOf<"image">, context: Context): Paragraph[] {
  const picture = context.pictures.get(block.picture);
  if (picture === undefined) return [];
  const fit = Math.min(
    1,
    context.contentWidth / 15 / picture.width,
    ((context.pageHeight - 2 * context.sideMargin) * 0.6) / context.images / 15 / picture.height,
  );
  const factor = fit * context.scale;
  return [
    new Paragraph({
      alignment: AlignmentType.CENTER,
      spacing: { before: 80, after: 120 },
      children: [
        new ImageRun({
          type: "png",
          data: picture.png,
          transformation: {
            width: Math.max(1, Math.round(picture.width * factor)),
            height: Math.max(1, Math.round(picture.height * factor)),
          },
          altText: { description: block.caption, title: block.caption, name: block.caption || "Picture" },
        }),
      ],
    }),
  ];
}

const BLOCK_WRITERS: KindWriters<Block, Context, (Paragraph | Table)[]> = {
  title: (block, context) => [
    new Paragraph({
      spacing: { after: 60 },
      children: runs(block.content, context, { font: context.fonts.bold, size: context.sizes.title, color: "10161D" }),
    }),
  ],
  heading,
  paragraph,
  list: (block, context) =>
    block.items.map(
      (item) =>
        new Paragraph({
          numbering: { reference: item.ordered ? "numbers" : "bullets", level: item.level },
          spacing: { after: context.style.template === "resume" ? 30 : 50 },
          children: runs(item.content, context),
        }),
    ),
  table: tableBlock,
  quote,
  code,
  image,
  rule: () => [
    new Paragraph({
      spacing: { after: 120 },
      border: { bottom: { style: BorderStyle.SINGLE, size: 6, color: hex(COLORS.rule), space: 1 } },
    }),
  ],
  pageBreak: () => [new Paragraph({ children: [new PageBreak()] })],
};

function blocks(model: DocumentModel, context: Context): (Paragraph | Table)[] {
  const out: (Paragraph | Table)[] = [];
  for (const block of model.blocks) {
    out.push(...writeKind(BLOCK_WRITERS, block, context));
    context.previous = block;
  }
  return out;
}

/** The fonts a Word file embeds: the sans always, the serif when the document is set in it. */
function embeddedFonts(fontData: WordFontData | undefined, serif: boolean) {
  const embedded: { name: string; data: Buffer; characterSet: "00" }[] = [];
  const embed = (name: string, file: string) => {
    const data = fontData?.get(file);
    if (data) embedded.push({ name, data: data as unknown as Buffer, characterSet: CharacterSet.ANSI });
  };
  if (fontData !== undefined) {
    embed(SANS.regular, "Inter-Regular.ttf");
    embed(SANS.bold, "Inter-SemiBold.ttf");
    if (serif) {
      embed(SERIF.regular, "SourceSerif4-Regular.ttf");
      embed(SERIF.bold, "SourceSerif4-Semibold.ttf");
    }
  }
  return embedded;
}

function pageNumberFooter(): Footer {
  return new Footer({
    children: [
      new Paragraph({
        alignment: AlignmentType.CENTER,
        children: [
          new TextRun({
            children: [PageNumber.CURRENT, " / ", PageNumber.TOTAL_PAGES],
            size: 17,
            color: "7A8594",
          }),
        ],
      }),
    ],
  });
}

function numberingLevel(
  text: string,
  format: (typeof LevelFormat)[keyof typeof LevelFormat],
  left: number,
  hanging: number,
  index: number,
) {
  return {
    level: index,
    format,
    text,
    alignment: AlignmentType.LEFT,
    style: { paragraph: { indent: { left, hanging } } },
  };
}

function numbering() {
  return {
    config: [
      {
        reference: "bullets",
        levels: [
          numberingLevel("•", LevelFormat.BULLET, 320, 200, 0),
          numberingLevel("◦", LevelFormat.BULLET, 640, 200, 1),
        ],
      },
      {
        reference: "numbers",
        levels: [
          numberingLevel("%1.", LevelFormat.DECIMAL, 360, 260, 0),
          numberingLevel("%2.", LevelFormat.LOWER_LETTER, 720, 260, 1),
        ],
      },
    ],
  };
}

/** The model as a Word file. Without font data no font is embedded and the serif choice stands. */
export async function writeDocx(
  model: DocumentModel,
  style: DocumentStyle,
  pictures: Pictures,
  fontData?: WordFontData,
): Promise<Uint8Array> {
  const scale = style.scale !== undefined && style.scale < 1 ? style.scale : 1;
  const margin = Math.max(scale, 0.75);
  const sideMargin = Math.round(964 * margin);
  const template = WORD_SIZES[style.template] ?? WORD_SIZES.document;
  const sizes = {
    body: Math.max(12, Math.round(template.body * scale)),
    title: Math.max(12, Math.round(template.title * scale)),
    level2: Math.max(12, Math.round(template.level2 * scale)),
    level3: Math.max(12, Math.round(template.level3 * scale)),
    level4: Math.max(12, Math.round(template.level4 * scale)),
  };
  const paper = WORD_PAPER[style.paper] ?? WORD_PAPER.A4;
  const page = style.landscape ? { width: paper.height, height: paper.width } : paper;
  const serifData = fontData?.has("SourceSerif4-Regular.ttf") && fontData.has("SourceSerif4-Semibold.ttf");
  const serif = style.font === "serif" && (fontData === undefined || serifData);
  const fonts = serif ? SERIF : SANS;
  const context: Context = {
    style,
    sizes,
    fonts,
    accent: hex(accentOf(style)),
    contentWidth: page.width - 2 * sideMargin,
    pageHeight: page.height,
    sideMargin,
    scale,
    images: imageCount(model, style),
    pictures,
    seenHeading: false,
    firstParagraph: true,
    previous: undefined,
  };
  const embedded = embeddedFonts(fontData, serif === true);
  const footers = style.pageNumbers ? { default: pageNumberFooter() } : undefined;

  const document = new Document({
    title: plainText(model.blocks.find((block) => block.kind === "title")?.content ?? []) || model.title || "",
    creator: APP_NAME,
    ...(embedded.length > 0 ? { fonts: embedded } : {}),
    styles: {
      default: {
        document: {
          run: { font: fonts.regular, size: sizes.body, color: "1D232B" },
          paragraph: { spacing: { line: style.template === "letter" ? 300 : 276 } },
        },
      },
    },
    numbering: numbering(),
    sections: [
      {
        properties: {
          page: {
            size: {
              width: paper.width,
              height: paper.height,
              orientation: style.landscape ? PageOrientation.LANDSCAPE : PageOrientation.PORTRAIT,
            },
            margin: {
              top: Math.round(907 * margin),
              bottom: Math.round((style.pageNumbers ? 1020 : 850) * margin),
              left: sideMargin,
              right: sideMargin,
            },
          },
        },
        ...(footers ? { footers } : {}),
        children: blocks(model, context),
      },
    ],
  });
  return new Uint8Array(await Packer.toArrayBuffer(document));
}

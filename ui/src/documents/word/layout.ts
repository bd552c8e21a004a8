// Lays a loaded Word file out as a page description for the PDF library, imitating Word: measured
// tab stops, numbering labels, indents, spacing, borders, pictures and tables.

import { pngDataUrl } from "../layout";
import {
  labelRunProps,
  type ListLevel,
  type Piece,
  type RunProps,
  type WordFile,
  type WordItem,
  type WordParagraph,
  type WordTable,
} from "./load";
import { family, type Metrics, segments } from "./metrics";

export const HEADERS_PROBLEM = "headers and footers aren't in the PDF yet";

type Node = Record<string, unknown>;

// ---------------------------------------------------------------------------------------------
// Numbering labels

const BULLETS: Record<number, string> = {
  0xf0b7: "•",
  0xf06c: "•",
  0xf0a8: "•",
  0xf0a7: "▪",
  0xf0fc: "▪",
  0xf06e: "▪",
  0xf0d8: "➢",
  0xf0e0: "➢",
};

function bulletText(text: string): string {
  return Array.from(text, (character) => {
    const code = character.codePointAt(0)!;
    return BULLETS[code] ?? (code >= 0xe000 && code <= 0xf8ff ? "•" : character);
  }).join("");
}

function roman(value: number): string {
  const numerals: [number, string][] = [
    [1000, "m"],
    [900, "cm"],
    [500, "d"],
    [400, "cd"],
    [100, "c"],
    [90, "xc"],
    [50, "l"],
    [40, "xl"],
    [10, "x"],
    [9, "ix"],
    [5, "v"],
    [4, "iv"],
    [1, "i"],
  ];
  let rest = value;
  let out = "";
  for (const [amount, numeral] of numerals) {
    while (rest >= amount) {
      out += numeral;
      rest -= amount;
    }
  }
  return out;
}

function letters(value: number): string {
  if (value < 1) return "";
  const letter = String.fromCharCode(97 + ((value - 1) % 26));
  return letter.repeat(Math.floor((value - 1) / 26) + 1);
}

/** A counter in a numbering format. */
export function formatCounter(value: number, format: string): string {
  switch (format) {
    case "lowerLetter":
      return letters(value);
    case "upperLetter":
      return letters(value).toUpperCase();
    case "lowerRoman":
      return roman(value);
    case "upperRoman":
      return roman(value).toUpperCase();
    case "decimalZero":
      return String(value).padStart(2, "0");
    case "none":
      return "";
    default:
      return String(value);
  }
}

/** The counters of every numbering of a document, counted in reading order. */
export class NumberingCounters {
  private readonly counts = new Map<string, (number | undefined)[]>();

  constructor(private readonly lists: WordFile["lists"]) {}

  /** Counts the paragraph and answers its label, or undefined when it has none. */
  next(numId: string, ilvl: number): { text: string; level: ListLevel } | undefined {
    const levels = this.lists.get(numId);
    const level = levels?.get(ilvl);
    if (!levels || !level) return undefined;
    const counters = this.counts.get(numId) ?? [];
    this.counts.set(numId, counters);
    counters[ilvl] = (counters[ilvl] ?? level.start - 1) + 1;
    counters.length = ilvl + 1;
    if (level.format === "bullet") return { text: bulletText(level.text), level };
    const text = level.text.replace(/%(\d)/g, (_whole, digit: string) => {
      const at = Number(digit) - 1;
      const other = levels.get(at);
      const value = counters[at] ?? other?.start ?? 1;
      return formatCounter(value, other?.format ?? "decimal");
    });
    return { text, level };
  }
}

// ---------------------------------------------------------------------------------------------
// Tab layout

export interface TabContext {
  defaultTab: number;
}

/**
 * Where each zone of a tabbed line starts (x from the text area's left edge), or undefined when the
 * first zone does not fit within the right limit.
 */
export function tabLayout(
  zoneWidths: readonly number[],
  tabs: readonly { pos: number; align: string }[],
  startX: number,
  rightLimit: number,
  context: TabContext,
): number[] | undefined {
  if (zoneWidths.length === 0) return [];
  if (startX + zoneWidths[0]! > rightLimit + 0.01) return undefined;
  const positions = [startX];
  let end = startX + zoneWidths[0]!;
  for (const width of zoneWidths.slice(1)) {
    const stop = tabs.find((tab) => tab.align !== "bar" && tab.align !== "clear" && tab.pos > end + 0.01);
    let x: number;
    if (!stop) x = (Math.floor(end / context.defaultTab + 1e-6) + 1) * context.defaultTab;
    else if (stop.align === "right" || stop.align === "end") x = stop.pos - width;
    else if (stop.align === "center") x = stop.pos - width / 2;
    else x = stop.pos;
    x = Math.max(x, end);
    if (x + width > rightLimit) x = Math.max(end, rightLimit - width);
    positions.push(x);
    end = x + width;
  }
  return positions;
}

// ---------------------------------------------------------------------------------------------
// PDF definition

const PLAIN_FEATURES = { liga: false, clig: false, calt: false, kern: false };

function textInlines(pieces: readonly Piece[], metrics: Metrics): Node[] {
  const out: Node[] = [];
  for (const piece of pieces) {
    if (piece.kind === "text") out.push(...runInlines(piece.text, piece.props, metrics, piece.link));
    else if (piece.kind === "tab") out.push(...runInlines(" ", piece.props, metrics));
    else if (piece.kind === "break" && !piece.page) out.push(...runInlines("\n", piece.props, metrics));
  }
  return out;
}

function runInlines(text: string, props: RunProps, metrics: Metrics, link?: string): Node[] {
  return segments(text, props, metrics).map((segment) => {
    const node: Node = {
      text: segment.text,
      font: segment.face.family,
      bold: props.bold,
      italics: props.italic,
      fontSize: segment.size,
      color: props.color ?? "#000000",
    };
    const decoration: string[] = [];
    if (props.underline || link !== undefined) decoration.push("underline");
    if (props.strike) decoration.push("lineThrough");
    if (decoration.length > 0) node.decoration = decoration.length === 1 ? decoration[0] : decoration;
    if (link !== undefined) node.link = link;
    if (props.spacing !== 0) node.characterSpacing = props.spacing;
    if (props.vertAlign === "superscript") node.sup = true;
    if (props.vertAlign === "subscript") node.sub = true;
    return node;
  });
}

function piecesWidth(pieces: readonly Piece[], metrics: Metrics): number {
  let width = 0;
  for (const piece of pieces) {
    if (piece.kind !== "text") continue;
    for (const segment of segments(piece.text, piece.props, metrics)) {
      width += metrics.width(segment.text, segment.face, segment.size) + piece.props.spacing * [...segment.text].length;
    }
  }
  return width;
}

function tallestLine(paragraph: WordParagraph, metrics: Metrics): number {
  let tallest = 0;
  const measure = (props: RunProps) => {
    const face = { family: family(props.font), bold: props.bold, italic: props.italic };
    tallest = Math.max(tallest, metrics.lineHeight(face, props.size));
  };
  for (const piece of paragraph.pieces) if (piece.kind === "text" || piece.kind === "tab") measure(piece.props);
  if (tallest === 0) measure(paragraph.mark);
  return tallest;
}

function imageDataUrl(piece: Extract<Piece, { kind: "image" }>): string {
  if (piece.mime === "image/png") return pngDataUrl(piece.data);
  return pngDataUrl(piece.data).replace("data:image/png", "data:image/jpeg");
}

class WordLayout {
  private readonly counters: NumberingCounters;
  private previous: { paragraph: WordParagraph; node: Node } | undefined;

  constructor(
    private readonly file: WordFile,
    private readonly metrics: Metrics,
  ) {
    this.counters = new NumberingCounters(file.lists);
  }

  items(items: readonly WordItem[], width: number): Node[] {
    const nodes: Node[] = [];
    for (const item of items) {
      if (item.kind === "p") nodes.push(...this.paragraph(item, width));
      else if (item.kind === "tbl") {
        this.previous = undefined;
        nodes.push(this.table(item, width));
      }
    }
    return nodes;
  }

  private paragraph(paragraph: WordParagraph, width: number): Node[] {
    const { props } = paragraph;
    const { metrics } = this;
    const margin = [0, props.before, 0, props.after];
    if (props.contextual && this.previous && this.previous.paragraph.props.styleId === props.styleId) {
      margin[1] = 0;
      const previousMargin = this.previous.node.margin as number[];
      previousMargin[3] = 0;
    }
    const lineHeight =
      props.line.rule === "auto"
        ? props.line.mult
        : props.line.rule === "exact"
          ? props.line.pt / tallestLine(paragraph, metrics)
          : Math.max(1, props.line.pt / tallestLine(paragraph, metrics));
    const rightLimit = width - props.right;
    const label = props.numbering ? this.counters.next(props.numbering.numId, props.numbering.ilvl) : undefined;

    const textPieces = paragraph.pieces.filter((piece) => piece.kind !== "image");
    const images = paragraph.pieces.filter(
      (piece): piece is Extract<Piece, { kind: "image" }> => piece.kind === "image",
    );
    const hasText = textPieces.some((piece) => piece.kind === "text" || piece.kind === "tab");

    let body: Node;
    if (!hasText) {
      body = {
        text: "\u00a0",
        fontSize: paragraph.mark.size,
        font: family(paragraph.mark.font),
        margin: [props.left, 0, props.right, 0],
      };
    } else {
      body = this.textBody(paragraph, textPieces, label, rightLimit);
    }
    body.lineHeight = lineHeight;
    if (props.align !== "left" && body.text !== undefined) body.alignment = props.align;

    const stack: Node[] = [];
    const line = (border: { width: number; color: string }) => ({
      canvas: [
        {
          type: "line",
          x1: props.left,
          y1: 0,
          x2: rightLimit,
          y2: 0,
          lineWidth: border.width,
          lineColor: border.color,
        },
      ],
    });
    if (props.top) stack.push({ ...line(props.top), margin: [0, 0, 0, props.top.space] });
    if (hasText || images.length === 0) stack.push(body);
    for (const image of images) {
      const available = Math.max(10, rightLimit - props.left);
      const scale = image.width > available ? available / image.width : 1;
      stack.push({
        image: imageDataUrl(image),
        width: image.width * scale,
        height: image.height * scale,
        alignment: props.align === "justify" ? "left" : props.align,
      });
    }
    if (props.bottom) stack.push({ ...line(props.bottom), margin: [0, props.bottom.space, 0, 0] });

    const node: Node = { stack, margin };
    if (props.shading) node.background = props.shading;
    if (props.pageBreakBefore) node.pageBreak = "before";
    if (paragraph.pieces.some((piece) => piece.kind === "break" && piece.page)) node.pageBreak = "after";
    this.previous = { paragraph, node };
    return [node];
  }

  private textBody(
    paragraph: WordParagraph,
    pieces: readonly Piece[],
    label: { text: string; level: ListLevel } | undefined,
    rightLimit: number,
  ): Node {
    const { props } = paragraph;
    const { metrics } = this;
    let labelColumn: Node | undefined;
    let startX = props.left + props.firstLine;
    if (label) {
      const labelProps = labelRunProps(this.file, paragraph, label.level);
      const labelPieces: Piece[] = [{ kind: "text", text: label.text, props: labelProps, rPr: "" }];
      const hanging = props.firstLine < 0 ? -props.firstLine : 18;
      const labelWidth = Math.max(hanging, piecesWidth(labelPieces, metrics) + 4);
      labelColumn = { width: labelWidth, text: textInlines(labelPieces, metrics) };
      startX = props.left + props.firstLine + labelWidth;
    }

    // Zones are the line's pieces between tabs; trailing zones without text are dropped.
    const zones: Piece[][] = [[]];
    for (const piece of pieces) {
      if (piece.kind === "tab") zones.push([]);
      else zones[zones.length - 1]!.push(piece);
    }
    while (
      zones.length > 1 &&
      !zones[zones.length - 1]!.some((piece) => piece.kind === "text" && piece.text.trim() !== "")
    )
      zones.pop();

    if (zones.length > 1) {
      const widths = zones.map((zone) => piecesWidth(zone, metrics));
      const positions = tabLayout(widths, props.tabs, startX, rightLimit, { defaultTab: this.file.defaultTab });
      if (positions) {
        const columns: Node[] = [];
        const lead = labelColumn ? props.left + props.firstLine : positions[0]!;
        if (lead > 0) columns.push({ width: lead, text: "" });
        if (labelColumn) columns.push(labelColumn);
        positions.forEach((x, index) => {
          const next = positions[index + 1];
          const columnWidth = next === undefined ? widths[index]! + 2 : next - x;
          columns.push({ width: Math.max(0, columnWidth), text: textInlines(zones[index]!, metrics), noWrap: true });
        });
        return { columns, columnGap: 0 };
      }
    }

    const text = textInlines(pieces, metrics);
    if (labelColumn) {
      return {
        columns: [
          { width: props.left + props.firstLine, text: "" },
          labelColumn,
          { width: "*", text, alignment: props.align === "left" ? undefined : props.align },
        ],
        columnGap: 0,
        margin: [0, 0, props.right, 0],
      };
    }
    const node: Node = { text, margin: [Math.max(0, props.left + Math.min(0, props.firstLine)), 0, props.right, 0] };
    if (props.firstLine > 0) node.leadingIndent = props.firstLine;
    return node;
  }

  private table(table: WordTable, width: number): Node {
    const available = Math.max(10, width - table.indent);
    const total = table.grid.reduce((sum, column) => sum + column, 0);
    const factor = total > available ? available / total : 1;
    const widths = table.grid.length > 0 ? table.grid.map((column) => column * factor) : [available];
    const columns = widths.length;
    const body: Node[][] = table.rows.map(() => []);
    // Vertical merges: the first cell of a merged run spans the rows of its continuations.
    const openMerges = new Map<number, Node>();
    table.rows.forEach((row, rowIndex) => {
      let column = 0;
      const cells = body[rowIndex]!;
      for (const cell of row.cells) {
        if (column >= columns) break;
        const span = Math.max(1, Math.min(cell.span, columns - column));
        const cellWidth = widths.slice(column, column + span).reduce((sum, value) => sum + value, 0);
        let node: Node;
        if (cell.merged && openMerges.has(column)) {
          const first = openMerges.get(column)!;
          first.rowSpan = ((first.rowSpan as number | undefined) ?? 1) + 1;
          node = {};
        } else {
          const inner = Math.max(10, cellWidth - 10.8);
          node = { stack: this.items(cell.items, inner) };
          if (cell.shading) node.fillColor = cell.shading;
          openMerges.set(column, node);
        }
        if (span > 1) node.colSpan = span;
        cells.push(node);
        for (let extra = 1; extra < span; extra++) cells.push({});
        column += span;
      }
      while (cells.length < columns) cells.push({ text: "" });
      for (let index = column; index < columns; index++) openMerges.delete(index);
    });
    const line = table.borders ? 0.5 : 0;
    return {
      table: { widths, body },
      layout: {
        hLineWidth: () => line,
        vLineWidth: () => line,
        hLineColor: () => "#000000",
        vLineColor: () => "#000000",
        paddingLeft: () => 5.4,
        paddingRight: () => 5.4,
        paddingTop: () => 0,
        paddingBottom: () => 0,
      },
      margin: [table.indent, 0, 0, 0],
    };
  }
}

export interface WordPdfDefinition {
  definition: {
    pageSize: { width: number; height: number };
    pageMargins: [number, number, number, number];
    defaultStyle: Node;
    content: Node[];
  };
  problems: string[];
}

/** The page description of a loaded Word file. */
export function wordPdfDefinition(file: WordFile, metrics: Metrics, options: { headers: boolean }): WordPdfDefinition {
  const { page } = file;
  const width = page.width - page.left - page.right;
  const content = new WordLayout(file, metrics).items(file.items, width);
  return {
    definition: {
      pageSize: { width: page.width, height: page.height },
      pageMargins: [page.left, page.top, page.right, page.bottom],
      defaultStyle: { font: "Sans", fontSize: 10, fontFeatures: PLAIN_FEATURES },
      content,
    },
    problems: options.headers ? [HEADERS_PROBLEM] : [],
  };
}

/** Whether the package has a header or footer part with visible text. */
export async function hasHeadersOrFooters(file: WordFile): Promise<boolean> {
  for (const name of file.parts.names()) {
    if (!/^word\/(header|footer)\d*\.xml$/.test(name)) continue;
    const xml = (await file.parts.text(name)) ?? "";
    for (const match of xml.matchAll(/<w:t(?:\s[^>]*)?>([^<]*)<\/w:t>/g)) {
      if (/\S/.test(match[1]!)) return true;
    }
  }
  return false;
}

// Lines joined into paragraphs and measured the way Word would lay them out: indents, alignment,
// line spacing, tab stops, bottom borders, underlines and the space before each paragraph.

import { family, type Face, type Metrics } from "../word/metrics";
import type { Line } from "./lines";
import type { Glyph, Page, Rule } from "./read";

export interface Border {
  space: number;
  width: number;
  color: string;
}

export interface Paragraph {
  lines: Line[];
  bullet?: { ch: string; glyph: Glyph };
  align: "left" | "center" | "right" | "both";
  left: number;
  /** Negative for a hanging indent. */
  firstLine: number;
  before: number;
  pageBreak: boolean;
  tabs: { pos: number; align: "left" | "right" }[];
  /** Line spacing as a multiple of the font's line height. */
  mult: number;
  border?: Border;
}

/** The text block's left and right edges over all pages. */
export interface Edges {
  c: number;
  d: number;
}

export interface Layout {
  paragraphs: Paragraph[];
  edges: Edges;
  topMargin: number;
}

export function textEdges(lines: readonly Line[], pages: readonly Page[]): Edges {
  const c = Math.min(...lines.map((line) => line.x0));
  const right = Math.max(...lines.map((line) => line.x1));
  let d = right;
  for (const page of pages) {
    for (const rule of page.rules) {
      if (Math.abs(rule.x1 - c) <= 5 && Math.abs(rule.x2 - right) <= 30) d = Math.max(d, rule.x2);
    }
  }
  return { c, d };
}

const centred = (line: Line, { c, d }: Edges) =>
  line.x0 > c + 8 && Math.abs((line.x0 + line.x1) / 2 - (c + d) / 2) <= 4;

const firstGlyph = (line: Line) => line.zones[0]![0]!;
const lastGlyph = (line: Line) => {
  const zone = line.zones[line.zones.length - 1]!;
  return zone[zone.length - 1]!;
};

/** Width of a line's first word. */
function firstWordWidth(line: Line): number {
  const zone = line.zones[0]!;
  const space = zone.findIndex((glyph) => glyph.ch.trim() === "");
  const end = zone[(space < 0 ? zone.length : space) - 1]!;
  return end.x + end.w - zone[0]!.x;
}

function continues(paragraph: Paragraph, previous: Line, line: Line, edges: Edges): boolean {
  if (line.page !== previous.page || line.bullet) return false;
  if (previous.zones.length !== 1 || line.zones.length !== 1) return false;
  const before = lastGlyph(previous);
  const after = firstGlyph(line);
  if (before.font !== after.font || before.color !== after.color || Math.abs(before.size - after.size) > 0.6)
    return false;
  const drop = line.y - previous.y;
  if (drop < 0.9 * previous.size || drop > 1.9 * previous.size) return false;
  if (centred(previous, edges) && centred(line, edges)) return true;
  const lines = paragraph.lines;
  const reference = lines.length >= 2 ? lines[1]!.textX : paragraph.bullet ? previous.textX : undefined;
  if (reference !== undefined && Math.abs(line.textX - reference) > 2) return false;
  if (previous.x1 + 0.3 * previous.size + firstWordWidth(line) <= edges.d - 2) return false;
  return !paragraph.bullet || Math.abs(line.textX - lines[0]!.textX) <= 2;
}

function startParagraph(line: Line): Paragraph {
  const paragraph: Paragraph = {
    lines: [line],
    align: "left",
    left: 0,
    firstLine: 0,
    before: 0,
    pageBreak: false,
    tabs: [],
    mult: 1,
  };
  if (line.bullet) paragraph.bullet = { ch: line.bullet.glyphs[0]!.ch, glyph: line.bullet.glyphs[0]! };
  return paragraph;
}

export function glyphFace(glyph: Glyph): Face {
  return { family: family(glyph.font), bold: glyph.bold, italic: glyph.italic };
}

/** The first text glyph of a paragraph, whose font measures its lines. */
export const leadGlyph = (paragraph: Paragraph) => firstGlyph(paragraph.lines[0]!);

function indents(paragraph: Paragraph, edges: Edges): void {
  const [first, second] = paragraph.lines as [Line, Line | undefined];
  const allCentred = paragraph.lines.every((line) => centred(line, edges));
  if (paragraph.bullet) {
    paragraph.left = first.textX - edges.c;
    paragraph.firstLine = -(first.textX - first.bullet!.x);
  } else if (second && Math.abs(second.x0 - first.x0) > 2 && !allCentred) {
    paragraph.left = second.x0 - edges.c;
    paragraph.firstLine = first.x0 - second.x0;
  } else {
    paragraph.left = allCentred ? 0 : first.x0 - edges.c;
  }
}

function alignment(paragraph: Paragraph, edges: Edges): void {
  const { lines } = paragraph;
  const width = edges.d - edges.c;
  const only = lines[0]!;
  if (lines.every((line) => centred(line, edges))) paragraph.align = "center";
  else if (
    lines.length === 1 &&
    only.zones.length === 1 &&
    Math.abs(only.x1 - edges.d) <= 2 &&
    only.x0 > edges.c + 0.4 * width
  ) {
    paragraph.align = "right";
    paragraph.left = 0;
    paragraph.firstLine = 0;
  } else if (lines.length > 2 && lines.slice(0, -1).every((line) => Math.abs(line.x1 - edges.d) <= 0.8)) {
    paragraph.align = "both";
  }
}

function tabStops(paragraph: Paragraph, edges: Edges): void {
  const [line] = paragraph.lines;
  if (paragraph.lines.length !== 1 || line!.zones.length < 2) return;
  for (const zone of line!.zones.slice(1)) {
    const end = zone[zone.length - 1]!;
    const right = end.x + end.w;
    if (Math.abs(right - edges.d) <= 3) paragraph.tabs.push({ pos: right - edges.c, align: "right" });
    else paragraph.tabs.push({ pos: zone[0]!.x - edges.c, align: "left" });
  }
}

function median(values: number[]): number | undefined {
  if (values.length === 0) return undefined;
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 === 1 ? sorted[middle]! : (sorted[middle - 1]! + sorted[middle]!) / 2;
}

function lineSpacing(paragraphs: Paragraph[], metrics: Metrics): void {
  const measured: number[] = [];
  for (const paragraph of paragraphs) {
    const { lines } = paragraph;
    if (lines.length < 2) continue;
    const glyph = leadGlyph(paragraph);
    const step = (lines[lines.length - 1]!.y - lines[0]!.y) / (lines.length - 1);
    paragraph.mult = step / metrics.lineHeight(glyphFace(glyph), glyph.size);
    measured.push(paragraph.mult);
  }
  const usual = median(measured) ?? 1.15;
  for (const paragraph of paragraphs) if (paragraph.lines.length < 2) paragraph.mult = usual;
}

/** Where a paragraph's last line ends below its baseline, in Word's layout. */
function lineBottom(paragraph: Paragraph, metrics: Metrics): number {
  const glyph = leadGlyph(paragraph);
  const face = glyphFace(glyph);
  const last = paragraph.lines[paragraph.lines.length - 1]!;
  return last.y + metrics.lineHeight(face, glyph.size) * paragraph.mult - metrics.ascent(face, glyph.size);
}

function rules(paragraphs: Paragraph[], pages: readonly Page[], edges: Edges, metrics: Metrics): void {
  const width = edges.d - edges.c;
  pages.forEach((page, index) => {
    const onPage = paragraphs.filter((paragraph) => paragraph.lines[0]!.page === index);
    for (const rule of page.rules) {
      if (rule.x2 - rule.x1 > width / 2) bottomRule(rule, onPage, metrics);
      else underline(rule, onPage);
    }
  });
}

function bottomRule(rule: Rule, onPage: Paragraph[], metrics: Metrics): void {
  const above = onPage.filter((paragraph) => paragraph.lines[paragraph.lines.length - 1]!.y < rule.y).at(-1);
  if (!above || above.border) return;
  const last = above.lines[above.lines.length - 1]!;
  if (rule.y - last.y > 2.5 * last.size) return;
  above.border = { space: Math.max(0, rule.y - lineBottom(above, metrics)), width: rule.width, color: rule.color };
}

function underline(rule: Rule, onPage: Paragraph[]): void {
  for (const paragraph of onPage) {
    for (const line of paragraph.lines) {
      const below = rule.y - line.y;
      if (below < 0 || below > 0.35 * line.size) continue;
      for (const zone of line.zones) {
        for (const glyph of zone) {
          const centre = glyph.x + glyph.w / 2;
          if (centre >= rule.x1 && centre <= rule.x2) glyph.underline = true;
        }
      }
    }
  }
}

function spaceBefore(paragraphs: Paragraph[], metrics: Metrics): number {
  const ascent = (paragraph: Paragraph) => {
    const glyph = leadGlyph(paragraph);
    return metrics.ascent(glyphFace(glyph), glyph.size);
  };
  const top = (paragraph: Paragraph) => paragraph.lines[0]!.y - ascent(paragraph);
  const pageFirst = paragraphs.filter(
    (paragraph, index) => index === 0 || paragraphs[index - 1]!.lines[0]!.page !== paragraph.lines[0]!.page,
  );
  const topMargin = Math.max(0, Math.min(...pageFirst.map(top)));
  paragraphs.forEach((paragraph, index) => {
    const previous = paragraphs[index - 1];
    if (!previous || previous.lines[0]!.page !== paragraph.lines[0]!.page) {
      paragraph.pageBreak = previous !== undefined;
      paragraph.before = Math.max(0, top(paragraph) - topMargin);
    } else {
      const border = previous.border ? previous.border.space + previous.border.width : 0;
      paragraph.before = Math.max(0, top(paragraph) - (lineBottom(previous, metrics) + border));
    }
  });
  return topMargin;
}

/** The lines (in reading order) as laid-out paragraphs. */
export function layOut(lines: readonly Line[], pages: readonly Page[], metrics: Metrics): Layout {
  const edges = textEdges(lines, pages);
  const paragraphs: Paragraph[] = [];
  let current: Paragraph | undefined;
  for (const line of lines) {
    const previous = current?.lines[current.lines.length - 1];
    if (current && previous && continues(current, previous, line, edges)) current.lines.push(line);
    else paragraphs.push((current = startParagraph(line)));
  }
  for (const paragraph of paragraphs) {
    indents(paragraph, edges);
    alignment(paragraph, edges);
    tabStops(paragraph, edges);
  }
  lineSpacing(paragraphs, metrics);
  rules(paragraphs, pages, edges, metrics);
  const topMargin = spaceBefore(paragraphs, metrics);
  return { paragraphs, edges, topMargin };
}

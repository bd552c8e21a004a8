// The page's own Markdown reader for model answers. It is line-oriented and forgiving, not a
// CommonMark implementation: every line break in a paragraph is kept, there is no indented code,
// no HTML, no images and no reference links. Whatever is still open simply ends at the end of the
// text. parseMarkdown reads a whole text; a MarkdownStream reads a text that grows piece by piece
// and reads again only its unfinished end (see there).
//
// Answers may quote hostile pages, so nesting is bounded: quotes and lists deeper than
// MAX_BLOCK_DEPTH and emphasis deeper than MAX_INLINE_DEPTH come out as plain text instead of
// recursing further.

import {
  charBefore,
  collectMathBlock,
  INLINE_MATH_SOURCE,
  inlineMathVerdict,
  isWordChar,
  mathMatchFrom,
  openMathBlock,
  scanPieces,
  texToUnicode,
} from "./tex";

export interface Style {
  bold?: true;
  italic?: true;
  strike?: true;
}

export type Inline =
  | ({ kind: "text"; text: string } & Style)
  | { kind: "code"; text: string }
  | { kind: "math"; text: string; tex: string }
  | { kind: "link"; url: string; children: Inline[] };

export type Align = "left" | "right" | "center" | undefined;

export type Block =
  | { kind: "paragraph"; lines: Inline[][] }
  | { kind: "heading"; level: number; content: Inline[] }
  | { kind: "code"; lang: string; code: string; open: boolean }
  | { kind: "math"; text: string; tex: string }
  | { kind: "rule" }
  | { kind: "quote"; blocks: Block[] }
  | { kind: "list"; ordered: boolean; start: number; items: { blocks: Block[] }[] }
  | { kind: "table"; header: Inline[][]; align: Align[]; rows: Inline[][][] };

/** Quotes and lists nested deeper than this are shown as plain paragraph text. */
export const MAX_BLOCK_DEPTH = 32;
/** Emphasis and links nested deeper than this are shown as plain text. */
export const MAX_INLINE_DEPTH = 16;
/** Lines longer than this are parsed inline in pieces (see parseInline). */
export const MAX_INLINE_SCAN = 4000;

// ---------------------------------------------------------------------------------------------
// Line tests

const HEADING_OPEN = /^\s{0,3}(#{1,6})\s/;
const RULE = /^\s{0,3}([-*_])(?:\s*\1){2,}\s*$/;
const QUOTE = /^\s{0,3}>\s?(.*)$/;
const TABLE_DELIMITER = /^\s*\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$/;
const LIST_ITEM = /^(\s*)([-*+•]|\d{1,9}[.)])\s+(.*)$/;
const FENCE_LANG_CHAR = /[\p{L}\p{N}_+#.-]/u;

const BLANK = /^\s*$/;
const LEADING_SPACE = /^\s*/;
const isBlank = (line: string): boolean => BLANK.test(line);
const indentation = (line: string): number => LEADING_SPACE.exec(line)![0].length;

interface Fence {
  char: "`" | "~";
  length: number;
  indent: number;
  lang: string;
}

/**
 * A fence line: white space, a run of three or more backticks or tildes, white space, a language
 * word and then anything but a backtick. Read by hand rather than with one regular expression,
 * whose backtracking between the word and the rest is quadratic on long lines.
 */
function fenceOpening(line: string): Fence | undefined {
  const indent = indentation(line);
  const char = line[indent];
  if (char !== "`" && char !== "~") return undefined;
  let end = indent;
  while (line[end] === char) end++;
  const length = end - indent;
  if (length < 3) return undefined;
  let at = end;
  while (at < line.length && /\s/.test(line[at]!)) at++;
  const langStart = at;
  while (at < line.length && FENCE_LANG_CHAR.test(line[at]!)) at++;
  if (line.indexOf("`", at) >= 0) return undefined;
  return { char, length, indent, lang: line.slice(langStart, at) };
}

function closesFence(line: string, fence: Fence): boolean {
  const trimmed = line.trim();
  if (trimmed.length < fence.length) return false;
  for (const c of trimmed) if (c !== fence.char) return false;
  return true;
}

/**
 * The heading of a line: level and content, or undefined. Equivalent to
 * ^\s{0,3}(#{1,6})\s+(.*?)(?:\s+#+)?\s*$, read by hand for the same reason as fences.
 */
function headingOf(line: string): { level: number; content: string } | undefined {
  const open = HEADING_OPEN.exec(line);
  if (!open) return undefined;
  const level = open[1]!.length;
  const rest = line.slice(open[0].length - 1).trimEnd(); // starts with the separating white space
  let hashes = rest.length;
  while (hashes > 0 && rest[hashes - 1] === "#") hashes--;
  if (hashes < rest.length && hashes > 0 && /\s/.test(rest[hashes - 1]!)) {
    let spaceStart = hashes;
    while (spaceStart > 0 && /\s/.test(rest[spaceStart - 1]!)) spaceStart--;
    // The closing run needs white space of its own before it, apart from the separator after
    // the opening "#"s.
    if (spaceStart > 0) return { level, content: rest.slice(0, spaceStart).trimStart() };
    if (hashes >= 2) return { level, content: "" };
  }
  return { level, content: rest.trimStart() };
}

function isTableStart(lines: readonly string[], i: number): boolean {
  const line = lines[i]!;
  const next = lines[i + 1];
  if (next === undefined || !line.includes("|") || !next.includes("-")) return false;
  if (!TABLE_DELIMITER.test(next)) return false;
  return next.includes("|") || line.trim().startsWith("|");
}

/** Whether a block other than a paragraph starts at line i. */
function startsBlock(lines: readonly string[], i: number): boolean {
  const line = lines[i]!;
  return (
    fenceOpening(line) !== undefined ||
    headingOf(line) !== undefined ||
    RULE.test(line) ||
    QUOTE.test(line) ||
    LIST_ITEM.test(line) ||
    isTableStart(lines, i) ||
    openMathBlock(line) !== undefined
  );
}

// ---------------------------------------------------------------------------------------------
// Tables

function splitCells(line: string): string[] {
  let text = line.trim();
  if (text.startsWith("|")) text = text.slice(1);
  if (text.endsWith("|") && !text.endsWith("\\|")) text = text.slice(0, -1);
  const cells: string[] = [];
  let cell = "";
  for (let i = 0; i < text.length; i++) {
    const c = text[i]!;
    if (c === "\\" && text[i + 1] === "|") {
      cell += "|";
      i++;
    } else if (c === "|") {
      cells.push(cell.trim());
      cell = "";
    } else {
      cell += c;
    }
  }
  cells.push(cell.trim());
  return cells;
}

function alignOf(cell: string): Align {
  const left = cell.startsWith(":");
  const right = cell.endsWith(":");
  if (left && right) return "center";
  if (right) return "right";
  if (left) return "left";
  return undefined;
}

// ---------------------------------------------------------------------------------------------
// Blocks

/** Lines parsed as plain paragraphs, used past the nesting bound. */
function plainParagraphs(lines: readonly string[]): Block[] {
  const blocks: Block[] = [];
  let current: Inline[][] | undefined;
  for (const line of lines) {
    if (isBlank(line)) {
      current = undefined;
      continue;
    }
    if (!current) {
      current = [];
      blocks.push({ kind: "paragraph", lines: current });
    }
    current.push(parseInline(line.trim()));
  }
  return blocks;
}

/** Where a top-level block began: its first line, and whether a math block's trailing text replaced that line. */
interface BlockStart {
  line: number;
  replaced: boolean;
}

function parseBlocks(source: readonly string[], depth: number, starts?: BlockStart[]): Block[] {
  if (depth >= MAX_BLOCK_DEPTH) return plainParagraphs(source);
  const lines = source.slice(); // a math block's trailing text replaces its last line
  const blocks: Block[] = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i]!;
    if (isBlank(line)) {
      i++;
      continue;
    }
    if (starts) {
      // Every step below adds at most one block; the start is dropped when a step adds none.
      starts.length = blocks.length;
      starts.push({ line: i, replaced: line !== source[i] });
    }

    const fence = fenceOpening(line);
    if (fence) {
      const content: string[] = [];
      let j = i + 1;
      let open = true;
      for (; j < lines.length; j++) {
        const contentLine = lines[j]!;
        if (closesFence(contentLine, fence)) {
          open = false;
          break;
        }
        content.push(contentLine.slice(Math.min(fence.indent, indentation(contentLine))));
      }
      blocks.push({ kind: "code", lang: fence.lang, code: content.join("\n"), open });
      i = open ? j : j + 1;
      continue;
    }

    const opening = openMathBlock(line);
    if (opening) {
      const collected = collectMathBlock(lines, i, opening);
      const text = texToUnicode(collected.tex, true);
      if (text !== "") blocks.push({ kind: "math", text, tex: collected.tex.trim() });
      if (collected.rest !== undefined) {
        lines[collected.last] = collected.rest;
        i = collected.last;
      } else {
        i = collected.last + 1;
      }
      continue;
    }

    const heading = headingOf(line);
    if (heading) {
      blocks.push({ kind: "heading", level: heading.level, content: parseInline(heading.content) });
      i++;
      continue;
    }

    if (RULE.test(line)) {
      blocks.push({ kind: "rule" });
      i++;
      continue;
    }

    if (QUOTE.test(line)) {
      const quoted: string[] = [];
      let match: RegExpExecArray | null;
      while (i < lines.length && (match = QUOTE.exec(lines[i]!))) {
        quoted.push(match[1]!);
        i++;
      }
      blocks.push({ kind: "quote", blocks: parseBlocks(quoted, depth + 1) });
      continue;
    }

    if (isTableStart(lines, i)) {
      const header = splitCells(line);
      const delimiters = splitCells(lines[i + 1]!);
      const align = header.map((_, k) => alignOf(delimiters[k] ?? ""));
      const rows: Inline[][][] = [];
      i += 2;
      while (i < lines.length && lines[i]!.includes("|") && !isBlank(lines[i]!)) {
        rows.push(splitCells(lines[i]!).map((cell) => parseInline(cell)));
        i++;
      }
      blocks.push({ kind: "table", header: header.map((cell) => parseInline(cell)), align, rows });
      continue;
    }

    if (LIST_ITEM.test(line)) {
      i = parseList(lines, i, depth, blocks);
      continue;
    }

    const paragraph: Inline[][] = [parseInline(line.trim())];
    i++;
    while (i < lines.length && !isBlank(lines[i]!) && !startsBlock(lines, i)) {
      paragraph.push(parseInline(lines[i]!.trim()));
      i++;
    }
    blocks.push({ kind: "paragraph", lines: paragraph });
  }
  if (starts) starts.length = blocks.length;
  return blocks;
}

interface ListItemLine {
  indent: number;
  ordered: boolean;
  marker: string;
  text: string;
}

function listItemOf(line: string): ListItemLine | undefined {
  const match = LIST_ITEM.exec(line);
  if (!match) return undefined;
  const marker = match[2]!;
  return { indent: match[1]!.length, ordered: /\d/.test(marker), marker, text: match[3]! };
}

/** Parses the list starting at line `start`, adds it to `blocks` and answers the next line. */
function parseList(lines: readonly string[], start: number, depth: number, blocks: Block[]): number {
  const first = listItemOf(lines[start]!)!;
  const listIndent = first.indent;
  const ordered = first.ordered;
  const isSibling = (item: ListItemLine | undefined): item is ListItemLine =>
    item !== undefined && (item.indent === listIndent || item.indent === listIndent + 1);

  const items: { blocks: Block[] }[] = [];
  let i = start;
  for (;;) {
    const item = listItemOf(lines[i]!)!;
    const column = item.indent + item.marker.length + 1;
    const itemLines = [item.text];
    i++;
    while (i < lines.length) {
      const line = lines[i]!;
      if (isBlank(line)) {
        let next = i;
        while (next < lines.length && isBlank(lines[next]!)) next++;
        const following = lines[next];
        if (following === undefined) break;
        if (indentation(following) <= listIndent || isSibling(listItemOf(following))) break;
        for (; i < next; i++) itemLines.push("");
        continue;
      }
      if (isSibling(listItemOf(line))) break;
      const indent = indentation(line);
      if (indent <= listIndent) {
        if (startsBlock(lines, i)) break;
        itemLines.push(line.trim());
      } else {
        itemLines.push(line.slice(Math.min(column, indent)));
      }
      i++;
    }
    items.push({ blocks: parseBlocks(itemLines, depth + 1) });

    let next = i;
    while (next < lines.length && isBlank(lines[next]!)) next++;
    const following = next < lines.length ? listItemOf(lines[next]!) : undefined;
    if (isSibling(following) && following.ordered === ordered) {
      i = next;
      continue;
    }
    break;
  }
  const startNumber = ordered ? Number.parseInt(first.marker, 10) : 1;
  blocks.push({ kind: "list", ordered, start: startNumber, items });
  return i;
}

/** Splits a text into lines: CR LF and lone CR become LF, every tab becomes four spaces. */
function prepare(text: string): string[] {
  return text.replace(/\r\n?/g, "\n").replace(/\t/g, "    ").split("\n");
}

/** Parses an answer's Markdown into blocks. Never throws; a blank text gives no blocks. */
export function parseMarkdown(text: string): Block[] {
  const lines = prepare(text);
  try {
    return parseBlocks(lines, 0);
  } catch {
    // Whatever an answer holds, it must still show: anything the reader cannot handle is shown
    // as its plain lines.
    return lines
      .filter((line) => !isBlank(line))
      .map((line) => ({
        kind: "paragraph",
        lines: [[{ kind: "text", text: line.trim() }]],
      }));
  }
}

/** The offset in `text` just after its `count`-th line break (CR LF, CR or LF, as prepare reads them). */
function offsetOfLine(text: string, count: number): number {
  const lineBreak = /\r\n?|\n/g;
  let seen = 0;
  while (seen < count && lineBreak.exec(text)) seen++;
  return lineBreak.lastIndex;
}

/**
 * Reads an answer while it streams, giving the same blocks as parseMarkdown on the whole text
 * without reading all of it again for every piece: blocks that no further text can change are
 * kept, the same objects from one reading to the next, and only the text after them is parsed
 * again.
 *
 * The parser only ever looks forward, so the blocks from any top-level block start onwards are
 * what parsing the text from that line alone gives. A block is settled once the next block has
 * begun and that block's first two lines are complete: every decision that ends a block (a fence
 * or math delimiter, a blank line, the line that starts another block, a table's delimiter row
 * below it, the next list item's indentation) is taken on lines up to the one after the next
 * block's start. A block that begins on what remains of a math block's closing line is never a
 * start to read from, since that line is not the text's own.
 */
export class MarkdownStream {
  private text = "";
  private blocks: Block[] = [];
  /** The settled blocks and the length of the text they were read from. */
  private settled: Block[] = [];
  private settledText = "";

  read(text: string): Block[] {
    if (text === this.text) return this.blocks;
    if (!text.startsWith(this.settledText)) {
      this.settled = [];
      this.settledText = "";
    }
    const rest = text.slice(this.settledText.length);
    const lines = prepare(rest);
    const starts: BlockStart[] = [];
    let tail: Block[];
    try {
      tail = parseBlocks(lines, 0, starts);
    } catch {
      // A text the parser cannot handle is shown as plain lines, as parseMarkdown shows it.
      this.settled = [];
      this.settledText = "";
      this.text = text;
      this.blocks = parseMarkdown(text);
      return this.blocks;
    }
    this.text = text;
    this.blocks = this.settled.length === 0 ? tail : this.settled.concat(tail);

    const lastLine = lines.length - 1; // it may still grow
    let next = tail.length - 1;
    while (next > 0 && (starts[next]!.replaced || starts[next]!.line + 1 >= lastLine)) next--;
    if (next > 0) {
      this.settled = this.blocks.slice(0, this.settled.length + next);
      this.settledText = text.slice(0, this.settledText.length + offsetOfLine(rest, starts[next]!.line));
    }
    return this.blocks;
  }
}

/**
 * The blocks of a fenced block labelled as Markdown, when they hold real structure (a table, a
 * list or a heading at the top level); undefined otherwise, so that it is shown as code.
 */
export function markdownFenceBlocks(lang: string, code: string): Block[] | undefined {
  const label = lang.trim().toLowerCase();
  if (label !== "markdown" && label !== "md" && label !== "gfm") return undefined;
  const blocks = parseMarkdown(code);
  const structured = blocks.some((b) => b.kind === "table" || b.kind === "list" || b.kind === "heading");
  return structured ? blocks : undefined;
}

// ---------------------------------------------------------------------------------------------
// Inline parts

// One scan pattern; at each position the first alternative that matches wins:
//  1-2 code span, 3-4 link, 5 bare address, 6 ***bold italic***, 7 **bold**, 8 __bold__,
//  9 ~~strike~~, 10 *italic*, 11 _italic_, 12-16 inline math.
const W = "[\\p{L}\\p{N}_]";
const ADDRESS_CHAR = "[^()\\s>]";
const BARE_CHAR = "[^\\s<>()]";
const INLINE_SOURCE = [
  "(`+)([^`\\n]|[^`\\n][^\\n]*?[^`\\n])\\1(?!`)",
  `\\[([^\\]\\n]*)\\]\\(\\s*<?((?:${ADDRESS_CHAR}|\\(${ADDRESS_CHAR}*\\))+)>?(?:\\s+"[^"\\n]*")?\\s*\\)`,
  `(https?:\\/\\/(?:${BARE_CHAR}|\\(${BARE_CHAR}*\\))*(?:[^\\s<>().,;:!?'"\\]]|\\(${BARE_CHAR}*\\)))`,
  "\\*\\*\\*(\\S|\\S.*?\\S)\\*\\*\\*",
  "\\*\\*(\\S|\\S.*?\\S)\\*\\*",
  `__(\\S|\\S.*?\\S)__(?!${W})`,
  "~~(\\S|\\S.*?\\S)~~",
  "\\*([^\\s*]|[^\\s*].*?[^\\s*])\\*(?!\\*)",
  `_([^\\s_]|[^\\s_].*?[^\\s_])_(?!${W})`,
  INLINE_MATH_SOURCE,
].join("|");
// The scan recurses into emphasis while an outer scan is under way, and a global matcher keeps its
// position, so each nesting depth has a matcher of its own; calls at one depth never overlap.
const INLINE_MATCHERS = Array.from({ length: MAX_INLINE_DEPTH }, () => new RegExp(INLINE_SOURCE, "gu"));
const FIRST_MATH_GROUP = 12;

const sameStyle = (a: Style, b: Style): boolean =>
  !!a.bold === !!b.bold && !!a.italic === !!b.italic && !!a.strike === !!b.strike;

function styleOf(part: Style): Style {
  const style: Style = {};
  if (part.bold) style.bold = true;
  if (part.italic) style.italic = true;
  if (part.strike) style.strike = true;
  return style;
}

/** Adds a text part, merging it into the previous one when both carry the same flags. */
function pushText(parts: Inline[], text: string, style: Style): void {
  if (text === "") return;
  const last = parts[parts.length - 1];
  if (last?.kind === "text" && sameStyle(last, style)) {
    last.text += text;
    return;
  }
  parts.push({ kind: "text", text, ...styleOf(style) });
}

function pushAll(parts: Inline[], more: Inline[]): void {
  for (const part of more) {
    if (part.kind === "text") pushText(parts, part.text, part);
    else parts.push(part);
  }
}

const LINKABLE = /^(https?:|mailto:)/i;

function inlineAt(text: string, style: Style, depth: number): Inline[] {
  const parts: Inline[] = [];
  if (depth >= MAX_INLINE_DEPTH) {
    pushText(parts, text, style);
    return parts;
  }
  const pattern = INLINE_MATCHERS[depth]!;
  let copied = 0;
  let from = 0;
  while (from < text.length) {
    pattern.lastIndex = from;
    const m = pattern.exec(text);
    if (!m) break;
    const start = m.index;
    const end = start + m[0].length;

    const underscore = m[8] !== undefined || m[11] !== undefined;
    if (underscore && isWordChar(charBefore(text, start))) {
      from = start + 1;
      continue;
    }
    const mathMatch = m[0] !== "" ? mathMatchFrom(m, FIRST_MATH_GROUP) : undefined;
    const verdict = mathMatch ? inlineMathVerdict(mathMatch) : undefined;
    if (verdict?.kind === "skip") {
      from = start + 1;
      continue;
    }

    pushText(parts, text.slice(copied, start), style);
    if (verdict?.kind === "text") {
      pushText(parts, verdict.text, style);
    } else if (verdict?.kind === "math") {
      if (verdict.math !== "") parts.push({ kind: "math", text: verdict.math, tex: verdict.tex });
    } else if (m[2] !== undefined) {
      const code = m[2];
      const trimmed = code.length > 2 && code.startsWith(" ") && code.endsWith(" ") ? code.slice(1, -1) : code;
      parts.push({ kind: "code", text: trimmed });
    } else if (m[4] !== undefined) {
      const children = inlineAt(m[3]!, style, depth + 1);
      if (LINKABLE.test(m[4])) parts.push({ kind: "link", url: m[4], children });
      else pushAll(parts, children);
    } else if (m[5] !== undefined) {
      parts.push({ kind: "link", url: m[5], children: [{ kind: "text", text: m[5], ...styleOf(style) }] });
    } else if (m[6] !== undefined) {
      pushAll(parts, inlineAt(m[6], { ...style, bold: true, italic: true }, depth + 1));
    } else if (m[7] !== undefined || m[8] !== undefined) {
      pushAll(parts, inlineAt((m[7] ?? m[8])!, { ...style, bold: true }, depth + 1));
    } else if (m[9] !== undefined) {
      pushAll(parts, inlineAt(m[9], { ...style, strike: true }, depth + 1));
    } else if (m[10] !== undefined || m[11] !== undefined) {
      pushAll(parts, inlineAt((m[10] ?? m[11])!, { ...style, italic: true }, depth + 1));
    }
    copied = from = end;
  }
  pushText(parts, text.slice(copied), style);
  return parts;
}

/**
 * Parses one line of inline Markdown; `style` holds the flags in force around it.
 *
 * A line longer than MAX_INLINE_SCAN characters is read in pieces of at most that length, cut at
 * white space: a scan whose openers never close costs time in proportion to the square of the
 * text it searches, and a pasted or hostile line must not stall the page while it streams.
 */
export function parseInline(text: string, style: Style = {}): Inline[] {
  if (text.length <= MAX_INLINE_SCAN) return inlineAt(text, style, 0);
  const parts: Inline[] = [];
  for (const piece of scanPieces(text, MAX_INLINE_SCAN)) pushAll(parts, inlineAt(piece, style, 0));
  return parts;
}

// ---------------------------------------------------------------------------------------------
// Repetition

function normalisedRepeat(line: string): string {
  return line
    .replace(/^[\s>*_#+-]+/, "")
    .replace(/[\s*_]+$/, "")
    .replace(/\s+/g, " ")
    .toLowerCase();
}

/**
 * Where to cut an answer that repeats its last complete line: when the three newest non-blank,
 * non-rule lines are equal (20 characters or more once list markers, emphasis and case are
 * ignored), the position of the line feed ending the oldest of the three. Undefined otherwise,
 * and for repetition in tables or inside an open code block.
 */
export function repeatedLineCut(text: string): number | undefined {
  const lastFeed = text.lastIndexOf("\n");
  if (lastFeed < 0) return undefined;
  let lineEnd = lastFeed;
  let reference: string | undefined;
  let seen = 0;
  while (lineEnd >= 0) {
    // A search from before the start would find a line feed at position 0 again, for ever.
    const lineStart = lineEnd > 0 ? text.lastIndexOf("\n", lineEnd - 1) + 1 : 0;
    const line = text.slice(lineStart, lineEnd);
    if (/^\s*\|/.test(line)) return undefined;
    if (!isBlank(line) && !RULE.test(line)) {
      const normal = normalisedRepeat(line);
      if (reference === undefined) {
        if (normal.length < 20) return undefined;
        reference = normal;
      } else if (normal !== reference) {
        return undefined;
      }
      seen++;
      if (seen === 3) {
        const fences = prepare(text.slice(0, lineStart)).filter((l) => fenceOpening(l) !== undefined).length;
        return fences % 2 === 1 ? undefined : lineEnd;
      }
    }
    if (lineStart === 0) return undefined;
    lineEnd = lineStart - 1;
  }
  return undefined;
}

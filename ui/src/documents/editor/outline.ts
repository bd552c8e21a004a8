// The outline through which a model reads and rewrites a Word file: one line of Markdown-like text
// per paragraph, with headings, bullets, bold, italic, links and "⇥" for tab-aligned text. The same
// outline comes back edited and is read again here, line by line, into zones of styled runs.

import {
  loadWord,
  type Piece,
  type WordCell,
  type WordFile,
  type WordItem,
  type WordParagraph,
  type WordTable,
} from "../word/load";

/** The mark that stands for a tab in an outline line. */
export const TAB = "⇥";

export type LineKind = "h1" | "h2" | "h3" | "bullet" | "number" | "body";

export interface OutlineRun {
  text: string;
  bold: boolean;
  italic: boolean;
  link?: string | undefined;
}

export interface ParsedLine {
  kind: LineKind;
  /** The line's text without its kind's marker. */
  line: string;
  /** The line split at tabs, each zone a list of runs; a line break is a run of "\n". */
  zones: OutlineRun[][];
}

/** One paragraph of a Word file as the outline shows it. */
export interface OutlineParagraph {
  paragraph: WordParagraph;
  kind: LineKind;
  /** The line without its kind's marker. */
  line: string;
}

/** The marker each kind of line starts with. */
export const KIND_PREFIX: Record<LineKind, string> = {
  h1: "# ",
  h2: "## ",
  h3: "### ",
  bullet: "- ",
  number: "1. ",
  body: "",
};

const escapeText = (text: string) => text.replace(/[\\*[\]]/g, (char) => `\\${char}`);

function textPieces(paragraph: WordParagraph): Extract<Piece, { kind: "text" }>[] {
  return paragraph.pieces.filter((piece): piece is Extract<Piece, { kind: "text" }> => piece.kind === "text");
}

/** The size that carries the most characters in the file; 11 when it has no text. */
function commonSize(paragraphs: readonly WordParagraph[]): number {
  const weights = new Map<number, number>();
  for (const paragraph of paragraphs)
    for (const piece of textPieces(paragraph))
      weights.set(piece.props.size, (weights.get(piece.props.size) ?? 0) + piece.text.trim().length);
  let best = 11;
  let most = 0;
  for (const [size, weight] of weights) {
    if (weight > most) {
      most = weight;
      best = size;
    }
  }
  return best;
}

const isBlack = (color: string | undefined) => color === undefined || color === "#000000";

function plainText(paragraph: WordParagraph): string {
  return textPieces(paragraph)
    .map((piece) => piece.text)
    .join("");
}

/** The size of a heading candidate, or undefined when the paragraph does not look like a heading. */
function headingSize(paragraph: WordParagraph, common: number): number | undefined {
  if (paragraph.pieces.some((piece) => piece.kind === "tab")) return undefined;
  const pieces = textPieces(paragraph).filter((piece) => piece.text.trim() !== "");
  const first = pieces[0];
  if (!first) return undefined;
  const same = pieces.every(
    (piece) =>
      piece.props.bold === first.props.bold &&
      piece.props.size === first.props.size &&
      (piece.props.color ?? "#000000") === (first.props.color ?? "#000000"),
  );
  const text = plainText(paragraph).trim();
  if (!same || Array.from(text).length > 80 || /[.:]$/.test(text)) return undefined;
  const large = first.props.size > 1.15 * common;
  const coloured = first.props.bold && !isBlack(first.props.color);
  return large || coloured ? first.props.size : undefined;
}

function classify(file: WordFile, paragraphs: readonly WordParagraph[]): Map<WordParagraph, LineKind> {
  const kinds = new Map<WordParagraph, LineKind>();
  const common = commonSize(paragraphs);
  const candidates = new Map<WordParagraph, number>();
  for (const paragraph of paragraphs) {
    const { numbering, styleId } = paragraph.props;
    if (numbering) {
      const format = file.lists.get(numbering.numId)?.get(numbering.ilvl)?.format ?? "bullet";
      kinds.set(paragraph, format === "bullet" || format === "none" ? "bullet" : "number");
      continue;
    }
    const style = styleId?.toLowerCase() ?? "";
    if (style === "title") {
      kinds.set(paragraph, "h1");
      continue;
    }
    const heading = /^(heading|berschrift|titre)\s*(\d)/.exec(style);
    if (heading) {
      kinds.set(paragraph, `h${Math.min(3, Number(heading[2]) + 1)}` as LineKind);
      continue;
    }
    const size = headingSize(paragraph, common);
    if (size === undefined) kinds.set(paragraph, "body");
    else candidates.set(paragraph, size);
  }
  const sizes = [...new Set(candidates.values())].sort((a, b) => b - a);
  for (const [paragraph, size] of candidates) {
    const rank = sizes.length === 1 ? 1 : sizes.indexOf(size);
    kinds.set(paragraph, rank === 0 ? "h1" : rank === 1 ? "h2" : "h3");
  }
  return kinds;
}

/** The paragraph's text as an outline line, without the marker of its kind. */
function lineText(paragraph: WordParagraph, heading: boolean): string {
  type Segment = { text: string; bold: boolean; italic: boolean; link: string | undefined } | "tab" | "break";
  const segments: Segment[] = [];
  for (const piece of paragraph.pieces) {
    if (piece.kind === "tab") segments.push("tab");
    else if (piece.kind === "break") segments.push("break");
    else if (piece.kind === "text") {
      const bold = !heading && piece.props.bold;
      const italic = !heading && piece.props.italic;
      const last = segments[segments.length - 1];
      if (typeof last === "object" && last.bold === bold && last.italic === italic && last.link === piece.link)
        last.text += piece.text;
      else segments.push({ text: piece.text, bold, italic, link: piece.link });
    }
  }
  const written = segments.map((segment) => {
    if (segment === "tab") return ` ${TAB} `;
    if (segment === "break") return " <br> ";
    const lead = /^\s*/.exec(segment.text)![0];
    const trail = /\s*$/.exec(segment.text.slice(lead.length))![0];
    const core = segment.text.slice(lead.length, segment.text.length - trail.length);
    if (core === "") return segment.text;
    let text = escapeText(core);
    if (segment.italic) text = `*${text}*`;
    if (segment.bold) text = `**${text}**`;
    if (segment.link !== undefined) text = `[${text}](${segment.link})`;
    return `${lead}${text}${trail}`;
  });
  return written
    .join("")
    .replace(/\s+/g, " ")
    .replace(new RegExp(`(?: ?${TAB} ?)+`, "g"), ` ${TAB} `)
    .trim();
}

/** The outline's paragraphs of a loaded Word file: every top-level paragraph with text. */
export function outlineParagraphs(file: WordFile): OutlineParagraph[] {
  const paragraphs = file.items.filter((item): item is WordParagraph => item.kind === "p");
  const kinds = classify(file, paragraphs);
  const out: OutlineParagraph[] = [];
  for (const paragraph of paragraphs) {
    if (plainText(paragraph).trim() === "") continue;
    const kind = kinds.get(paragraph) ?? "body";
    const text = lineText(paragraph, kind.startsWith("h"));
    // A paragraph that starts with a bar would read back as a table row.
    const line = kind === "body" && text.startsWith("|") ? `\\${text}` : text;
    if (line.replace(new RegExp(TAB, "g"), "").trim() !== "") out.push({ paragraph, kind, line });
  }
  return out;
}

/**
 * A cell's items on one line: its paragraphs, and a table inside the cell as "[table: a · b; c · d]"
 * (cells joined with " · ", rows with "; "), so that what a nested table holds reaches the model too.
 */
function itemsText(items: readonly WordItem[]): string {
  return items
    .map((item) => {
      if (item.kind === "p") return plainText(item);
      if (item.kind !== "tbl") return "";
      const rows = item.rows.map((row) => row.cells.map((cell) => itemsText(cell.items)).join(" · "));
      return `[table: ${rows.join("; ")}]`;
    })
    .join(" ")
    .replace(/\s+/g, " ")
    .trim();
}

/** A cell's text on one line; a bar is escaped so that it stays in its cell. */
function cellText(cell: WordCell): string {
  return itemsText(cell.items).replace(/[\\|]/g, (char) => `\\${char}`);
}

/**
 * A table as the outline shows it: the line that says it is kept as it is, then its rows as a
 * Markdown table, so that the model reads every cell. The rows come back with the rewritten outline
 * and carry no paragraph; the table itself stays in the file untouched.
 */
function tableLines(table: WordTable, number: number): string[] {
  const rows = table.rows.map((row) => `| ${row.cells.map(cellText).join(" | ")} |`);
  const columns = table.rows[0]?.cells.length ?? 0;
  if (rows.length > 1 && columns > 0) rows.splice(1, 0, `|${" --- |".repeat(columns)}`);
  return [`[Table ${number}, kept as it is]`, ...rows];
}

/** The loaded Word file as outline text: one line per paragraph with text, and its tables' rows. */
export function outlineOf(file: WordFile): string {
  const lines = new Map(outlineParagraphs(file).map((entry) => [entry.paragraph, entry]));
  const out: string[] = [];
  let tables = 0;
  for (const item of file.items) {
    if (item.kind === "tbl") {
      tables++;
      out.push(...tableLines(item, tables));
    } else if (item.kind === "p") {
      const entry = lines.get(item);
      if (entry) out.push(KIND_PREFIX[entry.kind] + entry.line);
    }
  }
  return out.join("\n");
}

/** A Word file's outline text. */
export async function docxOutline(bytes: Uint8Array): Promise<string> {
  return outlineOf(await loadWord(bytes, { pictures: false }));
}

// ---- reading an outline ----------------------------------------------------------------------

const WORD_CHAR = /[\p{L}\p{N}]/u;

/** The runs of a piece of outline text: bold, italic and links read, escapes taken literally. */
function readRuns(text: string, into: OutlineRun[], state: { bold: boolean; italic: boolean }, link?: string): void {
  let current = "";
  const flush = () => {
    if (current !== "") into.push({ text: current, bold: state.bold, italic: state.italic, link });
    current = "";
  };
  for (let at = 0; at < text.length; at++) {
    const char = text[at]!;
    const next = text[at + 1];
    if (char === "\\" && next !== undefined) {
      current += next;
      at++;
    } else if ((char === "*" && next === "*") || (char === "_" && next === "_")) {
      flush();
      state.bold = !state.bold;
      at++;
    } else if (char === "*") {
      flush();
      state.italic = !state.italic;
    } else if (char === "_" && !(WORD_CHAR.test(text[at - 1] ?? "") && WORD_CHAR.test(next ?? ""))) {
      flush();
      state.italic = !state.italic;
    } else if (char === "[" && link === undefined) {
      const found = linkAt(text, at);
      if (found) {
        flush();
        readRuns(found.text, into, state, found.url);
        at = found.end - 1;
      } else current += char;
    } else if (char === "\n") {
      flush();
      into.push({ text: "\n", bold: state.bold, italic: state.italic, link });
    } else current += char;
  }
  flush();
}

/** A link "[text](address)" starting at `at`, with escapes honoured in its text. */
function linkAt(text: string, at: number): { text: string; url: string; end: number } | undefined {
  let depth = 0;
  for (let index = at; index < text.length; index++) {
    const char = text[index];
    if (char === "\\") {
      index++;
      continue;
    }
    if (char === "[") depth++;
    else if (char === "]" && --depth === 0) {
      const address = /^\(([^\s()]+)\)/.exec(text.slice(index + 1));
      if (!address) return undefined;
      return { text: text.slice(at + 1, index), url: address[1]!, end: index + 1 + address[0].length };
    }
  }
  return undefined;
}

// A table's line and its rows, which stand for a table kept as it is rather than for paragraphs.
const TABLE_LINE = /^(\[Table \d+, kept as it is|\|)/;

/** One outline line read into its kind and zones; undefined for lines that carry no paragraph. */
export function parseLine(raw: string): ParsedLine | undefined {
  const trimmed = raw.trim();
  if (trimmed === "" || trimmed.startsWith("```") || TABLE_LINE.test(trimmed)) return undefined;
  if (/^(-{3,}|\*{3,})$/.test(trimmed)) return undefined;
  let kind: LineKind = "body";
  let rest = trimmed;
  const heading = /^(#+)(?:\s+|$)/.exec(trimmed);
  const bullet = /^[-*•●▪] /.exec(trimmed);
  const number = /^\d+[.)] /.exec(trimmed);
  if (heading) {
    const level = heading[1]!.length;
    kind = level === 1 ? "h1" : level === 2 ? "h2" : "h3";
    rest = trimmed.slice(heading[0].length);
  } else if (bullet && !trimmed.startsWith("**")) {
    kind = "bullet";
    rest = trimmed.slice(bullet[0].length);
  } else if (number) {
    kind = "number";
    rest = trimmed.slice(number[0].length);
  }
  rest = rest.trim();
  if (rest === "") return undefined;
  const withBreaks = rest.replace(/\s*<\s*br\s*\/?\s*>\s*/gi, "\n");
  const zones: OutlineRun[][] = [];
  const state = { bold: false, italic: false };
  for (const zone of withBreaks.split(new RegExp(`\\s*(?:${TAB}|\\t)\\s*`))) {
    const runs: OutlineRun[] = [];
    readRuns(zone, runs, state);
    zones.push(runs);
  }
  return { kind, line: rest, zones };
}

/** Outline text read line by line; empty lines, fences, table lines and rules carry nothing. */
export function parseOutline(text: string): ParsedLine[] {
  return text.split(/\r\n|\n|\r/).flatMap((line) => parseLine(line) ?? []);
}

/** A parsed line's plain text, zones joined with a space. */
export function lineWords(line: ParsedLine): string {
  return line.zones
    .map((zone) =>
      zone
        .map((run) => run.text)
        .join("")
        .replace(/\n/g, " "),
    )
    .join(" ")
    .replace(/\s+/g, " ")
    .trim();
}

// ---- similarity ----------------------------------------------------------------------------------

function normalise(line: string): string {
  return line
    .replace(/^(#+\s+|[-*•●▪]\s+|\d+[.)]\s+)/, "")
    .replace(/\]\([^\s()]*\)/g, "]")
    .replace(/[*_\\[\]]/g, "")
    .replace(new RegExp(TAB, "g"), ` ${TAB} `)
    .replace(/\s+/g, " ")
    .trim();
}

/** The lower-cased words of a text: letters, digits and "%+.#/-". */
export function words(text: string): string[] {
  return (
    normalise(text)
      .toLowerCase()
      .match(/[\p{L}\p{N}%+.#/-]+/gu) ?? []
  );
}

/** How alike two outline lines are, from 0 to 1: the Dice coefficient of their words. */
export function similarity(a: string, b: string): number {
  if (a === b) return 1;
  const first = words(a);
  const second = words(b);
  if (first.length + second.length === 0) return 0;
  const counts = new Map<string, number>();
  for (const word of first) counts.set(word, (counts.get(word) ?? 0) + 1);
  let shared = 0;
  for (const word of second) {
    const left = counts.get(word) ?? 0;
    if (left > 0) {
      shared++;
      counts.set(word, left - 1);
    }
  }
  return (2 * shared) / (first.length + second.length);
}

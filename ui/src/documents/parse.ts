// Reads the assistant's Markdown into the document model. The reader never fails: whatever it does
// not recognise becomes a paragraph, so a made file always shows everything the model wrote.

import { collectMathBlock, mathSpansToUnicode, openMathBlock, texToUnicode } from "../chat";
import type { Block, ColumnAlign, DocumentModel, ListItem, Run, TableCell } from "./documentModel";

const FENCE = /^\s*(```|~~~)\s*([\w+#.-]*)\s*$/;
const PAGE_BREAK = /^(<!--\s*page\s*-?break\s*-->|\\pagebreak|\\newpage)$/i;
const PICTURE_LINE = /^!\[([^\]]*)\]\(([^)]*)\)$/;
const HEADING = /^(#{1,6})\s+(.*?)\s*#*\s*$/;
const RULE = /^\s*([-*_])(?:\s*\1){2,}\s*$/;
const TABLE_ROW = /^\s*\|.*\|\s*$/;
const TABLE_SEPARATOR = /^\s*\|?\s*:?-{2,}:?\s*(\|\s*:?-{2,}:?\s*)*\|?\s*$/;
const LIST_ITEM = /^(\s*)([-*+•]|\d+[.)])\s+(\[[ xX]\]\s+)?/;
const AMOUNT = /^[-+(]?\s?[$€£₹¥]?\s?\d[\d,]*(\.\d+)?\s?%?\)?$/;
const IMAGE_LINK = /!\[[^\]]*\]\([^)]*\)/g;
const PICTURE_ID = /^[0-9a-f]{24}$/;

/** The text inside a whole-text fence with no language or a Markdown one, else the text itself. */
function unwrapWholeFence(text: string): string {
  const whole = /^\s*(```|~~~)[ \t]*(?:markdown|md)?[ \t]*\n([\s\S]*?)\n[ \t]*\1[ \t]*\s*$/i.exec(text);
  return whole ? whole[2]! : text;
}

/** Math written in TeX becomes Unicode text, except inside fenced code. */
function convertMath(lines: string[]): string[] {
  const out: string[] = [];
  let fence: string | undefined;
  for (let index = 0; index < lines.length; index++) {
    const line = lines[index]!;
    const fenceMatch = FENCE.exec(line);
    if (fence !== undefined) {
      if (fenceMatch && fenceMatch[1] === fence && fenceMatch[2] === "") fence = undefined;
      out.push(line);
      continue;
    }
    if (fenceMatch) {
      fence = fenceMatch[1];
      out.push(line);
      continue;
    }
    const opening = openMathBlock(line);
    if (opening) {
      const collected = collectMathBlock(lines, index, opening);
      const indent = /^\s*/.exec(line)![0];
      const rest = collected.rest === undefined ? "" : ` ${mathSpansToUnicode(collected.rest)}`;
      out.push(indent + texToUnicode(collected.tex) + rest);
      index = collected.last;
      continue;
    }
    out.push(mathSpansToUnicode(line));
  }
  return out;
}

// Code spans are set aside before emphasis and links are read, behind private-use markers that the
// model's text cannot contain in any meaningful way.
const CODE_OPEN = "\uE000";
const CODE_CLOSE = "\uE001";

function setAsideCode(text: string, spans: string[]): string {
  let out = "";
  let index = 0;
  while (index < text.length) {
    if (text[index] !== "`") {
      out += text[index];
      index++;
      continue;
    }
    let count = 0;
    while (text[index + count] === "`") count++;
    let search = index + count;
    let close = -1;
    while (search < text.length) {
      const at = text.indexOf("`", search);
      if (at < 0) break;
      let run = 0;
      while (text[at + run] === "`") run++;
      if (run === count) {
        close = at;
        break;
      }
      search = at + run;
    }
    if (close < 0) {
      out += text.slice(index, index + count);
      index += count;
      continue;
    }
    let inner = text.slice(index + count, close);
    if (inner.length > 2 && inner.startsWith(" ") && inner.endsWith(" ") && inner.trim() !== "") {
      inner = inner.slice(1, -1);
    }
    out += `${CODE_OPEN}${spans.length}${CODE_CLOSE}`;
    spans.push(inner);
    index = close + count;
  }
  return out;
}

type Marks = Omit<Run, "text">;

const WORD = /[\p{L}\p{N}_]/u;
const isWord = (char: string | undefined) => char !== undefined && WORD.test(char);

class InlineReader {
  readonly runs: Run[] = [];

  constructor(private readonly spans: readonly string[]) {}

  private push(text: string, marks: Marks) {
    if (text !== "") this.runs.push({ text, ...marks });
  }

  read(text: string, marks: Marks): void {
    let plain = "";
    const flush = () => {
      this.push(plain, marks);
      plain = "";
    };
    let index = 0;
    while (index < text.length) {
      const char = text[index]!;
      if (char === CODE_OPEN) {
        const end = text.indexOf(CODE_CLOSE, index);
        flush();
        this.push(this.spans[Number(text.slice(index + 1, end))] ?? "", { ...marks, code: true });
        index = end + 1;
        continue;
      }
      if (char === "*" && text[index + 1] === "*") {
        const close = text.indexOf("**", index + 2);
        if (close > index + 2) {
          flush();
          this.read(text.slice(index + 2, close), { ...marks, bold: true });
          index = close + 2;
          continue;
        }
      }
      if (char === "*" && text[index + 1] !== "*" && this.singleStarOpens(text, index)) {
        const close = this.singleStarClose(text, index + 1);
        if (close > 0) {
          flush();
          this.read(text.slice(index + 1, close), { ...marks, italic: true });
          index = close + 1;
          continue;
        }
      }
      if (char === "_" && !isWord(text[index - 1])) {
        const close = this.underscoreClose(text, index + 1);
        if (close > 0) {
          flush();
          this.read(text.slice(index + 1, close), { ...marks, italic: true });
          index = close + 1;
          continue;
        }
      }
      if (char === "[") {
        const link = this.linkAt(text, index);
        if (link) {
          flush();
          const safe = /^(https?:|mailto:)/i.test(link.address);
          this.read(link.label, safe ? { ...marks, link: link.address } : marks);
          index = link.end;
          continue;
        }
      }
      plain += char;
      index++;
    }
    flush();
  }

  private singleStarOpens(text: string, index: number): boolean {
    const before = text[index - 1];
    const after = text[index + 1];
    return !isWord(before) && before !== "*" && after !== undefined && !/\s/.test(after);
  }

  private singleStarClose(text: string, from: number): number {
    for (let at = text.indexOf("*", from + 1); at > 0; at = text.indexOf("*", at + 1)) {
      if (text[at + 1] === "*" || text[at - 1] === "*") continue;
      if (/\s/.test(text[at - 1]!) || isWord(text[at + 1])) continue;
      return at;
    }
    return -1;
  }

  private underscoreClose(text: string, from: number): number {
    for (let at = text.indexOf("_", from + 1); at > 0; at = text.indexOf("_", at + 1)) {
      if (!isWord(text[at + 1])) return at;
    }
    return -1;
  }

  private linkAt(text: string, index: number): { label: string; address: string; end: number } | undefined {
    let depth = 0;
    let close = -1;
    for (let at = index; at < text.length; at++) {
      if (text[at] === "[") depth++;
      else if (text[at] === "]" && --depth === 0) {
        close = at;
        break;
      }
    }
    if (close < 0 || text[close + 1] !== "(") return undefined;
    let parens = 0;
    for (let at = close + 1; at < text.length; at++) {
      if (text[at] === "(") parens++;
      else if (text[at] === ")" && --parens === 0) {
        return { label: text.slice(index + 1, close), address: text.slice(close + 2, at).trim(), end: at + 1 };
      }
    }
    return undefined;
  }
}

function hasMarks(run: Run): boolean {
  return run.bold === true || run.italic === true || run.code === true || run.link !== undefined;
}

/** Inline Markdown (emphasis, code spans, links) read into runs. */
export function parseInline(text: string): Run[] {
  const spans: string[] = [];
  const aside = setAsideCode(text, spans).replace(IMAGE_LINK, "");
  const reader = new InlineReader(spans);
  reader.read(aside, {});
  const merged: Run[] = [];
  for (const run of reader.runs) {
    const last = merged[merged.length - 1];
    if (last && !hasMarks(last) && !hasMarks(run)) last.text += run.text;
    else merged.push(run);
  }
  return merged;
}

/** The runs' texts joined. */
export function plainText(runs: readonly Run[]): string {
  return runs.map((run) => run.text).join("");
}

function splitRow(line: string): string[] {
  let row = line.trim();
  if (row.startsWith("|")) row = row.slice(1);
  if (row.endsWith("|")) row = row.slice(0, -1);
  return row.split("|").map((cell) => cell.trim());
}

function readCell(raw: string): TableCell {
  if (raw.length > 4 && raw.startsWith("**") && raw.endsWith("**")) {
    return { text: raw.slice(2, -2).trim(), bold: true };
  }
  const text = raw.replaceAll("**", "");
  const code = /^`([^`]+)`$/.exec(text);
  return code ? { text: code[1]!, code: true } : { text };
}

function columnAlign(separator: string, column: readonly TableCell[]): ColumnAlign {
  const mark = separator.trim();
  const left = mark.startsWith(":");
  const right = mark.endsWith(":");
  if (left && right) return "center";
  if (right) return "right";
  if (left) return "left";
  const filled = column.filter((cell) => cell.text !== "");
  return filled.length > 0 && filled.every((cell) => AMOUNT.test(cell.text)) ? "right" : "left";
}

function readTable(headerLine: string, separatorLine: string, rowLines: readonly string[]): Block {
  const header = splitRow(headerLine).map(readCell);
  const rows = rowLines.map((line) => {
    const cells = splitRow(line).map(readCell).slice(0, header.length);
    while (cells.length < header.length) cells.push({ text: "" });
    return cells;
  });
  const separators = splitRow(separatorLine);
  const align = header.map((_, column) =>
    columnAlign(
      separators[column] ?? "",
      rows.map((row) => row[column]!),
    ),
  );
  return { kind: "table", header, rows, align };
}

function pictureTarget(target: string): string | undefined {
  const address = target.replace(/\s+("[^"]*"|'[^']*')\s*$/, "").trim();
  const named = /^picture:(.*)$/i.exec(address);
  if (!named) return undefined;
  const id = named[1]!.replace(/\s+/g, "").toLowerCase();
  return PICTURE_ID.test(id) ? id : undefined;
}

function countImageLinks(lines: readonly string[]): number {
  let count = 0;
  let fence: string | undefined;
  for (const line of lines) {
    const fenceMatch = FENCE.exec(line);
    if (fence !== undefined) {
      if (fenceMatch && fenceMatch[1] === fence && fenceMatch[2] === "") fence = undefined;
      continue;
    }
    if (fenceMatch) {
      fence = fenceMatch[1];
      continue;
    }
    count += setAsideCode(line, []).match(IMAGE_LINK)?.length ?? 0;
  }
  return count;
}

const indentOf = (line: string) => /^\s*/.exec(line)![0].length;

/** Where the reader is in the lines, and what it has read so far. */
interface Reader {
  lines: readonly string[];
  index: number;
  blocks: Block[];
  /** The lines of the paragraph being read, joined once a block or a blank line ends it. */
  paragraph: string[];
  hasTitle: boolean;
  seenHeading: boolean;
}

function closeParagraph(reader: Reader): void {
  if (reader.paragraph.length > 0)
    reader.blocks.push({ kind: "paragraph", content: parseInline(reader.paragraph.join(" ")) });
  reader.paragraph = [];
}

/**
 * Reads the block that starts at the reader's line, if it is of the reader's kind: adds it, moves
 * past its lines and answers true. A block ends the paragraph being read.
 */
type BlockReader = (line: string, reader: Reader) => boolean;

const readBlank: BlockReader = (line, reader) => {
  if (line.trim() !== "") return false;
  closeParagraph(reader);
  reader.index++;
  return true;
};

const readFence: BlockReader = (line, reader) => {
  const fence = FENCE.exec(line);
  if (!fence) return false;
  closeParagraph(reader);
  const { lines } = reader;
  const body: string[] = [];
  reader.index++;
  while (reader.index < lines.length) {
    const closing = FENCE.exec(lines[reader.index]!);
    if (closing && closing[1] === fence[1] && closing[2] === "") break;
    body.push(lines[reader.index]!);
    reader.index++;
  }
  reader.index++;
  reader.blocks.push({ kind: "code", text: body.join("\n") });
  return true;
};

const readPageBreak: BlockReader = (line, reader) => {
  if (!PAGE_BREAK.test(line.trim())) return false;
  closeParagraph(reader);
  reader.blocks.push({ kind: "pageBreak" });
  reader.index++;
  return true;
};

const readPicture: BlockReader = (line, reader) => {
  const picture = PICTURE_LINE.exec(line.trim());
  if (!picture) return false;
  closeParagraph(reader);
  const id = pictureTarget(picture[2]!);
  if (id !== undefined) reader.blocks.push({ kind: "image", picture: id, caption: picture[1]!.trim() });
  reader.index++;
  return true;
};

function headingBlock(hashes: number, text: string): Block {
  if (hashes === 1) return { kind: "title", content: parseInline(text) };
  if (hashes !== 3) return { kind: "heading", level: hashes === 2 ? 2 : 4, content: parseInline(text) };
  const split = text.lastIndexOf(" | ");
  if (split < 0) return { kind: "heading", level: 3, content: parseInline(text) };
  return {
    kind: "heading",
    level: 3,
    content: parseInline(text.slice(0, split).trim()),
    right: text.slice(split + 3).trim(),
  };
}

const readHeading: BlockReader = (line, reader) => {
  const heading = HEADING.exec(line);
  if (!heading) return false;
  closeParagraph(reader);
  const block = headingBlock(heading[1]!.length, heading[2]!);
  reader.blocks.push(block);
  if (block.kind === "title") reader.hasTitle = true;
  else reader.seenHeading = true;
  reader.index++;
  return true;
};

const readRule: BlockReader = (line, reader) => {
  if (!RULE.test(line)) return false;
  closeParagraph(reader);
  reader.blocks.push({ kind: "rule" });
  reader.index++;
  return true;
};

const readTableBlock: BlockReader = (line, reader) => {
  const { lines, index } = reader;
  if (!(TABLE_ROW.test(line) && index + 1 < lines.length && TABLE_SEPARATOR.test(lines[index + 1]!))) return false;
  closeParagraph(reader);
  const rows: string[] = [];
  let next = index + 2;
  while (next < lines.length && TABLE_ROW.test(lines[next]!)) rows.push(lines[next++]!);
  reader.blocks.push(readTable(line, lines[index + 1]!, rows));
  reader.index = next;
  return true;
};

const readQuote: BlockReader = (line, reader) => {
  if (!/^\s*>/.test(line)) return false;
  closeParagraph(reader);
  const { lines } = reader;
  const paragraphs: string[][] = [[]];
  while (reader.index < lines.length && /^\s*>/.test(lines[reader.index]!)) {
    const inner = lines[reader.index]!.replace(/^\s*> ?/, "");
    if (inner.trim() === "") paragraphs.push([]);
    else paragraphs[paragraphs.length - 1]!.push(inner.trim());
    reader.index++;
  }
  const read = paragraphs.filter((lines) => lines.length > 0).map((lines) => parseInline(lines.join(" ")));
  reader.blocks.push({ kind: "quote", paragraphs: read });
  return true;
};

const readList: BlockReader = (line, reader) => {
  const firstItem = LIST_ITEM.exec(line);
  if (!firstItem) return false;
  closeParagraph(reader);
  const { lines } = reader;
  const baseIndent = firstItem[1]!.length;
  // Item texts are read once the list is complete, so that emphasis may span a continued line.
  const items: { source: string; level: 0 | 1; ordered: boolean }[] = [];
  while (reader.index < lines.length) {
    const current = lines[reader.index]!;
    const item = LIST_ITEM.exec(current);
    if (item) {
      const box = item[3]?.trim().toLowerCase();
      const prefix = box === undefined ? "" : box === "[x]" ? "☑ " : "☐ ";
      items.push({
        source: prefix + current.slice(item[0].length).trim(),
        level: item[1]!.length - baseIndent > 1 ? 1 : 0,
        ordered: /\d/.test(item[2]!),
      });
    } else if (current.trim() !== "" && indentOf(current) >= 2 && items.length > 0) {
      items[items.length - 1]!.source += ` ${current.trim()}`;
    } else {
      break;
    }
    reader.index++;
  }
  const read: ListItem[] = items.map(({ source, level, ordered }) => ({
    content: parseInline(source),
    level,
    ordered,
  }));
  reader.blocks.push({ kind: "list", items: read });
  return true;
};

/** The readers of the blocks, in the order they are tried; a line none of them takes is text. */
const BLOCK_READERS: readonly BlockReader[] = [
  readBlank,
  readFence,
  readPageBreak,
  readPicture,
  readHeading,
  readRule,
  readTableBlock,
  readQuote,
  readList,
];

/** A line of text: before the first heading under a title each line is a paragraph of its own. */
function readText(line: string, reader: Reader): void {
  const trimmed = line.trim();
  if (reader.hasTitle && !reader.seenHeading) {
    closeParagraph(reader);
    reader.blocks.push({ kind: "paragraph", content: parseInline(trimmed) });
  } else {
    reader.paragraph.push(trimmed);
  }
  reader.index++;
}

/** The assistant's Markdown read into the document model. */
export function parse(markdown: string): DocumentModel {
  const normalised = unwrapWholeFence(markdown.replace(/\r\n?/g, "\n"));
  const lines = convertMath(normalised.split("\n"));
  const reader: Reader = { lines, index: 0, blocks: [], paragraph: [], hasTitle: false, seenHeading: false };
  while (reader.index < lines.length) {
    const line = lines[reader.index]!;
    if (!BLOCK_READERS.some((read) => read(line, reader))) readText(line, reader);
  }
  closeParagraph(reader);

  const { blocks } = reader;
  const model: DocumentModel = { blocks };
  const title = blocks.find((block) => block.kind === "title");
  if (title) model.title = plainText(title.content);
  const dropped = countImageLinks(lines) - blocks.filter((block) => block.kind === "image").length;
  if (dropped > 0) model.droppedImages = dropped;
  return model;
}

/** The distinct pictures the model shows, in order of first appearance. */
export function pictureIds(model: DocumentModel): string[] {
  const ids: string[] = [];
  for (const block of model.blocks) {
    if (block.kind === "image" && !ids.includes(block.picture)) ids.push(block.picture);
  }
  return ids;
}

// Turns the assistant's Markdown into a deck of slides: a title slide, then per level-2 section a
// section, quote, closing or content slide, with long lists and tables continued on further slides.

import type { Block, BlockOf, ListItem, Run, TableCell, ColumnAlign } from "../documentModel";
import { parse, plainText } from "../parse";

export interface SlidePicture {
  id: string;
  caption: string;
}

export interface SlideTable {
  header: TableCell[];
  rows: TableCell[][];
  align: ColumnAlign[];
}

interface SlideBase {
  title: string;
  notes?: string;
}

export type Slide =
  | (SlideBase & { kind: "title"; lines: string[] })
  | (SlideBase & { kind: "section" })
  | (SlideBase & { kind: "closing"; lines: string[] })
  | (SlideBase & { kind: "quote"; quote: Run[][] })
  | (SlideBase & { kind: "content"; text?: Run[][]; items?: ListItem[]; picture?: SlidePicture; table?: SlideTable });

export type SlideOf<Kind extends Slide["kind"]> = Extract<Slide, { kind: Kind }>;

export interface Deck {
  title: string;
  slides: Slide[];
}

const NUMBERING = /^(?:slide|section|part)[ \t]*\d+[ \t]*[:.\-–—][ \t]*/i;
const CLOSING = /^(thank\s*you|thanks|questions\??|q\s*&\s*a|any questions\??|the end)\b/i;
const NOTE = /^notes?:\s*/i;
const ITEM_WEIGHT_LIMIT = 10;
const TABLE_ROWS_PER_SLIDE = 8;

function groupTitle(heading: string): string {
  const stripped = heading.replace(NUMBERING, "");
  return stripped.trim() === "" ? heading : stripped;
}

const lines = (text: string, perLine: number) => Math.max(1, Math.ceil([...text].length / perLine));

/** Items split over slides by their estimated lines, a top-level item with its sub-items kept together. */
function splitItems(items: readonly ListItem[], perLine: number): ListItem[][] {
  const units: ListItem[][] = [];
  for (const item of items) {
    const last = units[units.length - 1];
    if (item.level === 1 && last) last.push(item);
    else units.push([item]);
  }
  const parts: ListItem[][] = [[]];
  let weight = 0;
  for (const unit of units) {
    const unitWeight = unit.reduce((sum, item) => sum + lines(plainText(item.content), perLine - 6 * item.level), 0);
    const current = parts[parts.length - 1]!;
    if (weight + unitWeight > ITEM_WEIGHT_LIMIT && current.length > 0) {
      parts.push([...unit]);
      weight = unitWeight;
    } else {
      current.push(...unit);
      weight += unitWeight;
    }
  }
  return parts;
}

type Part = { text?: Run[][]; items?: ListItem[]; picture?: SlidePicture; table?: SlideTable };

/** A slide's parts around a table: the pictures before it, its rows over slides, the pictures after. */
function tableParts(blocks: readonly Block[], tableIndex: number, texts: readonly Run[][]): Part[] {
  const parts: Part[] = [];
  const table = blocks[tableIndex] as BlockOf<"table">;
  const pictureAt = (block: Block) => ({
    id: (block as BlockOf<"image">).picture,
    caption: (block as BlockOf<"image">).caption,
  });
  const before = blocks
    .slice(0, tableIndex)
    .filter((block) => block.kind === "image")
    .map(pictureAt);
  const after = blocks
    .slice(tableIndex + 1)
    .filter((block) => block.kind === "image")
    .map(pictureAt);
  parts.push(...before.map((picture) => ({ picture })));
  const groups: TableCell[][][] = [];
  for (let at = 0; at < table.rows.length; at += TABLE_ROWS_PER_SLIDE)
    groups.push(table.rows.slice(at, at + TABLE_ROWS_PER_SLIDE));
  if (groups.length === 0) groups.push([]);
  groups.forEach((rows, index) => {
    const part: Part = { table: { header: table.header, rows, align: table.align } };
    if (index === 0 && texts.length > 0) part.text = [texts[0]!];
    parts.push(part);
  });
  parts.push(...after.map((picture) => ({ picture })));
  return parts;
}

function textParts(texts: Run[][], pictures: readonly SlidePicture[]): Part[] {
  const parts: Part[] = [];
  const weight = texts.reduce((sum, text) => sum + lines(plainText(text), 39), 0);
  const [first, ...rest] = pictures;
  if (first && weight > ITEM_WEIGHT_LIMIT) parts.push({ text: texts }, { picture: first });
  else parts.push(first ? { text: texts, picture: first } : { text: texts });
  parts.push(...rest.map((picture) => ({ picture })));
  return parts;
}

function itemParts(items: readonly ListItem[], texts: readonly Run[][], pictures: readonly SlidePicture[]): Part[] {
  const parts: Part[] = [];
  const [first, ...rest] = pictures;
  splitItems(items, first ? 39 : 78).forEach((group, index) => {
    const part: Part = { items: group };
    if (index === 0) {
      if (texts.length > 0) part.text = [texts[0]!];
      if (first) part.picture = first;
    }
    parts.push(part);
  });
  parts.push(...rest.map((picture) => ({ picture })));
  return parts;
}

/** The content slides of a group's blocks, a table, a list or text leading their layout. */
function contentParts(blocks: readonly Block[], pictures: readonly SlidePicture[]): Part[] {
  const texts: Run[][] = [];
  const items: ListItem[] = [];
  for (const block of blocks) {
    if (block.kind === "paragraph") texts.push(block.content);
    else if (block.kind === "quote") texts.push(...block.paragraphs);
    else if (block.kind === "heading" && block.level !== 2)
      texts.push(block.content.map((run) => ({ ...run, bold: true })));
    else if (block.kind === "list") items.push(...block.items);
  }
  const tableIndex = blocks.findIndex((block) => block.kind === "table");
  if (tableIndex >= 0) return tableParts(blocks, tableIndex, texts);
  if (items.length === 0) return textParts(texts, pictures);
  return itemParts(items, texts, pictures);
}

function groupSlides(title: string, source: readonly Block[], loaded: ReadonlySet<string>): Slide[] {
  const notes: string[] = [];
  let blocks = source.filter((block) => {
    if (block.kind !== "paragraph") return true;
    const text = plainText(block.content);
    if (!NOTE.test(text)) return true;
    notes.push(text.replace(NOTE, ""));
    return false;
  });
  const withNotes = <S extends Slide>(slide: S): S =>
    notes.length > 0 ? { ...slide, notes: notes.join("\n") } : slide;

  const hadMissing = blocks.some((block) => block.kind === "image" && !loaded.has(block.picture));
  blocks = blocks.filter((block) => block.kind !== "image" || loaded.has(block.picture));
  if (blocks.length === 0 && hadMissing) return [];

  const pictures: SlidePicture[] = blocks.flatMap((block) =>
    block.kind === "image" ? [{ id: block.picture, caption: block.caption }] : [],
  );
  if (CLOSING.test(title) && pictures.length === 0) {
    const closingLines = blocks.flatMap((block) => (block.kind === "paragraph" ? [plainText(block.content)] : []));
    return [withNotes({ kind: "closing", title, lines: closingLines })];
  }
  if (blocks.length === 0) return [withNotes({ kind: "section", title })];
  if (blocks.length === 1 && blocks[0]!.kind === "quote")
    return [withNotes({ kind: "quote", title, quote: blocks[0]!.paragraphs })];

  return contentParts(blocks, pictures).map((part, index) => {
    const slide: Slide = { kind: "content", title: index === 0 ? title : `${title} (continued)` };
    if (part.text && part.text.length > 0) slide.text = part.text;
    if (part.items) slide.items = part.items;
    if (part.picture) slide.picture = part.picture;
    if (part.table) slide.table = part.table;
    return withNotes(slide);
  });
}

/** The deck of a Markdown text, with the ids of the pictures that were loaded. */
export function slides(markdown: string, loadedPictures: Iterable<string>): Deck {
  const model = parse(markdown);
  const loaded = new Set(loadedPictures);
  const titleLines: string[] = [];
  const groups: { title: string; blocks: Block[] }[] = [];
  for (const block of model.blocks) {
    if (block.kind === "title") continue;
    if (block.kind === "heading" && block.level === 2) {
      groups.push({ title: groupTitle(plainText(block.content)), blocks: [] });
    } else if (groups.length > 0) {
      groups[groups.length - 1]!.blocks.push(block);
    } else if (block.kind === "paragraph" || block.kind === "heading") {
      titleLines.push(plainText(block.content));
    }
  }
  const title = model.title ?? groups[0]?.title ?? "Presentation";
  const deck: Deck = { title, slides: [{ kind: "title", title, lines: titleLines }] };
  for (const group of groups) deck.slides.push(...groupSlides(group.title, group.blocks, loaded));
  return deck;
}

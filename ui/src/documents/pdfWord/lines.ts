// Glyphs grouped into text lines: one baseline each, split into zones at wide gaps, with the spaces
// the PDF leaves out put back, text drawn twice dropped, small capitals found and bullets taken off.

import type { Glyph, Page } from "./read";

export interface Line {
  page: number;
  y: number;
  /** The largest size of its glyphs other than spaces, at least 1. */
  size: number;
  zones: Glyph[][];
  /** Left edge (the bullet's when there is one). */
  x0: number;
  x1: number;
  bullet?: { glyphs: Glyph[]; x: number };
  /** x of the first text glyph. */
  textX: number;
}

export const BULLETS = [
  "●",
  "•",
  "▪",
  "◦",
  "■",
  "□",
  "➢",
  "►",
  "▸",
  "‣",
  "⁃",
  "∙",
  "○",
  "◆",
  "◇",
  "✓",
  "✔",
  "➤",
  "–",
  "-",
];
const DASHES = new Set(["–", "-"]);

const isSpace = (glyph: Glyph) => glyph.ch.trim() === "";

export const TOO_MUCH_TO_SORT = "it has too much text on a page to convert";

/**
 * How many comparisons sorting one page's glyphs into links and lines may take. A real page takes
 * a few hundred thousand; a page drawn to make every glyph its own line, or covered in links,
 * would take hours, and is refused instead.
 */
export const PAGE_WORK_LIMIT = 30_000_000;

/** The comparisons left for the page being sorted; past them, the page is refused. */
class PageWork {
  private left = PAGE_WORK_LIMIT;

  charge(count: number): void {
    this.left -= count;
    if (this.left < 0) throw new ConversionRefused(TOO_MUCH_TO_SORT);
  }
}

/** A conversion stopped with its reason. */
export class ConversionRefused extends Error {}

/** The link a glyph lies over: its centre inside the rectangle, its baseline at most 0.3 size below. */
function linkGlyphs(page: Page, glyphs: Glyph[], work: PageWork): void {
  if (page.links.length === 0) return;
  for (const glyph of glyphs) {
    work.charge(page.links.length);
    const centre = glyph.x + glyph.w / 2;
    const link = page.links.find(
      (area) => centre >= area.x1 && centre <= area.x2 && glyph.y >= area.y1 && glyph.y <= area.y2 + 0.3 * glyph.size,
    );
    if (link) glyph.link = link.url;
  }
}

/** The glyphs of each baseline, top to bottom, each sorted left to right. */
function baselines(glyphs: Glyph[], work: PageWork): Glyph[][] {
  const sorted = [...glyphs].sort((a, b) => a.y - b.y || a.x - b.x);
  const rows: Glyph[][] = [];
  for (const glyph of sorted) {
    work.charge(rows.length);
    const row = rows.find((candidate) => {
      const first = candidate[0]!;
      return Math.abs(first.y - glyph.y) < 0.35 * Math.max(first.size, glyph.size);
    });
    if (row) row.push(glyph);
    else rows.push([glyph]);
  }
  for (const row of rows) row.sort((a, b) => a.x - b.x);
  return rows;
}

/** Marks words set in small capitals and gives their smaller letters back as lower case. */
function smallCapitals(zone: Glyph[]): void {
  let word: Glyph[] = [];
  const finish = () => {
    const letters = word.filter((glyph) => /\p{L}/u.test(glyph.ch));
    word = [];
    if (
      letters.length < 2 ||
      letters.some((glyph) => glyph.ch !== glyph.ch.toUpperCase() || glyph.ch === glyph.ch.toLowerCase())
    )
      return;
    const largest = letters[0]!.size;
    if (letters.some((glyph) => glyph.size > largest + 0.01)) return;
    const smaller = letters.filter((glyph) => glyph.size < largest - 0.01);
    if (smaller.length === 0 || smaller.some((glyph) => glyph.size < 0.6 * largest || glyph.size > 0.9 * largest))
      return;
    for (const glyph of letters) glyph.smallCaps = true;
    for (const glyph of smaller) {
      glyph.ch = glyph.ch.toLowerCase();
      glyph.size = largest;
    }
  };
  for (const glyph of zone) {
    if (isSpace(glyph)) finish();
    else word.push(glyph);
  }
  finish();
}

function trim(zone: Glyph[]): Glyph[] {
  let start = 0;
  let end = zone.length;
  while (start < end && isSpace(zone[start]!)) start++;
  while (end > start && isSpace(zone[end - 1]!)) end--;
  return zone.slice(start, end);
}

/** Splits off a bullet that starts the line, when text follows it. */
function takeBullet(zones: Glyph[][], size: number): Line["bullet"] {
  const first = zones[0]!;
  const mark = first[0]!;
  if (!BULLETS.includes(mark.ch)) return undefined;
  const next = first[1];
  if (next && !isSpace(next)) return undefined;
  const rest = trim(first.slice(1));
  const text = rest[0] ?? zones[1]?.[0];
  if (!text) return undefined;
  if (DASHES.has(mark.ch) && text.x <= mark.x + mark.w + 0.3 * size) return undefined;
  if (rest.length > 0) zones[0] = rest;
  else zones.shift();
  return { glyphs: [mark], x: mark.x };
}

function line(page: number, row: Glyph[]): Line | undefined {
  const kept: Glyph[] = [];
  for (const glyph of row) {
    const previous = kept[kept.length - 1];
    if (previous && previous.ch === glyph.ch && Math.abs(previous.x - glyph.x) <= 0.3) continue;
    kept.push(glyph);
  }
  const size = Math.max(1, ...kept.filter((glyph) => !isSpace(glyph)).map((glyph) => glyph.size));
  const zoneGap = Math.max(18, 2.2 * size);
  let zones: Glyph[][] = [];
  let zone: Glyph[] = [];
  for (const glyph of kept) {
    const previous = zone[zone.length - 1];
    if (previous) {
      const gap = glyph.x - (previous.x + previous.w);
      if (gap > zoneGap) {
        zones.push(zone);
        zone = [];
      } else if (gap > 0.2 * Math.min(previous.size, glyph.size) && !isSpace(previous) && !isSpace(glyph)) {
        const space: Glyph = { ...previous, ch: " ", x: previous.x + previous.w, w: gap };
        delete space.link;
        delete space.underline;
        if (previous.link !== undefined && previous.link === glyph.link) space.link = previous.link;
        zone.push(space);
      }
    }
    zone.push(glyph);
  }
  zones.push(zone);
  zones = zones.map(trim).filter((found) => found.length > 0);
  if (zones.length === 0) return undefined;
  for (const found of zones) smallCapitals(found);
  const bullet = takeBullet(zones, size);
  const first = zones[0]![0]!;
  const last = zones[zones.length - 1]!;
  const end = last[last.length - 1]!;
  const result: Line = {
    page,
    y: row[0]!.y,
    size,
    zones,
    x0: bullet ? bullet.x : first.x,
    x1: end.x + end.w,
    textX: first.x,
  };
  if (bullet) result.bullet = bullet;
  return result;
}

/**
 * The text lines of every page, in reading order. Fails with `ConversionRefused` when a page takes
 * more sorting than a real one.
 */
export function pageLines(pages: readonly Page[]): Line[] {
  const lines: Line[] = [];
  pages.forEach((page, index) => {
    const work = new PageWork();
    const upright = page.glyphs.filter((glyph) => glyph.upright);
    linkGlyphs(page, upright, work);
    for (const row of baselines(upright, work)) {
      const found = line(index, row);
      if (found) lines.push(found);
    }
  });
  return lines;
}

export const NO_TEXT = "it has no text to edit (scanned pages?)";
export const PICTURES = "it has pictures, which aren't kept yet";
export const SHAPES = "it has coloured shapes or backgrounds, which aren't kept yet";
export const ROTATED = "it has rotated text";
export const COLUMNS = "it is laid out in columns";

const sum = (values: readonly number[]) => values.reduce((total, value) => total + value, 0);

/** Why the pages cannot be kept in their look, before their lines are known. */
export function pageRefusal(pages: readonly Page[]): string | undefined {
  if (sum(pages.map((page) => page.glyphs.length)) < 20) return NO_TEXT;
  const first = pages[0]!;
  const area = first.width * first.height;
  if (pages.some((page) => sum(page.images) > 0.01 * area)) return PICTURES;
  if (pages.some((page) => sum(page.shapes.map((shape) => shape.area)) > 0.02 * area)) return SHAPES;
  if (pages.some((page) => page.glyphs.filter((glyph) => !glyph.upright).length > 0.03 * page.glyphs.length))
    return ROTATED;
  return undefined;
}

/** Whether the lines read as columns: many lines hold two or more long zones. */
export function inColumns(lines: readonly Line[]): boolean {
  const split = lines.filter((found) => found.zones.filter((zone) => zone.length > 15).length >= 2).length;
  return split > 3 && split > lines.length / 4;
}

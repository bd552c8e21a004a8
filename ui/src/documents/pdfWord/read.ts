// Reads what a PDF draws, page by page: its glyphs with their fonts and colours, the thin rules that
// stand for lines and underlines, the areas of its pictures and coloured shapes, and its web links.
// Coordinates are points from the page's top-left corner.

import { PICTURE_PIXEL_LIMIT } from "../../lib/pictureGate";
import { boundedOperatorList, getDocument, OPS, type ReaderThread, withReaderThread } from "./library";
import type { Overrun } from "./workerMemory";

export interface Glyph {
  ch: string;
  /** Left end of the glyph on its baseline. */
  x: number;
  y: number;
  /** Advance width. */
  w: number;
  size: number;
  /** Family name, as found in the font's name. */
  font: string;
  bold: boolean;
  italic: boolean;
  color: string;
  upright: boolean;
  link?: string;
  underline?: boolean;
  smallCaps?: boolean;
}

export interface Rule {
  x1: number;
  x2: number;
  /** The middle of the rule. */
  y: number;
  width: number;
  color: string;
}

export interface PageLink {
  x1: number;
  y1: number;
  x2: number;
  y2: number;
  url: string;
}

export interface Page {
  width: number;
  height: number;
  glyphs: Glyph[];
  rules: Rule[];
  /** Areas of the pictures drawn. */
  images: number[];
  shapes: { area: number; color: string }[];
  links: PageLink[];
}

type Matrix = [number, number, number, number, number, number];

const IDENTITY: Matrix = [1, 0, 0, 1, 0, 0];

/** The matrix that applies `inner` first, then `outer`. */
function multiply(outer: readonly number[], inner: readonly number[]): Matrix {
  const [a, b, c, d, e, f] = outer as Matrix;
  const [a2, b2, c2, d2, e2, f2] = inner as Matrix;
  return [a * a2 + c * b2, b * a2 + d * b2, a * c2 + c * d2, b * c2 + d * d2, a * e2 + c * f2 + e, b * e2 + d * f2 + f];
}

function apply(m: Matrix, x: number, y: number): [number, number] {
  return [m[0] * x + m[2] * y + m[4], m[1] * x + m[3] * y + m[5]];
}

const determinant = (m: readonly number[]) => Math.abs(m[0]! * m[3]! - m[1]! * m[2]!);

/** The parts of a font object of the library that the walk reads. */
interface FontInfo {
  name?: string;
  bold?: boolean;
  black?: boolean;
  italic?: boolean;
  fontMatrix?: number[];
}

interface LibraryGlyph {
  unicode: string;
  width: number;
  isSpace: boolean;
}

/** A font's name read as a family with its weight and slant. */
export function fontStyle(fontName: string): { family: string; bold: boolean; italic: boolean } {
  const name = fontName.replace(/^[A-Z]{6}\+/, "");
  const bold = /bold|black|heavy|semibold|demibold|extrabold/i.test(name);
  const italic = /italic|oblique|-it$|-ital/i.test(name);
  let family = name.split(/[-,]/)[0]!.replace(/(PSMT|PS|MT)$/, "");
  for (let previous = ""; previous !== family;) {
    previous = family;
    family = family.replace(/(Bold|Italic|Regular|Oblique)$/, "");
  }
  family = family.replace(/([a-z])([A-Z])/g, "$1 $2").trim();
  return { family: family === "" ? "Arial" : family, bold, italic };
}

interface GraphicsState {
  ctm: Matrix;
  fill: string;
  stroke: string;
  lineWidth: number;
  textMatrix: Matrix;
  lineX: number;
  lineY: number;
  x: number;
  y: number;
  font: FontInfo | undefined;
  size: number;
  charSpacing: number;
  wordSpacing: number;
  hScale: number;
  leading: number;
  rise: number;
}

function initialState(): GraphicsState {
  return {
    ctm: [...IDENTITY],
    fill: "#000000",
    stroke: "#000000",
    lineWidth: 1,
    textMatrix: [...IDENTITY],
    lineX: 0,
    lineY: 0,
    x: 0,
    y: 0,
    font: undefined,
    size: 12,
    charSpacing: 0,
    wordSpacing: 0,
    hScale: 1,
    leading: 0,
    rise: 0,
  };
}

const STROKES: ReadonlySet<number> = new Set([OPS.stroke, OPS.closeStroke]);
const FILLS: ReadonlySet<number> = new Set([OPS.fill, OPS.eoFill]);
const FILL_STROKES: ReadonlySet<number> = new Set([
  OPS.fillStroke,
  OPS.eoFillStroke,
  OPS.closeFillStroke,
  OPS.closeEOFillStroke,
]);

// Path buffer codes of the library: move, line, cubic curve, quadratic curve, close.
const PATH_ARGUMENTS = [2, 2, 6, 4, 0];

const normalColor = (color: string) => (/^#[0-9a-f]{6}$/i.test(color) ? color.toLowerCase() : "#000000");
const isWhite = (color: string) => color.toLowerCase() === "#ffffff";

/** Walks one page's operator list. */
class PageWalk {
  readonly page: Page;
  // The state and the drawing steps are open to the operators' table below.
  state = initialState();
  private readonly stack: GraphicsState[] = [];
  private readonly fontStyles = new Map<FontInfo, ReturnType<typeof fontStyle>>();

  constructor(
    private readonly viewport: Matrix,
    width: number,
    height: number,
    private readonly fonts: ReadonlyMap<string, FontInfo>,
  ) {
    this.page = { width, height, glyphs: [], rules: [], images: [], shapes: [], links: [] };
  }

  walk(fnArray: readonly number[], argsArray: readonly unknown[]): void {
    for (let index = 0; index < fnArray.length; index++) {
      OPERATORS.get(fnArray[index]!)?.(this, (argsArray[index] ?? []) as unknown[]);
    }
  }

  save(): void {
    this.stack.push(this.copy());
  }

  restore(): void {
    this.state = this.stack.pop() ?? this.state;
  }

  private copy(): GraphicsState {
    const state = this.state;
    return { ...state, ctm: [...state.ctm], textMatrix: [...state.textMatrix] };
  }

  moveText(x: number, y: number): void {
    const state = this.state;
    state.x = state.lineX += x;
    state.y = state.lineY += y;
  }

  setFont(name: string, size: number): void {
    this.state.font = this.fonts.get(name);
    this.state.size = Math.abs(size);
  }

  private style(font: FontInfo | undefined) {
    const key = font ?? {};
    let found = this.fontStyles.get(key);
    if (!found) {
      const named = fontStyle(font?.name ?? "");
      found = {
        family: named.family,
        bold: named.bold || font?.bold === true || font?.black === true,
        italic: named.italic || font?.italic === true,
      };
      this.fontStyles.set(key, found);
    }
    return found;
  }

  showText(items: (LibraryGlyph | number)[]): void {
    const state = this.state;
    const { size, hScale } = state;
    const widthScale = (state.font?.fontMatrix?.[0] ?? 0.001) * size;
    const style = this.style(state.font);
    const color = normalColor(state.fill);
    // The rendering matrix without the pen's position along the line.
    const matrix = multiply(multiply(this.viewport, state.ctm), state.textMatrix);
    const xScale = Math.hypot(matrix[0], matrix[1]);
    const yScale = Math.hypot(matrix[2], matrix[3]);
    const upright = Math.abs(matrix[1]) < 0.001 * xScale && Math.abs(matrix[2]) < 0.001 * yScale && matrix[0] > 0;
    let pen = 0;
    for (const item of items) {
      if (typeof item === "number") {
        pen -= (item / 1000) * size;
        continue;
      }
      const advance = item.width * widthScale + state.charSpacing + (item.isSpace ? state.wordSpacing : 0);
      // Glyphs that map to control characters only (a null for an unmapped glyph) are no text.
      if (typeof item.unicode === "string" && /\P{Cc}/u.test(item.unicode)) {
        const [x, y] = apply(matrix, state.x + pen * hScale, state.y + state.rise);
        this.page.glyphs.push({
          ch: item.unicode,
          x,
          y,
          w: advance * hScale * xScale,
          size: size * yScale,
          font: style.family,
          bold: style.bold,
          italic: style.italic,
          color,
          upright,
        });
      }
      pen += advance;
    }
    state.x += pen * hScale;
  }

  /** Each sub-path of a drawn path, as a rule, a shape or nothing. */
  path(op: number, buffer: ArrayLike<number> | null): void {
    const stroked = STROKES.has(op) || FILL_STROKES.has(op);
    const filled = FILLS.has(op) || FILL_STROKES.has(op);
    if (!buffer || (!stroked && !filled)) return;
    const matrix = multiply(this.viewport, this.state.ctm);
    let box: number[] | undefined;
    const finish = () => {
      if (box) this.subPath(box, stroked, filled, matrix);
      box = undefined;
    };
    for (let index = 0; index < buffer.length;) {
      const code = buffer[index++]!;
      const count = PATH_ARGUMENTS[code];
      if (count === undefined) return;
      if (code === 0) finish();
      for (let at = 0; at < count; at += 2) {
        const [x, y] = apply(matrix, buffer[index + at]!, buffer[index + at + 1]!);
        box = box
          ? [Math.min(box[0]!, x), Math.min(box[1]!, y), Math.max(box[2]!, x), Math.max(box[3]!, y)]
          : [x, y, x, y];
      }
      index += count;
    }
    finish();
  }

  private subPath([left, top, right, bottom]: number[], stroked: boolean, filled: boolean, matrix: Matrix): void {
    const state = this.state;
    const w = right! - left!;
    const h = bottom! - top!;
    const y = (top! + bottom!) / 2;
    const paints = (color: string) => color !== "transparent";
    if (filled && paints(state.fill)) {
      if (h <= 3 && w > 20) {
        this.page.rules.push({ x1: left!, x2: right!, y, width: Math.max(0.25, h), color: normalColor(state.fill) });
        return;
      }
      const page = this.page;
      const coversPage = left! <= 2 && top! <= 2 && right! >= page.width - 2 && bottom! >= page.height - 2;
      if (!isWhite(state.fill) && !coversPage) page.shapes.push({ area: w * h, color: normalColor(state.fill) });
    }
    if (stroked && paints(state.stroke) && h < 1 && w > 20) {
      const scale = Math.sqrt(determinant(matrix));
      this.page.rules.push({
        x1: left!,
        x2: right!,
        y,
        width: Math.max(0.25, state.lineWidth * scale),
        color: normalColor(state.stroke),
      });
    }
  }

  picture(area: number): void {
    this.page.images.push(area);
  }
}

/** What an operator of the library's list does to the walk. */
type Operator = (walk: PageWalk, args: unknown[]) => void;

const number = (args: unknown[], at: number) => Number(args[at]);

/** Starts a new text object or line matrix: the pen goes back to its origin. */
function startText(state: GraphicsState, matrix: Matrix): void {
  state.textMatrix = matrix;
  state.x = state.lineX = 0;
  state.y = state.lineY = 0;
}

const picture: Operator = (walk) => walk.picture(determinant(walk.state.ctm));

/** Pictures drawn in a group, each with its own transform, from the entries at `at`. */
const pictureGroup =
  (at: number): Operator =>
  (walk, args) => {
    for (const entry of args[at] as { transform: number[] }[])
      walk.picture(determinant(walk.state.ctm) * determinant(entry.transform));
  };

const STATE_OPERATORS: [number, Operator][] = [
  [OPS.save, (walk) => walk.save()],
  [OPS.restore, (walk) => walk.restore()],
  [
    OPS.transform,
    ({ state }, args) => {
      state.ctm = multiply(state.ctm, args.map(Number));
    },
  ],
  [
    OPS.paintFormXObjectBegin,
    (walk, args) => {
      const state = walk.state;
      walk.save();
      if (Array.isArray(args[0])) state.ctm = multiply(state.ctm, (args[0] as number[]).map(Number));
    },
  ],
  [OPS.paintFormXObjectEnd, (walk) => walk.restore()],
  [
    OPS.setLineWidth,
    ({ state }, args) => {
      state.lineWidth = number(args, 0);
    },
  ],
  [
    OPS.setGState,
    (walk, args) => {
      for (const [key, value] of args[0] as [string, unknown][]) {
        if (key === "LW") walk.state.lineWidth = Number(value);
        else if (key === "Font" && Array.isArray(value)) walk.setFont(String(value[0]), Number(value[1]));
      }
    },
  ],
  [
    OPS.setFillRGBColor,
    ({ state }, args) => {
      state.fill = String(args[0]);
    },
  ],
  [
    OPS.setStrokeRGBColor,
    ({ state }, args) => {
      state.stroke = String(args[0]);
    },
  ],
  [
    OPS.setFillTransparent,
    ({ state }) => {
      state.fill = "transparent";
    },
  ],
  [
    OPS.setStrokeTransparent,
    ({ state }) => {
      state.stroke = "transparent";
    },
  ],
];

const TEXT_OPERATORS: [number, Operator][] = [
  [OPS.beginText, ({ state }) => startText(state, [...IDENTITY])],
  [OPS.setTextMatrix, ({ state }, args) => startText(state, Array.from(args[0] as ArrayLike<number>) as Matrix)],
  [OPS.moveText, (walk, args) => walk.moveText(number(args, 0), number(args, 1))],
  [
    OPS.setLeadingMoveText,
    (walk, args) => {
      walk.state.leading = -number(args, 1);
      walk.moveText(number(args, 0), number(args, 1));
    },
  ],
  [OPS.nextLine, (walk) => walk.moveText(0, -walk.state.leading)],
  [
    OPS.setLeading,
    ({ state }, args) => {
      state.leading = number(args, 0);
    },
  ],
  [
    OPS.setCharSpacing,
    ({ state }, args) => {
      state.charSpacing = number(args, 0);
    },
  ],
  [
    OPS.setWordSpacing,
    ({ state }, args) => {
      state.wordSpacing = number(args, 0);
    },
  ],
  [
    OPS.setHScale,
    ({ state }, args) => {
      state.hScale = number(args, 0) / 100;
    },
  ],
  [
    OPS.setTextRise,
    ({ state }, args) => {
      state.rise = number(args, 0);
    },
  ],
  [OPS.setFont, (walk, args) => walk.setFont(String(args[0]), number(args, 1))],
  [OPS.showText, (walk, args) => walk.showText(args[0] as (LibraryGlyph | number)[])],
];

const DRAWING_OPERATORS: [number, Operator][] = [
  [
    OPS.constructPath,
    (walk, args) => walk.path(number(args, 0), (args[1] as (ArrayLike<number> | null)[] | undefined)?.[0] ?? null),
  ],
  [OPS.paintImageXObject, picture],
  [OPS.paintInlineImageXObject, picture],
  [OPS.paintImageMaskXObject, picture],
  [OPS.paintSolidColorImageMask, picture],
  [
    OPS.paintImageXObjectRepeat,
    (walk, args) => {
      const positions = args[3] as ArrayLike<number>;
      walk.picture(determinant(walk.state.ctm) * Math.abs(number(args, 1) * number(args, 2)) * (positions.length / 2));
    },
  ],
  [
    OPS.paintImageMaskXObjectRepeat,
    (walk, args) => {
      const positions = args[5] as ArrayLike<number>;
      const unit = Math.abs(number(args, 1) * number(args, 4) - number(args, 2) * number(args, 3));
      walk.picture(determinant(walk.state.ctm) * unit * (positions.length / 2));
    },
  ],
  [OPS.paintInlineImageXObjectGroup, pictureGroup(1)],
  [OPS.paintImageMaskXObjectGroup, pictureGroup(0)],
];

/** The operators the walk reads, by their code; the others draw nothing that is read. */
const OPERATORS: ReadonlyMap<number, Operator> = new Map([...STATE_OPERATORS, ...TEXT_OPERATORS, ...DRAWING_OPERATORS]);

interface Annotation {
  subtype?: string;
  url?: string;
  rect?: number[];
}

/** What one conversion may read before it is refused; tests lower them. */
export interface ReadingLimits {
  pages: number;
  /** Characters drawn, over all pages. */
  characters: number;
  /** Drawing operators, over all pages. */
  operators: number;
  /**
   * Operators drawn inside Type3 glyphs, tiling patterns and annotations, which the library builds
   * whole before it hands them over; each list counts once, over the whole conversion.
   */
  innerOperators: number;
  /** Bytes the library's thread may hold at once in what it allocates. */
  memory: number;
  milliseconds: number;
}

export const READING_LIMITS: ReadingLimits = {
  pages: 200,
  characters: 500_000,
  operators: 2_000_000,
  innerOperators: 100_000,
  memory: 192 * 1024 * 1024,
  milliseconds: 20_000,
};

export const TOO_MANY_PAGES = (limits: ReadingLimits) => `it is too long to convert (more than ${limits.pages} pages)`;
export const TOO_MUCH_TEXT = "it has too much text to convert";
export const TOO_MUCH_DRAWING = "it draws too much to convert";
export const TOO_SLOW = "it took too long to convert";
export const TOO_MUCH_MEMORY = "it needs too much memory to convert";

const OVERRUNS: Record<Overrun, string> = { bytes: TOO_MUCH_MEMORY, operators: TOO_MUCH_DRAWING };

/** A reason to stop reading, answered as the conversion's refusal. */
class Refusal extends Error {}

export type ReadPages = { pages: Page[]; count: number } | { why: string; count: number };

/**
 * The characters a page draws, counted from the library's text as it streams, and refused past
 * `limit` before the rest is made: a small file can draw the same text millions of times.
 */
async function countCharacters(page: PdfPage, limit: number): Promise<number> {
  const reader = page.streamTextContent().getReader();
  let count = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return count;
    for (const item of (value as { items: { str?: string }[] }).items) count += item.str?.length ?? 0;
    // Unread, the stream holds the worker back once a few pieces wait; the refusal then ends the
    // worker's thread.
    if (count > limit) throw new Refusal(TOO_MUCH_TEXT);
  }
}

type PdfPage = Awaited<ReturnType<Awaited<ReturnType<typeof getDocument>["promise"]>["getPage"]>>;

/**
 * The pages of a PDF, or the reason they are not read: more pages, characters, drawing or memory
 * than a document to edit takes, or more time than the reading may take. Fails with the library's
 * error when it cannot open the file. The library's worker is ended at once when reading stops
 * early. Pictures are not decoded (only where they are drawn is read); any the library would
 * still decode are held to the page's picture size.
 */
export function readPages(bytes: Uint8Array, limits: ReadingLimits = READING_LIMITS): Promise<ReadPages> {
  return withReaderThread(
    { bytes: limits.memory, operators: limits.innerOperators },
    (overrun) => new Refusal(OVERRUNS[overrun]),
    (reader) => readWith(reader, bytes, limits),
  );
}

async function readWith(reader: ReaderThread, bytes: Uint8Array, limits: ReadingLimits): Promise<ReadPages> {
  const task = getDocument({
    data: bytes.slice(),
    disableFontFace: true,
    fontExtraProperties: true,
    isEvalSupported: false,
    maxImageSize: PICTURE_PIXEL_LIMIT,
    useSystemFonts: false,
    verbosity: 0,
    worker: reader.worker,
  });
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeUp = new Promise<never>((_resolve, reject) => {
    timer = setTimeout(() => reject(new Refusal(TOO_SLOW)), limits.milliseconds);
  });
  // Between two steps the limit may pass unwatched; the next step then meets it.
  timeUp.catch(() => undefined);
  const bounded = <T>(step: Promise<T>) => Promise.race([step, timeUp, reader.stopped]);
  let count = 0;
  let stoppedEarly = false;
  try {
    const document = await bounded(task.promise);
    count = document.numPages;
    if (count > limits.pages) return { why: TOO_MANY_PAGES(limits), count };
    const pages: Page[] = [];
    let characters = 0;
    let operatorCount = 0;
    for (let number = 1; number <= count; number++) {
      const page = await bounded(document.getPage(number));
      characters += await bounded(countCharacters(page, limits.characters - characters));
      const tooMuch = () => new Refusal(TOO_MUCH_DRAWING);
      const [operators, annotations] = await bounded(
        Promise.all([boundedOperatorList(page, limits.operators - operatorCount, tooMuch), page.getAnnotations()]),
      );
      operatorCount += operators.fnArray.length;
      const fonts = await bounded(pageFonts(page, operators));
      pages.push(walkPage(page, operators, annotations as Annotation[], fonts));
      page.cleanup();
    }
    return { pages, count };
  } catch (failure) {
    if (!(failure instanceof Refusal)) throw failure;
    stoppedEarly = true;
    return { why: failure.message, count };
  } finally {
    clearTimeout(timer);
    if (stoppedEarly) {
      // The worker may be deep in a page that never ends; ending its thread frees what it holds,
      // where the library's own goodbye would wait for the page first.
      reader.end();
      task.destroy().catch(() => undefined);
    } else {
      await task.destroy();
      reader.end();
    }
  }
}

type PageOperators = Awaited<ReturnType<PdfPage["getOperatorList"]>>;

/** The fonts the page's operators name, as the library loaded them. */
async function pageFonts(page: PdfPage, operators: PageOperators): Promise<Map<string, FontInfo>> {
  const fonts = new Map<string, FontInfo>();
  await Promise.all(
    operators.fnArray
      .flatMap((fn, index) =>
        fn === OPS.setFont
          ? [String((operators.argsArray[index] as unknown[])[0])]
          : fn === OPS.setGState
            ? (operators.argsArray[index] as [string, unknown][]).flatMap(([key, value]) =>
                key === "Font" && Array.isArray(value) ? [String(value[0])] : [],
              )
            : [],
      )
      .filter((name, index, names) => names.indexOf(name) === index)
      .map(
        (name) =>
          new Promise<void>((resolve) =>
            page.commonObjs.get(name, (font: FontInfo) => {
              fonts.set(name, font);
              resolve();
            }),
          ),
      ),
  );
  return fonts;
}

/** The page's glyphs, rules, pictures, shapes and links, from its operators and link annotations. */
function walkPage(
  page: PdfPage,
  operators: PageOperators,
  annotations: readonly Annotation[],
  fonts: Map<string, FontInfo>,
): Page {
  const viewport = page.getViewport({ scale: 1 });
  const walk = new PageWalk(viewport.transform as Matrix, viewport.width, viewport.height, fonts);
  walk.walk(operators.fnArray, operators.argsArray);
  for (const annotation of annotations) {
    if (annotation.subtype !== "Link" || !annotation.url || !annotation.rect) continue;
    const [x1, y1, x2, y2] = viewport.convertToViewportRectangle(annotation.rect) as number[];
    walk.page.links.push({
      x1: Math.min(x1!, x2!),
      y1: Math.min(y1!, y2!),
      x2: Math.max(x1!, x2!),
      y2: Math.max(y1!, y2!),
      url: annotation.url,
    });
  }
  return walk.page;
}

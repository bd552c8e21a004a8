// The size and shape of a picture: what the user's message hints at, what the model's call asks
// for, and what a place that makes pictures can manage within its pixel budget. Sizes are rounded
// to multiples of 32, which the picture engines need, and kept between a ratio of 1:3 and 3:1.

import { cutCodePoints } from "../lib/text";
import { SHAPES } from "./shapes";

export { SHAPES };

export interface Size {
  width: number;
  height: number;
}

export const PROMPT_LIMIT = 1500;
const RATIO_LIMIT = 3;
export const LARGEST_SIDE = 2048;
export const LARGEST_EXACT_SIDE = 4096;
const SMALLEST_SIDE = 64;
const STEP = 32;

/** A model's prompt as the engine gets it: one line, trimmed, at most 1500 characters. */
export function cleanPrompt(value: unknown): string {
  const text = typeof value === "string" ? value.replace(/\s+/g, " ").trim() : "";
  return cutCodePoints(text, PROMPT_LIMIT);
}

/** A text shortened for display to `limit` characters, ending in "…" when it was cut. */
export function shorten(text: string, limit: number): string {
  if ([...text].length <= limit) return text;
  return `${cutCodePoints(text, limit - 1).trimEnd()}…`;
}

const NUMBER = String.raw`(\d+(?:\.\d+)?|\.\d+)`;
const RATIO_TEXT = new RegExp(String.raw`^\s*${NUMBER}\s*(?:(?::|x|\u00d7|\/)\s*${NUMBER})?\s*$`, "i");

/** The width-to-height ratio a shape or aspect-ratio value names, if it names one. */
export function ratioOf(value: unknown): number | undefined {
  let ratio: number | undefined;
  if (typeof value === "number") ratio = value;
  else if (typeof value === "string") {
    const word = value.trim().toLowerCase();
    if (word === "landscape") return 3 / 2;
    if (word === "portrait") return 2 / 3;
    if (word === "square") return 1;
    const match = RATIO_TEXT.exec(value);
    if (match) ratio = match[2] === undefined ? Number(match[1]) : Number(match[1]) / Number(match[2]);
  }
  return ratio !== undefined && Number.isFinite(ratio) && ratio > 0 ? ratio : undefined;
}

/** A pixel count given as a number or numeric text, between 16 and 100,000. */
export function pixelCount(value: unknown): number | undefined {
  let number: number | undefined;
  if (typeof value === "number") number = value;
  else if (typeof value === "string" && value.trim() !== "") number = Number(value);
  if (number === undefined || !Number.isFinite(number) || number < 16 || number > 100_000) return undefined;
  return Math.round(number);
}

export interface FitInput {
  size?: Size | undefined;
  ratio?: number | undefined;
}

/**
 * The size a place makes for a wanted size or ratio: a size that already fits is kept, anything
 * else is worked out from its ratio at the budget's pixel count (a ratio alone at side × side).
 */
export function fit(input: FitInput, side: number, budget?: number, largest: number = LARGEST_SIDE): Size {
  const limit = budget ?? Infinity;
  let ratio: number;
  let pixels: number;
  if (input.size) {
    const { width, height } = input.size;
    const shape = width / height;
    const fits =
      shape >= 1 / RATIO_LIMIT &&
      shape <= RATIO_LIMIT &&
      width * height <= limit &&
      Math.max(width, height) <= largest &&
      Math.min(width, height) >= SMALLEST_SIDE;
    if (fits) return { width, height };
    ratio = shape;
    pixels = Math.min(width * height, limit);
  } else {
    ratio = input.ratio ?? 1;
    pixels = side * side;
  }
  ratio = Math.min(Math.max(ratio, 1 / RATIO_LIMIT), RATIO_LIMIT);
  let width = Math.sqrt(pixels * ratio);
  let height = width / ratio;
  const larger = Math.max(width, height);
  if (larger > largest) {
    width = (width * largest) / larger;
    height = (height * largest) / larger;
  }
  const snap = (value: number) => Math.min(Math.max(Math.round(value / STEP) * STEP, SMALLEST_SIDE), largest);
  return { width: snap(width), height: snap(height) };
}

export function sameSize(a: Size, b: Size): boolean {
  return a.width === b.width && a.height === b.height;
}

// ---- what the user's message asks for ------------------------------------------------------------

const PORTRAIT_WORDS = /\b(?:portrait|vertical|upright|tall|phone|mobile|story|stories|reel|reels)\b/i;
const LANDSCAPE_WORDS = /\b(?:landscape|wide|widescreen|horizontal|banner)\b/i;
const SQUARE_WORD = /\bsquare\b/i;
const KNOWN_RATIOS = new Set(
  ["1:1", "4:3", "3:2", "16:9", "16:10", "21:9", "5:4", "2:1", "3:1"].flatMap((pair) => {
    const [a, b] = pair.split(":");
    return [pair, `${b}:${a}`];
  }),
);
const SIZE_PATTERN = /\b(\d{2,5})\s*(?:x|×|\*|by)\s*(\d{2,5})\b/gi;
const RATIO_PATTERN = /\b(\d{1,2})\s*:\s*(\d{1,2})\b/g;

/** Named resolutions, tested in this order. */
const RESOLUTIONS: readonly [RegExp, Size][] = [
  [/\b(?:4k|uhd|2160p)\b/i, { width: 3840, height: 2160 }],
  [/\b(?:2k|qhd|1440p)\b/i, { width: 2560, height: 1440 }],
  [/\b(?:full[ -]?hd|fhd|1080p)\b/i, { width: 1920, height: 1080 }],
  [/\b(?:hd|720p)\b/i, { width: 1280, height: 720 }],
];

export type SizeHint =
  { kind: "several" } | { kind: "exact"; size: Size; eitherWay: boolean } | { kind: "ratio"; ratio: number };

function sizesIn(message: string): Size[] {
  return [...message.matchAll(SIZE_PATTERN)]
    .map((match) => ({ width: Number(match[1]), height: Number(match[2]) }))
    .filter((size) => size.width >= 64 && size.height >= 64);
}

function knownRatiosIn(message: string): number[] {
  return [...message.matchAll(RATIO_PATTERN)]
    .filter((match) => KNOWN_RATIOS.has(`${Number(match[1])}:${Number(match[2])}`))
    .map((match) => Number(match[1]) / Number(match[2]));
}

/** How many different shapes the message asks for. */
export function shapesAsked(message: string): number {
  const ratios = new Set(
    [...sizesIn(message).map((size) => size.width / size.height), ...knownRatiosIn(message)].map((ratio) =>
      ratio.toFixed(2),
    ),
  );
  if (ratios.size > 0) return ratios.size;
  return [LANDSCAPE_WORDS, PORTRAIT_WORDS, SQUARE_WORD].filter((words) => words.test(message)).length;
}

/** The size or shape the user's message asks for, if any. */
export function sizeHint(message: string): SizeHint | undefined {
  if (shapesAsked(message) > 1) return { kind: "several" };
  const [exact] = sizesIn(message);
  if (exact) return { kind: "exact", size: exact, eitherWay: false };
  const portrait = PORTRAIT_WORDS.test(message);
  const landscape = LANDSCAPE_WORDS.test(message);
  for (const [pattern, size] of RESOLUTIONS) {
    if (!pattern.test(message)) continue;
    if (portrait) return { kind: "exact", size: { width: size.height, height: size.width }, eitherWay: false };
    return { kind: "exact", size, eitherWay: !landscape };
  }
  const [ratio] = knownRatiosIn(message);
  if (ratio !== undefined) return { kind: "ratio", ratio };
  if (portrait) return { kind: "ratio", ratio: 2 / 3 };
  if (landscape) return { kind: "ratio", ratio: 3 / 2 };
  if (SQUARE_WORD.test(message)) return { kind: "ratio", ratio: 1 };
  return undefined;
}

// ---- the size of one call ------------------------------------------------------------------------

/** Where pictures are made, as far as their size goes. */
export interface PlaceSize {
  /** The usual side length in pixels. */
  side: number;
  /** The pixel budget. */
  maxPixels: number;
}

/**
 * The size a call asks for on a place: an exact size (from the message, or the width and height
 * arguments) as given, else the shape from the message, the arguments or the settings.
 */
export function sizeOf(
  args: Record<string, unknown>,
  place: PlaceSize,
  message: string,
  defaultRatio: number | undefined,
): Size {
  const hint = sizeHint(message);
  const width = pixelCount(args.width);
  const height = pixelCount(args.height);
  const both = width !== undefined && height !== undefined;
  let ratio = both ? width / height : (ratioOf(args.aspect_ratio) ?? ratioOf(args.shape));
  // Models tend to pass "1:1" when the user named no shape; the settings' shape wins then.
  if (args.aspect_ratio === "1:1" && !both && hint?.kind !== "several" && defaultRatio !== undefined) {
    ratio = undefined;
  }
  let exact = hint?.kind === "exact" ? hint.size : both ? { width, height } : undefined;
  if (exact && hint?.kind === "exact" && hint.eitherWay && ratio !== undefined && ratio < 1) {
    exact = { width: Math.min(exact.width, exact.height), height: Math.max(exact.width, exact.height) };
  }
  if (exact) return fit({ size: exact }, place.side, undefined, LARGEST_EXACT_SIDE);
  const wanted = (hint?.kind === "ratio" ? hint.ratio : undefined) ?? ratio ?? defaultRatio ?? 1;
  return fit({ ratio: wanted }, place.side, place.maxPixels);
}

/** The size a place makes for a target: the target itself when it fits there. */
export function madeSize(target: Size, place: PlaceSize): Size {
  return fit({ size: target }, place.side, place.maxPixels, LARGEST_SIDE);
}

/** The size of one of the six shapes on a place. */
export function shapeSize(shape: string, place: PlaceSize): Size | undefined {
  if (!SHAPES.some((known) => known.value === shape)) return undefined;
  return fit({ ratio: ratioOf(shape) }, place.side, place.maxPixels);
}

// ---- overlays ------------------------------------------------------------------------------------

export const OVERLAY_POSITIONS = ["bottom-right", "bottom-left", "top-right", "top-left", "center"] as const;
export type OverlayPosition = (typeof OVERLAY_POSITIONS)[number];

/** A percent given as a number or numeric text (a value up to 1 is a fraction), as a fraction. */
export function overlayFraction(value: unknown, fallback: number, low: number, high: number): number {
  let number: number | undefined;
  if (typeof value === "number") number = value;
  else if (typeof value === "string" && value.trim() !== "") number = Number(value);
  if (number === undefined || !Number.isFinite(number) || number <= 0) number = fallback;
  else if (number <= 1) number *= 100;
  return Math.min(Math.max(number, low), high) / 100;
}

export interface Rectangle {
  x: number;
  y: number;
  width: number;
  height: number;
}

/**
 * Where an overlay of the given size sits on a picture of W×H: `size` of the width at its own
 * aspect, at most 0.6 of the height, a margin of 3% of the shorter side from the edges it keeps to.
 */
export function overlayRectangle(picture: Size, overlay: Size, position: OverlayPosition, size: number): Rectangle {
  const aspect = overlay.width / overlay.height;
  let width = picture.width * size;
  let height = width / aspect;
  if (height > 0.6 * picture.height) {
    height = 0.6 * picture.height;
    width = height * aspect;
  }
  const margin = 0.03 * Math.min(picture.width, picture.height);
  const x =
    position === "center"
      ? (picture.width - width) / 2
      : position.endsWith("left")
        ? margin
        : picture.width - width - margin;
  const y =
    position === "center"
      ? (picture.height - height) / 2
      : position.startsWith("top")
        ? margin
        : picture.height - height - margin;
  return { x: Math.round(x), y: Math.round(y), width: Math.round(width), height: Math.round(height) };
}

// Text measured with the document fonts that imitate Word's: Liberation Sans and Serif and Carlito,
// the metric twins of Arial, Times New Roman and Calibri.

import * as fontkit from "fontkit";
import { FONT_FAMILIES, loadFontFiles } from "../fonts";
import type { RunProps } from "./load";

export type WordFamily = "Sans" | "Serif" | "Calibri";

export interface Face {
  family: WordFamily;
  bold: boolean;
  italic: boolean;
}

export interface Metrics {
  /** Width in points, with ligatures, contextual alternates and kerning off. */
  width(text: string, face: Face, size: number): number;
  lineHeight(face: Face, size: number): number;
  ascent(face: Face, size: number): number;
  has(character: string, face: Face): boolean;
}

const CACHE_LIMIT = 20_000;
const PLAIN_FEATURES = { liga: false, clig: false, calt: false, kern: false };
export const FALLBACK_ORDER: WordFamily[] = ["Sans", "Serif", "Calibri"];

const SERIF_NAMES =
  /times|tinos|liberation serif|georgia|garamond|cambria|caladea|book antiqua|palatino|baskerville|merriweather|playfair|constantia|century|bookman|didot|bodoni|minion|serif/;

/** The family that stands in for a Word font name. */
export function family(fontName: string): WordFamily {
  const name = fontName.toLowerCase();
  if (/calibri|carlito|candara|corbel|aptos/.test(name)) return "Calibri";
  if (SERIF_NAMES.test(name) && !name.includes("sans")) return "Serif";
  return "Sans";
}

function faceFile(face: Face): string {
  const faces = FONT_FAMILIES[face.family]!;
  return face.bold ? (face.italic ? faces.bolditalics : faces.bold) : face.italic ? faces.italics : faces.normal;
}

/** Metrics over the font files (by file name). */
export function createMetrics(files: ReadonlyMap<string, Uint8Array>): Metrics {
  const fonts = new Map<string, fontkit.Font>();
  const font = (face: Face) => {
    const file = faceFile(face);
    let loaded = fonts.get(file);
    if (!loaded) {
      const data = files.get(file);
      if (!data) throw new Error(`The font ${file} is not loaded.`);
      loaded = fontkit.create(data);
      fonts.set(file, loaded);
    }
    return loaded;
  };
  const widths = new Map<string, number>();
  return {
    width(text, face, size) {
      const key = `${faceFile(face)}\u0000${text}`;
      let units = widths.get(key);
      if (units === undefined) {
        const loaded = font(face);
        units = loaded.layout(text, PLAIN_FEATURES).advanceWidth / loaded.unitsPerEm;
        if (widths.size >= CACHE_LIMIT) widths.clear();
        widths.set(key, units);
      }
      return units * size;
    },
    lineHeight(face, size) {
      const loaded = font(face);
      return ((loaded.ascent - loaded.descent) / loaded.unitsPerEm) * size;
    },
    ascent(face, size) {
      const loaded = font(face);
      return (loaded.ascent / loaded.unitsPerEm) * size;
    },
    has(character, face) {
      return font(face).hasGlyphForCodePoint(character.codePointAt(0)!);
    },
  };
}

let shared: Promise<Metrics> | undefined;

/** The metrics of the registered document fonts, built once per thread. */
export function wordMetrics(): Promise<Metrics> {
  shared ??= loadFontFiles().then(createMetrics);
  shared.catch(() => (shared = undefined));
  return shared;
}

/** A piece of a run's text in one face and size. */
export interface TextSegment {
  text: string;
  face: Face;
  size: number;
}

/**
 * A run's text as laid out: capitals for caps, smaller capitals for small caps, and each character
 * the run's face lacks drawn with the first family that has it.
 */
export function segments(text: string, props: RunProps, metrics: Metrics): TextSegment[] {
  const face: Face = { family: family(props.font), bold: props.bold, italic: props.italic };
  const out: TextSegment[] = [];
  for (const character of text) {
    let shown = character;
    let size = props.size;
    if (props.caps) shown = character.toUpperCase();
    else if (props.smallCaps && character !== character.toUpperCase()) {
      shown = character.toUpperCase();
      size = props.size * 0.8;
    }
    let used = face;
    if (!/\s/.test(shown) && !metrics.has(shown, face)) {
      const fallback = FALLBACK_ORDER.find((candidate) => metrics.has(shown, { ...face, family: candidate }));
      if (fallback) used = { ...face, family: fallback };
    }
    const last = out[out.length - 1];
    if (last && last.size === size && last.face.family === used.family) last.text += shown;
    else out.push({ text: shown, face: used, size });
  }
  return out;
}

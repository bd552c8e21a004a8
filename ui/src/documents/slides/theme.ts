// The colours of a deck, light or dark, built around the accent. Colours are six hexadecimal
// digits without "#", as the presentation library takes them.

import { accentOf } from "../templates";

export type SlideTheme = "light" | "dark";

export interface ThemeColors {
  background: string;
  text: string;
  muted: string;
  accent: string;
  tint: string;
  rule: string;
  strong: string;
}

function channels(hex: string): number[] {
  const full = hex.length === 3 ? [...hex].map((digit) => digit + digit).join("") : hex;
  return [0, 2, 4].map((at) => parseInt(full.slice(at, at + 2), 16));
}

/** a·t + b·(1 − t) per channel. */
export function mix(a: string, b: string, t: number): string {
  const [first, second] = [channels(a), channels(b)];
  return first
    .map((channel, index) => Math.round(channel * t + second[index]! * (1 - t)))
    .map((channel) => channel.toString(16).padStart(2, "0"))
    .join("")
    .toUpperCase();
}

export function themeColors(theme: SlideTheme, accentSetting: string | undefined): ThemeColors {
  const accent = channels(accentOf(accentSetting === undefined ? {} : { accent: accentSetting }).slice(1))
    .map((channel) => channel.toString(16).padStart(2, "0"))
    .join("")
    .toUpperCase();
  if (theme === "dark") {
    return {
      background: "0F1B2D",
      text: "F2F5F9",
      muted: "B8C4D6",
      accent: mix(accent, "FFFFFF", 0.55),
      tint: mix(accent, "0F1B2D", 0.3),
      rule: "2A3A52",
      strong: accent,
    };
  }
  return {
    background: "FFFFFF",
    text: "1D232B",
    muted: "5B6573",
    accent,
    tint: mix(accent, "FFFFFF", 0.1),
    rule: "DDE3EA",
    strong: accent,
  };
}

/** A picture's size fitted into a box keeping its proportions, centred in it. */
export function fitInBox(
  picture: { width: number; height: number },
  box: { x: number; y: number; w: number; h: number },
): { x: number; y: number; w: number; h: number } {
  const scale = Math.min(box.w / picture.width, box.h / picture.height);
  const w = picture.width * scale;
  const h = picture.height * scale;
  return { x: box.x + (box.w - w) / 2, y: box.y + (box.h - h) / 2, w, h };
}

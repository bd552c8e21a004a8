// The four document templates: type sizes, colours and paper sizes shared by the PDF layout and the
// other writers of the document model.

import type { DocumentStyle, Template } from "./documentModel";

export interface TemplateSizes {
  body: number;
  title: number;
  level2: number;
  level3: number;
  level4: number;
}

/** Type sizes in points. */
export const TEMPLATE_SIZES: Record<Template, TemplateSizes> = {
  document: { body: 10, title: 22, level2: 14, level3: 11.5, level4: 10.5 },
  report: { body: 10.5, title: 26, level2: 15, level3: 12, level4: 10.5 },
  letter: { body: 10.5, title: 16, level2: 11, level3: 10.5, level4: 10.5 },
  resume: { body: 10, title: 23, level2: 9.6, level3: 10.4, level4: 10 },
};

export const COLORS = {
  text: "#1d232b",
  muted: "#4a5563",
  right: "#5b6573",
  title: "#10161d",
  level4: "#2c3440",
  codeText: "#2c3440",
  codeBackground: "#f4f6f9",
  listMarker: "#6a7685",
  rule: "#d5dce5",
  tableLine: "#dde3ea",
  codeLine: "#e1e6ec",
  resumeRule: "#c8d2de",
  pageNumber: "#7a8594",
} as const;

export const DEFAULT_ACCENT = "#1f4e79";

/** The style's accent when it is a "#" colour of 3 or 6 hexadecimal digits, else the default. */
export function accentOf(style: Pick<DocumentStyle, "accent">): string {
  const accent = style.accent;
  return accent !== undefined && /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.test(accent) ? accent : DEFAULT_ACCENT;
}

function channels(color: string): number[] {
  let hex = color.replace(/^#/, "");
  if (hex.length === 3) hex = [...hex].map((digit) => digit + digit).join("");
  return [0, 2, 4].map((at) => parseInt(hex.slice(at, at + 2), 16));
}

/** The colour mixed with white: strength 1 is the colour itself, 0 is white. */
export function tint(color: string, strength: number): string {
  const mixed = channels(color).map((channel) => Math.round(channel * strength + 255 * (1 - strength)));
  return `#${mixed.map((channel) => channel.toString(16).padStart(2, "0")).join("")}`;
}

/** Width and height in points, portrait, before the landscape swap. */
export const PAPER_SIZES = {
  A4: { width: 595.28, height: 841.89 },
  Letter: { width: 612, height: 792 },
} as const;

export function pageSize(style: Pick<DocumentStyle, "paper" | "landscape">): { width: number; height: number } {
  const paper = PAPER_SIZES[style.paper] ?? PAPER_SIZES.A4;
  return style.landscape ? { width: paper.height, height: paper.width } : { ...paper };
}

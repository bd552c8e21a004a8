// Picture shapes as the picture features name them. Kept beside the prompts until the picture
// features offer the shared parser; the rules are theirs.

const NAMED: Record<string, number> = { landscape: 3 / 2, portrait: 2 / 3, square: 1 };
const PAIR = /^\s*(\d+(?:\.\d+)?|\.\d+)\s*(?:([:x×/])\s*(\d+(?:\.\d+)?|\.\d+)\s*)?$/;

/** The width-to-height ratio of a shape value, or undefined when it has none. */
export function shapeRatio(value: unknown): number | undefined {
  let ratio: number | undefined;
  if (typeof value === "number") {
    ratio = value;
  } else if (typeof value === "string") {
    if (Object.hasOwn(NAMED, value)) return NAMED[value];
    const match = PAIR.exec(value);
    if (match) ratio = match[3] === undefined ? Number(match[1]) : Number(match[1]) / Number(match[3]);
  }
  return ratio !== undefined && Number.isFinite(ratio) && ratio > 0 ? ratio : undefined;
}

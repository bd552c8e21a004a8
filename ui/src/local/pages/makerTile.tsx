// The small square that stands for a model's maker in lists: the maker's initial on the maker's
// colour when the model's name (with its maker, publisher or repository) names a known maker,
// otherwise the first letter of the name on a neutral tile.

import "./makerTile.css";

export type TileSize = "small" | "normal" | "large";

export type Maker = { key: string; name: string };

// Tested in this order: the first pattern that matches decides, so a name that mentions two makers
// (a Qwen model served through an OpenAI-compatible server) takes the earlier one.
const MAKERS: readonly { pattern: RegExp; maker: Maker }[] = [
  { pattern: /gemma|gemini|google/i, maker: { key: "google", name: "Google" } },
  { pattern: /qwen/i, maker: { key: "qwen", name: "Qwen" } },
  { pattern: /gpt-oss|openai/i, maker: { key: "openai", name: "OpenAI" } },
  { pattern: /deepseek/i, maker: { key: "deepseek", name: "DeepSeek" } },
  { pattern: /nemotron|nvidia/i, maker: { key: "nvidia", name: "NVIDIA" } },
  { pattern: /llama|meta/i, maker: { key: "meta", name: "Meta" } },
  { pattern: /mistral|ministral|devstral/i, maker: { key: "mistral", name: "Mistral" } },
  { pattern: /\bphi|microsoft/i, maker: { key: "microsoft", name: "Microsoft" } },
];

/** The maker a model's hint text names, if any. */
export function makerOf(hint: string): Maker | undefined {
  return MAKERS.find((entry) => entry.pattern.test(hint))?.maker;
}

/** The letter a tile shows: the maker's initial, else the hint's first non-blank character. */
export function tileLetter(hint: string): string {
  const maker = makerOf(hint);
  if (maker) return maker.name.charAt(0);
  // Spread by code point so that a name starting with an emoji or a rare script keeps it whole.
  const first = [...hint.trim()][0];
  return first === undefined ? "?" : first.toUpperCase();
}

export function MakerTile({ hint, size = "normal" }: { hint: string; size?: TileSize }) {
  const maker = makerOf(hint);
  const className = `maker-tile ${size}`;
  // A known maker is named for assistive technology; a bare letter only repeats the name beside it.
  return maker ? (
    <span className={className} data-maker={maker.key} role="img" aria-label={maker.name} title={maker.name}>
      {tileLetter(hint)}
    </span>
  ) : (
    <span className={className} aria-hidden="true">
      {tileLetter(hint)}
    </span>
  );
}

// The main panel's edge shadow is drawn from pictures made by scripts/panel-shadow. They must
// match the style sheet: the small shadow's offset, blur and opacity in each theme, the panel's
// corner radius, and the pieces the frame cuts them into.
import { readFileSync } from "node:fs";
import { inflateSync } from "node:zlib";
import { describe, expect, it } from "vitest";

const read = (name: string) => readFileSync(new URL(name, import.meta.url));
const sheet = read("./style.css").toString("utf8");

interface Picture {
  size: number;
  alpha: (x: number, y: number) => number;
}

// Reads a grey-and-alpha PNG whose rows are stored unfiltered, as the script writes them.
function readPicture(name: string): Picture {
  const bytes = read(name);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const compressed: Uint8Array[] = [];
  let size = 0;
  for (let at = 8; at < bytes.length;) {
    const length = view.getUint32(at);
    const type = String.fromCharCode(...bytes.subarray(at + 4, at + 8));
    if (type === "IHDR") {
      size = view.getUint32(at + 8);
      expect([view.getUint32(at + 12), bytes[at + 16], bytes[at + 17]]).toEqual([size, 8, 4]);
    }
    if (type === "IDAT") compressed.push(bytes.slice(at + 8, at + 8 + length));
    at += length + 12;
  }
  const rows = inflateSync(Buffer.concat(compressed));
  const stride = 1 + 2 * size;
  for (let y = 0; y < size; y++) expect(rows[y * stride]).toBe(0);
  return { size, alpha: (x, y) => rows[y * stride + 2 + 2 * x]! };
}

function declaration(rule: RegExp, property: string): string {
  const body = rule.exec(sheet)?.[1];
  const value = body === undefined ? undefined : new RegExp(`(?:^|[;\\s])${property}:\\s*([^;]+);`).exec(body)?.[1];
  if (value === undefined) throw new Error(`The style sheet has no ${property} where expected.`);
  return value.trim();
}

// The shadow token of a theme: "0 <offset>px <blur>px #rgba" in its 4- or 8-digit form.
function shadow(rule: RegExp) {
  const match = /^0 (\d+)px (\d+)px #([0-9a-f]{4}|[0-9a-f]{8})$/.exec(declaration(rule, "--shadow-sm"));
  if (!match) throw new Error("The small shadow is not a single black offset shadow.");
  const hex = match[3]!;
  const opacity = hex.length === 4 ? parseInt(hex[3]! + hex[3]!, 16) : parseInt(hex.slice(6), 16);
  return { offset: Number(match[1]), sigma: Number(match[2]) / 2, opacity };
}

// The share of a pixel, from `from` to `from + 1` px outside a straight edge, that a Gaussian blur
// of the given deviation leaves covered: the mean of the normal distribution's tail over the pixel.
function edgeCoverage(from: number, sigma: number): number {
  let sum = 0;
  const steps = 200;
  for (let step = 0; step < steps; step++) {
    const x = (from + (step + 0.5) / steps) / sigma;
    sum += 0.5 * erfc(x / Math.SQRT2);
  }
  return sum / steps;
}

function erfc(x: number): number {
  // Abramowitz and Stegun 7.1.26, good to 1.5e-7.
  const t = 1 / (1 + 0.3275911 * Math.abs(x));
  const poly = t * (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429))));
  const value = poly * Math.exp(-x * x);
  return x >= 0 ? value : 2 - value;
}

const frame = /\.main-frame::before \{([^}]*)\}/;
const pieces = Number(/^(\d+)px solid transparent$/.exec(declaration(frame, "border"))?.[1]);
const margin = -Number(/^(-?\d+)px$/.exec(declaration(frame, "inset"))?.[1]);
const radius = Number(/^(\d+)px$/.exec(declaration(/\n\.main \{([^}]*)\}/, "border-radius"))?.[1]);

describe("the main panel's shadow pictures", () => {
  it("are cut where the frame cuts them, around a one-pixel middle", () => {
    expect(declaration(frame, "border-image")).toBe(`url("./panel-shadow-light.png") ${pieces}`);
    expect(pieces).toBeGreaterThan(margin + radius);
  });

  it.each([
    { theme: "light", rule: /:root \{([^}]*)\}/ },
    { theme: "dark", rule: /:root\[data-theme="dark"\] \{([^}]*)\}/ },
  ])("draw the $theme theme's small shadow around the panel's corners", ({ theme, rule }) => {
    const { offset, sigma, opacity } = shadow(rule);
    const { size, alpha } = readPicture(`./panel-shadow-${theme}.png`);
    expect(size).toBe(2 * pieces + 1);
    // Under the panel the shadow is whole.
    expect(alpha(pieces, pieces)).toBe(opacity);
    // Beyond the straight edges: below, the edge is moved down by the offset; beside, it is not.
    const edge = size - margin;
    for (let d = 0; d < margin; d++) {
      expect(Math.abs(alpha(pieces, edge + d) - opacity * edgeCoverage(d - offset, sigma))).toBeLessThan(1);
      expect(Math.abs(alpha(edge + d, pieces) - opacity * edgeCoverage(d, sigma))).toBeLessThan(1);
    }
    // The rounded corner: nothing at the square corner's point, about half on the arc's middle.
    const arc = Math.floor(margin + radius - radius * Math.SQRT1_2);
    expect(alpha(size - margin - 1, size - margin - 1 + offset)).toBeLessThanOrEqual(opacity * 0.05);
    expect(alpha(arc, arc + offset) / opacity).toBeGreaterThan(0.25);
    expect(alpha(arc, arc + offset) / opacity).toBeLessThan(0.75);
  });
});

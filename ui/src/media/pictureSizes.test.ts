import { describe, expect, it } from "vitest";
import {
  SHAPES,
  cleanPrompt,
  fit,
  madeSize,
  overlayFraction,
  overlayRectangle,
  pixelCount,
  ratioOf,
  shorten,
  sizeOf,
  type Size,
} from "./pictureSizes";

const text = (size: Size) => `${size.width}×${size.height}`;

describe("picture sizes", () => {
  it("gives the six shapes their sizes on a side, rounded to 32", () => {
    const on = (side: number) => SHAPES.map((shape) => text(fit({ ratio: ratioOf(shape.value) }, side)));
    expect(on(1024)).toEqual(["1024×1024", "1376×768", "768×1376", "1184×896", "896×1184", "928×1152"]);
    // 4:5 and 3:4 meet on the small side, so the card names a 4:5 request "3:4" there.
    expect(on(512)).toEqual(["512×512", "672×384", "384×672", "576×448", "448×576", "448×576"]);
  });

  it.each([
    // message, arguments, side, budget, settings ratio, target, made
    ["Make a 1920x1080 wallpaper", {}, 1024, 2_100_000, undefined, "1920×1080", "1920×1080"],
    ["Make a 1920x1080 wallpaper", {}, 1024, 1_100_000, undefined, "1920×1080", "1408×800"],
    ["a 4k poster in portrait", {}, 1024, 2_100_000, undefined, "2160×3840", "1088×1920"],
    ["a 16:9 and a 9:16 version", { aspect_ratio: "9:16" }, 1024, 1_100_000, undefined, "768×1376", "768×1376"],
    ["wide and tall versions", { aspect_ratio: "4:3" }, 1024, 1_100_000, 1, "1184×896", "1184×896"],
    ["a cat", { aspect_ratio: "1:1" }, 1024, 1_100_000, 16 / 9, "1376×768", "1376×768"],
    ["a cat", { aspect_ratio: "1:1", width: 512, height: 512 }, 1024, 1_100_000, 16 / 9, "512×512", "512×512"],
    ["a cinema strip", { aspect_ratio: "32:9" }, 1024, 1_048_576, undefined, "1760×576", "1728×576"],
    ["a strip", { width: 5000, height: 100 }, 1024, 1_100_000, undefined, "1216×416", "1216×416"],
    ["a full hd wallpaper", { aspect_ratio: "9:16" }, 1024, 2_100_000, undefined, "1080×1920", "1080×1920"],
    ["a wide hd banner", { aspect_ratio: "9:16" }, 1024, 2_100_000, undefined, "1280×720", "1280×720"],
    ["a phone wallpaper", {}, 1024, 1_100_000, 1, "832×1248", "832×1248"],
    ["a cat", { shape: "landscape" }, 512, 300_000, undefined, "640×416", "640×416"],
  ])("sizes %j with %j on side %i and budget %i", (message, args, side, budget, ratio, target, made) => {
    const place = { side, maxPixels: budget };
    const size = sizeOf(args, place, message, ratio);
    expect([text(size), text(madeSize(size, place))]).toEqual([target, made]);
  });

  it("reads ratios and pixel counts leniently, refusing what is not one", () => {
    const ratios = ["16:9", " 16 x 9 ", "4×3", "3/2", "1.5", 2, "portrait", "square", "abc", "0:5", "5:0", "", -1];
    expect(ratios.map((value) => ratioOf(value)?.toFixed(3))).toEqual([
      "1.778",
      "1.778",
      "1.333",
      "1.500",
      "1.500",
      "2.000",
      "0.667",
      "1.000",
      undefined,
      undefined,
      undefined,
      undefined,
      undefined,
    ]);
    expect([15, 16, "1080", 1023.6, 100_001, "", "12px", null].map(pixelCount)).toEqual([
      undefined,
      16,
      1080,
      1024,
      undefined,
      undefined,
      undefined,
      undefined,
    ]);
  });

  it("cleans prompts by code points and shortens display text with an ellipsis", () => {
    const long = `${"a".repeat(1499)}😀 and more`;
    const cleaned = cleanPrompt(`  ${long}\n\n`);
    expect([...cleaned]).toHaveLength(1500);
    expect(cleaned.endsWith("😀")).toBe(true);
    expect(cleanPrompt(42)).toBe("");
    expect(cleanPrompt("a  red\n\tfox ")).toBe("a red fox");
    expect(shorten("a red fox jumps", 10)).toBe("a red fox…");
    expect(shorten("short", 10)).toBe("short");
    expect(shorten("ab😀cd", 4)).toBe("ab😀…");
  });
});

describe("overlays", () => {
  it.each([
    ["a fraction", 0.25, 15, 5, 60, 0.25],
    ["above the limit", 80, 15, 5, 60, 0.6],
    ["numeric text", "40", 100, 10, 100, 0.4],
    ["missing", undefined, 15, 5, 60, 0.15],
    ["negative", -3, 100, 10, 100, 1],
    ["not a number", "big", 15, 5, 60, 0.15],
  ])("reads %s", (_, value, fallback, low, high, expected) => {
    expect(overlayFraction(value, fallback, low, high)).toBeCloseTo(expected);
  });

  it("keeps a tall logo within 0.6 of the height and places it by the margin", () => {
    const picture = { width: 1600, height: 900 };
    const logo = { width: 100, height: 400 };
    expect(overlayRectangle(picture, logo, "bottom-right", 0.6)).toEqual({ x: 1438, y: 333, width: 135, height: 540 });
    expect(overlayRectangle(picture, logo, "top-left", 0.6)).toEqual({ x: 27, y: 27, width: 135, height: 540 });
    expect(overlayRectangle(picture, { width: 200, height: 100 }, "center", 0.25)).toEqual({
      x: 600,
      y: 350,
      width: 400,
      height: 200,
    });
  });
});

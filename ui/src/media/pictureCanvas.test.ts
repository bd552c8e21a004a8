import { describe, expect, it } from "vitest";
import { coverRectangle, dataUrlBytes } from "./pictureCanvas";

describe("coverRectangle", () => {
  it.each([
    { case: "same size", source: [512, 512], target: [512, 512], drawn: [0, 0, 512, 512] },
    {
      case: "square answer for a wide picture",
      source: [1024, 1024],
      target: [1344, 768],
      drawn: [0, -288, 1344, 1344],
    },
    {
      case: "wide answer for a square picture",
      source: [1536, 1024],
      target: [1024, 1024],
      drawn: [-256, 0, 1536, 1024],
    },
    { case: "enlarged to a larger size", source: [1024, 576], target: [1920, 1080], drawn: [0, 0, 1920, 1080] },
    { case: "a tall target from a wide source", source: [300, 100], target: [100, 200], drawn: [-250, 0, 600, 200] },
  ])("$case", ({ source, target, drawn }) => {
    const place = coverRectangle({ width: source[0]!, height: source[1]! }, { width: target[0]!, height: target[1]! });
    expect([place.x, place.y, place.width, place.height]).toEqual(drawn);
    // Every pixel of the target is covered.
    expect(place.x).toBeLessThanOrEqual(0);
    expect(place.y).toBeLessThanOrEqual(0);
    expect(place.x + place.width).toBeGreaterThanOrEqual(target[0]!);
    expect(place.y + place.height).toBeGreaterThanOrEqual(target[1]!);
  });
});

describe("dataUrlBytes", () => {
  it("reads the Base64 body after the first comma", () => {
    expect([...new Uint8Array(dataUrlBytes("data:image/png;base64,AAEC/w=="))]).toEqual([0, 1, 2, 255]);
  });
});

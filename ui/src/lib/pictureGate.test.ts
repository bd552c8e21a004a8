import { describe, expect, it } from "vitest";
import { checkedAddress, judgePicture, pictureCost, pictureSize, PICTURE_PIXEL_LIMIT } from "./pictureGate";
import { pngHeader } from "./testing/pictures";

const bytes = (...parts: (number[] | string | Uint8Array)[]) =>
  new Uint8Array(
    parts.flatMap((part) => (typeof part === "string" ? [...part].map((c) => c.charCodeAt(0)) : [...part])),
  );
const u16be = (value: number) => [value >> 8, value & 0xff];
const u16le = (value: number) => [value & 0xff, value >> 8];
const u24le = (value: number) => [value & 0xff, (value >> 8) & 0xff, (value >> 16) & 0xff];
const u32be = (value: number) => [value >>> 24, (value >> 16) & 0xff, (value >> 8) & 0xff, value & 0xff];
const u32le = (value: number) => [value & 0xff, (value >> 8) & 0xff, (value >> 16) & 0xff, value >>> 24];
const repeat = (count: number, part: number[]) => Array.from({ length: count }, () => part).flat();

/** A JPEG start: an application segment of `metadata` bytes, then a frame header declaring the size. */
function jpeg(width: number, height: number, metadata = 16, frameMarker = 0xc2): Uint8Array {
  const segment = [0xff, 0xe1, ...u16be(metadata + 2), ...new Array<number>(metadata).fill(0)];
  const frame = [0xff, frameMarker, ...u16be(17), 8, ...u16be(height), ...u16be(width), 3, ...new Array(9).fill(0)];
  // A table segment first: its marker sits among the frame markers but carries no size.
  const table = [0xff, 0xc4, ...u16be(4), 0, 0];
  return bytes([0xff, 0xd8], segment, table, frame);
}

/**
 * A progressive JPEG of `scans` scans. Each scan's coded data holds a stuffed 0xFF, a restart
 * marker and fill bytes, none of which starts a scan.
 */
function progressive(width: number, height: number, scans: number): Uint8Array {
  const scan = [0xff, 0xda, ...u16be(8), 1, 1, 0, 0, 63, 0, 0x12, 0xff, 0x00, 0x34, 0xff, 0xd3, 0x56, 0xff, 0xff];
  return bytes(jpeg(width, height), repeat(scans, scan), [0xd9]);
}

/** A PNG header, then an animation control declaring `declared` frames and `controls` frame controls. */
function apng(width: number, height: number, declared: number, controls = declared): Uint8Array {
  const chunk = (type: string, data: number[]) => [...u32be(data.length), ...bytes(type), ...data, 0, 0, 0, 0];
  const frameControl = chunk("fcTL", new Array<number>(26).fill(0));
  return bytes(
    pngHeader(width, height),
    chunk("acTL", [...u32be(declared), 0, 0, 0, 0]),
    repeat(controls, frameControl),
  );
}

/** A GIF with a global colour table and `frames` frames of `frame` size, each after a graphic control. */
function gif(width: number, height: number, frames: number, frame = { width, height, left: 0, top: 0 }): Uint8Array {
  const control = [0x21, 0xf9, 4, 0, 10, 0, 0, 0];
  const image = [0x2c, ...u16le(frame.left), ...u16le(frame.top), ...u16le(frame.width), ...u16le(frame.height), 0];
  const pixels = [2, 3, 0x44, 0x01, 0x00, 2, 0x11, 0x22, 0];
  const loop = [0x21, 0xff, 11, ...bytes("NETSCAPE2.0"), 3, 1, 0, 0, 0];
  return bytes(
    "GIF89a",
    u16le(width),
    u16le(height),
    [0x80, 0, 0],
    repeat(2, [0, 0, 0]),
    loop,
    repeat(frames, [...control, ...image, ...pixels]),
    [0x3b],
  );
}

/** An extended WebP of `frames` animation frames (a still one when 0). */
function webp(width: number, height: number, frames: number): Uint8Array {
  const frame = [...bytes("ANMF"), ...u32le(17), ...new Array<number>(17).fill(0), 0];
  return bytes(
    "RIFF",
    u32le(0),
    "WEBPVP8X",
    u32le(10),
    [frames ? 0x02 : 0, 0, 0, 0],
    u24le(width - 1),
    u24le(height - 1),
    "ANIM",
    u32le(6),
    [0, 0, 0, 0, 0, 0],
    repeat(frames, frame),
  );
}

const bmp = (width: number, height: number) =>
  bytes("BM", new Array(12).fill(0), u32le(40), u32le(width), u32le(height));

const toAddress = (picture: Uint8Array, type = "image/png") =>
  `data:${type};base64,${Buffer.from(picture).toString("base64")}`;

describe("pictureSize", () => {
  it.each([
    ["PNG", pngHeader(640, 480), { format: "png", width: 640, height: 480 }],
    ["progressive JPEG after a table", jpeg(4000, 3000), { format: "jpeg", width: 4000, height: 3000 }],
    ["GIF", bytes("GIF89a", u16le(320), u16le(200), [0, 0, 0]), { format: "gif", width: 320, height: 200 }],
    [
      "WebP (extended)",
      bytes("RIFF", u32le(30), "WEBPVP8X", u32le(10), [0, 0, 0, 0], [0xff, 0x3f, 0], [0xff, 0x3f, 0]),
      { format: "webp", width: 16384, height: 16384 },
    ],
    [
      "WebP (lossless)",
      bytes("RIFF", u32le(30), "WEBPVP8L", u32le(10), [0x2f], u32le(99 | (49 << 14))),
      { format: "webp", width: 100, height: 50 },
    ],
    [
      "WebP (lossy)",
      bytes("RIFF", u32le(30), "WEBPVP8 ", u32le(10), [0, 0, 0], [0x9d, 0x01, 0x2a], u16le(300), u16le(200)),
      { format: "webp", width: 300, height: 200 },
    ],
    [
      "BMP drawn top-down",
      bytes("BM", new Array(12).fill(0), u32le(40), u32le(800), u32le(-600 >>> 0)),
      { format: "bmp", width: 800, height: 600 },
    ],
  ])("reads the size of a %s from its header", (_format, picture, size) => {
    expect(pictureSize(picture)).toEqual(size);
  });

  it.each([
    ["plain text", bytes("hello, world: not a picture")],
    ["a PNG cut before its header chunk", pngHeader(10, 10).slice(0, 20)],
    ["a JPEG whose segments lose their markers", bytes([0xff, 0xd8, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0])],
  ])("has no size for %s", (_case, picture) => {
    expect(pictureSize(picture)).toBeUndefined();
  });
});

describe("the picture gate", () => {
  it.each([
    ["a 33-byte PNG of 16,384²", pngHeader(16384, 16384), "This image is too big to open (16384 × 16384 pixels)."],
    ["a BMP header of 16,384²", bmp(16384, 16384), "This image is too big to open (16384 × 16384 pixels)."],
    ["a JPEG of 16,384²", progressive(16384, 16384, 1), "This image is too big to open (16384 × 16384 pixels)."],
    [
      "a two-frame GIF on a 49-megapixel screen",
      gif(7000, 7000, 2),
      "This animation is too big to open (7000 × 7000 pixels, 2 frames).",
    ],
    [
      "a GIF whose frames reach far past its small screen",
      gif(10, 10, 2, { left: 4000, top: 0, width: 1000, height: 3000 }),
      "This animation is too big to open (5000 × 3000 pixels, 2 frames).",
    ],
    [
      "a GIF of 10,001 tiny frames",
      gif(2, 2, 10_001),
      "This animation is too big to open (2 × 2 pixels, 10001 frames).",
    ],
    [
      "a GIF of a billion pixels over its frames",
      gif(1000, 1000, 1001),
      "This animation is too big to open (1000 × 1000 pixels, 1001 frames).",
    ],
    [
      "an APNG declaring 100,000 frames",
      apng(100, 100, 100_000, 0),
      "This animation is too big to open (100 × 100 pixels, 100000 frames).",
    ],
    [
      "an APNG declaring one frame and holding 20,000",
      apng(10, 10, 1, 20_000),
      "This animation is too big to open (10 × 10 pixels, 20000 frames).",
    ],
    [
      "an animated WebP past a 4K canvas",
      webp(4000, 3000, 2),
      "This animation is too big to open (4000 × 3000 pixels, 2 frames).",
    ],
    [
      "an animated WebP of 1,001 frames of a megapixel",
      webp(1000, 1000, 1001),
      "This animation is too big to open (1000 × 1000 pixels, 1001 frames).",
    ],
    [
      "a progressive JPEG of 49 megapixels in 10,000 scans",
      progressive(7000, 7000, 10_000),
      "This image takes too long to open (7000 × 7000 pixels drawn in 10000 passes).",
    ],
    [
      "a progressive JPEG of 49 megapixels in 21 scans",
      progressive(7000, 7000, 21),
      "This image takes too long to open (7000 × 7000 pixels drawn in 21 passes).",
    ],
    [
      "a small progressive JPEG of 1,001 scans",
      progressive(100, 100, 1001),
      "This image takes too long to open (100 × 100 pixels drawn in 1001 passes).",
    ],
    [
      "an SVG, whose cost cannot be read",
      bytes('<svg xmlns="http://www.w3.org/2000/svg"/>'),
      "This image couldn't be opened.",
    ],
    ["a PNG of no pixels", pngHeader(0, 10), "This image couldn't be opened."],
  ])("refuses %s", (_case, picture, why) => {
    expect(judgePicture(picture)).toEqual({ ok: false, why });
  });

  it.each([
    ["a still PNG of 49 megapixels", pngHeader(7000, 7000), { frames: 1, scans: 1 }],
    ["a 4K APNG of 120 frames", apng(3840, 2160, 120), { frames: 120, scans: 1 }],
    ["a GIF of 300 frames", gif(480, 270, 300), { frames: 300, scans: 1 }],
    ["an animated WebP of 40 frames", webp(640, 480, 40), { frames: 40, scans: 1 }],
    ["a still extended WebP of 40 megapixels", webp(8000, 5000, 0), { frames: 1, scans: 1 }],
    ["a 12-megapixel progressive JPEG of 10 scans", progressive(4000, 3000, 10), { frames: 1, scans: 10 }],
    ["a 49-megapixel progressive JPEG of 20 scans", progressive(7000, 7000, 20), { frames: 1, scans: 20 }],
  ])("lets %s through, counting its frames and scans", (_case, picture, counts) => {
    expect(judgePicture(picture)).toMatchObject({ ok: true, cost: counts });
  });

  it("stops counting at the end of a JPEG, whatever follows it", () => {
    const picture = bytes(progressive(100, 100, 3), progressive(100, 100, 2000));
    expect(pictureCost(picture)).toMatchObject({ width: 100, scans: 3 });
  });
});

describe("checkedAddress", () => {
  it("refuses a small picture that declares more pixels than the page decodes, with its size", () => {
    // 33 bytes that would decode to a gigabyte.
    expect(() => checkedAddress(toAddress(pngHeader(16384, 16384)))).toThrow(
      "This image is too big to open (16384 × 16384 pixels).",
    );
    const side = Math.floor(Math.sqrt(PICTURE_PIXEL_LIMIT));
    expect(checkedAddress(toAddress(pngHeader(side, side))).width).toBe(side);
  });

  it("finds a JPEG's size behind long metadata, and refuses what has no readable size", () => {
    const late = jpeg(6000, 4000, 60_000);
    const many = new Uint8Array(late.length + 40 * 60_004);
    // Forty more metadata segments before the frame: the size lies past the first megabyte.
    many.set(late.subarray(0, 2));
    let at = 2;
    for (let segment = 0; segment < 40; segment++) {
      many.set([0xff, 0xe2, ...u16be(60_002)], at);
      at += 60_004;
    }
    many.set(late.subarray(2), at);
    expect(checkedAddress(toAddress(many, "image/jpeg"))).toMatchObject({ width: 6000 });
    for (const address of ["data:image/png,%89PNG", "data:image/png;base64,****", toAddress(bytes("GIF8"))])
      expect(() => checkedAddress(address)).toThrow("This image couldn't be opened.");
  });

  it("counts the scans of a progressive JPEG in a data address", () => {
    expect(() => checkedAddress(toAddress(progressive(7000, 7000, 10_000), "image/jpeg"))).toThrow(
      "drawn in 10000 passes",
    );
  });
});

import { describe, expect, it } from "vitest";
import { decodableAddressSize, pictureSize, PICTURE_PIXEL_LIMIT } from "./pictureSize";
import { pngHeader } from "./testing/pictures";

const bytes = (...parts: (number[] | string)[]) =>
  new Uint8Array(parts.flatMap((part) => (typeof part === "string" ? [...part].map((c) => c.charCodeAt(0)) : part)));
const u16be = (value: number) => [value >> 8, value & 0xff];
const u16le = (value: number) => [value & 0xff, value >> 8];
const u32le = (value: number) => [value & 0xff, (value >> 8) & 0xff, (value >> 16) & 0xff, value >>> 24];

/** A JPEG start: an application segment of `metadata` bytes, then a frame header declaring the size. */
function jpeg(width: number, height: number, metadata = 16, frameMarker = 0xc2): Uint8Array {
  const segment = [0xff, 0xe1, ...u16be(metadata + 2), ...new Array<number>(metadata).fill(0)];
  const frame = [0xff, frameMarker, ...u16be(17), 8, ...u16be(height), ...u16be(width), 3, ...new Array(9).fill(0)];
  // A table segment first: its marker sits among the frame markers but carries no size.
  const table = [0xff, 0xc4, ...u16be(4), 0, 0];
  return bytes([0xff, 0xd8], segment, table, frame);
}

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

describe("decodableAddressSize", () => {
  it("refuses a small picture that declares more pixels than the page decodes, with its size", () => {
    // 33 bytes that would decode to a gigabyte.
    expect(() => decodableAddressSize(toAddress(pngHeader(16384, 16384)), "unreadable")).toThrow(
      "This image is too big to open (16384 × 16384 pixels).",
    );
    const side = Math.floor(Math.sqrt(PICTURE_PIXEL_LIMIT));
    expect(decodableAddressSize(toAddress(pngHeader(side, side)), "unreadable").width).toBe(side);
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
    expect(decodableAddressSize(toAddress(many, "image/jpeg"), "unreadable")).toMatchObject({ width: 6000 });
    for (const address of ["data:image/png,%89PNG", "data:image/png;base64,****", toAddress(bytes("GIF8"))])
      expect(() => decodableAddressSize(address, "unreadable")).toThrow("unreadable");
  });
});

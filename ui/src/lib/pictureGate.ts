// The one gate every picture from outside passes before the page decodes or shows it. Decoding
// costs what the header declares, not what the file weighs: four bytes for every pixel, again for
// every frame of an animation, and a whole pass over the picture for every scan of a progressive
// JPEG. A file of a few hundred kilobytes can ask for gigabytes or a minute of work, so the cost is
// read from the header (walking the frames and scans, never their pixels) and judged here once.

export type PictureFormat = "png" | "jpeg" | "gif" | "webp" | "bmp";

export interface PictureSize {
  format: PictureFormat;
  width: number;
  height: number;
}

/** What decoding a picture would take: its size, its frames and the passes that draw it. */
export interface PictureCost extends PictureSize {
  /** The frames of an animation; 1 for a still picture. */
  frames: number;
  /** The scans of a JPEG, each a pass over the whole picture; 1 for other formats. */
  scans: number;
}

/** The most pixels the page decodes in one picture: a 50-megapixel photo, 200 MB once decoded. */
export const PICTURE_PIXEL_LIMIT = 50_000_000;
/** An animation is redrawn frame after frame while shown: its canvas stays within a 4K screen. */
export const ANIMATION_PIXEL_LIMIT = 3840 * 2160;
/** The most pixels drawn to show a picture once: pixels × frames, or pixels × scans. */
export const DRAWN_PIXEL_LIMIT = 1_000_000_000;
export const FRAME_LIMIT = 10_000;
export const SCAN_LIMIT = 1_000;

export const PICTURE_TEXTS = {
  tooBig: (size: PictureSize) => `This image is too big to open (${size.width} × ${size.height} pixels).`,
  tooManyFrames: (cost: PictureCost) =>
    `This animation is too big to open (${cost.width} × ${cost.height} pixels, ${cost.frames} frames).`,
  tooManyScans: (cost: PictureCost) =>
    `This image takes too long to open (${cost.width} × ${cost.height} pixels drawn in ${cost.scans} passes).`,
  unreadable: "This image couldn't be opened.",
} as const;

const startsWith = (bytes: Uint8Array, signature: readonly number[], at = 0) =>
  signature.every((byte, index) => bytes[at + index] === byte);

const ascii = (bytes: Uint8Array, at: number, length: number) =>
  String.fromCharCode(...bytes.subarray(at, at + length));

const isFrameMarker = (marker: number) =>
  marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc;

// The byte after a scan's coded data: the next 0xFF that starts a marker rather than a stuffed
// zero or a restart marker inside the scan.
function afterScan(bytes: Uint8Array, from: number): number {
  let at = from;
  for (;;) {
    const mark = bytes.indexOf(0xff, at);
    if (mark < 0 || mark + 1 >= bytes.length) return bytes.length;
    const next = bytes[mark + 1]!;
    if (next === 0x00 || (next >= 0xd0 && next <= 0xd7)) at = mark + 2;
    else return mark;
  }
}

function jpegCost(bytes: Uint8Array, view: DataView): PictureCost | undefined {
  let size: PictureSize | undefined;
  let scans = 0;
  let at = 2;
  while (at + 1 < bytes.length) {
    if (bytes[at] !== 0xff) break;
    const marker = bytes[at + 1]!;
    if (marker === 0xff) {
      at += 1;
      continue;
    }
    if (marker === 0xd9) break;
    if (marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      at += 2;
      continue;
    }
    if (at + 4 > bytes.length) break;
    const length = view.getUint16(at + 2);
    if (length < 2) break;
    if (!size && isFrameMarker(marker)) {
      if (at + 9 > bytes.length) break;
      size = { format: "jpeg", height: view.getUint16(at + 5), width: view.getUint16(at + 7) };
    }
    at += 2 + length;
    if (marker === 0xda) {
      scans += 1;
      at = afterScan(bytes, at);
    }
  }
  return size && { ...size, frames: 1, scans: Math.max(1, scans) };
}

function pngCost(bytes: Uint8Array, view: DataView): PictureCost | undefined {
  if (bytes.length < 24 || ascii(bytes, 12, 4) !== "IHDR") return undefined;
  const cost: PictureCost = {
    format: "png",
    width: view.getUint32(16),
    height: view.getUint32(20),
    frames: 1,
    scans: 1,
  };
  // An animated PNG declares its frames in acTL; its frame controls are counted as well, the
  // larger number standing.
  let declared = 0;
  let controls = 0;
  let at = 8;
  while (at + 8 <= bytes.length) {
    const length = view.getUint32(at);
    const type = ascii(bytes, at + 4, 4);
    if (type === "acTL" && at + 12 <= bytes.length) declared = view.getUint32(at + 8);
    else if (type === "fcTL") controls += 1;
    else if (type === "IEND") break;
    at += 12 + length;
  }
  cost.frames = Math.max(1, declared, controls);
  return cost;
}

// Skips a run of GIF data sub-blocks (each a length byte then that many bytes, ending with 0).
function afterSubBlocks(bytes: Uint8Array, from: number): number {
  let at = from;
  while (at < bytes.length) {
    const length = bytes[at]!;
    at += 1 + length;
    if (length === 0) return at;
  }
  return bytes.length;
}

const colourTableBytes = (packed: number) => (packed & 0x80 ? 3 * (1 << ((packed & 0x07) + 1)) : 0);

function gifCost(bytes: Uint8Array, view: DataView): PictureCost | undefined {
  if (bytes.length < 13) return undefined;
  // Frames may reach past the logical screen, and some decoders grow the canvas to hold them.
  let width = view.getUint16(6, true);
  let height = view.getUint16(8, true);
  let frames = 0;
  let at = 13 + colourTableBytes(bytes[10]!);
  while (at < bytes.length) {
    const block = bytes[at]!;
    if (block === 0x2c) {
      if (at + 10 > bytes.length) break;
      frames += 1;
      width = Math.max(width, view.getUint16(at + 1, true) + view.getUint16(at + 5, true));
      height = Math.max(height, view.getUint16(at + 3, true) + view.getUint16(at + 7, true));
      at = afterSubBlocks(bytes, at + 10 + colourTableBytes(bytes[at + 9]!) + 1);
    } else if (block === 0x21) {
      at = afterSubBlocks(bytes, at + 2);
    } else {
      break;
    }
  }
  return { format: "gif", width, height, frames: Math.max(1, frames), scans: 1 };
}

const u24le = (bytes: Uint8Array, at: number) => bytes[at]! | (bytes[at + 1]! << 8) | (bytes[at + 2]! << 16);

function webpCost(bytes: Uint8Array, view: DataView): PictureCost | undefined {
  const chunk = ascii(bytes, 12, 4);
  const still = (width: number, height: number): PictureCost => ({
    format: "webp",
    width,
    height,
    frames: 1,
    scans: 1,
  });
  if (chunk === "VP8X" && bytes.length >= 30) {
    const cost = still(1 + u24le(bytes, 24), 1 + u24le(bytes, 27));
    if (bytes[20]! & 0x02) {
      let frames = 0;
      for (let at = 30; at + 8 <= bytes.length; at += 8 + view.getUint32(at + 4, true) + (bytes[at + 4]! & 1)) {
        if (ascii(bytes, at, 4) === "ANMF") frames += 1;
      }
      cost.frames = Math.max(1, frames);
    }
    return cost;
  }
  if (chunk === "VP8L" && bytes.length >= 25 && bytes[20] === 0x2f) {
    const bits = view.getUint32(21, true);
    return still((bits & 0x3fff) + 1, ((bits >>> 14) & 0x3fff) + 1);
  }
  if (chunk === "VP8 " && bytes.length >= 30 && startsWith(bytes, [0x9d, 0x01, 0x2a], 23)) {
    return still(view.getUint16(26, true) & 0x3fff, view.getUint16(28, true) & 0x3fff);
  }
  return undefined;
}

function bmpCost(bytes: Uint8Array, view: DataView): PictureCost | undefined {
  if (bytes.length < 26) return undefined;
  const core = view.getUint32(14, true) === 12;
  const width = core ? view.getUint16(18, true) : Math.abs(view.getInt32(18, true));
  const height = core ? view.getUint16(20, true) : Math.abs(view.getInt32(22, true));
  return { format: "bmp", width, height, frames: 1, scans: 1 };
}

/**
 * What decoding the picture would take, read from its header, frames and scans without decoding
 * any pixel; undefined when the bytes are not a PNG, JPEG, GIF, WebP or BMP picture whose header
 * can be read.
 */
export function pictureCost(bytes: Uint8Array): PictureCost | undefined {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (startsWith(bytes, [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])) return pngCost(bytes, view);
  if (startsWith(bytes, [0xff, 0xd8])) return jpegCost(bytes, view);
  if (ascii(bytes, 0, 6) === "GIF87a" || ascii(bytes, 0, 6) === "GIF89a") return gifCost(bytes, view);
  if (ascii(bytes, 0, 4) === "RIFF" && ascii(bytes, 8, 4) === "WEBP") return webpCost(bytes, view);
  if (ascii(bytes, 0, 2) === "BM") return bmpCost(bytes, view);
  return undefined;
}

/** The format and size a picture's header declares, as `pictureCost` reads them. */
export function pictureSize(bytes: Uint8Array): PictureSize | undefined {
  const cost = pictureCost(bytes);
  return cost && { format: cost.format, width: cost.width, height: cost.height };
}

export type PictureJudgement = { ok: true; cost: PictureCost } | { ok: false; why: string };

/** Whether a picture of this cost may be decoded, and the sentence when it may not. */
export function judgeCost(cost: PictureCost | undefined): PictureJudgement {
  if (!cost || cost.width <= 0 || cost.height <= 0) return { ok: false, why: PICTURE_TEXTS.unreadable };
  const pixels = cost.width * cost.height;
  if (pixels > PICTURE_PIXEL_LIMIT) return { ok: false, why: PICTURE_TEXTS.tooBig(cost) };
  if (
    cost.frames > 1 &&
    (pixels > ANIMATION_PIXEL_LIMIT || cost.frames > FRAME_LIMIT || pixels * cost.frames > DRAWN_PIXEL_LIMIT)
  ) {
    return { ok: false, why: PICTURE_TEXTS.tooManyFrames(cost) };
  }
  if (cost.scans > SCAN_LIMIT || pixels * cost.scans > DRAWN_PIXEL_LIMIT) {
    return { ok: false, why: PICTURE_TEXTS.tooManyScans(cost) };
  }
  return { ok: true, cost };
}

/** The gate: whether these picture bytes may be decoded, judged from their header. */
export function judgePicture(bytes: Uint8Array): PictureJudgement {
  return judgeCost(pictureCost(bytes));
}

/** The picture's cost when it passes the gate; otherwise fails with the gate's sentence. */
export function checkedPicture(bytes: Uint8Array): PictureCost {
  const judged = judgePicture(bytes);
  if (!judged.ok) throw new Error(judged.why);
  return judged.cost;
}

function base64Bytes(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let index = 0; index < binary.length; index += 1) bytes[index] = binary.charCodeAt(index);
  return bytes;
}

/** The bytes of a Base64 data address; undefined for any other address. */
export function dataAddressBytes(address: string): Uint8Array | undefined {
  const comma = address.indexOf(",");
  if (comma < 0 || !/^data:[^,]*;base64,$/i.test(address.slice(0, comma + 1))) return undefined;
  try {
    return base64Bytes(address.slice(comma + 1).replace(/\s+/g, ""));
  } catch {
    return undefined;
  }
}

/** The gate for a picture held as a data address: only Base64 data addresses can be judged. */
export function judgeAddress(address: string): PictureJudgement {
  const bytes = dataAddressBytes(address);
  return bytes ? judgePicture(bytes) : { ok: false, why: PICTURE_TEXTS.unreadable };
}

/** The cost of the picture in a data address when it passes the gate; otherwise fails with its sentence. */
export function checkedAddress(address: string): PictureCost {
  const judged = judgeAddress(address);
  if (!judged.ok) throw new Error(judged.why);
  return judged.cost;
}

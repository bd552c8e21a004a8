// The size a picture declares in its header, read before anything decodes it. Decoding takes four
// bytes for every pixel whatever the file's size, so a picture of a few hundred kilobytes can ask
// for a gigabyte; the page decodes only pictures whose header it can read and whose pixels stay
// within what it is prepared to hold.

export interface PictureSize {
  format: "png" | "jpeg" | "gif" | "webp" | "bmp";
  width: number;
  height: number;
}

/** The most pixels the page decodes in one picture: a 50-megapixel photo, 200 MB once decoded. */
export const PICTURE_PIXEL_LIMIT = 50_000_000;

/** The sentence for a picture past the limit. */
export function pictureTooBig(size: PictureSize): string {
  return `This image is too big to open (${size.width} × ${size.height} pixels).`;
}

const startsWith = (bytes: Uint8Array, signature: readonly number[], at = 0) =>
  signature.every((byte, index) => bytes[at + index] === byte);

const ascii = (bytes: Uint8Array, at: number, length: number) =>
  String.fromCharCode(...bytes.subarray(at, at + length));

function jpegSize(bytes: Uint8Array, view: DataView): PictureSize | undefined {
  let at = 2;
  while (at + 9 < bytes.length) {
    if (bytes[at] !== 0xff) return undefined;
    const marker = bytes[at + 1]!;
    // Fill bytes before a marker, and markers without a length.
    if (marker === 0xff) {
      at += 1;
      continue;
    }
    if (marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      at += 2;
      continue;
    }
    const length = view.getUint16(at + 2);
    // Start-of-frame markers (not the huffman, arithmetic-table and restart ones) carry the size.
    if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
      return { format: "jpeg", height: view.getUint16(at + 5), width: view.getUint16(at + 7) };
    }
    if (length < 2) return undefined;
    at += 2 + length;
  }
  return undefined;
}

function webpSize(bytes: Uint8Array, view: DataView): PictureSize | undefined {
  const chunk = ascii(bytes, 12, 4);
  if (chunk === "VP8X" && bytes.length >= 30) {
    const width = 1 + (bytes[24]! | (bytes[25]! << 8) | (bytes[26]! << 16));
    const height = 1 + (bytes[27]! | (bytes[28]! << 8) | (bytes[29]! << 16));
    return { format: "webp", width, height };
  }
  if (chunk === "VP8L" && bytes.length >= 25 && bytes[20] === 0x2f) {
    const bits = view.getUint32(21, true);
    return { format: "webp", width: (bits & 0x3fff) + 1, height: ((bits >>> 14) & 0x3fff) + 1 };
  }
  if (chunk === "VP8 " && bytes.length >= 30 && startsWith(bytes, [0x9d, 0x01, 0x2a], 23)) {
    return { format: "webp", width: view.getUint16(26, true) & 0x3fff, height: view.getUint16(28, true) & 0x3fff };
  }
  return undefined;
}

/**
 * The format and size a picture's header declares; undefined when the bytes are not a PNG, JPEG,
 * GIF, WebP or BMP picture whose header can be read.
 */
export function pictureSize(bytes: Uint8Array): PictureSize | undefined {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (startsWith(bytes, [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]) && bytes.length >= 24) {
    if (ascii(bytes, 12, 4) !== "IHDR") return undefined;
    return { format: "png", width: view.getUint32(16), height: view.getUint32(20) };
  }
  if (startsWith(bytes, [0xff, 0xd8])) return jpegSize(bytes, view);
  if ((ascii(bytes, 0, 6) === "GIF87a" || ascii(bytes, 0, 6) === "GIF89a") && bytes.length >= 10) {
    return { format: "gif", width: view.getUint16(6, true), height: view.getUint16(8, true) };
  }
  if (ascii(bytes, 0, 4) === "RIFF" && ascii(bytes, 8, 4) === "WEBP") return webpSize(bytes, view);
  if (ascii(bytes, 0, 2) === "BM" && bytes.length >= 26) {
    const header = view.getUint32(14, true);
    if (header === 12) return { format: "bmp", width: view.getUint16(18, true), height: view.getUint16(20, true) };
    return { format: "bmp", width: Math.abs(view.getInt32(18, true)), height: Math.abs(view.getInt32(22, true)) };
  }
  return undefined;
}

/** Whether the picture's header can be read and its pixels stay within the limit. */
export function decodablePicture(size: PictureSize | undefined): size is PictureSize {
  return size !== undefined && size.width > 0 && size.height > 0 && size.width * size.height <= PICTURE_PIXEL_LIMIT;
}

/**
 * The size of a picture about to be decoded. Fails with `unreadable` when its header cannot be
 * read, and with the too-big sentence when its pixels pass the limit.
 */
export function decodableSize(bytes: Uint8Array, unreadable: string): PictureSize {
  const size = pictureSize(bytes);
  if (!size || size.width <= 0 || size.height <= 0) throw new Error(unreadable);
  if (!decodablePicture(size)) throw new Error(pictureTooBig(size));
  return size;
}

// A JPEG's size may follow its metadata segments; this much of the start holds it in practice,
// and the whole picture is decoded only when it does not.
// Base64 is read in groups of four characters for three bytes.
const HEAD_CHARACTERS = Math.floor((1024 * 1024) / 3) * 4;

function base64Bytes(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let index = 0; index < binary.length; index += 1) bytes[index] = binary.charCodeAt(index);
  return bytes;
}

/**
 * The size of the picture in a Base64 data address, read from its header as `decodableSize` does.
 * An address that is not Base64 data fails with `unreadable`.
 */
export function decodableAddressSize(address: string, unreadable: string): PictureSize {
  const comma = address.indexOf(",");
  if (!/^data:[^,]*;base64,/i.test(address.slice(0, comma + 1))) throw new Error(unreadable);
  const body = address.slice(comma + 1).replace(/\s+/g, "");
  let bytes: Uint8Array;
  try {
    const head = base64Bytes(body.slice(0, HEAD_CHARACTERS));
    bytes = pictureSize(head) || body.length <= HEAD_CHARACTERS ? head : base64Bytes(body);
  } catch {
    throw new Error(unreadable);
  }
  return decodableSize(bytes, unreadable);
}

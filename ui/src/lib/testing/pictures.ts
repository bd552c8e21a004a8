// Picture headers made at run time: what a reader of picture sizes sees, without the pixels.

/**
 * The start of a PNG file declaring the size: its signature and header chunk, then `padding` zero
 * bytes. No decoder can draw it, but its size reads as a real one's.
 */
export function pngHeader(width: number, height: number, padding = 0): Uint8Array<ArrayBuffer> {
  const bytes = new Uint8Array(33 + padding);
  bytes.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52]);
  const view = new DataView(bytes.buffer);
  view.setUint32(16, width);
  view.setUint32(20, height);
  bytes.set([8, 6, 0, 0, 0], 24);
  return bytes;
}

/** The start of a baseline JPEG file declaring the size in its frame header, with no scan. */
export function jpegHeader(width: number, height: number): Uint8Array<ArrayBuffer> {
  const bytes = new Uint8Array(21);
  bytes.set([0xff, 0xd8, 0xff, 0xc0, 0, 17, 8, height >> 8, height & 0xff, width >> 8, width & 0xff, 3]);
  return bytes;
}

/** A picture header as a Base64 data address. */
export function pictureAddress(header: Uint8Array, type = "image/png"): string {
  let binary = "";
  for (const byte of header) binary += String.fromCharCode(byte);
  return `data:${type};base64,${btoa(binary)}`;
}

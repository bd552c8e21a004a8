// PDFs written by hand for the tests, around a content stream of drawing commands.

import { constants, deflateRawSync } from "node:zlib";

/** A stream object's text: its dictionary entries, then the content. */
export const streamObject = (content: string, entries = "") =>
  `<< /Length ${content.length} ${entries}>>\nstream\n${content}\nendstream`;

/** A stream object whose content is bytes: its dictionary entries (the length is added), then the bytes. */
export interface BinaryStream {
  entries: string;
  data: Uint8Array;
}

/** A PDF of these objects, numbered from 1 in order; the first is the catalog. */
export function objectsPdf(objects: readonly (string | BinaryStream)[]): Uint8Array {
  const encoder = new TextEncoder();
  const pieces: Uint8Array[] = [encoder.encode("%PDF-1.4\n")];
  let length = pieces[0]!.length;
  const add = (piece: string | Uint8Array) => {
    const bytes = typeof piece === "string" ? encoder.encode(piece) : piece;
    pieces.push(bytes);
    length += bytes.length;
  };
  const offsets = objects.map((body, index) => {
    const offset = length;
    add(`${index + 1} 0 obj\n`);
    if (typeof body === "string") add(body);
    else {
      add(`<< /Length ${body.data.length} ${body.entries} >>\nstream\n`);
      add(body.data);
      add("\nendstream");
    }
    add("\nendobj\n");
    return offset;
  });
  const table = [`xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`];
  for (const offset of offsets) table.push(`${String(offset).padStart(10, "0")} 00000 n \n`);
  table.push(`trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${length}\n%%EOF\n`);
  add(table.join(""));
  const whole = new Uint8Array(length);
  let at = 0;
  for (const piece of pieces) {
    whole.set(piece, at);
    at += piece.length;
  }
  return whole;
}

/**
 * A zlib stream that inflates to `size` zero bytes, made without holding them: one block of zeros
 * is compressed with a full flush, which makes its compressed form stand alone, and repeated.
 */
export function zeroFlate(size: number): Uint8Array {
  const block = 1 << 20;
  if (size % block !== 0) throw new Error("zeroFlate takes whole mebibytes");
  const piece = deflateRawSync(new Uint8Array(block), { level: 9, finishFlush: constants.Z_FULL_FLUSH });
  const count = size / block;
  const whole = new Uint8Array(2 + piece.length * count + 2 + 4);
  whole.set([0x78, 0xda]);
  for (let index = 0; index < count; index++) whole.set(piece, 2 + index * piece.length);
  const end = 2 + piece.length * count;
  // An empty final block, then the Adler-32 of the zeros: a = 1, b = the count of bytes.
  whole.set([0x03, 0x00], end);
  new DataView(whole.buffer).setUint32(end + 2, ((size % 65521) << 16) | 1);
  return whole;
}

/**
 * A one-page PDF (US Letter) around a content stream, with Helvetica as /F1; `pageEntries` adds
 * entries to the page's dictionary, such as its annotations, and `more` adds objects from number 6.
 */
export function handPdf(content: string, pageEntries = "", more: readonly string[] = []): Uint8Array {
  return objectsPdf([
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R ${pageEntries}>>`,
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
    streamObject(content),
    ...more,
  ]);
}

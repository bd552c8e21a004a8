// Zip archives made at run time for the tests of what a package may unpack: a part of a gigabyte
// is streamed through the compressor and kept only in its compressed form, a megabyte or so.

import { createDeflateRaw } from "node:zlib";

export interface ZipEntry {
  name: string;
  /** The part's content, deflated as it is written. */
  content?: string | Uint8Array;
  /** A part of this many repetitions of `fill`, made without holding it whole. */
  repeated?: { fill: string; times: number };
}

async function deflated(entry: ZipEntry): Promise<{ bytes: Uint8Array; size: number }> {
  const stream = createDeflateRaw({ level: 9 });
  const pieces: Buffer[] = [];
  stream.on("data", (piece: Buffer) => pieces.push(piece));
  const ended = new Promise<void>((resolve, reject) => stream.on("end", resolve).on("error", reject));
  let size = 0;
  const write = async (piece: Uint8Array) => {
    size += piece.length;
    if (!stream.write(piece)) await new Promise((resolve) => stream.once("drain", resolve));
  };
  const content = typeof entry.content === "string" ? new TextEncoder().encode(entry.content) : entry.content;
  if (content) await write(content);
  if (entry.repeated) {
    const block = new TextEncoder().encode(
      entry.repeated.fill.repeat(Math.max(1, Math.floor(65536 / entry.repeated.fill.length))),
    );
    const perBlock = block.length / new TextEncoder().encode(entry.repeated.fill).length;
    for (let left = entry.repeated.times; left > 0; left -= perBlock)
      await write(left >= perBlock ? block : block.subarray(0, (block.length / perBlock) * left));
  }
  stream.end();
  await ended;
  return { bytes: new Uint8Array(Buffer.concat(pieces)), size };
}

/**
 * A zip archive of the entries, deflated. Sizes are declared truly unless `declared` gives the
 * size to write in the headers instead; checksums are left zero, which readers that do not check
 * them accept.
 */
export async function zipOf(entries: readonly ZipEntry[], declared?: number): Promise<Uint8Array> {
  const local: Uint8Array[] = [];
  const central: Uint8Array[] = [];
  let offset = 0;
  for (const entry of entries) {
    const name = new TextEncoder().encode(entry.name);
    const { bytes, size } = await deflated(entry);
    const header = new DataView(new ArrayBuffer(30));
    header.setUint32(0, 0x04034b50, true);
    header.setUint16(4, 20, true);
    header.setUint16(8, 8, true);
    header.setUint32(18, bytes.length, true);
    header.setUint32(22, Math.min(declared ?? size, 0xfffffffe), true);
    header.setUint16(26, name.length, true);
    local.push(new Uint8Array(header.buffer), name, bytes);
    const record = new DataView(new ArrayBuffer(46));
    record.setUint32(0, 0x02014b50, true);
    record.setUint16(4, 20, true);
    record.setUint16(6, 20, true);
    record.setUint16(10, 8, true);
    record.setUint32(20, bytes.length, true);
    record.setUint32(24, Math.min(declared ?? size, 0xfffffffe), true);
    record.setUint16(28, name.length, true);
    record.setUint32(42, offset, true);
    central.push(new Uint8Array(record.buffer), name);
    offset += 30 + name.length + bytes.length;
  }
  const centralLength = central.reduce((total, piece) => total + piece.length, 0);
  const end = new DataView(new ArrayBuffer(22));
  end.setUint32(0, 0x06054b50, true);
  end.setUint16(8, entries.length, true);
  end.setUint16(10, entries.length, true);
  end.setUint32(12, centralLength, true);
  end.setUint32(16, offset, true);
  return new Uint8Array(Buffer.concat([...local, ...central, new Uint8Array(end.buffer)]));
}

/** The archive with the entry count of its end record replaced, as a file listing more than it has. */
export function withDeclaredEntries(zip: Uint8Array, entries: number): Uint8Array {
  const copy = zip.slice();
  const view = new DataView(copy.buffer);
  const end = copy.length - 22;
  view.setUint16(end + 8, Math.min(entries, 0xffff), true);
  view.setUint16(end + 10, Math.min(entries, 0xffff), true);
  return copy;
}

/**
 * A zip archive of the entries stored without compression, its end record claiming `claimed`
 * entries whatever it holds; with `zip64` the claim is in a 64-bit end record and its locator, the
 * plain record saying only that it is there.
 */
export function storedZip(
  entries: readonly { name: string; content: string }[],
  claimed = entries.length,
  zip64 = false,
): Uint8Array {
  const encoder = new TextEncoder();
  const pieces: Uint8Array[] = [];
  const central: Uint8Array[] = [];
  let offset = 0;
  for (const entry of entries) {
    const name = encoder.encode(entry.name);
    const content = encoder.encode(entry.content);
    const header = new DataView(new ArrayBuffer(30));
    header.setUint32(0, 0x04034b50, true);
    header.setUint16(4, 10, true);
    header.setUint32(18, content.length, true);
    header.setUint32(22, content.length, true);
    header.setUint16(26, name.length, true);
    pieces.push(new Uint8Array(header.buffer), name, content);
    const record = new DataView(new ArrayBuffer(46));
    record.setUint32(0, 0x02014b50, true);
    record.setUint16(4, 20, true);
    record.setUint16(6, 10, true);
    record.setUint32(20, content.length, true);
    record.setUint32(24, content.length, true);
    record.setUint16(28, name.length, true);
    record.setUint32(42, offset, true);
    central.push(new Uint8Array(record.buffer), name);
    offset += 30 + name.length + content.length;
  }
  const centralLength = central.reduce((total, piece) => total + piece.length, 0);
  const tail: Uint8Array[] = [];
  if (zip64) {
    const record = new DataView(new ArrayBuffer(56));
    record.setUint32(0, 0x06064b50, true);
    record.setBigUint64(4, 44n, true);
    record.setUint16(12, 45, true);
    record.setUint16(14, 45, true);
    record.setBigUint64(24, BigInt(claimed), true);
    record.setBigUint64(32, BigInt(claimed), true);
    record.setBigUint64(40, BigInt(centralLength), true);
    record.setBigUint64(48, BigInt(offset), true);
    const locator = new DataView(new ArrayBuffer(20));
    locator.setUint32(0, 0x07064b50, true);
    locator.setBigUint64(8, BigInt(offset + centralLength), true);
    locator.setUint32(16, 1, true);
    tail.push(new Uint8Array(record.buffer), new Uint8Array(locator.buffer));
  }
  const end = new DataView(new ArrayBuffer(22));
  end.setUint32(0, 0x06054b50, true);
  end.setUint16(8, zip64 ? 0xffff : claimed, true);
  end.setUint16(10, zip64 ? 0xffff : claimed, true);
  end.setUint32(12, centralLength, true);
  end.setUint32(16, offset, true);
  tail.push(new Uint8Array(end.buffer));
  return new Uint8Array(Buffer.concat([...pieces, ...central, ...tail]));
}

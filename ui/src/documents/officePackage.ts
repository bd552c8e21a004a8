// Opening a Word, PowerPoint or Excel package from outside. A package of a few megabytes can name a
// part that inflates to gigabytes, or list hundreds of thousands of entries; every part the page
// reads therefore goes through here, where what is unpacked is counted as it arrives and refused
// with the format's sentence once it passes what a real document needs. Parts that are not read
// are never inflated: writing the package again copies their compressed bytes as they were.

import JSZip from "jszip";
import { ElementBudget, scanXml, type XmlElement } from "./word/xml";

/** The most one part may inflate to. Real parts stay far below it: pictures are stored already compressed. */
export const PART_LIMIT = 32 * 1024 * 1024;
/** The most all the parts read from one package may inflate to together. */
export const PACKAGE_LIMIT = 128 * 1024 * 1024;
/** The most entries a package may list; an office file has tens, a large deck a few thousand. */
export const ENTRY_LIMIT = 20_000;

export const WORD_TOO_BIG = "This Word document is too big to read.";
export const PRESENTATION_TOO_BIG = "This presentation is too big to read.";
export const SPREADSHEET_TOO_BIG = "This spreadsheet is too big to read.";

// JSZip streams a part's content in pieces; its typings leave the method out.
interface PieceStream {
  on(event: "data", listener: (piece: Uint8Array) => void): PieceStream;
  on(event: "error", listener: (failure: unknown) => void): PieceStream;
  on(event: "end", listener: () => void): PieceStream;
  pause(): PieceStream;
  resume(): PieceStream;
}
type StreamingEntry = JSZip.JSZipObject & { internalStream(type: "uint8array"): PieceStream };

/**
 * The number of entries a zip archive's end record declares (its 64-bit record when it has one);
 * undefined when there is no end record, which leaves the verdict to the zip reader.
 */
export function declaredEntries(bytes: Uint8Array): number | undefined {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const earliest = Math.max(0, bytes.length - 22 - 0xffff);
  for (let at = bytes.length - 22; at >= earliest; at--) {
    if (view.getUint32(at, true) !== 0x06054b50) continue;
    const entries = view.getUint16(at + 10, true);
    const locator = at - 20;
    if (entries !== 0xffff || locator < 0 || view.getUint32(locator, true) !== 0x07064b50) return entries;
    const record = Number(view.getBigUint64(locator + 8, true));
    if (record + 56 > bytes.length || view.getUint32(record, true) !== 0x06064b50) return entries;
    return Number(view.getBigUint64(record + 32, true));
  }
  return undefined;
}

/** "PK\x01\x02", the start of every central directory entry. */
const CENTRAL_ENTRY = [0x50, 0x4b, 0x01, 0x02];

/**
 * How many central directory entries the archive holds, counted up to `limit + 1`. The zip reader
 * lists every entry it finds one after another from where the directory starts, whatever count
 * the end record (plain or 64-bit) claims; every one of them begins with the entry signature, so
 * the signatures in the file are at least as many as the entries it could list, however the end
 * records and offsets lie.
 */
export function centralEntries(bytes: Uint8Array, limit: number): number {
  let count = 0;
  for (let at = bytes.indexOf(CENTRAL_ENTRY[0]!); at >= 0 && at + 4 <= bytes.length;) {
    if (
      bytes[at + 1] === CENTRAL_ENTRY[1] &&
      bytes[at + 2] === CENTRAL_ENTRY[2] &&
      bytes[at + 3] === CENTRAL_ENTRY[3]
    ) {
      count += 1;
      if (count > limit) return count;
    }
    at = bytes.indexOf(CENTRAL_ENTRY[0]!, at + 1);
  }
  return count;
}

export class OfficePackage {
  /** What the XML scanner may still make of this package's parts. */
  readonly elements: ElementBudget;
  private inflated = 0;

  private constructor(
    /** The package itself, for writing it again. */
    readonly zip: JSZip,
    /** The sentence of every refusal, in the words of the format. */
    readonly tooBig: string,
  ) {
    this.elements = new ElementBudget(tooBig);
  }

  /**
   * Opens the package. Fails with `notPackage` when it is no zip archive, and with `tooBig` when it
   * lists or holds more entries than a document has, before the zip reader reads any of them.
   */
  static async open(bytes: Uint8Array, tooBig: string, notPackage = tooBig): Promise<OfficePackage> {
    const entries = declaredEntries(bytes);
    if (entries !== undefined && entries > ENTRY_LIMIT) throw new Error(tooBig);
    if (centralEntries(bytes, ENTRY_LIMIT) > ENTRY_LIMIT) throw new Error(tooBig);
    try {
      return new OfficePackage(await JSZip.loadAsync(bytes), tooBig);
    } catch {
      throw new Error(notPackage);
    }
  }

  has(path: string): boolean {
    const entry = this.zip.file(path);
    return entry !== null && !entry.dir;
  }

  /** The names of the package's files (not its folders), in the archive's order. */
  names(): string[] {
    return Object.keys(this.zip.files).filter((name) => !this.zip.files[name]!.dir);
  }

  /** A part's bytes; undefined when the package has no such part. */
  async bytes(path: string): Promise<Uint8Array | undefined> {
    const entry = this.zip.file(path) as StreamingEntry | null;
    if (!entry || entry.dir) return undefined;
    const pieces: Uint8Array[] = [];
    let length = 0;
    await new Promise<void>((resolve, reject) => {
      let settled = false;
      const stream = entry.internalStream("uint8array");
      stream
        .on("data", (piece) => {
          if (settled) return;
          length += piece.length;
          this.inflated += piece.length;
          if (length > PART_LIMIT || this.inflated > PACKAGE_LIMIT) {
            settled = true;
            // Nothing more is wanted from this part; a paused stream inflates nothing further.
            stream.pause();
            reject(new Error(this.tooBig));
          } else pieces.push(piece);
        })
        .on("error", (failure) => {
          if (settled) return;
          settled = true;
          reject(failure instanceof Error ? failure : new Error(String(failure)));
        })
        .on("end", () => {
          if (settled) return;
          settled = true;
          resolve();
        })
        .resume();
    });
    if (pieces.length === 1) return pieces[0]!;
    const whole = new Uint8Array(length);
    let at = 0;
    for (const piece of pieces) {
      whole.set(piece, at);
      at += piece.length;
    }
    return whole;
  }

  /** A part as UTF-8 text (a byte-order mark kept, as the part had it); undefined when absent. */
  async text(path: string): Promise<string | undefined> {
    const bytes = await this.bytes(path);
    return bytes === undefined ? undefined : new TextDecoder("utf-8", { ignoreBOM: true }).decode(bytes);
  }

  /**
   * A part's XML scanned with a budget of its own, for an editor that scans a part again after each
   * change it makes: it holds one scan at a time, not all of them.
   */
  scan(xml: string): XmlElement[] {
    return scanXml(xml, new ElementBudget(this.tooBig));
  }

  /** Replaces or adds a part; it is written with the package. */
  write(path: string, text: string): void {
    this.zip.file(path, text);
  }

  remove(path: string): void {
    this.zip.remove(path);
  }

  /** The package written again; parts never read or written keep their compressed bytes. */
  generate(): Promise<Uint8Array> {
    return this.zip.generateAsync({ type: "uint8array", compression: "DEFLATE" });
  }
}

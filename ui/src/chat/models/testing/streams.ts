// Byte streams for the parser tests: a recorded reply fed in the chunks a test chooses.

const encoder = new TextEncoder();

/** A stream that delivers these chunks (texts are encoded as UTF-8) and then ends or fails. */
export function streamOf(chunks: Array<string | Uint8Array>, failure?: Error): ReadableStream<Uint8Array> {
  const queue = chunks.map((chunk) => (typeof chunk === "string" ? encoder.encode(chunk) : chunk));
  return new ReadableStream<Uint8Array>({
    pull(controller) {
      const next = queue.shift();
      if (next) controller.enqueue(next);
      else if (failure) controller.error(failure);
      else controller.close();
    },
  });
}

/** The bytes of `text` cut at the given byte offsets (which may fall inside a character). */
export function cutAt(text: string, ...offsets: number[]): Uint8Array[] {
  const bytes = encoder.encode(text);
  const chunks: Uint8Array[] = [];
  let start = 0;
  for (const offset of [...offsets, bytes.length]) {
    chunks.push(bytes.slice(start, offset));
    start = offset;
  }
  return chunks;
}

/** Every way of cutting `text` in two, then the text one byte at a time. */
export function everySplit(text: string): Uint8Array[][] {
  const length = encoder.encode(text).length;
  const splits: Uint8Array[][] = [];
  for (let offset = 0; offset <= length; offset += 1) splits.push(cutAt(text, offset));
  splits.push(cutAt(text, ...Array.from({ length: length - 1 }, (_, index) => index + 1)));
  return splits;
}

/** All values of an asynchronous sequence. */
export async function collect<T>(sequence: AsyncIterable<T>): Promise<T[]> {
  const values: T[] = [];
  for await (const value of sequence) values.push(value);
  return values;
}

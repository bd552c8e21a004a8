// Splitting a model's byte stream into the values its format carries: server-sent events (one
// "data:" line per JSON value) or JSON lines; and separating "<think>" sections from visible text.

import { tryJson } from "./json";

/** The longest line a streamed answer may send; one event of a model's stream is far smaller. */
export const STREAM_LINE_LIMIT = 16 * 1024 * 1024;
/** The most a streamed answer may send in all, well past the longest answer a model writes. */
export const STREAM_BODY_LIMIT = 128 * 1024 * 1024;
export const ANSWER_TOO_LARGE = "The server's answer is too large.";

/**
 * The lines of a byte stream, decoded as UTF-8 across chunk borders. A last line without a line
 * break is read too, unless reading stopped because the signal was aborted. Aborting cancels the
 * stream, so a pending read ends at once. Only the newly arrived piece is searched for a line
 * break; an unfinished line is kept in pieces until its end comes. A line longer than
 * `lineLimit`, or a stream longer than `bodyLimit`, ends the reading with "The server's answer is
 * too large.". Whenever the reading stops before the stream's end (a bound, the signal, a caller
 * that stops reading at an end marker or on an error), the stream is cancelled, which tells its
 * producer to stop as well.
 */
export async function* readLines(
  stream: ReadableStream<Uint8Array>,
  signal: AbortSignal,
  lineLimit = STREAM_LINE_LIMIT,
  bodyLimit = STREAM_BODY_LIMIT,
): AsyncGenerator<string> {
  const reader = stream.getReader();
  const decoder = new TextDecoder();
  const stop = () => {
    // The stream's own failure, if any, is the parser's business; cancelling only ends the wait.
    reader.cancel().catch(() => undefined);
  };
  signal.addEventListener("abort", stop);
  let unfinished: string[] = [];
  let unfinishedLength = 0;
  let received = 0;
  let ended = false;
  const tooLarge = () => new Error(ANSWER_TOO_LARGE);
  try {
    while (!signal.aborted) {
      const { done, value } = await reader.read();
      if (done) {
        ended = true;
        break;
      }
      received += value.length;
      if (received > bodyLimit) throw tooLarge();
      const piece = decoder.decode(value, { stream: true });
      let start = 0;
      let end = piece.indexOf("\n");
      while (end >= 0) {
        if (unfinishedLength + end - start > lineLimit) throw tooLarge();
        unfinished.push(piece.slice(start, end));
        const line = unfinished.join("");
        unfinished = [];
        unfinishedLength = 0;
        yield line;
        if (signal.aborted) return;
        start = end + 1;
        end = piece.indexOf("\n", start);
      }
      if (start < piece.length) {
        unfinishedLength += piece.length - start;
        if (unfinishedLength > lineLimit) throw tooLarge();
        unfinished.push(piece.slice(start));
      }
    }
    if (signal.aborted) return;
    unfinished.push(decoder.decode());
    const last = unfinished.join("");
    if (last !== "") yield last;
  } finally {
    signal.removeEventListener("abort", stop);
    if (!ended) stop();
    reader.releaseLock();
  }
}

/**
 * The JSON values of a server-sent-event stream: the "data:" lines that hold JSON, until the end
 * of the stream or a "data: [DONE]" line (`onDone` is then called). Other lines are skipped.
 */
export async function* readSse(
  stream: ReadableStream<Uint8Array>,
  signal: AbortSignal,
  onDone?: () => void,
): AsyncGenerator<unknown> {
  for await (const raw of readLines(stream, signal)) {
    const line = raw.trim();
    if (!line.startsWith("data:")) continue;
    const data = line.slice("data:".length).trim();
    if (data === "[DONE]") {
      onDone?.();
      return;
    }
    const value = tryJson(data);
    if (value !== undefined) yield value;
  }
}

/** The JSON values of a stream with one value per line; other lines are skipped. */
export async function* readJsonLines(stream: ReadableStream<Uint8Array>, signal: AbortSignal): AsyncGenerator<unknown> {
  for await (const raw of readLines(stream, signal)) {
    if (raw.trim() === "") continue;
    const value = tryJson(raw);
    if (value !== undefined) yield value;
  }
}

export type ThinkSplit = { text: string; thought: string };

const OPEN_TAG = "<think>";
const CLOSE_TAG = "</think>";

// The longest ending of `text` that begins `tag` (and is shorter than it).
function partialTagLength(text: string, tag: string): number {
  for (let length = Math.min(tag.length - 1, text.length); length > 0; length -= 1) {
    if (tag.startsWith(text.slice(text.length - length))) return length;
  }
  return 0;
}

/**
 * A splitter that sorts streamed pieces into visible text and "<think>" sections. A tag may be
 * split over pieces, so an ending that could begin the next tag is held back until the next call;
 * the call with `last` set holds nothing back.
 */
export function thinkSplitter(): (piece: string, last?: boolean) => ThinkSplit {
  let inside = false;
  let held = "";
  return (piece, last = false) => {
    let rest = held + piece;
    held = "";
    let text = "";
    let thought = "";
    const take = (part: string) => {
      if (inside) thought += part;
      else text += part;
    };
    while (rest !== "") {
      const tag = inside ? CLOSE_TAG : OPEN_TAG;
      const at = rest.indexOf(tag);
      if (at >= 0) {
        take(rest.slice(0, at));
        rest = rest.slice(at + tag.length);
        inside = !inside;
        continue;
      }
      const keep = last ? 0 : partialTagLength(rest, tag);
      take(rest.slice(0, rest.length - keep));
      held = rest.slice(rest.length - keep);
      rest = "";
    }
    return { text, thought };
  };
}

// Turns a streaming command (text pieces through a channel, then an answer) into a byte stream that
// the reply readers take. However the reading stops early (the user's Stop, a reader's bound, an end
// marker before the end), the command's cancel is sent once, so the backend ends the request there
// and then instead of relaying the rest of it. The cloud and the local model adapters both stream
// through it.

import { messageOf } from "../../lib/errors";
import { cancellableCall } from "../../lib/stop";
import { ANSWER_TOO_LARGE, STREAM_BODY_LIMIT } from "./streams";

const encoder = new TextEncoder();

export type CommandStream = {
  stream: ReadableStream<Uint8Array>;
  /** Waits for the command's answer; never fails. */
  finish(): Promise<void>;
};

/**
 * Starts the command with a request id of its own and a message handler that feeds the stream. The
 * stream closes when the command answers, and fails with the command's error sentence when it
 * fails. `cancel` is called with the request id once when the signal aborts (at once when it is
 * already aborted) or when the stream's reader cancels it. Pieces the reader has not taken yet are
 * held up to `bodyLimit` bytes; past that the stream fails with "The server's answer is too
 * large." and the command is cancelled.
 */
export function commandStream(
  start: (requestId: string, onMessage: (text: string) => void) => Promise<unknown>,
  cancel: (requestId: string) => Promise<unknown>,
  signal: AbortSignal,
  bodyLimit = STREAM_BODY_LIMIT,
): CommandStream {
  // Aborted by the caller's signal or by the reader's stop; either way the command is cancelled.
  const stopper = new AbortController();
  const stopCommand = () => stopper.abort();
  if (signal.aborted) stopCommand();
  else signal.addEventListener("abort", stopCommand, { once: true });

  let controller: ReadableStreamDefaultController<Uint8Array> | undefined;
  let open = true;
  const stream = new ReadableStream<Uint8Array>(
    {
      start: (streamController) => {
        controller = streamController;
      },
      // The reader stopped reading: later pieces have nowhere to go, and the producer stops too.
      cancel: () => {
        open = false;
        stopCommand();
      },
    },
    new ByteLengthQueuingStrategy({ highWaterMark: 0 }),
  );

  const onMessage = (text: string) => {
    if (!open || text === "" || !controller) return;
    controller.enqueue(encoder.encode(text));
    if ((controller.desiredSize ?? 0) < -bodyLimit) {
      open = false;
      controller.error(new Error(ANSWER_TOO_LARGE));
      stopCommand();
    }
  };
  const answer = cancellableCall(stopper.signal, (requestId) => start(requestId, onMessage), cancel)
    .then(
      () => {
        if (!open) return;
        open = false;
        controller?.close();
      },
      (failure: unknown) => {
        if (!open) return;
        open = false;
        controller?.error(new Error(messageOf(failure)));
      },
    )
    .finally(() => signal.removeEventListener("abort", stopCommand));

  return { stream, finish: () => answer };
}

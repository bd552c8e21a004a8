// Turns a streaming command (text pieces through a channel, then an answer) into a byte stream that
// the reply readers take, with the command's cancel sent once when the answer is stopped. The cloud
// and the local model adapters both stream through it.

import { messageOf } from "../../lib/errors";
import { cancellableCall } from "../../lib/stop";

const encoder = new TextEncoder();

export type CommandStream = {
  stream: ReadableStream<Uint8Array>;
  /** Waits for the command's answer; never fails. */
  finish(): Promise<void>;
};

/**
 * Starts the command with a request id of its own and a message handler that feeds the stream. The
 * stream closes when the command answers, and fails with the command's error sentence when it
 * fails. Aborting the signal calls `cancel` with the request id once (at once when the signal is
 * already aborted).
 */
export function commandStream(
  start: (requestId: string, onMessage: (text: string) => void) => Promise<unknown>,
  cancel: (requestId: string) => Promise<unknown>,
  signal: AbortSignal,
): CommandStream {
  let controller: ReadableStreamDefaultController<Uint8Array> | undefined;
  let open = true;
  const stream = new ReadableStream<Uint8Array>({
    start: (streamController) => {
      controller = streamController;
    },
    // The reader stopped reading (an aborted answer); later pieces have nowhere to go.
    cancel: () => {
      open = false;
    },
  });

  const onMessage = (text: string) => {
    if (open && text !== "") controller?.enqueue(encoder.encode(text));
  };
  const answer = cancellableCall(signal, (requestId) => start(requestId, onMessage), cancel).then(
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
  );

  return { stream, finish: () => answer };
}

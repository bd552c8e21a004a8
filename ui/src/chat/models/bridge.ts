// Turns a streaming command (text pieces through a channel, then an answer) into a byte stream that
// the reply readers take, with the command's cancel sent once when the answer is stopped. The cloud
// and the local model adapters both stream through it.

import { messageOf } from "../../lib/errors";

const encoder = new TextEncoder();

export type CommandStream = {
  stream: ReadableStream<Uint8Array>;
  /** Stops listening for the abort and waits for the command's answer; never fails. */
  finish(): Promise<void>;
};

/**
 * Starts the command with a message handler that feeds the stream. The stream closes when the
 * command answers, and fails with the command's error sentence when it fails. Aborting the signal
 * calls `cancel` once (at once when the signal is already aborted).
 */
export function commandStream(
  start: (onMessage: (text: string) => void) => Promise<unknown>,
  cancel: () => Promise<unknown>,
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

  let cancelled = false;
  const onAbort = () => {
    if (cancelled) return;
    cancelled = true;
    // A cancel that fails changes nothing: the request then simply runs to its end.
    cancel().catch(() => undefined);
  };
  signal.addEventListener("abort", onAbort);

  const onMessage = (text: string) => {
    if (open && text !== "") controller?.enqueue(encoder.encode(text));
  };
  const answer = start(onMessage).then(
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
  if (signal.aborted) onAbort();

  return {
    stream,
    finish: async () => {
      signal.removeEventListener("abort", onAbort);
      await answer;
    },
  };
}

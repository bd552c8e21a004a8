// The page-wide test whether a chat is answering with a local model on this computer. The chat
// list sets it; the model pages ask it before they eject, load or restart a model, and background
// work that needs the model (describing a picture) waits until it is free.

import { throwIfStopped } from "../../lib/stop";

type AnsweringTest = (modelId?: string) => boolean;

let answeringTest: AnsweringTest = () => false;

export function setAnsweringTest(test: AnsweringTest): void {
  answeringTest = test;
}

/** Whether a chat is answering with a local model (that model, when given). */
export function answeringOnThisComputer(modelId?: string): boolean {
  return answeringTest(modelId);
}

const CHECK_EVERY_MS = 500;

/** Waits until no chat answers with the model, checking every 500 ms; a stop ends the wait. */
export async function waitUntilModelFree(modelId: string, signal: AbortSignal): Promise<void> {
  while (answeringTest(modelId)) {
    throwIfStopped(signal);
    await new Promise<void>((resolve) => {
      const timer = setTimeout(done, CHECK_EVERY_MS);
      function done(): void {
        clearTimeout(timer);
        signal.removeEventListener("abort", done);
        resolve();
      }
      signal.addEventListener("abort", done, { once: true });
    });
  }
  throwIfStopped(signal);
}

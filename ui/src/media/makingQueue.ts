// One picture or clip at a time on this computer, whichever chat or outside program asks: the
// image engine serves one job, and a second model would not fit beside the first anyway. Jobs
// wait in the order they asked; a stop while waiting ends the wait at once without touching the
// engine. Once nothing waits, chat models paused to make room are brought back.

import { untilStopped } from "../lib/stop";
import type { MakerProgress } from "./imageTools";

export const WAITING_NOTE = "Waiting for the other picture or video to finish…";

/** What the makers ask of the model manager: room in memory, and the chat models back afterwards. */
export interface MakerMemory {
  /** Pauses chat models until `gb` more fits where the engine runs; throws when it can't. */
  freeMemoryFor(
    gb: number,
    onGpu: boolean,
    chatModelId: string | undefined,
    note?: (text: string) => void,
  ): Promise<void>;
  /** Stops the image engine and relaunches the chat models paused for it, if any were. */
  settleChat(): Promise<void>;
  /** A chat model's start in progress, which a job lets finish before it takes the memory. */
  readonly chatStarting: Promise<void> | undefined;
  /** Whether chat models are paused for pictures or videos. */
  readonly chatPaused: boolean;
}

export class MakingQueue {
  /** The end of the last queued job. */
  private tail: Promise<void> = Promise.resolve();
  private count = 0;

  /** Jobs queued or running. */
  get size(): number {
    return this.count;
  }

  /** Runs `job` once every job queued before it has ended; a stop while waiting fails with "stopped". */
  async run<T>(signal: AbortSignal, progress: (report: MakerProgress) => void, job: () => Promise<T>): Promise<T> {
    const previous = this.tail;
    let release = (): void => undefined;
    const ended = new Promise<void>((resolve) => (release = resolve));
    // The next job waits for this one and for everything before it, even when this one is stopped
    // while it still waits.
    this.tail = previous.then(() => ended);
    const waits = this.count > 0;
    this.count += 1;
    try {
      if (waits) progress({ note: WAITING_NOTE });
      await untilStopped(previous, signal);
      return await job();
    } finally {
      this.count -= 1;
      release();
    }
  }

  /** Resolves once no job is queued or running, including jobs that join while it waits. */
  async idle(): Promise<void> {
    while (this.count > 0) await this.tail;
  }
}

/** After an answer's pictures or clips: once the queue is empty, the paused chat models come back. */
export async function settleMaking(queue: MakingQueue, memory: MakerMemory): Promise<void> {
  await queue.idle();
  await memory.settleChat();
}

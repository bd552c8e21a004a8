// Stopping. The user stops an answer (or a download, or a search) through an AbortSignal; every
// wait inside that work then ends at once with the one StoppedError, so that any layer can tell a
// stop from a failure, whichever feature the wait belongs to.

/** The user stopped the work, or the wait it was in. */
export class StoppedError extends Error {
  constructor() {
    super("stopped");
    this.name = "StoppedError";
  }
}

/** Whether a failure comes from the user's stop: the signal fired, or the failure is a StoppedError. */
export function isStopped(error: unknown, signal?: AbortSignal): boolean {
  return signal?.aborted === true || error instanceof StoppedError;
}

/** Throws StoppedError when the signal has fired. */
export function throwIfStopped(signal: AbortSignal | undefined): void {
  if (signal?.aborted) throw new StoppedError();
}

/**
 * Settles as the work does, or fails with StoppedError as soon as the signal fires, so that no wait
 * outlives a stop. The work itself goes on unless `onStop` tells its owner to end it; its late
 * failure is then of no interest and is dropped.
 */
export function untilStopped<T>(work: Promise<T>, signal: AbortSignal | undefined, onStop?: () => void): Promise<T> {
  if (!signal) return work;
  if (signal.aborted) {
    work.catch(() => undefined);
    onStop?.();
    return Promise.reject(new StoppedError());
  }
  return new Promise<T>((resolve, reject) => {
    const stop = (): void => {
      onStop?.();
      reject(new StoppedError());
    };
    signal.addEventListener("abort", stop, { once: true });
    work.then(
      (value) => {
        signal.removeEventListener("abort", stop);
        resolve(value);
      },
      (error: unknown) => {
        signal.removeEventListener("abort", stop);
        reject(error);
      },
    );
  });
}

/**
 * Runs a backend call that the user can stop: the call gets a request id of its own, and `cancel`
 * is sent with that id once when the signal fires during the call (at once when it fired before).
 * A cancel that fails changes nothing: the call then simply runs to its end.
 */
export async function cancellableCall<T>(
  signal: AbortSignal | undefined,
  call: (requestId: string) => Promise<T>,
  cancel: (requestId: string) => Promise<unknown>,
): Promise<T> {
  const requestId = crypto.randomUUID();
  let sent = false;
  const stop = (): void => {
    if (sent) return;
    sent = true;
    cancel(requestId).catch(() => undefined);
  };
  signal?.addEventListener("abort", stop, { once: true });
  try {
    const running = call(requestId);
    if (signal?.aborted) stop();
    return await running;
  } finally {
    signal?.removeEventListener("abort", stop);
  }
}

import { describe, expect, it, vi } from "vitest";
import { isStopped, StoppedError, throwIfStopped, untilStopped } from "./stop";

// A piece of work that settles only when the test says so.
function pending<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const work = new Promise<T>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { work, resolve, reject };
}

describe("stopping", () => {
  it("tells a stop from a failure", () => {
    const stopped = new AbortController();
    stopped.abort();
    expect(isStopped(new StoppedError())).toBe(true);
    expect(isStopped(new Error("Couldn't reach the server"), stopped.signal)).toBe(true);
    expect(isStopped(new Error("stopped"))).toBe(false);
    expect(isStopped(new Error("Couldn't reach the server"), new AbortController().signal)).toBe(false);
    expect(() => throwIfStopped(undefined)).not.toThrow();
    expect(() => throwIfStopped(new AbortController().signal)).not.toThrow();
    expect(() => throwIfStopped(stopped.signal)).toThrow(StoppedError);
  });

  it("settles as the work does while nobody stops", async () => {
    const controller = new AbortController();
    const done = pending<string>();
    const waiting = untilStopped(done.work, controller.signal);
    done.resolve("page");
    await expect(waiting).resolves.toBe("page");

    const failed = pending<string>();
    const failing = untilStopped(failed.work, controller.signal);
    failed.reject("The server is busy");
    await expect(failing).rejects.toBe("The server is busy");
    await expect(untilStopped(Promise.resolve(1), undefined)).resolves.toBe(1);
  });

  it("stops waiting at once, whether the stop comes before or during the work", async () => {
    const onStop = vi.fn();
    const before = new AbortController();
    before.abort();
    const early = pending<string>();
    await expect(untilStopped(early.work, before.signal, onStop)).rejects.toBeInstanceOf(StoppedError);
    // The work's late failure is dropped rather than reported as unhandled.
    early.reject(new Error("cancelled"));

    const during = new AbortController();
    const late = pending<string>();
    const waiting = untilStopped(late.work, during.signal, onStop);
    during.abort();
    await expect(waiting).rejects.toThrow("stopped");
    late.resolve("too late");
    expect(onStop).toHaveBeenCalledTimes(2);
  });
});

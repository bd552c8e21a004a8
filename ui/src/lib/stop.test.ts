import { describe, expect, it, vi } from "vitest";
import { cancellableCall, isStopped, StoppedError, throwIfStopped, untilStopped } from "./stop";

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

  it("cancels a backend call by its own request id, once, whenever the stop comes while it runs", async () => {
    for (const stopAt of ["before", "as it starts", "during"] as const) {
      const controller = new AbortController();
      if (stopAt === "before") controller.abort();
      const call = pending<string>();
      const ids: string[] = [];
      const cancel = vi.fn((requestId: string) => Promise.reject(new Error(`no call ${requestId}`)));
      const answer = cancellableCall(
        controller.signal,
        (requestId) => {
          ids.push(requestId);
          if (stopAt === "as it starts") controller.abort();
          return call.work;
        },
        cancel,
      );
      if (stopAt === "during") controller.abort();
      call.resolve("done");
      // The call still answers: a stop only asks the backend to end it, and a failed cancel is dropped.
      await expect(answer).resolves.toBe("done");
      expect(cancel.mock.calls, stopAt).toEqual([[ids[0]]]);
    }
  });

  it("leaves a call alone once it has answered", async () => {
    const controller = new AbortController();
    const cancel = vi.fn(() => Promise.resolve());
    const first = await cancellableCall(controller.signal, async (id) => id, cancel);
    const second = await cancellableCall(undefined, async (id) => id, cancel);
    controller.abort();
    expect(cancel).not.toHaveBeenCalled();
    expect(first).not.toBe(second);
  });
});

import { afterEach, expect, it, vi } from "vitest";
import { setAnsweringTest, waitUntilModelFree } from "./answering";
import { StoppedError } from "../../lib/stop";

afterEach(() => {
  setAnsweringTest(() => false);
  vi.useRealTimers();
});

it("waits until the model is free, checking every half second, or until stopped", async () => {
  vi.useFakeTimers();
  let busy = true;
  const checked: (string | undefined)[] = [];
  setAnsweringTest((modelId) => {
    checked.push(modelId);
    return busy;
  });
  let free = false;
  const waiting = waitUntilModelFree("gemma", new AbortController().signal).then(() => (free = true));
  await vi.advanceTimersByTimeAsync(1500);
  expect(free).toBe(false);
  expect(checked.length).toBe(4);
  busy = false;
  await vi.advanceTimersByTimeAsync(500);
  await waiting;
  expect(checked.every((id) => id === "gemma")).toBe(true);

  busy = true;
  const stop = new AbortController();
  const stopped = waitUntilModelFree("gemma", stop.signal);
  stop.abort();
  await expect(stopped).rejects.toBeInstanceOf(StoppedError);
});

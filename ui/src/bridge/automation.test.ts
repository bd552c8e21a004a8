import { expect, it } from "vitest";

it("exposes invoke, listen and Channel to the end-to-end tests in automation mode", async () => {
  // The shell sets the flag before any page script runs, so it must be set before the import.
  globalThis.__TALVORIA_AUTOMATION__ = true;
  const bridge = await import("./ipc");

  const handle = globalThis.__talvoria!;
  expect(handle.invoke).toBe(bridge.invoke);
  expect(handle.listen).toBe(bridge.listen);
  expect(handle.Channel).toBe(bridge.Channel);
  expect(() => {
    (globalThis as { __talvoria?: unknown }).__talvoria = {};
  }).toThrow(TypeError);
});

import { afterEach, describe, expect, it, vi } from "vitest";
import { diagrams, highlighter, lazyModule, mathTypesetter, preloadRenderers } from "./loaders";

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("lazy modules", () => {
  it("load once and share the load", async () => {
    const importer = vi.fn(async () => ({ name: "lib" }));
    const lib = lazyModule(importer);
    expect(lib.loaded()).toBeUndefined();
    const [a, b] = await Promise.all([lib.load(), lib.load()]);
    expect(a).toBe(b);
    expect(lib.loaded()).toBe(a);
    expect(importer).toHaveBeenCalledTimes(1);
  });

  it("stay failed after a failed load", async () => {
    const importer = vi.fn(async () => {
      throw new Error("offline");
    });
    const lib = lazyModule(importer);
    await expect(lib.load()).rejects.toThrow("offline");
    await expect(lib.load()).rejects.toThrow("offline");
    expect(lib.loaded()).toBeUndefined();
    expect(importer).toHaveBeenCalledTimes(1);
  });

  it("preload math and code after the delay, never diagrams", () => {
    vi.useFakeTimers();
    const math = vi.spyOn(mathTypesetter, "load").mockRejectedValue(new Error("ignored"));
    const code = vi.spyOn(highlighter, "load").mockResolvedValue({} as never);
    const diagram = vi.spyOn(diagrams, "load");
    preloadRenderers(3000);
    vi.advanceTimersByTime(2999);
    expect(math).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(math).toHaveBeenCalledTimes(1);
    expect(code).toHaveBeenCalledTimes(1);
    expect(diagram).not.toHaveBeenCalled();
  });
});

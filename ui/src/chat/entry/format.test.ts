import { describe, expect, it } from "vitest";
import { footerParts, formatTokens, isHosted, previewTail } from "./format";
import type { ChatEntry } from "../engine";

describe("footer texts", () => {
  it.each([
    [999, "999"],
    [1000, "1K"],
    [1500, "1.5K"],
    [9_960, "10K"],
    [25_000, "25K"],
    [123_456, "123K"],
  ])("formatTokens(%s) = %s", (count, text) => {
    expect(formatTokens(count)).toBe(text);
  });

  const base: ChatEntry = { id: 1, role: "assistant", status: "done", display: "x", content: "x" };

  it("tells model, usage, cost and what the model did not see", () => {
    const entry: ChatEntry = {
      ...base,
      status: "stopped",
      modelName: "Cloud One",
      cloud: true,
      usage: { promptTokens: 1500, completionTokens: 25_000, cacheReadTokens: 1200 },
      cost: 0.0123,
      historyLeftOut: 4,
    };
    expect(footerParts(entry)).toEqual([
      { text: "Cloud One" },
      { text: "stopped" },
      { text: "1.5K in" },
      { text: "25K out" },
      {
        text: "≈ $0.012",
        title: "Estimated from list prices; 1.2K tokens read from the provider's cache. Your provider's bill is exact.",
      },
      {
        text: "didn't see the 4 oldest messages",
        title:
          "The model's context is full: it no longer sees the start of this chat. Start a new chat, or choose a larger context in Settings → Model settings.",
      },
    ]);
  });

  it("leaves usage and cost out for hosted and local answers, and says little while unfinished", () => {
    const usage = { promptTokens: 10, completionTokens: 20 };
    expect(footerParts({ ...base, modelName: "Big (Hosted models)", cloud: true, usage, cost: 1 })).toEqual([
      { text: "Big (Hosted models)" },
    ]);
    expect(footerParts({ ...base, modelName: "Local", usage })).toEqual([{ text: "Local" }]);
    expect(footerParts({ ...base, status: "streaming" })).toEqual([{ text: "Writing…" }]);
    expect(footerParts({ ...base, status: "waiting" })).toEqual([]);
    expect(isHosted({ hosted: true })).toBe(true);
  });
});

describe("previewTail", () => {
  it("keeps a short document whole", () => {
    expect(previewTail("a\nb")).toBe("a\nb");
    expect(previewTail("x".repeat(6000))).toBe("x".repeat(6000));
  });

  it("starts a long one at the first line that begins within its last 6000 characters", () => {
    const text = "head\n" + "a".repeat(3000) + "\n" + "b".repeat(5000);
    expect(previewTail(text)).toBe("…\n" + "b".repeat(5000));
    const exact = "x".repeat(100) + "\n" + "y".repeat(5999);
    expect(previewTail(exact)).toBe("…\n" + "y".repeat(5999));
    const oneLine = "z".repeat(7000);
    expect(previewTail(oneLine)).toBe("…\n" + "z".repeat(6000));
  });
});

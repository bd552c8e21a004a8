import { describe, expect, it } from "vitest";
import { addUsage, costOf, costText, priceDate, priceFor, priceKey, priceTable } from "./prices";
import type { Usage } from "./types";

describe("priceKey", () => {
  it.each([
    ["GPT-4o", "gpt-4o"],
    ["openai/gpt-4o-mini", "gpt-4o-mini"],
    ["google/gemini-2.5-pro", "gemini-2-5-pro"],
    ["us.anthropic.claude-sonnet-4-5-20250929-v1:0", "claude-sonnet-4-5-20250929"],
    ["us-gov.meta.llama3-70b-instruct-v1", "llama3-70b-instruct"],
    ["anthropic.claude-haiku-4-5-v2", "claude-haiku-4-5"],
    ["claude-opus-4-1@20250805", "claude-opus-4-1-20250805"],
    ["gpt-5.1.2", "gpt-5-1-2"],
    ["model-v1.5", "model-v1-5"],
  ])("%s becomes %s", (id, key) => {
    expect(priceKey(id)).toBe(key);
  });
});

describe("priceFor", () => {
  it.each([
    ["us.anthropic.claude-sonnet-4-5-20250929-v1:0", "claude-sonnet-4-5"],
    ["openai/gpt-4o-mini", "gpt-4o-mini"],
    ["gpt-4o-2024-08-06", "gpt-4o"],
    ["gpt-5.5-pro", "gpt-5.5-pro"],
    ["gpt-5.5", "gpt-5.5"],
    ["claude-opus-4-1@20250805", "claude-opus-4-1"],
    ["claude-sonnet-4-5-latest", "claude-sonnet-4-5"],
    ["gemini-2.5-flash-lite", "gemini-2.5-flash-lite"],
    ["gemini-2.5-flash-exp-01-21", "gemini-2.5-flash"],
    ["models/gemini-3.8-flash", "gemini-3.8-flash"],
    ["o3-2025-04-16", "o3"],
    ["claude-sonnet-5-5", "claude-sonnet-5-5"],
  ])("%s is priced as %s", (id, match) => {
    expect(priceFor(id)?.match).toBe(match);
  });

  it.each(["gpt-5.5-turbo", "gpt-4o-audio-preview", "claude-sonnet-4-5-x", "o1-mini", "llama-3.3-70b", "gpt-5-25"])(
    "%s has no price",
    (id) => {
      expect(priceFor(id)).toBeUndefined();
    },
  );

  it("gives the row's context and prices with absent cache-write prices left out", () => {
    expect(priceFor("gpt-4.1")).toEqual({
      match: "gpt-4.1",
      price: { input: 2, cachedInput: 0.5, output: 8 },
      context: 1_047_576,
    });
    expect(priceFor("claude-haiku-4-5")?.price).toEqual({ input: 1, cachedInput: 0.1, cacheWrite: 1.25, output: 5 });
  });

  it("is dated and holds every listed model once", () => {
    expect(priceDate).toBe("2026-10-12");
    const keys = priceTable.map((row) => priceKey(row.match));
    expect(new Set(keys).size).toBe(keys.length);
    // Each row is found by its own name: no earlier row shadows it.
    for (const row of priceTable) expect(priceFor(row.match)).toBe(row);
  });
});

describe("costOf", () => {
  const sonnet = priceFor("claude-sonnet-4-5")!.price;

  it.each<[string, Usage, number]>([
    ["cache reads at their price", { promptTokens: 1000, completionTokens: 100, cacheReadTokens: 800 }, 0.00234],
    ["cache writes at their price", { promptTokens: 1000, completionTokens: 0, cacheWriteTokens: 1000 }, 0.00375],
    ["no cache", { promptTokens: 1_000_000, completionTokens: 1_000_000 }, 18],
    ["more cached than sent is not negative", { promptTokens: 10, completionTokens: 0, cacheReadTokens: 20 }, 0.000006],
  ])("%s", (_name, usage, dollars) => {
    expect(costOf(usage, sonnet)).toBeCloseTo(dollars, 10);
  });

  it("charges the input price for cache tokens of a model without cache prices", () => {
    const usage = { promptTokens: 1000, completionTokens: 0, cacheReadTokens: 500, cacheWriteTokens: 500 };
    expect(costOf(usage, { input: 2, output: 8 })).toBeCloseTo(0.002, 10);
  });
});

describe("addUsage", () => {
  it.each<[string, Usage, Usage, Usage]>([
    [
      "adds every count",
      { promptTokens: 10, completionTokens: 2, cacheReadTokens: 5 },
      { promptTokens: 20, completionTokens: 3, cacheReadTokens: 1, cacheWriteTokens: 4 },
      { promptTokens: 30, completionTokens: 5, cacheReadTokens: 6, cacheWriteTokens: 4 },
    ],
    [
      "keeps no cache counts that add up to nothing",
      { promptTokens: 1, completionTokens: 1, cacheReadTokens: 0 },
      { promptTokens: 1, completionTokens: 1 },
      { promptTokens: 2, completionTokens: 2 },
    ],
  ])("%s", (_name, a, b, sum) => {
    expect(addUsage(a, b)).toEqual(sum);
  });
});

describe("costText", () => {
  it.each([
    [0, "<$0.0001"],
    [0.00005, "<$0.0001"],
    [0.0001, "$0.0001"],
    [0.00234, "$0.0023"],
    [0.01, "$0.010"],
    [0.4567, "$0.457"],
    [1, "$1.00"],
    [1.5, "$1.50"],
    [12.346, "$12.35"],
  ])("%s dollars are shown as %s", (dollars, text) => {
    expect(costText(dollars)).toBe(text);
  });
});

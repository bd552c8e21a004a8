import { describe, expect, it } from "vitest";

// A high surrogate not followed by a low one, or a low one not preceded by a high one.
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;
import { codePointLength, cutCodePoints, listed } from "./text";

describe("cutting text by code points", () => {
  it.each([
    ["short text stays", "abc", 5, "abc"],
    ["plain text is cut", "abcdef", 3, "abc"],
    // "😀" is two UTF-16 units; a cut by units would split it.
    ["a pair is never split", "ab😀cd", 3, "ab😀"],
    ["pairs count once", "😀😀😀😀", 2, "😀😀"],
    ["exactly the limit stays", "😀😀", 2, "😀😀"],
  ])("%s", (_name, text, max, expected) => {
    const cut = cutCodePoints(text, max);
    expect(cut).toBe(expected);
    expect(cut).not.toMatch(LONE_SURROGATE);
  });

  it("counts a surrogate pair as one", () => {
    expect(codePointLength("a😀b")).toBe(3);
  });
});

describe("a list in words", () => {
  it.each([
    [[], ""],
    [["PDF"], "PDF"],
    [["PDF", "Word"], "PDF and Word"],
    [["PDF", "Word", "Excel", "CSV", "PowerPoint"], "PDF, Word, Excel, CSV and PowerPoint"],
  ])("%j", (items, expected) => {
    expect(listed(items)).toBe(expected);
  });
});

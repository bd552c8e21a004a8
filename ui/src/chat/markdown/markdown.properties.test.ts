// Model answers may hold anything, pasted or quoted from hostile pages: the reader must give blocks
// for any text and finish on texts built to make it recurse or backtrack.

import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { propertyRuns } from "../../lib/testing/properties";
import { answerText } from "../testing/answerText";
import {
  type Block,
  type Inline,
  markdownFenceBlocks,
  mathSpansToUnicode,
  parseInline,
  parseMarkdown,
  repeatedLineCut,
  texToUnicode,
} from ".";

const BLOCK_KINDS = new Set(["paragraph", "heading", "code", "math", "rule", "quote", "list", "table"]);
const INLINE_KINDS = new Set(["text", "code", "math", "link"]);

/** Fails the test unless the value is a well-formed list of inline parts. */
function checkInline(parts: Inline[]): void {
  for (const part of parts) {
    expect(INLINE_KINDS.has(part.kind)).toBe(true);
    if (part.kind === "link") checkInline(part.children);
    else expect(typeof part.text).toBe("string");
  }
}

/** Fails the test unless the value is a well-formed list of blocks. */
function checkBlocks(blocks: Block[]): void {
  for (const block of blocks) {
    expect(BLOCK_KINDS.has(block.kind)).toBe(true);
    switch (block.kind) {
      case "paragraph":
        block.lines.forEach(checkInline);
        break;
      case "heading":
        checkInline(block.content);
        break;
      case "quote":
        checkBlocks(block.blocks);
        break;
      case "list":
        expect(Number.isFinite(block.start)).toBe(true);
        for (const item of block.items) checkBlocks(item.blocks);
        break;
      case "table":
        block.header.forEach(checkInline);
        for (const row of block.rows) row.forEach(checkInline);
        break;
      case "code":
      case "math":
      case "rule":
        break;
    }
  }
}

describe("any text", () => {
  it("reads into well-formed blocks, also as a fenced Markdown block", () => {
    fc.assert(
      fc.property(answerText(200), (text) => {
        checkBlocks(parseMarkdown(text));
        const fenced = markdownFenceBlocks("md", text);
        if (fenced !== undefined) checkBlocks(fenced);
      }),
      propertyRuns(500),
    );
  });

  it("reads line by line into inline parts", () => {
    fc.assert(
      fc.property(answerText(200), (text) => {
        for (const line of text.split("\n")) checkInline(parseInline(line, { bold: true }));
      }),
      propertyRuns(500),
    );
  });

  it("converts as TeX, one line unless the rows are kept", () => {
    fc.assert(
      fc.property(answerText(200), (text) => {
        expect(texToUnicode(text)).not.toContain("\n");
        expect(typeof texToUnicode(text, true)).toBe("string");
        expect(mathSpansToUnicode(text).split("\n")).toHaveLength(text.split("\n").length);
      }),
      propertyRuns(500),
    );
  });

  it("finds a repeated line only at a line feed of the text", () => {
    const lines = fc.array(fc.oneof(answerText(40), fc.constant("The same long line comes again and again")), {
      maxLength: 8,
    });
    fc.assert(
      fc.property(lines, fc.boolean(), (parts, feedFirst) => {
        const text = (feedFirst ? "\n\n" : "") + parts.join("\n") + "\n";
        const cut = repeatedLineCut(text);
        if (cut !== undefined) expect(text[cut]).toBe("\n");
      }),
      propertyRuns(500),
    );
  });
});

// Each of these finishes; one that hangs fails through the test's time limit.
describe("long runs of one marker", () => {
  const RUN = 50_000;
  it.each([
    ["backticks after text", "a " + "`".repeat(RUN)],
    ["backticks opening a fence", "`".repeat(RUN)],
    ["asterisks", "*".repeat(RUN)],
    ["asterisks after text", "a" + "*".repeat(RUN) + "a"],
    ["dollars", "$".repeat(RUN)],
    ["dollars between words", "a $b ".repeat(RUN / 4)],
    ["\\left( inline", "$" + "\\left(".repeat(RUN) + "$"],
    ["\\left( on display", "$$\n" + "\\left(".repeat(RUN) + "\n$$"],
    ["\\( without its close", "\\(".repeat(RUN)],
    ["\\[ without its close", "\\[".repeat(RUN)],
    ["open braces", "$$" + "{".repeat(RUN)],
    ["open brackets and parentheses", "[a](".repeat(RUN / 4)],
    ["unclosed fences", "```\nx\n````\n~~~\n".repeat(RUN / 10)],
    ["fences one inside another", Array.from({ length: 300 }, (_, i) => "`".repeat(303 - i) + "md").join("\n")],
    ["quotes and lists nested in turn", "> - 1. ".repeat(RUN / 10) + "x"],
    ["lists indented ever deeper", Array.from({ length: 1000 }, (_, i) => " ".repeat(i) + "- x").join("\n")],
  ])("%s", (_name, text) => {
    checkBlocks(parseMarkdown(text));
    expect(typeof mathSpansToUnicode(text)).toBe("string");
  });
});

import { describe, expect, it } from "vitest";
import { findLinks, findLinkSpans, withoutLinks } from "./links";

describe("finding links in a message", () => {
  it.each<[string, string[]]>([
    ["read https://example.com/a?b=c#d please", ["https://example.com/a?b=c#d"]],
    [
      "(see https://en.wikipedia.org/wiki/Tide_(disambiguation)).",
      ["https://en.wikipedia.org/wiki/Tide_(disambiguation)"],
    ],
    ["is <https://example.com/x> up?", ["https://example.com/x"]],
    [
      "compare `http://a.example/1`, [http://b.example/2] and 'http://c.example/3'!",
      ["http://a.example/1", "http://b.example/2", "http://c.example/3"],
    ],
    [
      "https://a.example https://a.example https://b.example https://c.example https://d.example",
      ["https://a.example", "https://b.example", "https://c.example"],
    ],
    ["example.com", ["https://example.com"]],
    ["look at www.example.org today", ["https://www.example.org"]],
    ["what does example.dev/docs/start say?", ["https://example.dev/docs/start"]],
    ["check my portfolio: jane.dev", ["https://jane.dev"]],
    ["go to the example.io", ["https://example.io"]],
    ["visit shop.example.co.uk.", ["https://shop.example.co.uk"]],
    ["I like node.js and example.com a lot", []],
    ["mail me at jane@example.com", []],
    ["Example.COM", []],
    ["the file main.py and sub-example.com", []],
  ])("finds in %j", (text, links) => {
    expect(findLinks(text)).toEqual(links);
  });

  it("finds up to ten for the openable set, and leaves the question without them", () => {
    const text = Array.from({ length: 12 }, (_, index) => `https://site${index}.example/`).join(" ");
    expect(findLinks(text, 10)).toHaveLength(10);
    const message = "summarise https://example.com/post, and compare with site other.org please";
    expect(withoutLinks(message, findLinkSpans(message))).toBe("summarise , and compare with site please");
  });
});

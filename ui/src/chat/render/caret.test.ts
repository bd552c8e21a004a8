import { describe, expect, it } from "vitest";
import { parseMarkdown } from "../markdown";
import { endsInText } from "./caret";

describe("where the streaming caret can be placed over the text", () => {
  it.each([
    ["a paragraph", "Some words", true],
    ["a paragraph's second line", "one\ntwo", true],
    ["bold text", "a **bold** end", true],
    ["bold text at the end", "the **end**", true],
    ["a heading", "## A heading", true],
    ["a list item", "- a\n- b", true],
    ["a list item's second paragraph", "- a\n\n  more", true],
    ["a quote", "> quoted", true],
    ["inline code", "run `make`", false],
    ["inline math", "so $x^2$", false],
    ["a link", "see [the docs](https://docs.example/a)", false],
    ["a code block", "```js\nlet a = 1;", false],
    ["a table", "| a |\n|---|\n| 1 |", false],
    ["display math", "$$\nx^2\n$$", false],
    ["a rule", "text\n\n---", false],
    ["nothing", "", false],
  ])("after %s: %s", (_, text, placed) => {
    expect(endsInText(parseMarkdown(text).at(-1))).toBe(placed);
  });
});

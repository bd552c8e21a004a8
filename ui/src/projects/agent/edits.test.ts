import { describe, expect, it } from "vitest";
import { applyEdits, stripLineNumbers } from "./edits";

describe("copied line numbers", () => {
  const cases: Array<[string, string, string]> = [
    ["numbered as read", "12| const a = 1;\n13|   return a;\n14| ", "const a = 1;\n  return a;\n"],
    ["a numbered blank line copied without its space", "3| a\n4|\n5| b", "a\n\nb"],
    ["a blank line that lost its number", "3| a\n\n5| b", "a\n\nb"],
    ["pipe-separated data", "1|alice|admin\n2|bob|user", "1|alice|admin\n2|bob|user"],
    ["a log with numbers that don't follow", "200| OK\n404| Not found", "200| OK\n404| Not found"],
    ["numbers after white space", "  1| a\n  2| b", "  1| a\n  2| b"],
    ["one line of plain text", "total | 12", "total | 12"],
  ];
  it.each(cases)("%s", (_case, text, expected) => {
    expect(stripLineNumbers(text)).toBe(expected);
  });
});

describe("applying edits", () => {
  it("matches by lines up to the last line's end unless the old text ends with a line break", () => {
    const text = "a  \nb\nc\n";
    expect(applyEdits(text, [{ old: "a\nb", new: "x" }], "f")).toEqual({ text: "x\nc\n" });
    expect(applyEdits(text, [{ old: "a\nb\n", new: "x" }], "f")).toEqual({ text: "xc\n" });
  });

  it("keeps the text as it was when a later edit fails", () => {
    const result = applyEdits(
      "one\ntwo\n",
      [
        { old: "one", new: "1" },
        { old: "three", new: "3" },
      ],
      "f.txt",
    );
    expect(result).toEqual({
      error: 'Edit 2: the "old" text isn\'t in f.txt exactly. Copy it from the file as it is (read the file again).',
    });
  });
});

import { describe, expect, it } from "vitest";
import { dropUnknownCitations, linkSourceMentions, prepareCitations, renumberCitations } from "./citations";
import type { Source } from "./types";

const sources = (count: number): Source[] =>
  Array.from({ length: count }, (_, index) => ({
    n: index + 1,
    title: `Source ${index + 1}`,
    url: `https://www.site${index + 1}.test/page`,
  }));

describe("stray citations", () => {
  it.each([
    ["a number no source has", "Paris is big [7].", "Paris is big."],
    ["a known number stays", "Paris is big [2].", "Paris is big [2]."],
    ["a list with one known number stays", "Facts [2, 9].", "Facts [2, 9]."],
    ["zero is never a citation", "Index [0] here.", "Index [0] here."],
    ["after an equals sign", "x = [5]", "x = [5]"],
    ["after a word such as between", "values between [5-9]", "values between [5-9]"],
    ["an array", "the array [5, 6]", "the array [5, 6]"],
    ["a link label", "see [7](https://x.test)", "see [7](https://x.test)"],
    ["a footnote-like reference", "[7]: https://x.test", "[7]: https://x.test"],
    ["after a letter", "item[7] stays", "item[7] stays"],
    ["inside code", "`list [7]` and\n```\nv = [8]\n```\n", "`list [7]` and\n```\nv = [8]\n```\n"],
    ["inside math", "$a_[7]$ and $$[8]$$", "$a_[7]$ and $$[8]$$"],
    ["prices are not math", "It costs $5 [7] or $10.", "It costs $5 or $10."],
  ])("%s", (_name, text, result) => {
    expect(dropUnknownCitations(text, sources(4))).toBe(result);
  });
});

describe("renumbering", () => {
  it("numbers the cited sources 1, 2 … and lists the others apart", () => {
    const result = renumberCitations("Rome [2] and Oslo [4].", sources(4));
    expect(result.answer).toBe("Rome [1] and Oslo [2].");
    expect(result.cited.map((source) => [source.n, source.title])).toEqual([
      [1, "Source 2"],
      [2, "Source 4"],
    ]);
    expect(result.others.map((source) => source.n)).toEqual([1, 3]);
  });

  it.each([
    ["consecutive numbers become a range", "Both [1, 2].", "Both [1–2]."],
    ["a range stays a range", "All [1-3].", "All [1–3]."],
    ["numbers that are not consecutive stay a list", "A [2]. Some [1, 4].", "A [2]. Some [1, 3]."],
    ["numbers that become consecutive are a range", "Some [1, 3].", "Some [1–2]."],
    ["a group with an unknown number stays as written", "Odd [2, 9].", "Odd [2, 9]."],
    ["code is left alone", "Fact [3] and `[3]`.", "Fact [1] and `[3]`."],
  ])("%s", (_name, text, answer) => {
    expect(renumberCitations(text, sources(4)).answer).toBe(answer);
  });

  it("counts a mention of a tool result as a citation", () => {
    const result = renumberCitations("As web_search result #3 says, and [4].", sources(4));
    expect(result.cited.map((source) => source.title)).toEqual(["Source 3", "Source 4"]);
    expect(result.answer).toBe("As web_search result #3 says, and [2].");
  });
});

describe("links for tool-result mentions", () => {
  it.each([
    ["a bare mention", "See fetch_url result 1.", "See [Source 1 — site1.test](https://www.site1.test/page)."],
    ["a bracketed mention", "See [web_search result #2].", "See [Source 2 — site2.test](https://www.site2.test/page)."],
    ["any letter case", "See Web_Search Result 2.", "See [Source 2 — site2.test](https://www.site2.test/page)."],
    ["an unknown number", "See fetch_url result 9.", "See fetch_url result 9."],
  ])("%s", (_name, text, linked) => {
    expect(linkSourceMentions(text, sources(2))).toBe(linked);
  });

  it("cleans the title and leaves out a host the title already names", () => {
    const named: Source[] = [
      { n: 1, title: "[Docs] (v2) site1.test", url: "https://site1.test/" },
      { n: 2, title: "", url: "https://www.site2.test/" },
      { n: 3, title: "Local", url: "file:///etc/passwd" },
    ];
    expect(linkSourceMentions("a fetch_url result 1, b fetch_url result 2, c fetch_url result 3", named)).toBe(
      "a [Docs v2 site1.test](https://site1.test/), b [site2.test](https://www.site2.test/), c fetch_url result 3",
    );
  });
});

it("prepares an answer for display in three passes", () => {
  const result = prepareCitations("Oslo [4], Rome [2] and a stray [9]; see web_search result 2.", sources(4));
  expect(result.answer).toBe(
    "Oslo [2], Rome [1] and a stray; see [Source 2 — site2.test](https://www.site2.test/page).",
  );
  expect(result.cited.map((source) => source.title)).toEqual(["Source 2", "Source 4"]);
});

import { describe, expect, it } from "vitest";
import { codeLines, cutPassages, harvestList, rankPassages, scorePassages, terms, type Passage } from "./passages";

const lengths = (passages: Passage[]): number[] => passages.map((passage) => passage.text.length);

describe("cutting text into passages", () => {
  // Words of seven letters and a space: the last space at or before 700 is at 695.
  const words = "abcdefg ".repeat(150).slice(0, 1200);
  const paragraph = (letter: string): string => letter.repeat(299);

  it.each<[string, string, number[]]>([
    ["1,200 characters without a newline are cut after the last space before 700", words, [695, 503]],
    ["a line without spaces is cut at 700", "x".repeat(1200), [700, 500]],
    ["a newline beyond 350 is preferred to a later space", `${"a ".repeat(250)}\n${"b ".repeat(400)}`, [499, 799]],
    [
      "paragraphs gather until the next would pass 700",
      [paragraph("a"), paragraph("b"), paragraph("c")].join("\n\n"),
      [599, 299],
    ],
    // The newline that ends the piece counts: 1,049 characters and it make 1,050.
    ["a passage may grow to 1,050 before it is cut", "y".repeat(1049), [1049]],
  ])("%s", (_name, text, expected) => {
    const passages = cutPassages(text, 3);
    expect(lengths(passages)).toEqual(expected);
    expect(passages.every((passage) => passage.source === 3)).toBe(true);
    const visible = (value: string): string => value.replace(/\s/g, "");
    expect(visible(passages.map((passage) => passage.text).join(""))).toBe(visible(text));
  });
});

describe("terms", () => {
  it.each<[string, string, string[]]>([
    ["a question of stop words only has none", "What is the latest version of this page? Please tell me.", []],
    ["scripts without spaces become overlapping pairs", "東京タワー", ["東京", "京タ", "タワ", "ワー"]],
    ["a lone character of such a script gives nothing", "は Tokyo", ["tokyo"]],
    ["the last word of a sentence is the word itself", "The capital is Paris.", ["capital", "paris"]],
    [
      "names, addresses and versions hold together",
      "Mail ana@example.org about v1.2.3 in src/app, re-run",
      ["mail", "ana@example.org", "v1.2.3", "src/app", "re-run"],
    ],
  ])("%s", (_name, text, expected) => {
    expect(terms(text)).toEqual(expected);
  });
});

describe("ranking passages", () => {
  const passage = (text: string, source = 0): Passage => ({ source, text });

  it("scores by BM25 as worked out by hand", () => {
    // Three passages of 2, 3 and 1 terms (average 2); "apple" is in two of them:
    // idf = ln(1 + (3 - 2 + 0.5) / (2 + 0.5)) = ln 1.6 = 0.4700036.
    // First: tf 1, length 2 -> 0.4700036 * 1 * 2.2 / (1 + 1.2 * (0.25 + 0.75 * 2 / 2)) = 0.4700036.
    // Second: tf 2, length 3 -> 0.4700036 * 2 * 2.2 / (2 + 1.2 * (0.25 + 0.75 * 3 / 2)) = 0.5665797.
    const passages = [passage("apple banana"), passage("apple apple cherry"), passage("durian")];
    const scores = scorePassages("Apple?", passages);
    expect(scores[0]).toBeCloseTo(0.4700036, 6);
    expect(scores[1]).toBeCloseTo(0.5665797, 6);
    expect(scores[2]).toBe(0);
    // The better one first within the budget, answered in the order given.
    expect(rankPassages("apple", passages, 30)).toEqual([passages[0], passages[1]]);
    expect(rankPassages("apple", passages, 20)).toEqual([passages[1]]);
  });

  it("chooses nothing for a question of stop words only", () => {
    expect(
      rankPassages("What is this page about?", [passage("What is this page about? It is about tea.")], 1000),
    ).toEqual([]);
  });

  it("matches a Japanese question through character pairs", () => {
    const passages = [
      passage("The Eiffel Tower is 330 metres tall."),
      passage("東京タワーの高さは333メートルです。"),
      passage("大阪城は豊臣秀吉が建てました。"),
    ];
    expect(rankPassages("東京タワーはどのくらい高いですか", passages, 1000)).toEqual([passages[1]]);
  });

  it.each<[string, Passage[], number, number[]]>([
    [
      "a list right after a chosen passage comes with it",
      [
        passage("The state capitals are listed below."),
        passage("- Alabama: Montgomery\n- Alaska: Juneau\n- Arizona: Phoenix"),
        passage("- Other things\n- More things\n- Yet more"),
      ],
      1000,
      [0, 1],
    ],
    [
      "not when it comes from another source",
      [
        passage("The state capitals are listed below."),
        passage("- Alabama: Montgomery\n- Alaska: Juneau\n- Arizona: Phoenix", 1),
      ],
      1000,
      [0],
    ],
    [
      "nor when it does not fit the budget",
      [
        passage("The state capitals are listed below."),
        passage("- Alabama: Montgomery\n- Alaska: Juneau\n- Arizona: Phoenix"),
      ],
      60,
      [0],
    ],
  ])("%s", (_name, passages, budget, chosen) => {
    expect(rankPassages("state capitals", passages, budget)).toEqual(chosen.map((index) => passages[index]));
  });
});

describe("harvesting a list", () => {
  const bulletsOf = (source: number, names: string[]): Passage => ({
    source,
    text: names.map((name) => `- ${name}`).join("\n"),
  });
  const table = (source: number, rows: number): Passage => ({
    source,
    text: Array.from({ length: rows }, (_, row) =>
      Array.from({ length: 7 }, (_, cell) => `r${row}c${cell}`).join(" | "),
    ).join("\n"),
  });
  const firstList = [bulletsOf(0, ["a", "b", "c", "d", "e"]), bulletsOf(0, ["f", "g", "h"])];

  it("prefers the earlier source's list over a longer table from a later one", () => {
    const passages = [{ source: 0, text: "Intro." }, ...firstList, table(1, 12)];
    expect(harvestList(passages, 10_000)).toEqual(firstList);
    expect(harvestList(passages, 20)).toEqual([firstList[0]]);
  });

  it("keeps the first five cells of each table row", () => {
    const harvested = harvestList([bulletsOf(0, ["a", "b", "c"]), table(1, 8)], 10_000);
    expect(harvested?.map((passage) => passage.source)).toEqual([1]);
    expect(harvested?.[0]?.text.split("\n")[0]).toBe("r0c0 | r0c1 | r0c2 | r0c3 | r0c4");
  });

  it("finds nothing when no run has eight list lines", () => {
    expect(
      harvestList([bulletsOf(0, ["a", "b", "c", "d"]), bulletsOf(1, ["e", "f", "g", "h"])], 10_000),
    ).toBeUndefined();
  });
});

describe("code lines", () => {
  const text = [
    "[1] Install it with the package manager of your choice.",
    "[2] npm install left-pad",
    "import leftPad from 'left-pad';",
    "- a bullet (not code)",
    "Call it like this: leftPad(value, 5).",
    "Set width = 5 before you call the function:",
    "const padded = leftPad('7', 3, '0');   ",
    "print(padded) #",
    "",
    "   return padded;",
  ].join("\n");

  it("keeps the lines that look like code, without citations and trailing spaces", () => {
    expect(codeLines(text)).toBe(
      [
        "import leftPad from 'left-pad';",
        "Set width = 5 before you call the function:",
        "const padded = leftPad('7', 3, '0');",
        "   return padded;",
      ].join("\n"),
    );
  });

  it("stops before the first line that would pass the budget, counting line breaks", () => {
    expect(codeLines(text, 32)).toBe("import leftPad from 'left-pad';");
    expect(codeLines(text, 31)).toBe("");
  });
});

import { describe, expect, it } from "vitest";
import type { Block } from "./documentModel";
import { parse, parseInline, pictureIds } from "./parse";

const ID = "0123456789abcdef01234567";

describe("parse", () => {
  it.each<[string, string, Block[], { title?: string; droppedImages?: number }?]>([
    [
      "a whole-text fence is read as its inside",
      "```markdown\n# Plan\n\nText\n```",
      [
        { kind: "title", content: [{ text: "Plan" }] },
        { kind: "paragraph", content: [{ text: "Text" }] },
      ],
      { title: "Plan" },
    ],
    [
      "lines under a title stay separate paragraphs until the first heading",
      "# Ann Lee\nEngineer\nann@example.org\n## Work\nLine one\nline two",
      [
        { kind: "title", content: [{ text: "Ann Lee" }] },
        { kind: "paragraph", content: [{ text: "Engineer" }] },
        { kind: "paragraph", content: [{ text: "ann@example.org" }] },
        { kind: "heading", level: 2, content: [{ text: "Work" }] },
        { kind: "paragraph", content: [{ text: "Line one line two" }] },
      ],
      { title: "Ann Lee" },
    ],
    [
      "a level-3 heading splits at its last bar",
      "### Engineer | Acme | 2022 – Present ###",
      [{ kind: "heading", level: 3, content: [{ text: "Engineer | Acme" }], right: "2022 – Present" }],
    ],
    [
      "levels four to six are level 4",
      "#### A\n###### B",
      [
        { kind: "heading", level: 4, content: [{ text: "A" }] },
        { kind: "heading", level: 4, content: [{ text: "B" }] },
      ],
    ],
    [
      "checkboxes, nesting by indentation and continued items",
      "- [x] done\n - one space\n  - two spaces\n    more text\n1. first",
      [
        {
          kind: "list",
          items: [
            { content: [{ text: "☑ done" }], level: 0, ordered: false },
            { content: [{ text: "one space" }], level: 0, ordered: false },
            { content: [{ text: "two spaces more text" }], level: 1, ordered: false },
            { content: [{ text: "first" }], level: 0, ordered: true },
          ],
        },
      ],
    ],
    [
      "a code fence keeps its lines and ignores math and markup",
      "```js\n  let a = $x$;\n# not a heading\n```",
      [{ kind: "code", text: "  let a = $x$;\n# not a heading" }],
    ],
    [
      "page breaks, rules and quotes with two paragraphs",
      "<!-- Page-Break -->\n\\newpage\n* * *\n> one\n> two\n>\n> three",
      [
        { kind: "pageBreak" },
        { kind: "pageBreak" },
        { kind: "rule" },
        { kind: "quote", paragraphs: [[{ text: "one two" }], [{ text: "three" }]] },
      ],
    ],
    [
      "a picture line names a picture; other image lines are dropped and counted",
      `![Chart](picture: ${ID.toUpperCase()} "Q3")\n![Logo](https://example.org/a.png)\nSee ![x](y) and \`![not](counted)\``,
      [
        { kind: "image", picture: ID, caption: "Chart" },
        { kind: "paragraph", content: [{ text: "See  and " }, { text: "![not](counted)", code: true }] },
      ],
      { droppedImages: 2 },
    ],
    [
      "math becomes Unicode text, inline and displayed",
      "Energy $E = mc^2$ here.\n  $$\\frac{1}{2}$$",
      [{ kind: "paragraph", content: [{ text: "Energy E = mc² here. 1/2" }] }],
    ],
  ])("%s", (_name, markdown, blocks, extra = {}) => {
    expect(parse(markdown)).toEqual({ blocks, ...extra });
  });

  it("reads tables: cells, filling, alignment by marks and by amounts", () => {
    const [table] = parse(
      [
        "| **Item** | Cost | Share | Mid | Code |",
        "|---|---|---|:--:|--:|",
        "| **Rent** | $1,200 | 15% | a | `x1` |",
        "| Food **now** | (300.50) | | b |",
        "| Misc | 12 | text | c | y | extra |",
      ].join("\n"),
    ).blocks;
    expect(table).toEqual({
      kind: "table",
      header: [{ text: "Item", bold: true }, { text: "Cost" }, { text: "Share" }, { text: "Mid" }, { text: "Code" }],
      rows: [
        [{ text: "Rent", bold: true }, { text: "$1,200" }, { text: "15%" }, { text: "a" }, { text: "x1", code: true }],
        [{ text: "Food now" }, { text: "(300.50)" }, { text: "" }, { text: "b" }, { text: "" }],
        [{ text: "Misc" }, { text: "12" }, { text: "text" }, { text: "c" }, { text: "y" }],
      ],
      align: ["left", "right", "left", "center", "right"],
    });
  });
});

describe("parseInline", () => {
  it.each([
    [
      "nesting: italic in bold, bold in a link",
      "**a *b* c** [**go**](https://x.org)",
      [
        { text: "a ", bold: true },
        { text: "b", bold: true, italic: true },
        { text: " c", bold: true },
        { text: " " },
        { text: "go", bold: true, link: "https://x.org" },
      ],
    ],
    [
      "code spans hide markup; padded spans lose one space each side",
      "`a*b*` `` `x` `` and ` `",
      [
        { text: "a*b*", code: true },
        { text: " " },
        { text: "`x`", code: true },
        { text: " and " },
        { text: " ", code: true },
      ],
    ],
    [
      "links only for web and mail addresses, in any case",
      "[a](HTTPS://a.org) [m](mailto:x@y.org) [j](javascript:alert(1)) [f](file:///etc)",
      [{ text: "a", link: "HTTPS://a.org" }, { text: " " }, { text: "m", link: "mailto:x@y.org" }, { text: " j f" }],
    ],
    [
      "stars and underscores inside words or beside spaces stay text",
      "2*3*4 snake_case_name a * b * c _x_",
      [{ text: "2*3*4 snake_case_name a * b * c " }, { text: "x", italic: true }],
    ],
    ["image links are removed", "a ![pic](x.png)b", [{ text: "a b" }]],
  ])("%s", (_name, text, runs) => {
    expect(parseInline(text)).toEqual(runs);
  });
});

it("lists the distinct picture ids in order", () => {
  const other = "abcdefabcdefabcdefabcdef";
  const model = parse(`![a](picture:${ID})\n\n![b](picture:${other})\n\n![c](picture:${ID})`);
  expect(pictureIds(model)).toEqual([ID, other]);
});

import { describe, expect, it } from "vitest";
import {
  type Block,
  type Inline,
  markdownFenceBlocks,
  MarkdownStream,
  parseInline,
  parseMarkdown,
  repeatedLineCut,
} from "./markdown";

const text = (t: string, style: { bold?: true; italic?: true; strike?: true } = {}): Inline => ({
  kind: "text",
  text: t,
  ...style,
});
const para = (...lines: string[]): Block => ({ kind: "paragraph", lines: lines.map((l) => [text(l)]) });

describe("parseMarkdown blocks", () => {
  it("gives nothing for a blank text", () => {
    expect(parseMarkdown("")).toEqual([]);
    expect(parseMarkdown(" \n\t\n")).toEqual([]);
  });

  it("keeps consecutive prose lines as lines of one paragraph", () => {
    expect(parseMarkdown("one\n  two  \r\nthree\r\n\nfour")).toEqual([para("one", "two", "three"), para("four")]);
  });

  it.each([
    ["```python and two more\nx = 1\n```", { kind: "code", lang: "python", code: "x = 1", open: false }],
    ["```{python}\nx\n```", { kind: "code", lang: "", code: "x", open: false }],
    ["      ```\n        a\n    b\n```", { kind: "code", lang: "", code: "  a\nb", open: false }],
    ["````\na\n```\nb\n`````", { kind: "code", lang: "", code: "a\n```\nb", open: false }],
    ["~~~c++\n#include <x>\n~~~", { kind: "code", lang: "c++", code: "#include <x>", open: false }],
    ["```js\nlet a;\n", { kind: "code", lang: "js", code: "let a;\n", open: true }],
    ["```\n", { kind: "code", lang: "", code: "", open: true }],
    ["\tcode", { kind: "paragraph", lines: [[text("code")]] }],
  ])("fence %j", (source, block) => {
    expect(parseMarkdown(source)).toEqual([block]);
  });

  it("does not open a fence whose line goes on with a backtick", () => {
    expect(parseMarkdown("```js```")).toEqual([{ kind: "paragraph", lines: [[{ kind: "code", text: "js" }]] }]);
  });

  it.each([
    ["# Title #", 1, "Title"],
    ["###   Three   ", 3, "Three"],
    ["   ###### Six ##", 6, "Six"],
    ["## C# and F#", 2, "C# and F#"],
    ["#  ##", 1, ""],
    ["# ##", 1, "##"],
  ])("heading %j", (source, level, content) => {
    expect(parseMarkdown(source)).toEqual([{ kind: "heading", level, content: content ? [text(content)] : [] }]);
  });

  it.each(["####### seven", "#hashtag", "    # four spaces"])("no heading in %j", (source) => {
    expect(parseMarkdown(source)[0]!.kind).toBe("paragraph");
  });

  it("reads a line of dashes under text as a rule, and spaced asterisks as a rule before a list", () => {
    expect(parseMarkdown("Title\n---")).toEqual([para("Title"), { kind: "rule" }]);
    expect(parseMarkdown("* * *\n_ _ _")).toEqual([{ kind: "rule" }, { kind: "rule" }]);
  });

  it("parses quotes again as blocks, without lazy continuation", () => {
    expect(parseMarkdown("> # Head\n>> deeper\n>\n> - item\nafter")).toEqual([
      {
        kind: "quote",
        blocks: [
          { kind: "heading", level: 1, content: [text("Head")] },
          { kind: "quote", blocks: [para("deeper")] },
          { kind: "list", ordered: false, start: 1, items: [{ blocks: [para("item")] }] },
        ],
      },
      para("after"),
    ]);
  });

  it("reads tables with alignment, escaped pipes and ragged rows", () => {
    const source = "| A | B |\n|:--|--:|\n| 1 | 2 | 3 |\nx \\| y | `a|b`\n\nafter";
    expect(parseMarkdown(source)).toEqual([
      {
        kind: "table",
        header: [[text("A")], [text("B")]],
        align: ["left", "right"],
        rows: [
          [[text("1")], [text("2")], [text("3")]],
          [[text("x | y")], [text("`a")], [text("b`")]],
        ],
      },
      para("after"),
    ]);
  });

  it("needs a pipe in the delimiter line or at the header's start", () => {
    expect(parseMarkdown("a | b\n---")).toEqual([para("a | b"), { kind: "rule" }]);
    expect(parseMarkdown("| a\n---\n| 1")).toEqual([
      { kind: "table", header: [[text("a")]], align: [undefined], rows: [[[text("1")]]] },
    ]);
    expect(parseMarkdown("|a|b|\n|:-:|-|\n")).toEqual([
      { kind: "table", header: [[text("a")], [text("b")]], align: ["center", undefined], rows: [] },
    ]);
  });

  it("shows a table's header as a paragraph line until its delimiter arrives", () => {
    expect(parseMarkdown("| a | b |\n|--")).toEqual([
      { kind: "table", header: [[text("a")], [text("b")]], align: [undefined, undefined], rows: [] },
    ]);
    expect(parseMarkdown("| a | b |\n|")).toEqual([para("| a | b |", "|")]);
  });

  const list = (ordered: boolean, start: number, ...items: Block[][]): Block => ({
    kind: "list",
    ordered,
    start,
    items: items.map((blocks) => ({ blocks })),
  });

  it.each<[string, string, Block[]]>([
    ["numbers with a gap", "1. a\n2. b\n\n3. c", [list(true, 1, [para("a")], [para("b")], [para("c")])]],
    ["a first number with a parenthesis", "3) a\n4. b", [list(true, 3, [para("a")], [para("b")])]],
    ["mixed bullets", "- a\n* b\n• c\n+ d", [list(false, 1, [para("a")], [para("b")], [para("c")], [para("d")])]],
    ["a nested list two spaces in", "- a\n  - b", [list(false, 1, [para("a"), list(false, 1, [para("b")])])]],
    ["a sibling one space in", "- a\n - b", [list(false, 1, [para("a")], [para("b")])]],
    ["bullets then numbers", "- a\n1. b", [list(false, 1, [para("a")]), list(true, 1, [para("b")])]],
    ["lazy continuation", "- a\nstill a\n  more a", [list(false, 1, [para("a", "still a", "more a")])]],
    [
      "a block after the item",
      "- a\n# H",
      [list(false, 1, [para("a")]), { kind: "heading", level: 1, content: [text("H")] }],
    ],
    [
      "an indented paragraph after a blank line",
      "1. a\n\n   more\n2. b",
      [list(true, 1, [para("a"), para("more")], [para("b")])],
    ],
    ["text after a blank line ends the list", "- a\n\nafter", [list(false, 1, [para("a")]), para("after")]],
    [
      "a fence inside an item",
      "- a\n  ```sh\n  ls\n  ```",
      [list(false, 1, [para("a"), { kind: "code", lang: "sh", code: "ls", open: false }])],
    ],
    ["a number without its space yet", "Total\n1.", [para("Total", "1.")]],
  ])("list: %s", (_name, source, blocks) => {
    expect(parseMarkdown(source)).toEqual(blocks);
  });

  it("makes display math blocks and resumes after the closing delimiter", () => {
    expect(parseMarkdown("$$\n\\frac{a}{b}\n$$ and after\nnext")).toEqual([
      { kind: "math", text: "a/b", tex: "\\frac{a}{b}" },
      para("and after", "next"),
    ]);
    expect(parseMarkdown("\\[ x^2 \\]")).toEqual([{ kind: "math", text: "x²", tex: "x^2" }]);
    expect(parseMarkdown("\\[ note \\]")).toEqual([{ kind: "paragraph", lines: [[text("[ note ]")]] }]);
    expect(parseMarkdown("$$\n\\begin{matrix} a \\\\ b \\end{matrix}")).toEqual([
      { kind: "math", text: "a\nb", tex: "\\begin{matrix} a \\\\ b \\end{matrix}" },
    ]);
    expect(parseMarkdown("$$\n")).toEqual([]);
    expect(parseMarkdown("text\n$$x$$")).toEqual([para("text"), { kind: "math", text: "x", tex: "x" }]);
  });
});

describe("parseInline", () => {
  it.each<[string, Inline[]]>([
    ["snake_case_name", [text("snake_case_name")]],
    ["w*o*rd", [text("w"), text("o", { italic: true }), text("rd")]],
    ["**a *b* c**", [text("a ", { bold: true }), text("b", { bold: true, italic: true }), text(" c", { bold: true })]],
    ["***both***", [text("both", { bold: true, italic: true })]],
    ["__bold__ and _it_", [text("bold", { bold: true }), text(" and "), text("it", { italic: true })]],
    ["__not__bold", [text("__not__bold")]],
    ["~~gone~~", [text("gone", { strike: true })]],
    ["** not bold **", [text("** not bold **")]],
    ["**open bold", [text("**open bold")]],
    ["2 * 3 * 4", [text("2 * 3 * 4")]],
    ["a `` code `` b", [text("a "), { kind: "code", text: "code" }, text(" b")]],
    ["`` ` ``", [{ kind: "code", text: "`" }]],
    ["`  `", [{ kind: "code", text: "  " }]],
    ["`**x**`", [{ kind: "code", text: "**x**" }]],
    ["`open code", [text("`open code")]],
    ["[docs](https://a.example/x)", [{ kind: "link", url: "https://a.example/x", children: [text("docs")] }]],
    ['[t]( <https://a.example/p> "title" )', [{ kind: "link", url: "https://a.example/p", children: [text("t")] }]],
    ["[**b**](MAILTO:x@y.z)", [{ kind: "link", url: "MAILTO:x@y.z", children: [text("b", { bold: true })] }]],
    ["[file](notes.md)", [text("file")]],
    ["[t](javascript:alert(1))", [text("t")]],
    [
      "![img](https://a.example/i.png)",
      [text("!"), { kind: "link", url: "https://a.example/i.png", children: [text("img")] }],
    ],
    [
      "[open](https://a.example",
      [text("[open]("), { kind: "link", url: "https://a.example", children: [text("https://a.example")] }],
    ],
    [
      "see https://a.example/x.",
      [text("see "), { kind: "link", url: "https://a.example/x", children: [text("https://a.example/x")] }, text(".")],
    ],
    [
      "https://en.wikipedia.org/wiki/Set_(mathematics)",
      [
        {
          kind: "link",
          url: "https://en.wikipedia.org/wiki/Set_(mathematics)",
          children: [text("https://en.wikipedia.org/wiki/Set_(mathematics)")],
        },
      ],
    ],
    [
      "<https://a.example>",
      [text("<"), { kind: "link", url: "https://a.example", children: [text("https://a.example")] }, text(">")],
    ],
    [
      "*https://a.example*",
      [{ kind: "link", url: "https://a.example", children: [text("https://a.example", { italic: true })] }],
    ],
    ["HTTP://a.example", [text("HTTP://a.example")]],
    ["USD$5 and $6", [text("USD$5 and $6")]],
    ["$x^2$", [{ kind: "math", text: "x²", tex: "x^2" }]],
    ["a $\\,$ b", [text("a  b")]],
    ["\\(see above\\) and \\$", [text("(see above) and $")]],
    ["**$x$**", [{ kind: "math", text: "x", tex: "x" }]],
  ])("%j", (source, parts) => {
    expect(parseInline(source)).toEqual(parts);
  });

  it("applies the flags in force to text and link children but not to code or math", () => {
    expect(parseInline("a [b](https://c.d) `e` $f$", { bold: true })).toEqual([
      text("a ", { bold: true }),
      { kind: "link", url: "https://c.d", children: [text("b", { bold: true })] },
      text(" ", { bold: true }),
      { kind: "code", text: "e" },
      text(" ", { bold: true }),
      { kind: "math", text: "f", tex: "f" },
    ]);
  });
});

describe("markdownFenceBlocks", () => {
  it.each([
    ["md", "one\n\ntwo", false],
    ["MD", "- a\n- b", true],
    [" gfm ", "| a |\n|---|", true],
    ["markdown", "## head", true],
    ["text", "# head", false],
    ["", "# head", false],
  ])("%j with %j", (lang, code, formatted) => {
    expect(markdownFenceBlocks(lang, code) !== undefined).toBe(formatted);
  });
});

// Texts whose blocks end only on a later line: fences with blank lines and longer closers, math
// with text after its closing delimiter, lists that go on after blank lines, a table that turns
// a paragraph's last line into its header, quotes, and every kind of line break.
const GROWING_TEXTS: [string, string][] = [
  [
    "fences",
    "Intro line\n\n````python\ndef f():\n\n    return 1\n```\nstill code\n`````\n\n~~~\nplain\n~~~\ntail\n\n```\nopen to the end",
  ],
  ["math", "Before\n$$\n\\frac{a}{b}\n\n= c\n$$ and after\nnext line\n\n\\[\nx^2\n\\]\n$$y$$\n$$\n\n$$ $$\nend"],
  [
    "lists",
    "1. one\n2. two\n   - nested\n\n     more of nested\n\n3. three\nlazy line\n\n10) other\n\n- bullet\n\n  continued\n\n- next\n  ```\n  code in item\n\n  ```\nafter the list\n* * *\n",
  ],
  [
    "tables",
    "A paragraph\n| a | b |\n|:--|--:|\n| 1 | 2 |\n| `x|y` | **3** |\n\n| lone | header |\nnot a delimiter\n\n| h |\n|---|\n\nText before\n| cell\n- item\n",
  ],
  ["quotes and headings", "# Title\n> quoted\n> > deeper\n>\n> - item\nafter\n## Second ##\ntext\n---\n***\n"],
  ["line breaks", "one\r\ntwo\r\rthree\r\n\r\n\tindented\r| a |\r\n|---|\r\n| 1 |\r\n\r\n$$\rx\r$$ rest\r\nlast\r"],
];

describe("MarkdownStream", () => {
  it.each(GROWING_TEXTS)("reads every prefix of %s as parseMarkdown does", (_name, source) => {
    const stream = new MarkdownStream();
    for (let end = 0; end <= source.length; end++) {
      const prefix = source.slice(0, end);
      expect(stream.read(prefix), JSON.stringify(prefix)).toEqual(parseMarkdown(prefix));
    }
  });

  it("reads texts arriving in pieces of several sizes as parseMarkdown does", () => {
    const source = GROWING_TEXTS.map(([, text]) => text).join("\n\n");
    for (const size of [2, 3, 7, 16, 41]) {
      const stream = new MarkdownStream();
      for (let end = size; end < source.length + size; end += size) {
        const prefix = source.slice(0, end);
        expect(stream.read(prefix), `${size}: ${JSON.stringify(prefix)}`).toEqual(parseMarkdown(prefix));
      }
    }
  });

  it("keeps settled blocks as the same objects while the text grows", () => {
    const stream = new MarkdownStream();
    const first = stream.read("# Title\n\nA paragraph.\n\n```js\nlet a;\n```\n\nmore");
    const later = stream.read("# Title\n\nA paragraph.\n\n```js\nlet a;\n```\n\nmore text\n\nand more\n");
    expect(later[0]).toBe(first[0]);
    expect(later[1]).toBe(first[1]);
    expect(later.slice(0, 3)).toEqual(first.slice(0, 3));
  });

  it("reads again from the start when the text changes before its end", () => {
    const stream = new MarkdownStream();
    stream.read("First paragraph.\n\nSecond one.\n\nThird one.\n\nFourth");
    const changed = "First [1] paragraph.\n\nSecond one.\n\nThird one.\n\nFourth and last.";
    expect(stream.read(changed)).toEqual(parseMarkdown(changed));
    expect(stream.read("```\nx")).toEqual(parseMarkdown("```\nx"));
    expect(stream.read("")).toEqual([]);
  });
});

describe("repeatedLineCut", () => {
  const sentence = "This sentence keeps coming back again.";
  it("cuts after the first of three equal complete lines", () => {
    const head = `Intro\n${sentence}\n`;
    const repeated = `${head}- **${sentence.toUpperCase()}**\n\n---\n## ${sentence}  \npartial`;
    expect(repeatedLineCut(repeated)).toBe(head.length - 1);
  });

  it.each([
    ["fewer than three", `${sentence}\n${sentence}\n`],
    ["a short line", "short line here\nshort line here\nshort line here\n"],
    ["a different newest line", `${sentence}\n${sentence}\n${sentence}\nsomething else entirely\n`],
    ["table rows", `| ${sentence} |\n| ${sentence} |\n| ${sentence} |\n`],
    ["inside an open code block", `\`\`\`\n${sentence}\n${sentence}\n${sentence}\n`],
    ["only a partial last line", sentence],
  ])("gives nothing for %s", (_name, source) => {
    expect(repeatedLineCut(source)).toBeUndefined();
  });

  it("still cuts after a closed code block", () => {
    const head = `\`\`\`\ncode\n\`\`\`\n${sentence}\n`;
    expect(repeatedLineCut(`${head}${sentence}\n${sentence}\n`)).toBe(head.length - 1);
  });
});

describe("hostile nesting", () => {
  function depthOf(blocks: Block[]): number {
    let deepest = 0;
    for (const block of blocks) {
      if (block.kind === "quote") deepest = Math.max(deepest, 1 + depthOf(block.blocks));
      if (block.kind === "list") for (const item of block.items) deepest = Math.max(deepest, 1 + depthOf(item.blocks));
    }
    return deepest;
  }

  it("reads 100,000 nested quote markers, showing the deepest as plain text", () => {
    const blocks = parseMarkdown(">".repeat(100_000) + " deep");
    expect(depthOf(blocks)).toBeLessThanOrEqual(32);
    expect(JSON.stringify(blocks)).toContain(">".repeat(1000));
    expect(JSON.stringify(blocks)).toContain("deep");
  });

  it("reads 2,000 quote lines of growing depth", () => {
    const lines = Array.from({ length: 2000 }, (_, i) => ">".repeat(i + 1) + " level " + i);
    expect(depthOf(parseMarkdown(lines.join("\n")))).toBeLessThanOrEqual(32);
  });

  it("reads deeply nested lists", () => {
    const lines = Array.from({ length: 1500 }, (_, i) => " ".repeat(2 * i) + "- item " + i);
    const blocks = parseMarkdown(lines.join("\n"));
    expect(depthOf(blocks)).toBeLessThanOrEqual(32);
    expect(JSON.stringify(blocks)).toContain("item 1499");
  });

  it("reads 100,000 nested braces in inline and display math", () => {
    const tex = "{".repeat(100_000) + "x" + "}".repeat(100_000);
    expect(parseMarkdown(`$$\n${tex}\n$$`)[0]!.kind).toBe("math");
    expect(parseMarkdown(`a $${tex}$ b`)[0]!.kind).toBe("paragraph");
    const shorter = "{".repeat(1500) + "x" + "}".repeat(1500);
    expect(parseInline(`$${shorter}$`)[0]!.kind).toBe("math");
  });

  it("reads long runs of emphasis and link characters", () => {
    for (const line of [
      "*_".repeat(50_000),
      "[".repeat(100_000),
      "`".repeat(100_000),
      "**a ".repeat(2000),
      "~~".repeat(50_000),
    ]) {
      expect(parseMarkdown(line).length).toBe(1);
    }
  });

  it("reads a very long line in pieces that keep their formatting", () => {
    const words = "**bold** and `code` ".repeat(1000);
    const parts = parseInline(words);
    expect(parts.filter((p) => p.kind === "code")).toHaveLength(1000);
    expect(parts.filter((p) => p.kind === "text" && p.bold)).toHaveLength(1000);
    expect(parts.map((p) => (p.kind === "link" ? "" : p.text)).join("")).toBe("bold and code ".repeat(1000));
  });
});

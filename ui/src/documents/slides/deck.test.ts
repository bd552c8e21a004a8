import { describe, expect, it } from "vitest";
import { slides, type Slide } from "./deck";

const LOADED = "aaaaaaaaaaaaaaaaaaaaaaaa";
const MISSING = "bbbbbbbbbbbbbbbbbbbbbbbb";

const outline = (slide: Slide) => {
  const base = { kind: slide.kind, title: slide.title } as Record<string, unknown>;
  if (slide.notes !== undefined) base.notes = slide.notes;
  if (slide.kind === "title" || slide.kind === "closing") base.lines = slide.lines;
  if (slide.kind === "content") {
    if (slide.text) base.text = slide.text.map((runs) => runs.map((run) => run.text).join(""));
    if (slide.items) base.items = slide.items.length;
    if (slide.picture) base.picture = slide.picture.id;
    if (slide.table) base.rows = slide.table.rows.length;
  }
  return base;
};

describe("slides", () => {
  it("makes title, content, section and closing slides, without numbering in titles", () => {
    const deck = slides(
      [
        "# Launch plan",
        "Q3 2025",
        "Team North",
        "## Slide 1: Goals",
        "- Grow",
        "- Hire",
        "## Agenda",
        "## Thank you",
        "Questions welcome",
      ].join("\n\n"),
      [],
    );
    expect(deck.title).toBe("Launch plan");
    expect(deck.slides.map(outline)).toEqual([
      { kind: "title", title: "Launch plan", lines: ["Q3 2025", "Team North"] },
      { kind: "content", title: "Goals", items: 2 },
      { kind: "section", title: "Agenda" },
      { kind: "closing", title: "Thank you", lines: ["Questions welcome"] },
    ]);
  });

  it.each([
    [
      "thirty one-line bullets over three slides",
      ["## Points", ...Array.from({ length: 30 }, (_, index) => `- point ${index + 1}`)].join("\n"),
      [
        { kind: "content", title: "Points", items: 10 },
        { kind: "content", title: "Points (continued)", items: 10 },
        { kind: "content", title: "Points (continued)", items: 10 },
      ],
    ],
    [
      "a table of twenty rows in groups of eight, the first with the first paragraph",
      [
        "## Data",
        "",
        "Intro",
        "",
        "Second",
        "",
        "| A | B |",
        "|---|---|",
        ...Array.from({ length: 20 }, (_, index) => `| ${index} | x |`),
      ].join("\n"),
      [
        { kind: "content", title: "Data", text: ["Intro"], rows: 8 },
        { kind: "content", title: "Data (continued)", rows: 8 },
        { kind: "content", title: "Data (continued)", rows: 4 },
      ],
    ],
    ["a section holding only a missing picture", `## Chart\n\n![c](picture:${MISSING})`, []],
    [
      "a section holding only a loaded picture",
      `## Chart\n\n![The chart](picture:${LOADED})`,
      [{ kind: "content", title: "Chart", picture: LOADED }],
    ],
    [
      "a quote with notes",
      "## Motto\n\n> Ship it.\n\nNotes: say hello\n\nnote: and wave",
      [{ kind: "quote", title: "Motto", notes: "say hello\nand wave" }],
    ],
    [
      "a long text beside a picture is split from it",
      `## Story\n\n${"word ".repeat(500)}\n\n![p](picture:${LOADED})`,
      [
        { kind: "content", title: "Story", text: ["word ".repeat(500).trim()] },
        { kind: "content", title: "Story (continued)", picture: LOADED },
      ],
    ],
  ])("%s", (_name, markdown, expected) => {
    expect(slides(markdown, [LOADED]).slides.slice(1).map(outline)).toEqual(expected);
  });

  it("keeps a top-level item with its sub-items on one slide", () => {
    // 99 characters: two lines at 78 a line, and two at 72 for a sub-item.
    const long = "word ".repeat(20).trim();
    const markdown = ["## S", ...Array.from({ length: 4 }, () => `- ${long}`), `- ${long}`, `  - ${long}`].join("\n");
    expect(
      slides(markdown, [])
        .slides.slice(1)
        .map((slide) => slide.kind === "content" && slide.items?.length),
    ).toEqual([4, 2]);
  });

  it("takes the deck title from the first section without a document title", () => {
    expect(slides("## Section 2. Budget\n\ntext", []).title).toBe("Budget");
    expect(slides("plain words", []).title).toBe("Presentation");
  });
});

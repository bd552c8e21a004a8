import { beforeAll, describe, expect, it } from "vitest";
import { loadFontFiles } from "../fonts";
import { readFontsFromDisk } from "../testing/fonts";
import { loadWord, type Piece, type WordFile, type WordParagraph } from "../word/load";
import { createMetrics, type Metrics } from "../word/metrics";
import { docxOutline } from "./outline";
import { docx, paragraph } from "../word/testing/docx";
import { EMPTY_CONTENT, reworkDocx, TOO_LONG_TO_REWORK } from "./rework";
import { PLAN_OUTLINE, RESUME_OUTLINE, plan, resume } from "./testing/resume";

let metrics: Metrics;
let original: Uint8Array;
beforeAll(async () => {
  readFontsFromDisk();
  metrics = createMetrics(await loadFontFiles());
  original = await resume();
});

const lines = RESUME_OUTLINE.split("\n");
const edited = (index: number, line: string) => lines.map((old, at) => (at === index ? line : old)).join("\n");
const paragraphs = (file: WordFile) => file.items.filter((item): item is WordParagraph => item.kind === "p");
const texts = (paragraph: WordParagraph) =>
  paragraph.pieces.filter((piece): piece is Extract<Piece, { kind: "text" }> => piece.kind === "text");

async function rework(content: string, asked = "") {
  const result = await reworkDocx(original, content, metrics, { asked });
  return { ...result, file: await loadWord(result.bytes), outline: await docxOutline(result.bytes) };
}

describe("reworkDocx", { timeout: 60_000 }, () => {
  it("changes one word and keeps every other word's formatting and the rest of the file", async () => {
    const { file, changes, problems, outline } = await rework(edited(4, "- Built **fast** *search* tools for 5 teams"));
    expect(problems).toEqual([]);
    expect(changes).toEqual(["Changed “Built fast search tools for 3 teams” → “Built fast search tools for 5 teams”"]);
    expect(outline).toBe(edited(4, "- Built **fast** *search* tools for 5 teams"));
    const pieces = texts(paragraphs(file)[4]!);
    expect(pieces.map((piece) => [piece.text, piece.props.bold, piece.props.italic, piece.props.font])).toEqual([
      ["Built ", false, false, "Georgia"],
      ["fast", true, false, "Georgia"],
      [" ", false, false, "Georgia"],
      ["search", false, true, "Georgia"],
      [" tools for 5 teams", false, false, "Georgia"],
    ]);
    // Untouched paragraphs keep their XML as it was.
    const before = await loadWord(original);
    for (const index of [0, 1, 3, 5, 6, 7, 8, 9]) {
      const old = paragraphs(before)[index]!;
      const now = paragraphs(file)[index]!;
      expect(file.xml.slice(now.el.start, now.el.end)).toBe(before.xml.slice(old.el.start, old.el.end));
    }
  });

  it("gives a bullet added between two their look and their space before", async () => {
    const content = [...lines.slice(0, 5), "- Mentored four new engineers", ...lines.slice(5)].join("\n");
    const { file, changes, outline } = await rework(content);
    expect(changes).toEqual(["Added “Mentored four new engineers”"]);
    expect(outline).toBe(content);
    const added = paragraphs(file)[5]!;
    expect(added.props.numbering).toEqual({ numId: "1", ilvl: 0 });
    expect(added.props.before).toBe(3);
    expect(texts(added)[0]!.props).toMatchObject({ font: "Georgia", size: 11, bold: false });
  });

  it("keeps tab-aligned dates on the right when the text before them grows", async () => {
    const { file } = await rework(edited(3, "**Principal Engineer**, Korvel Labs ⇥ 2022 – Present"));
    const job = paragraphs(file)[3]!;
    expect(job.pieces.filter((piece) => piece.kind === "tab")).toHaveLength(1);
    expect(job.props.tabs).toEqual([{ pos: 468, align: "right" }]);
    expect(texts(job).map((piece) => [piece.text, piece.props.bold])).toEqual([
      ["Principal Engineer", true],
      [", Korvel Labs", false],
      ["2022 – Present", false],
    ]);
  });

  it("keeps a table as it is when the rewritten outline carries its rows", async () => {
    const content = PLAN_OUTLINE.replace("on Friday", "on Monday");
    const result = await reworkDocx(await plan(), content, metrics, { asked: "Move the launch to Monday" });
    expect(result.changes).toEqual(["Changed “The launch is on Friday.” → “The launch is on Monday.”"]);
    expect(await docxOutline(result.bytes)).toBe(content);
  });

  it("puts back what was not asked for and reports it", async () => {
    const cases: { content: string; asked?: string; outline: string; problems: string[] }[] = [
      {
        content: edited(0, "# Janet Doe-Smith"),
        outline: RESUME_OUTLINE,
        problems: [
          "kept the title “Jane Doe” (the new version changed it to “Janet Doe-Smith”, which wasn't asked for)",
        ],
      },
      {
        content: edited(0, "# Janet Doe-Smith"),
        asked: "Change my name to Janet Doe-Smith",
        outline: edited(0, "# Janet Doe-Smith"),
        problems: [],
      },
      {
        content: edited(1, "jane@elsewhere.org | +1 555 123 4567 | [janedoe.dev](https://janedoe.dev)"),
        outline: RESUME_OUTLINE,
        problems: [
          "kept “jane@doe.com | +1 555 123 4567 | janedoe.dev” as it was (the new version had jane@elsewhere.org, which isn't in the file or the message)",
        ],
      },
    ];
    for (const { content, asked, outline, problems } of cases) {
      const result = await rework(content, asked);
      expect(result.problems).toEqual(problems);
      expect(result.outline).toBe(outline);
    }
  });

  it("refuses an empty or much shortened document", async () => {
    await expect(reworkDocx(original, "```\n```", metrics, { asked: "" })).rejects.toThrow(EMPTY_CONTENT);
    await expect(reworkDocx(original, "# Jane Doe\n- Cut build times by 40%", metrics, { asked: "" })).rejects.toThrow(
      '"content" must be the WHOLE document with your changes (it had 2 of 10 paragraphs). Send every line again, changed or not.',
    );
  });

  it("refuses to weigh more line pairs than its bound, before scoring any", async () => {
    // 4,000 paragraphs of a few bytes each against an answer as long: sixteen million pairs.
    const many = Array.from({ length: 4_000 }, (_, index) => `Line ${index}`);
    const file = await docx({ body: many.map((text) => paragraph([[text]])).join("") });
    await expect(reworkDocx(file, many.join("\n"), metrics, { asked: "" })).rejects.toThrow(TOO_LONG_TO_REWORK);
  });

  it("adds a relationship for a new link and removes lines left out", async () => {
    const content = [
      ...lines.slice(0, 7),
      "- Moved billing to [a new platform](https://platform.example.com)",
      ...lines.slice(8, 9),
    ].join("\n");
    const { file, changes } = await rework(content, "Link the platform to https://platform.example.com");
    expect(changes).toContain("Removed “BSc Computer Science, Lund University”");
    const link = texts(paragraphs(file)[7]!).find((piece) => piece.link !== undefined);
    expect(link).toMatchObject({ text: "a new platform", link: "https://platform.example.com" });
    expect([...file.rels.values()].filter((rel) => rel.type === "hyperlink")).toHaveLength(2);
  });
});

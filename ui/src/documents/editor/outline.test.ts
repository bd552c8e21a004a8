import { describe, expect, it } from "vitest";
import { docxOutline, parseOutline, similarity } from "./outline";
import { PLAN_OUTLINE, RESUME_OUTLINE, nestedPrices, plan, resume } from "./testing/resume";

describe("the outline of a Word file", () => {
  it("shows a résumé line by line and reads back into the same lines and zones", async () => {
    const outline = await docxOutline(await resume());
    expect(outline).toBe(RESUME_OUTLINE);
    const parsed = parseOutline(outline);
    expect(parsed.map((line) => line.kind)).toEqual([
      "h1",
      "body",
      "h2",
      "body",
      "bullet",
      "bullet",
      "body",
      "bullet",
      "h2",
      "body",
    ]);
    expect(parsed.map((line) => line.line)).toEqual(outline.split("\n").map((line) => line.replace(/^(#+|-) /, "")));
    expect(parsed[1]!.zones[0]!.at(-1)).toEqual({
      text: "janedoe.dev",
      bold: false,
      italic: false,
      link: "https://janedoe.dev",
    });
    expect(parsed[3]!.zones.map((zone) => zone.map((run) => [run.text, run.bold]))).toEqual([
      [
        ["Senior Engineer", true],
        [", Korvel", false],
      ],
      [["2022 – Present", false]],
    ]);
  });

  it("shows every cell of a table, and its rows read back as no paragraph", async () => {
    const outline = await docxOutline(await plan());
    expect(outline).toBe(PLAN_OUTLINE);
    expect(parseOutline(outline).map((line) => [line.kind, line.zones[0]!.map((run) => run.text).join("")])).toEqual([
      ["h2", "Launch plan"],
      ["body", "Who does what before the launch:"],
      ["body", "| Ask Ben first."],
      ["body", "The launch is on Friday."],
    ]);
  });

  it("shows a table inside a cell within its cell", async () => {
    expect(await docxOutline(await nestedPrices())).toBe(
      [
        "[Table 1, kept as it is]",
        "| Item | Prices |",
        "| --- | --- |",
        "| Tea | By size: [table: Small · 3 €; Large · 5 € \\| 6 €] |",
      ].join("\n"),
    );
  });

  it("reads markers, escapes, breaks and lines that carry no paragraph", () => {
    const parsed = parseOutline(
      "```\n### Deep\n* star item\n2) second\n[Table 1, kept as it is: A | B]\n---\n\\*not italic\\* snake_case <br/> next",
    );
    expect(parsed.map((line) => line.kind)).toEqual(["h3", "bullet", "number", "body"]);
    expect(parsed[3]!.zones[0]!.map((run) => run.text)).toEqual(["*not italic* snake_case", "\n", "next"]);
  });

  it("measures likeness by shared words, ignoring markers and link addresses", () => {
    expect(similarity("- Cut build times by 40%", "- Cut build times by 40%")).toBe(1);
    expect(similarity("[site](https://a.example)", "site")).toBe(1);
    expect(similarity("Cut build times by 40%", "Cut build times by 50%")).toBeCloseTo(0.8);
    expect(similarity("Experience", "Education")).toBe(0);
  });
});

import { describe, expect, it } from "vitest";
import { PREVIEW_TEXT_LIMIT, pickedFile } from "./knowledgeView";

describe("the preview of a picked file", () => {
  // A label or a cell far longer than the screen shows: a whole line of a file, astral characters
  // included so that a cut between the halves of a pair would show.
  const long = "😀".repeat(PREVIEW_TEXT_LIMIT) + "x".repeat(5_000_000);
  const sheet = {
    index: 0,
    label: long,
    headerRow: 1,
    columns: [
      { label: long, kind: "text", unreadable: 0 },
      { label: "Amount", kind: "number", unreadable: 2 },
    ],
    sample: [
      [long, "12"],
      ["short", 7],
    ],
    rows: 2,
    skipped: 0,
    dayFirst: true,
  };
  const picked = pickedFile({ token: "t", name: "big.csv", kind: "table", sheets: [sheet] });
  const shown = picked.sheets[0]!;

  it.each([
    ["the sheet's name", shown.label],
    ["a column's label", shown.columns[0]!.label],
    ["a sample cell", shown.sample[0]![0]],
  ])("cuts %s to the display length in whole characters", (_, text) => {
    expect(text).toBe("😀".repeat(PREVIEW_TEXT_LIMIT));
  });

  it("keeps short texts and everything else as sent", () => {
    expect(shown.columns[1]).toEqual({ label: "Amount", kind: "number", unreadable: 2 });
    expect(shown.sample).toEqual([
      ["😀".repeat(PREVIEW_TEXT_LIMIT), "12"],
      ["short", ""],
    ]);
    expect([shown.index, shown.headerRow, shown.rows, shown.skipped, shown.dayFirst]).toEqual([0, 1, 2, 0, true]);
  });
});

import { describe, expect, it } from "vitest";
import type { Cell } from "./chart";
import {
  csvFileBytes,
  csvFileName,
  csvText,
  nextSort,
  rowCountText,
  sortRows,
  tabText,
  type SortOrder,
} from "./dataTable";

describe("sorting a data table", () => {
  const rows: Cell[][] = [
    ["b", 10],
    ["a", null],
    ["c", 9],
    ["d", 100],
    ["e", null],
  ];
  const column = (sorted: Cell[][], index: number) => sorted.map((row) => row[index]);

  it.each([
    ["descending numbers", { column: 1, direction: "descending" }, [100, 10, 9, null, null]],
    ["ascending numbers", { column: 1, direction: "ascending" }, [9, 10, 100, null, null]],
  ] as const)("keeps empty cells last: %s", (_, order, expected) => {
    expect(column(sortRows(rows, order as SortOrder), 1)).toEqual(expected);
  });

  it("compares text in locale order", () => {
    const words: Cell[][] = [["éclair"], ["Zebra"], ["apple"], [null], ["Eagle"]];
    expect(column(sortRows(words, { column: 0, direction: "ascending" }), 0)).toEqual([
      "apple",
      "Eagle",
      "éclair",
      "Zebra",
      null,
    ]);
  });

  it("sorts a new column descending and turns the same one around", () => {
    const first = nextSort(undefined, 2);
    expect(first).toEqual({ column: 2, direction: "descending" });
    const second = nextSort(first, 2);
    expect(second).toEqual({ column: 2, direction: "ascending" });
    expect(nextSort(second, 2)).toEqual(first);
    expect(nextSort(second, 0)).toEqual({ column: 0, direction: "descending" });
  });
});

describe("copying and saving a data table", () => {
  const columns = ["name", "note", "amount"];
  const rows: Cell[][] = [
    ["Acme, Inc.", 'said "hi"', 12.5],
    ["Two\nlines", null, -3],
  ];

  it("writes CSV with quoted cells, and tabs between cells for copying", () => {
    expect(csvText(columns, rows)).toBe('name,note,amount\n"Acme, Inc.","said ""hi""",12.5\n"Two\nlines",,-3');
    expect(tabText(columns, rows)).toBe('name\tnote\tamount\n"Acme, Inc."\t"said ""hi"""\t12.5\n"Two\nlines"\t\t-3');
  });

  it("starts the file with a byte-order mark", () => {
    expect([...csvFileBytes(["a"], [[1]])]).toEqual([0xef, 0xbb, 0xbf, 0x61, 0x0a, 0x31]);
  });

  it.each([
    ["Revenue: 2024/25", "Revenue 202425.csv"],
    [":/", "data.csv"],
    [undefined, "data.csv"],
    ["  Top clients — FY_2025-26  ", "Top clients  FY_2025-26.csv"],
    ["x".repeat(70), `${"x".repeat(60)}.csv`],
    // A name in a script of three bytes a letter stays within what the documents folder takes.
    ["売".repeat(60), `${"売".repeat(38)}.csv`],
  ])("saves %j as %j", (title, name) => {
    expect(csvFileName(title)).toBe(name);
  });

  it.each([
    [1, false, "1 rows"],
    [1234, true, "1,234+ rows"],
  ])("counts %i rows (truncated: %s) as %j", (count, truncated, text) => {
    expect(rowCountText(count, truncated)).toBe(text);
  });
});

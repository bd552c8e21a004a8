import { describe, expect, it } from "vitest";
import { citedPassage, findDocument, findNote, readArguments, rowsText, sqlSummary } from "./agentReading";
import { dataset, document } from "./testing/datasets";

describe("reading a call's arguments", () => {
  it.each([
    ["", {}],
    ["  ", {}],
    ['{"sql":"SELECT 1"}', { sql: "SELECT 1" }],
    ["[1]", undefined],
    ["null", undefined],
    ['"text"', undefined],
    ["{sql: 1}", undefined],
  ])("%j", (text, expected) => {
    expect(readArguments(text)).toEqual(expected);
  });
});

describe("finding a document by the name the model gives", () => {
  const scope = [
    dataset(1, "Policies", {
      documents: [
        document(1, "Refund policy.pdf"),
        document(2, "Handbook 2025.docx"),
        document(3, "Empty scan.pdf", { passages: 0 }),
      ],
    }),
  ];
  it.each([
    ["Refund policy.pdf", 1],
    ["  REFUND POLICY.PDF ", 1],
    ["“Refund policy.pdf”", 1],
    ['"handbook 2025"', 2],
    ["handbook 2025.pdf", 2],
    ["handbook", 2],
    ["the Refund policy.pdf from March", 1],
    ["Empty scan.pdf", undefined],
    ["", undefined],
    [".pdf", undefined],
  ])("%j", (given, id) => {
    expect(findDocument(scope, given)?.id).toBe(id);
  });

  it("takes the only readable document when none is named", () => {
    const one = [
      dataset(1, "Policies", {
        documents: [document(1, "Refund policy.pdf"), document(3, "Scan.pdf", { passages: 0 })],
      }),
    ];
    expect(findDocument(one, "")?.id).toBe(1);
  });
});

it.each([
  [12, true],
  ["[12]", true],
  [" 12 ", true],
  ["[13]", false],
  ["twelve", false],
  [null, false],
])("finds note %j: %s", (id, found) => {
  const scope = [
    dataset(1, "Sales"),
    dataset(2, "Policies", {
      notes: [{ id: 12, datasetId: 2, text: "Fact", origin: "user", createdAt: 0, updatedAt: 0 }],
    }),
  ];
  expect(findNote(scope, id) !== undefined).toBe(found);
});

describe("the summary of an untitled query", () => {
  it.each([
    ["SELECT strftime('%Y-%m', date) AS month, SUM(amount) FROM sales GROUP BY month ORDER BY month", "sales by month"],
    ["SELECT SUM(amount) FROM `sales` GROUP BY strftime('%Y-%m', date)", "sales by month"],
    ['SELECT * FROM "leads" WHERE x = 1 LIMIT 5', "leads"],
    [
      'SELECT region, source, COUNT(*) FROM leads GROUP BY "region", source HAVING COUNT(*) > 2',
      "leads by region, source",
    ],
    [
      "SELECT 1 FROM t GROUP BY a_very_long_column_name, another_long_column_name, third",
      "t by a_very_long_column_name, another_long_co",
    ],
    ["SELECT 1 + 1", "your data"],
  ])("%s", (sql, summary) => {
    expect(sqlSummary(sql)).toBe(summary);
  });
});

describe("rows as the model reads them", () => {
  it("quotes cells that need it, rounds numbers and leaves nulls empty", () => {
    const text = rowsText(
      ["name", "amount", "note"],
      [
        ["Acme, Inc.", 1234.5678, null],
        ['The "big" one', 0.000123456789, "line\nbreak"],
        [true, 12, "plain"],
      ],
      false,
      10,
    );
    expect(text).toBe(
      'name,amount,note\n"Acme, Inc.",1234.57,\n"The ""big"" one",0.000123457,"line\nbreak"\ntrue,12,plain',
    );
  });

  it.each([
    [5, false, 3, "(2 rows not shown: aggregate in SQL instead of listing rows)"],
    [3, true, 3, "(more rows not shown: aggregate in SQL instead of listing rows)"],
    [3, false, 3, "2"],
  ])("%i rows, truncated %s, showing %i: the last line is %j", (count, truncated, limit, last) => {
    const rows = Array.from({ length: count }, (_, index) => [index]);
    expect(rowsText(["n"], rows, truncated, limit).split("\n").at(-1)).toBe(last);
  });
});

describe("a cited passage", () => {
  it.each([
    ["  a \t\t b  \n c ", "a b \n c"],
    ["x".repeat(800), "x".repeat(800)],
    ["x".repeat(801), `${"x".repeat(799)}…`],
    [`${"y ".repeat(700)}`, `${"y ".repeat(399)}y…`],
  ])("%j", (text, passage) => {
    expect(citedPassage(text)).toBe(passage);
  });
});

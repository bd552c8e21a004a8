import { describe, expect, it } from "vitest";
import { parse } from "../parse";
import { csvText, readCell, sheetsOf } from "./sheets";

const RUPEE = '[>=10000000]"₹"##\\,##\\,##\\,##0;[>=100000]"₹"##\\,##\\,##0;"₹"#,##0';

describe("readCell", () => {
  it.each([
    ["1,00,000", { kind: "number", value: 100000, format: "#,##0" }],
    ["1,0000", { kind: "text", text: "1,0000" }],
    ["(1,200.50)", { kind: "number", value: -1200.5, format: "#,##0.00" }],
    ["12.5%", { kind: "number", value: 0.125, format: "0.0%" }],
    ["40%", { kind: "number", value: 0.4, format: "0%" }],
    ["=SUM(B2:B5)", { kind: "formula", formula: "SUM(B2:B5)" }],
    ["=5", { kind: "text", text: "=5" }],
    ["₹ 2,50,000", { kind: "number", value: 250000, format: RUPEE }],
    ["$1,234.5", { kind: "number", value: 1234.5, format: '"$"#,##0.0' }],
    ["-12000", { kind: "number", value: -12000, format: "#,##0" }],
    ["  42 ", { kind: "number", value: 42 }],
    ["12 apples", { kind: "text", text: "12 apples" }],
    ["1.2.3", { kind: "text", text: "1.2.3" }],
  ])("%s", (text, value) => {
    expect(readCell(text)).toEqual(value);
  });
});

describe("sheetsOf", () => {
  it("names sheets after the heading above each table, cleaned, cut and numbered", () => {
    const table = "\n\n| A | B |\n|---|---|\n| 1 | 2 |\n\n";
    const model = parse(
      `# Plan${table}## Budget${table}${table}## Q1: costs/revenue [draft]?${table}` +
        `## An exceptionally long heading for a sheet${table}`,
    );
    expect(sheetsOf(model).map((sheet) => sheet.name)).toEqual([
      "Plan",
      "Budget",
      "Budget 2",
      "Q1 costs revenue draft",
      "An exceptionally long headin",
    ]);
  });

  it("finds no sheet without a table", () => {
    expect(sheetsOf(parse("# Notes\n\nJust text."))).toEqual([]);
  });
});

describe("csvText", () => {
  it("starts with a byte-order mark, ends every line with CRLF and quotes where needed", () => {
    const sheet = {
      name: "S",
      header: [{ text: "Item" }, { text: "Note" }],
      rows: [
        [{ text: "Tea, green" }, { text: 'a "fine" one' }],
        [{ text: "two\nlines" }, { text: "" }],
      ],
    };
    expect(csvText(sheet)).toBe('\uFEFFItem,Note\r\n"Tea, green","a ""fine"" one"\r\n"two\nlines",\r\n');
  });
});

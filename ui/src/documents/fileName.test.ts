import { expect, it } from "vitest";
import { FILE_NAME_SUFFIX_BYTES, fileName, sheetFileName } from "./fileName";

// The backend's rule for stored names, written out here so that every name made from a title is
// checked against it with the longest ending a made file can have.
function storable(name: string): boolean {
  const bytes = new TextEncoder().encode(name).length;
  return (
    /\.(pdf|docx|xlsx|csv|pptx)$/i.test(name) &&
    bytes >= 1 &&
    bytes <= 120 &&
    !name.startsWith(".") &&
    !name.includes("..") &&
    [...name].every((char) => /[\p{Alphabetic}\p{N}]/u.test(char) || " -_.,()&'+—–".includes(char))
  );
}

it.each([
  ["Q3 Report.pdf", "Q3 Report"],
  ["  plan.DOCX ", "plan"],
  ["a/b:c\\d", "a b c d"],
  ['What? "Now" <x> | *y*', "What Now x y"],
  ["", "Document"],
  ["///", "Document"],
  ["Tom’s plan", "Tom's plan"],
  ["#1 Sales! 50% @ HQ 🚀", "1 Sales 50 HQ"],
  ["Notes...draft", "Notes draft"],
  [".hidden v2.", "hidden v2"],
  ["Café — Résumé (2024) & more+", "Café — Résumé (2024) & more+"],
  ["x".repeat(100), "x".repeat(80)],
])("the title %j gives the file name %j", (title, name) => {
  expect(fileName(title)).toBe(name);
  expect(storable(`${name}.pptx`)).toBe(true);
});

it("cuts a long non-Latin title at a character so that its longest file name is storable", () => {
  const title = "年度報告書と来年度の事業計画についての詳細な説明資料".repeat(3);
  const name = fileName(title);
  expect(title.startsWith(name)).toBe(true);
  expect(new TextEncoder().encode(name).length).toBeLessThanOrEqual(120 - FILE_NAME_SUFFIX_BYTES);
  expect(storable(`${name} - ${"S".repeat(28)}.csv`)).toBe(true);
});

it("shortens a sheet's part of a CSV name until the name is storable, keeping its number", () => {
  const base = fileName("年度報告書と来年度の事業計画についての詳細な説明資料".repeat(3));
  const sheet = "四半期ごとの売上高と利益の推移表と地域別内訳";
  expect(storable(sheetFileName(base, sheet))).toBe(true);
  expect(sheetFileName(base, `${sheet} 2`)).toMatch(/ 2\.csv$/);
  expect(storable(sheetFileName(base, `${sheet} 2`))).toBe(true);
  expect(sheetFileName("Q3", "Sales")).toBe("Q3 - Sales.csv");
});

import { beforeAll, describe, expect, it } from "vitest";
import type { DocumentStyle } from "./documentModel";
import { parse } from "./parse";
import { FIT_SCALES, fitOnePage, largestFitting, renderPdf } from "./pdf";
import { readFontsFromDisk } from "./testing/fonts";
import { readPdf } from "./testing/pdfText";

const STYLE: DocumentStyle = {
  template: "report",
  paper: "A4",
  landscape: false,
  font: "sans",
  pageNumbers: true,
  onePage: false,
};

beforeAll(() => readFontsFromDisk());

describe("largestFitting", () => {
  it.each([
    ["the first fits", 1, [1], 0],
    ["a fit found late", 0.86, [1, 0.86, 0.95, 0.9], 3],
    ["a fit found at the last", 0.74, [1, 0.86, 0.78, 0.74], 6],
    ["no fit", 0.5, [1, 0.86, 0.78, 0.74], -1],
  ])("%s", async (_name, largestThatFits, madeInOrder, index) => {
    const made: number[] = [];
    const found = await largestFitting(
      FIT_SCALES,
      async (scale) => {
        made.push(scale);
        return scale;
      },
      (scale) => scale <= largestThatFits,
    );
    expect(made).toEqual(madeInOrder);
    expect(found).toEqual({ index, result: index < 0 ? 0.74 : FIT_SCALES[index] });
  });
});

function report(sections: number): string {
  const parts = ["# Annual Review", "", "Prepared for the board", ""];
  for (let section = 1; section <= sections; section++) {
    parts.push(`## Section ${section}`, "", `Findings of part ${section}: the **costs** fell and *sales* rose.`, "");
    parts.push("| Quarter | Revenue |", "|---|---|", `| Q${section} | $${section},200 |`, "");
    parts.push("- first point", "- second point", "");
  }
  return parts.join("\n");
}

describe("renderPdf", { timeout: 30_000 }, () => {
  it("writes the text in reading order with page numbers, embedded fonts and the document information", async () => {
    const pdf = await renderPdf(parse(report(14)), STYLE, new Map());
    const read = await readPdf(pdf.bytes);
    expect(pdf.pages).toBeGreaterThan(1);
    expect(read.pages).toHaveLength(pdf.pages);
    const first = read.pages[0]!;
    expect(first.lines.slice(0, 6)).toEqual([
      "Annual Review",
      "Prepared for the board",
      "Section 1",
      "Findings of part 1: the costs fell and sales rose.",
      "Quarter Revenue",
      "Q1 $1,200",
    ]);
    read.pages.forEach((page, index) => expect(page.lines.at(-1)).toBe(`${index + 1} / ${pdf.pages}`));
    expect(first.width).toBeCloseTo(595.28, 1);
    expect(read.fonts).toEqual(
      expect.arrayContaining([
        { name: "Inter-Regular", embedded: true },
        { name: "Inter-SemiBold", embedded: true },
      ]),
    );
    expect(read.fonts).toEqual(read.fonts.filter((font) => font.embedded));
    expect(read.info).toMatchObject({ Title: "Annual Review", Creator: "Talvoria" });
  });

  it("uses the serif family and Letter paper in landscape, without page numbers when not asked", async () => {
    const style: DocumentStyle = { ...STYLE, font: "serif", paper: "Letter", landscape: true, pageNumbers: false };
    const read = await readPdf((await renderPdf(parse("# Memo\n\nA *short* note."), style, new Map())).bytes);
    expect(read.pages.map((page) => [page.width, page.height, page.lines])).toEqual([
      [792, 612, ["Memo", "A short note."]],
    ]);
    expect(read.fonts.map((font) => font.name).sort()).toEqual([
      "SourceSerif4-Italic",
      "SourceSerif4-Regular",
      "SourceSerif4-SemiBold",
    ]);
  });
});

// Each fit renders up to four PDFs, which takes a few seconds on a busy machine.
describe("fitOnePage", { timeout: 60_000 }, () => {
  const resume = (jobs: number) =>
    [
      "# Ann Lee",
      "Senior engineer · ann@example.org",
      "## Experience",
      ...Array.from({ length: jobs }, (_, job) => [
        `### Engineer at Company ${job + 1} | 20${10 + job} – 20${11 + job}`,
        "Built and ran systems",
        "- Led a team of five engineers through a migration",
        "- Cut the cost of the service by a third",
        "- Wrote the on-call guide",
      ]).flat(),
    ].join("\n\n");
  const style: DocumentStyle = { ...STYLE, template: "resume", pageNumbers: false, onePage: true };

  it("scales a résumé that is a little too long onto one page", async () => {
    const plain = await renderPdf(parse(resume(8)), style, new Map());
    expect(plain.pages).toBe(2);
    const fitted = await fitOnePage(parse(resume(8)), style, new Map());
    expect(fitted.tooLong).toBe(false);
    expect(fitted.scale).toBeLessThan(1);
    expect(fitted.pdf.pages).toBe(1);
    expect((await readPdf(fitted.pdf.bytes)).pages[0]!.lines.at(-1)).toBe("Wrote the on-call guide");
  });

  it("reports a text too long for any scale", async () => {
    const fitted = await fitOnePage(parse(resume(14)), style, new Map());
    expect(fitted).toMatchObject({ scale: 0.74, tooLong: true });
    expect(fitted.pdf.pages).toBeGreaterThan(1);
  });
});

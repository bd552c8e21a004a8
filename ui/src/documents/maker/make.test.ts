import JSZip from "jszip";
import { beforeAll, describe, expect, it } from "vitest";
import type { DocumentStyle } from "../documentModel";
import { readFontsFromDisk } from "../testing/fonts";
import { docx } from "../word/testing/docx";
import { loadWord } from "../word/load";
import { makeFiles, NO_TABLE } from "./make";
import { wordPdf } from "./wordPdf";

const STYLE: DocumentStyle = {
  template: "report",
  paper: "A4",
  landscape: false,
  font: "sans",
  pageNumbers: false,
  onePage: false,
};

const BUDGET = `# Team budget

## Costs

| Item | Amount |
|---|---|
| Rent | $1,200.50 |
| **Total** | =SUM(B2:B2) |

## Sales

| Month | Share |
|---|---|
| May | 12.5% |
`;

beforeAll(() => readFontsFromDisk());

async function part(bytes: Uint8Array, name: string): Promise<string> {
  return (await (await JSZip.loadAsync(bytes)).file(name)!.async("string")) ?? "";
}

describe("makeFiles", () => {
  it.each([
    [
      "a deck first, its slides as the PDF, then Word",
      ["pdf", "pptx", "docx", "pptx"],
      ["Plan.pptx", "Plan.pdf", "Plan.docx"],
    ],
    ["repeats removed, asked order kept", ["docx", "pdf", "docx"], ["Plan.docx", "Plan.pdf"]],
    ["one CSV per sheet, named after each heading", ["csv"], ["Plan - Costs.csv", "Plan - Sales.csv"]],
    ["a workbook", ["xlsx"], ["Plan.xlsx"]],
  ] as const)("%s", async (_name, formats, names) => {
    const made = await makeFiles(BUDGET, formats, STYLE, "Plan");
    expect(made.map((file) => file.name)).toEqual(names);
    for (const file of made) expect(file.bytes.length).toBeGreaterThan(0);
    const pdf = made.find((file) => file.format === "pdf");
    if (pdf) expect(pdf.pages).toBeGreaterThan(0);
  });

  it("names a single CSV after the document's own title", async () => {
    const made = await makeFiles("# Sales: May\n\n| A |\n|---|\n| 1 |\n", ["csv"], STYLE, undefined);
    expect(made.map((file) => file.name)).toEqual(["Sales May.csv"]);
  });

  it("refuses a spreadsheet of a document without a table", async () => {
    await expect(makeFiles("# Notes\n\nNo table here.", ["pdf", "xlsx"], STYLE, undefined)).rejects.toThrow(NO_TABLE);
  });

  it("gives a one-page PDF and Word file the same fit and says when it is too long", async () => {
    const long = `# Long\n\n${`${"A paragraph of words that goes on and on. ".repeat(30)}\n\n`.repeat(8)}`;
    const made = await makeFiles(long, ["pdf", "docx"], { ...STYLE, onePage: true }, undefined);
    expect(made.map((file) => [file.format, file.tooLong])).toEqual([
      ["pdf", true],
      ["docx", true],
    ]);
    const xml = await part(made[1]!.bytes, "word/document.xml");
    // The smallest fitting scale shrinks the margins to three quarters.
    expect(xml).toContain('w:left="723"');
  }, 60_000);
});

describe("the Word file", () => {
  it.each([
    ["report, sans, no page numbers", STYLE, { body: 21, title: 52, bottom: 850, font: "Inter", serif: false }],
    [
      "letter, serif, page numbers",
      { ...STYLE, template: "letter", font: "serif", pageNumbers: true },
      { body: 21, title: 32, bottom: 1020, font: "Source Serif 4", serif: true },
    ],
  ] as const)("%s", async (_name, style, expected) => {
    const markdown = `# Quarterly review\n\n## Plan\n\n- one\n- two\n\n1. first\n\nSee [the site](https://example.com) and \`code\`.\n`;
    const [file] = await makeFiles(markdown, ["docx"], style as DocumentStyle, undefined);
    const document = await part(file!.bytes, "word/document.xml");
    const styles = await part(file!.bytes, "word/styles.xml");
    const fontTable = await part(file!.bytes, "word/fontTable.xml");
    const zip = await JSZip.loadAsync(file!.bytes);

    expect(styles).toContain(`<w:sz w:val="${expected.body}"/>`);
    expect(document).toContain(`<w:sz w:val="${expected.title}"/>`);
    expect(document).toMatch(new RegExp(`w:bottom="${expected.bottom}"`));
    expect(document).toContain('w:w="11906" w:h="16838"');
    expect(styles).toContain(`w:ascii="${expected.font}"`);
    // The level-2 heading is drawn in the default accent.
    expect(document).toContain('<w:color w:val="1F4E79"/>');
    expect(fontTable).toContain('w:name="Inter SemiBold"');
    expect(fontTable.includes('w:name="Source Serif 4 Semibold"')).toBe(expected.serif);
    expect(Object.keys(zip.files).filter((name) => name.endsWith(".odttf")).length).toBe(expected.serif ? 4 : 2);
    const footer = Object.keys(zip.files).find((name) => /^word\/footer\d*\.xml$/.test(name));
    if (style.pageNumbers) {
      const footerXml = await part(file!.bytes, footer!);
      expect(footerXml).toMatch(/PAGE[\s\S]*NUMPAGES/);
      expect(footerXml).toContain('<w:sz w:val="17"/>');
    } else expect(footer).toBeUndefined();

    const loaded = await loadWord(file!.bytes);
    const paragraphs = loaded.items.filter((item) => item.kind === "p");
    const texts = paragraphs.map((p) => p.pieces.map((piece) => (piece.kind === "text" ? piece.text : "")).join(""));
    expect(texts).toContain("Quarterly review");
    const bullets = paragraphs.filter((p) => ["one", "two"].includes(texts[paragraphs.indexOf(p)]!));
    expect(bullets.map((p) => p.props.numbering?.numId)).toHaveLength(2);
    expect(new Set(bullets.map((p) => p.props.numbering?.numId)).size).toBe(1);
    const levels = loaded.lists.get(bullets[0]!.props.numbering!.numId)!;
    expect(levels.get(0)?.text).toBe("•");
    const link = paragraphs.flatMap((p) => p.pieces).find((piece) => piece.kind === "text" && piece.link);
    expect(link).toMatchObject({ text: "the site", link: "https://example.com" });
  });
});

describe("the workbook", () => {
  it("holds formats, formulas, widths, the kept header row and its fill", async () => {
    const [file] = await makeFiles(BUDGET, ["xlsx"], { ...STYLE, accent: "#1f4e79" }, "Plan");
    const sheet = await part(file!.bytes, "xl/worksheets/sheet1.xml");
    const workbook = await part(file!.bytes, "xl/workbook.xml");
    const styles = await part(file!.bytes, "xl/styles.xml");
    expect(workbook).toContain('name="Costs"');
    expect(workbook).toContain('name="Sales"');
    expect(sheet).toContain("<f>SUM(B2:B2)</f>");
    expect(sheet).toMatch(/<v>1200.5<\/v>/);
    expect(sheet).toMatch(/ySplit="1"/);
    expect(sheet).toMatch(/<col [^>]*width="8"/);
    expect(sheet).toMatch(/<col [^>]*width="13"/);
    expect(styles).toContain('formatCode="&quot;$&quot;#,##0.00"');
    // The accent tinted at 0.12 fills the header.
    expect(styles).toContain("FFE4EAEF");
    const sales = await part(file!.bytes, "xl/worksheets/sheet2.xml");
    expect(sales).toMatch(/<v>0.125<\/v>/);
    expect(styles).toContain('formatCode="0.0%"');
  });
});

describe("wordPdf", () => {
  it("renders a Word file, counts its pages and says its header is left out", async () => {
    const body = `<w:p><w:r><w:t>First page</w:t></w:r></w:p><w:p><w:r><w:br w:type="page"/><w:t>Second</w:t></w:r></w:p>`;
    const bytes = await docx({
      body,
      parts: { "word/header1.xml": `<w:hdr><w:p><w:r><w:t>Company letterhead</w:t></w:r></w:p></w:hdr>` },
    });
    const pdf = await wordPdf(bytes);
    expect(pdf.pages).toBe(2);
    expect(pdf.problems).toEqual(["headers and footers aren't in the PDF yet"]);
    expect(new TextDecoder().decode(pdf.bytes.slice(0, 5))).toBe("%PDF-");
  });
});

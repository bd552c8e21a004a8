import { beforeAll, describe, expect, it } from "vitest";
import { loadFontFiles } from "../fonts";
import { renderDefinition } from "../pdf";
import { readFontsFromDisk } from "../testing/fonts";
import { readPdf } from "../testing/pdfText";
import { HEADERS_PROBLEM, hasHeadersOrFooters, NumberingCounters, tabLayout, wordPdfDefinition } from "./layout";
import { loadWord, type WordParagraph } from "./load";
import { createMetrics, type Metrics, segments } from "./metrics";
import { docx, NAMESPACES, paragraph } from "./testing/docx";

let metrics: Metrics;
beforeAll(async () => {
  readFontsFromDisk();
  metrics = createMetrics(await loadFontFiles());
});

const level = (ilvl: number, format: string, text: string, start = 1) =>
  `<w:lvl w:ilvl="${ilvl}"><w:start w:val="${start}"/><w:numFmt w:val="${format}"/><w:lvlText w:val="${text}"/>` +
  `<w:pPr><w:ind w:left="${720 * (ilvl + 1)}" w:hanging="360"/></w:pPr></w:lvl>`;

describe("numbering labels", () => {
  it("counts levels, restarts deeper ones, maps symbol bullets and drops unknown ids", async () => {
    const numbering =
      `<w:abstractNum w:abstractNumId="0">${level(0, "decimal", "%1.")}${level(1, "decimal", "%1.%2.")}</w:abstractNum>` +
      `<w:abstractNum w:abstractNumId="1">${level(0, "bullet", "\uf0b7")}${level(1, "bullet", "\uf0a7")}${level(2, "upperRoman", "%3)", 4)}</w:abstractNum>` +
      `<w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num>` +
      `<w:num w:numId="2"><w:abstractNumId w:val="1"/></w:num>` +
      `<w:num w:numId="3"><w:abstractNumId w:val="0"/><w:lvlOverride w:ilvl="0"><w:startOverride w:val="5"/></w:lvlOverride></w:num>`;
    const numbered = (numId: number, ilvl: number) =>
      paragraph([["item"]], `<w:numPr><w:ilvl w:val="${ilvl}"/><w:numId w:val="${numId}"/></w:numPr>`);
    const file = await loadWord(
      await docx({
        numbering,
        body: [
          numbered(1, 0),
          numbered(1, 1),
          numbered(1, 0),
          numbered(1, 1),
          numbered(1, 1),
          numbered(2, 0),
          numbered(2, 1),
          numbered(2, 2),
          numbered(3, 0),
          numbered(9, 0),
        ].join(""),
      }),
    );
    const counters = new NumberingCounters(file.lists);
    const paragraphs = file.items as WordParagraph[];
    const labels = paragraphs.map(
      (item) => item.props.numbering && counters.next(item.props.numbering.numId, item.props.numbering.ilvl)?.text,
    );
    expect(labels).toEqual(["1.", "1.1.", "2.", "2.1.", "2.2.", "•", "▪", "IV)", "5.", undefined]);
    expect(paragraphs[1]!.props).toMatchObject({ left: 72, firstLine: -18 });
  });
});

describe("tabLayout", () => {
  const tabs = [
    { pos: 100, align: "left" },
    { pos: 200, align: "center" },
    { pos: 468, align: "right" },
  ];
  it.each([
    ["left, centre and right stops", [50, 40, 60, 30], 0, [0, 100, 170, 438]],
    ["the default tab after the last stop", [470, 10], 0, undefined],
    ["a zone that passes no stop goes to the next default tab", [10, 10], 0, [0, 100]],
    ["a zone too wide for its stop is pulled left to the right limit", [300, 200], 0, [0, 300]],
    ["the first zone starting late", [20, 10], 150, [150, 195]],
  ])("%s", (_name, widths, start, positions) => {
    expect(tabLayout(widths, tabs, start, 468, { defaultTab: 36 })).toEqual(positions);
  });

  it("uses the default tab without stops", () => {
    expect(tabLayout([10, 10, 10], [], 0, 468, { defaultTab: 36 })).toEqual([0, 36, 72]);
  });
});

it("draws a character missing from Liberation Sans with the first family that has it", () => {
  const props = {
    font: "Arial",
    bold: false,
    italic: false,
    underline: false,
    strike: false,
    size: 11,
    caps: false,
    smallCaps: false,
    spacing: 0,
    hidden: false,
  };
  // Liberation Sans and Serif have no diagonal arrows; Carlito has them.
  expect(segments("a↗b", props, metrics).map((segment) => [segment.text, segment.face.family])).toEqual([
    ["a", "Sans"],
    ["↗", "Calibri"],
    ["b", "Sans"],
  ]);
  expect(
    segments("Big", { ...props, smallCaps: true }, metrics).map((segment) => [segment.text, segment.size]),
  ).toEqual([
    ["B", 11],
    ["IG", 8.8],
  ]);
});

describe("a laid-out résumé", { timeout: 30_000 }, () => {
  const entry = (role: string, dates: string) =>
    paragraph([[role, "<w:b/>"], ["\t"], [dates]], '<w:tabs><w:tab w:val="right" w:pos="9360"/></w:tabs>').replace(
      '<w:t xml:space="preserve">\t</w:t>',
      "<w:tab/>",
    );
  const body =
    paragraph([["Ann Lee", '<w:sz w:val="36"/>']], '<w:jc w:val="center"/>') +
    Array.from(
      { length: 30 },
      (_, job) =>
        entry(`Engineer at Company ${job + 1}`, `20${10 + (job % 10)} – Present`) +
        paragraph([["Built and ran systems."]]),
    ).join("") +
    '<w:sectPr><w:pgSz w:w="12240" w:h="15840"/><w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440"/></w:sectPr>';

  it("ends the right-tabbed dates at the right margin and counts its pages", async () => {
    const file = await loadWord(
      await docx({
        body,
        styles:
          '<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii="Calibri"/><w:sz w:val="22"/></w:rPr></w:rPrDefault></w:docDefaults>',
      }),
    );
    const { definition, problems } = wordPdfDefinition(file, metrics, { headers: await hasHeadersOrFooters(file) });
    expect(problems).toEqual([]);
    const pdf = await renderDefinition(definition);
    const read = await readPdf(pdf.bytes);
    expect(pdf.pages).toBe(read.pages.length);
    expect(pdf.pages).toBeGreaterThan(1);
    const dates = read.pages[0]!.items.filter((item) => item.text.endsWith("Present"));
    expect(dates.length).toBeGreaterThan(3);
    for (const item of dates) expect(item.x + item.width).toBeCloseTo(612 - 72, 0);
    expect(read.pages[0]!.lines.slice(0, 2)).toEqual(["Ann Lee", "Engineer at Company 1 2010 – Present"]);
    expect(read.fonts.map((font) => font.name)).toContain("Carlito-Bold");
  });

  it("names the headers-and-footers problem when the file has a header", async () => {
    const header = `<w:hdr ${NAMESPACES}>${paragraph([["Confidential"]])}</w:hdr>`;
    const empty = `<w:ftr ${NAMESPACES}>${paragraph([[" "]])}</w:ftr>`;
    const withHeader = await loadWord(await docx({ body, parts: { "word/header1.xml": header } }));
    const withBlankFooter = await loadWord(await docx({ body, parts: { "word/footer1.xml": empty } }));
    expect(await hasHeadersOrFooters(withHeader)).toBe(true);
    expect(await hasHeadersOrFooters(withBlankFooter)).toBe(false);
    expect(wordPdfDefinition(withHeader, metrics, { headers: true }).problems).toEqual([HEADERS_PROBLEM]);
  });
});

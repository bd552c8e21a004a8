// Converting text PDFs into Word files in Node, through the same modules that the page loads (by
// Vite), with the PDF library parsing on the calling thread:
//   short: a five-page report of headings over rules, paragraphs, bulleted lists and right-tabbed
//          dates; target under 1.5 s;
//   long:  the same kind of report over twenty pages; target under 5 s.
// The PDFs are made first through the Word-to-PDF path; only the conversion is timed (median of
// five runs, after one run that loads the library and the fonts). Prints figures and writes them
// to bench/out/pdf_word_bench.json; asserts nothing.
//
// Run: npm --prefix tests/e2e run bench:pdfword

import { openPageModules } from "./page_modules.mts";
import { writeFigures } from "./figures.mts";

const RUNS = 5;

const NUMBERING =
  '<w:abstractNum w:abstractNumId="0"><w:lvl w:ilvl="0"><w:start w:val="1"/><w:numFmt w:val="bullet"/><w:lvlText w:val="•"/>' +
  '<w:pPr><w:ind w:left="720" w:hanging="360"/></w:pPr></w:lvl></w:abstractNum>' +
  '<w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num>';
const STYLES =
  '<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii="Calibri"/><w:sz w:val="22"/></w:rPr></w:rPrDefault>' +
  '<w:pPrDefault><w:pPr><w:spacing w:after="120" w:line="264" w:lineRule="auto"/></w:pPr></w:pPrDefault></w:docDefaults>' +
  '<w:style w:type="paragraph" w:styleId="Heading1"><w:rPr><w:b/><w:sz w:val="28"/><w:color w:val="1F4E79"/></w:rPr>' +
  '<w:pPr><w:spacing w:before="240"/><w:pBdr><w:bottom w:val="single" w:sz="6" w:space="1" w:color="1F4E79"/></w:pBdr></w:pPr></w:style>';

interface Helpers {
  paragraph(runs: ([string] | [string, string])[], pPr?: string): string;
}

/** About one page per section. */
function reportBody({ paragraph }: Helpers, sections: number): string {
  const parts: string[] = [];
  for (let section = 1; section <= sections; section++) {
    parts.push(paragraph([[`Section ${section}: what we found`]], '<w:pStyle w:val="Heading1"/>'));
    parts.push(
      paragraph(
        [[`Project ${section}`, "<w:b/>"], ["\t"], [`20${10 + (section % 10)} – 20${11 + (section % 10)}`]],
        '<w:tabs><w:tab w:val="right" w:pos="9360"/></w:tabs>',
      ).replace('<w:t xml:space="preserve">\t</w:t>', "<w:tab/>"),
    );
    for (let text = 1; text <= 3; text++) {
      parts.push(
        paragraph([
          [`Paragraph ${text} of section ${section} tells the reader what was measured and why, with `],
          ["emphasis", "<w:i/>"],
          [" where it matters and enough plain words to wrap over several lines of the page."],
        ]),
      );
    }
    for (let point = 1; point <= 4; point++) {
      parts.push(
        paragraph(
          [[`Point ${point} of section ${section}: a finding stated in one or two lines of text for the list.`]],
          '<w:numPr><w:ilvl w:val="0"/><w:numId w:val="1"/></w:numPr>',
        ),
      );
    }
    parts.push(paragraph([["A closing paragraph of the section that sums up the points above in a sentence."]]));
    if (section < sections) parts.push('<w:p><w:r><w:br w:type="page"/></w:r></w:p>');
  }
  return parts.join("");
}

async function main() {
  const server = await openPageModules();
  try {
    const fixtures = await server.ssrLoadModule("/src/documents/word/testing/docx.ts");
    const { wordPdf } = await server.ssrLoadModule("/src/documents/maker/wordPdf.ts");
    const { pdfToWord } = await server.ssrLoadModule("/src/documents/pdfWordDocuments.ts");
    const figures: Record<string, { ms: number; pages: number; converted: boolean }> = {};
    for (const [name, sections] of [
      ["short", 5],
      ["long", 20],
    ] as const) {
      const docx = await fixtures.docx({
        body: reportBody(fixtures as Helpers, sections),
        styles: STYLES,
        numbering: NUMBERING,
      });
      const pdf = (await wordPdf(docx)).bytes as Uint8Array;
      const first = await pdfToWord(pdf);
      const times: number[] = [];
      for (let run = 0; run < RUNS; run++) {
        const started = performance.now();
        await pdfToWord(pdf);
        times.push(performance.now() - started);
      }
      const ms = Math.round([...times].sort((a, b) => a - b)[Math.floor(RUNS / 2)]!);
      figures[name] = { ms, pages: first.pages, converted: "docx" in first };
      console.log(
        `${name.padEnd(5)} ${ms} ms · ${first.pages} pages · ${"docx" in first ? "converted" : `refused: ${first.why}`}`,
      );
    }
    writeFigures("pdf_word_bench", figures);
  } finally {
    await server.close();
  }
}

await main();

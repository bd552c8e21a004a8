// Loading and laying out Word files in Node, through the same modules that the page loads (by Vite):
//   résumé: about three pages with right-tabbed dates and a bulleted list; target under 300 ms;
//   report: about thirty pages of headings, numbered paragraphs and tables; target under 2 s.
// Each is timed with a cold metrics cache (fonts parsed, no widths known) and a warm one. Rendering
// to PDF bytes is not included. Prints figures and writes them to bench/out/word_bench.json.
//
// Run: npm --prefix tests/e2e run bench:word

import { openPageModules } from "./page_modules.mts";
import { writeFigures } from "./figures.mts";

const RUNS = 5;

const NUMBERING =
  '<w:abstractNum w:abstractNumId="0"><w:lvl w:ilvl="0"><w:start w:val="1"/><w:numFmt w:val="bullet"/><w:lvlText w:val="\uf0b7"/>' +
  '<w:pPr><w:ind w:left="720" w:hanging="360"/></w:pPr><w:rPr><w:rFonts w:ascii="Symbol"/></w:rPr></w:lvl></w:abstractNum>' +
  '<w:abstractNum w:abstractNumId="1"><w:lvl w:ilvl="0"><w:start w:val="1"/><w:numFmt w:val="decimal"/><w:lvlText w:val="%1."/>' +
  '<w:pPr><w:ind w:left="720" w:hanging="360"/></w:pPr></w:lvl></w:abstractNum>' +
  '<w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num><w:num w:numId="2"><w:abstractNumId w:val="1"/></w:num>';
const STYLES =
  '<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii="Calibri"/><w:sz w:val="22"/></w:rPr></w:rPrDefault>' +
  '<w:pPrDefault><w:pPr><w:spacing w:after="120" w:line="264" w:lineRule="auto"/></w:pPr></w:pPrDefault></w:docDefaults>' +
  '<w:style w:type="paragraph" w:styleId="Heading1"><w:rPr><w:b/><w:sz w:val="32"/></w:rPr><w:pPr><w:keepNext/></w:pPr></w:style>';

interface Helpers {
  paragraph(runs: ([string] | [string, string])[], pPr?: string): string;
}

function resumeBody({ paragraph }: Helpers): string {
  const parts: string[] = [paragraph([["Ann Lee", '<w:sz w:val="40"/>']], '<w:jc w:val="center"/>')];
  for (let job = 1; job <= 21; job++) {
    parts.push(
      paragraph(
        [[`Engineer at Company ${job}`, "<w:b/>"], ["\t"], [`20${10 + (job % 10)} – 20${11 + (job % 10)}`]],
        '<w:tabs><w:tab w:val="right" w:pos="9360"/></w:tabs>',
      ).replace('<w:t xml:space="preserve">\t</w:t>', "<w:tab/>"),
    );
    for (let point = 1; point <= 3; point++) {
      parts.push(
        paragraph(
          [[`Led work item ${point} of job ${job}, which cut costs and sped up releases for the whole team.`]],
          '<w:numPr><w:ilvl w:val="0"/><w:numId w:val="1"/></w:numPr>',
        ),
      );
    }
  }
  return parts.join("");
}

function reportBody({ paragraph }: Helpers): string {
  const cell = (text: string) => `<w:tc><w:tcPr><w:tcW w:w="2000" w:type="dxa"/></w:tcPr>${paragraph([[text]])}</w:tc>`;
  const parts: string[] = [];
  for (let section = 1; section <= 65; section++) {
    parts.push(paragraph([[`Section ${section}`]], '<w:pStyle w:val="Heading1"/>'));
    for (let text = 1; text <= 4; text++) {
      parts.push(
        paragraph([
          [`Paragraph ${text} of section ${section} describes the findings in plain words, with `],
          ["emphasis", "<w:i/>"],
          [" and the numbers that matter to the reader of this report."],
        ]),
      );
    }
    for (let point = 1; point <= 3; point++)
      parts.push(
        paragraph([[`Numbered point ${point}`]], '<w:numPr><w:ilvl w:val="0"/><w:numId w:val="2"/></w:numPr>'),
      );
    const rows = Array.from(
      { length: 5 },
      (_, row) => `<w:tr>${cell(`Row ${row + 1}`)}${cell(`${row * 120}`)}${cell(`${row * 3}%`)}</w:tr>`,
    );
    parts.push(
      `<w:tbl><w:tblPr><w:tblBorders><w:top w:val="single"/></w:tblBorders></w:tblPr><w:tblGrid><w:gridCol w:w="2000"/><w:gridCol w:w="2000"/><w:gridCol w:w="2000"/></w:tblGrid>${rows.join("")}</w:tbl>`,
    );
  }
  return parts.join("");
}

async function main() {
  const server = await openPageModules();
  try {
    const fixtures = await server.ssrLoadModule("/src/documents/word/testing/docx.ts");
    const word = await server.ssrLoadModule("/src/documents/wordDocuments.ts");
    const fonts = await server.ssrLoadModule("/src/documents/fonts.ts");
    const files = await fonts.loadFontFiles();
    const figures: Record<string, { coldMs: number; warmMs: number; pages: number }> = {};
    for (const [name, body] of [
      ["résumé", resumeBody(fixtures as Helpers)],
      ["report", reportBody(fixtures as Helpers)],
    ] as const) {
      const bytes = await fixtures.docx({
        body,
        styles: STYLES,
        numbering: NUMBERING,
      });
      const layOut = async (metrics: unknown) => {
        const started = performance.now();
        const file = await word.loadWord(bytes);
        const { definition } = word.wordPdfDefinition(file, metrics, {
          headers: false,
        });
        return { ms: performance.now() - started, definition };
      };
      const cold: number[] = [];
      const warm: number[] = [];
      const warmMetrics = word.createMetrics(files);
      await layOut(warmMetrics);
      let definition: unknown;
      for (let run = 0; run < RUNS; run++) {
        cold.push((await layOut(word.createMetrics(files))).ms);
        const result = await layOut(warmMetrics);
        warm.push(result.ms);
        definition = result.definition;
      }
      const pdf = await (await server.ssrLoadModule("/src/documents/pdf.ts")).renderDefinition(definition);
      const median = (times: number[]) => Math.round([...times].sort((a, b) => a - b)[Math.floor(times.length / 2)]!);
      figures[name] = {
        coldMs: median(cold),
        warmMs: median(warm),
        pages: pdf.pages,
      };
      console.log(
        `${name.padEnd(7)} cold ${figures[name].coldMs} ms · warm ${figures[name].warmMs} ms · ${pdf.pages} pages when rendered`,
      );
    }
    writeFigures("word_bench", figures);
  } finally {
    await server.close();
  }
}

await main();

// Editing an attached Word résumé of about three pages in Node, through the same modules that the
// page loads (by Vite): one changed line sent as the whole outline, reworked, rendered as PDF with
// the unedited file, and stored. The worst case also tries all three tightenings: the unedited
// file is taken to be a page shorter, so no tightening fits. Target: under 3 s for each.
// Prints figures and writes them to bench/out/edit_bench.json.
//
// Run: npm --prefix tests/e2e run bench:edit

import { openPageModules } from "./page_modules.mts";
import { writeFigures } from "./figures.mts";

const RUNS = 3;
const TARGET_MS = 3000;

const NUMBERING =
  '<w:abstractNum w:abstractNumId="0"><w:lvl w:ilvl="0"><w:start w:val="1"/><w:numFmt w:val="bullet"/><w:lvlText w:val="•"/>' +
  '<w:pPr><w:ind w:left="720" w:hanging="360"/></w:pPr></w:lvl></w:abstractNum><w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num>';

type Paragraph = (runs: ([string] | [string, string])[], pPr?: string) => string;

function resumeBody(paragraph: Paragraph): string {
  const parts = [paragraph([["Ann Lee", '<w:sz w:val="40"/>']], '<w:pStyle w:val="Title"/>')];
  for (let job = 1; job <= 27; job++) {
    parts.push(
      `<w:p><w:pPr><w:tabs><w:tab w:val="right" w:pos="9360"/></w:tabs><w:spacing w:before="200"/></w:pPr>` +
        `<w:r><w:rPr><w:b/></w:rPr><w:t>Engineer at Company ${job}</w:t></w:r><w:r><w:tab/><w:t>20${10 + (job % 10)} – 20${11 + (job % 10)}</w:t></w:r></w:p>`,
    );
    for (let point = 1; point <= 3; point++) {
      parts.push(
        paragraph(
          [[`Led work item ${point} of job ${job}, which cut costs and sped up releases for the whole team.`]],
          '<w:numPr><w:ilvl w:val="0"/><w:numId w:val="1"/></w:numPr><w:spacing w:before="40"/>',
        ),
      );
    }
  }
  return parts.join("");
}

async function main() {
  const server = await openPageModules();
  try {
    const fixtures = await server.ssrLoadModule("/src/documents/word/testing/docx.ts");
    const editing = await server.ssrLoadModule("/src/documents/editorDocuments.ts");
    const { DocumentEditor } = await server.ssrLoadModule("/src/documents/editor/editor.ts");
    const { wordPdf } = await server.ssrLoadModule("/src/documents/maker/wordPdf.ts");
    const { wordMetrics } = await server.ssrLoadModule("/src/documents/word/metrics.ts");
    const docx: Uint8Array = await fixtures.docx({ body: resumeBody(fixtures.paragraph), numbering: NUMBERING });
    const outline: string = await editing.docxOutline(docx);
    const content = outline.replace("Led work item 2 of job 7,", "Led work item 2 of job 7 in two countries,");
    await wordMetrics();

    const figures: Record<string, { ms: number; renders: number; pages: number }> = {};
    for (const worst of [false, true]) {
      const times: number[] = [];
      let renders = 0;
      let pages = 0;
      for (let run = 0; run < RUNS; run++) {
        let first = true;
        renders = 0;
        const editor = new DocumentEditor(
          {
            attachment: async () => docx.slice().buffer,
            store: async (name: string, bytes: Uint8Array) => ({ id: "0".repeat(24), name, sizeBytes: bytes.length }),
            pdfToWord: async () => ({ why: "not a PDF", pages: 0 }),
            wordPdf: async (bytes: Uint8Array) => {
              // The editor asks for the unedited file's render first.
              renders++;
              const original = first;
              first = false;
              const rendered = await wordPdf(bytes);
              return worst && original ? { ...rendered, pages: rendered.pages - 1 } : rendered;
            },
            reworkDocx: editing.reworkDocx,
            tightenDocx: editing.tightenDocx,
            editFile: editing.editFile,
            metrics: wordMetrics,
          },
          (text: string) => JSON.parse(text),
        );
        const started = performance.now();
        const [file] = await editor.edit({
          file: { name: "Ann Lee.docx", fileId: "0".repeat(24), format: "docx" },
          content,
          formats: ["pdf"],
          replace: [],
          insertAfter: [],
          cells: [],
          addRows: [],
          question: "Say that work item 2 of job 7 was in two countries",
        });
        times.push(performance.now() - started);
        pages = file.pages;
      }
      const median = Math.round([...times].sort((a, b) => a - b)[Math.floor(times.length / 2)]!);
      const name = worst ? "worst" : "usual";
      figures[name] = { ms: median, renders, pages };
      console.log(`${name} edit ${median} ms · ${renders} renders · ${pages} pages (target under ${TARGET_MS} ms)`);
    }
    writeFigures("edit_bench", figures);
  } finally {
    await server.close();
  }
}

await main();

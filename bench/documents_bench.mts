// Making PDFs from Markdown, measured twice: in the real app under Xvfb through WebKitWebDriver (the
// page's PDF probe), and in Node through the same modules loaded by Vite:
//   report: a report of about ten pages with page numbers; target in the window under 1.5 s;
//   fit:    a résumé a little longer than a page fitted onto one (at most four renders); target in
//           the window under 2.5 s.
// Prints figures and writes them to bench/out/documents_bench.json; asserts nothing.
//
// Run: npm --prefix tests/e2e run bench:documents   (needs build/talvoria, or TALVORIA_APP)

import { closeApp, missingPrerequisite, openApp, startEnvironment, type Browser } from "../tests/e2e/support/app";
import { inPage } from "../tests/e2e/support/page";
import { openPageModules } from "./page_modules.mts";
import { writeFigures } from "./figures.mts";

const RUNS = 5;

function report(sections: number): string {
  const parts = ["# Annual Review", "", "Prepared for the board of directors", ""];
  for (let section = 1; section <= sections; section++) {
    parts.push(`## Section ${section}: results and outlook`, "");
    parts.push(
      `The **costs** of part ${section} fell while *sales* rose across every region; the team ` +
        `measured each change against the plan and wrote down what it learned for the next quarter.`,
      "",
    );
    parts.push("| Quarter | Revenue | Share |", "|---|---|---|");
    for (let row = 1; row <= 4; row++) parts.push(`| Q${row} | $${section},${row}00 | ${row * 5}% |`);
    parts.push("", "- the first finding of this part", "- the second finding", "  - with a detail", "");
    parts.push(`> A remark from the review of part ${section}.`, "");
  }
  return parts.join("\n");
}

function resume(jobs: number): string {
  return [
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
}

const REPORT_STYLE = { template: "report", pageNumbers: true };
const RESUME_STYLE = { template: "resume", onePage: true };

interface Figures {
  medianMs: number;
  maxMs: number;
  pages: number;
  scale?: number;
}

function summarise(times: number[], pages: number, scale?: number): Figures {
  const sorted = [...times].sort((a, b) => a - b);
  const round = (value: number) => Math.round(value);
  const figures: Figures = {
    medianMs: round(sorted[Math.floor(sorted.length / 2)]!),
    maxMs: round(sorted.at(-1)!),
    pages,
  };
  if (scale !== undefined) figures.scale = scale;
  return figures;
}

async function inWindow(): Promise<Record<string, Figures>> {
  const missing = missingPrerequisite();
  if (missing) throw new Error(missing);
  const environment = await startEnvironment();
  let browser: Browser | undefined;
  try {
    browser = await openApp(environment.driverPort);
    await browser.waitUntil(() => browser!.execute("return window.__talvoriaPdf !== undefined;"), { timeout: 30_000 });
    const measure = async (markdown: string, style: object) => {
      const times: number[] = [];
      let last = { pages: 0, scale: undefined as number | undefined };
      // The first run also loads the chunks and the fonts; it is left out of the figures.
      for (let run = 0; run <= RUNS; run++) {
        const made = await inPage<{
          milliseconds: number;
          pages: number;
          scale?: number;
        }>(browser!, "return await window.__talvoriaPdf.make(arguments[0], arguments[1]);", markdown, style);
        if (run > 0) times.push(made.milliseconds);
        last = { pages: made.pages, scale: made.scale };
      }
      return summarise(times, last.pages, last.scale);
    };
    return {
      report: await measure(report(21), REPORT_STYLE),
      fit: await measure(resume(8), RESUME_STYLE),
    };
  } finally {
    if (browser) await closeApp(browser, environment.driverGroup).catch(() => {});
    await environment.stop();
  }
}

async function inNode(): Promise<Record<string, Figures>> {
  const server = await openPageModules();
  try {
    const documents = await server.ssrLoadModule("/src/documents/pdfDocuments.ts");
    const base = {
      template: "document",
      paper: "A4",
      landscape: false,
      font: "sans",
      pageNumbers: false,
      onePage: false,
    };
    const measure = async (markdown: string, style: object, onePage: boolean) => {
      const times: number[] = [];
      let pages = 0;
      let scale: number | undefined;
      for (let run = 0; run <= RUNS; run++) {
        const started = performance.now();
        const model = documents.parse(markdown);
        const full = { ...base, ...style };
        if (onePage) {
          const fitted = await documents.fitOnePage(model, full, new Map());
          pages = fitted.pdf.pages;
          scale = fitted.scale;
        } else {
          pages = (await documents.renderPdf(model, full, new Map())).pages;
        }
        if (run > 0) times.push(performance.now() - started);
      }
      return summarise(times, pages, scale);
    };
    return {
      report: await measure(report(21), REPORT_STYLE, false),
      fit: await measure(resume(8), RESUME_STYLE, true),
    };
  } finally {
    await server.close();
  }
}

async function main() {
  const figures = { node: await inNode(), window: await inWindow() };
  for (const [where, results] of Object.entries(figures)) {
    for (const [name, f] of Object.entries(results)) {
      const scale = f.scale === undefined ? "" : ` · scale ${f.scale}`;
      console.log(
        `${where.padEnd(7)} ${name.padEnd(7)} median ${f.medianMs} ms · max ${f.maxMs} ms · ${f.pages} pages${scale}`,
      );
    }
  }
  writeFigures("documents_bench", figures);
}

await main();

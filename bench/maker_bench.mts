// Making document files through the document worker in the real app under Xvfb, through the
// page's probe, with the longest pause of the page's own thread meanwhile (the largest gap
// between ticks of a 16 ms timer):
//   report:   a report of about ten pages as PDF and Word;            target under 3 s
//   workbook: five sheets of 10,000 rows each;                         target under 3 s
//   deck:     a 30-slide presentation as PowerPoint and slides PDF;    target under 3 s
//   every case: no pause of the page's thread over 100 ms.
// Prints figures and writes them to bench/out/maker_bench.json; asserts nothing.
//
// Run: npm --prefix tests/e2e run bench:maker   (needs build/talvoria, or TALVORIA_APP)

import { closeApp, missingPrerequisite, openApp, startEnvironment, type Browser } from "../tests/e2e/support/app";
import { inPage } from "../tests/e2e/support/page";
import { writeFigures } from "./figures.mts";

const RUNS = 3;

function report(sections: number): string {
  const parts = ["# Annual Review", "", "Prepared for the board of directors", ""];
  for (let section = 1; section <= sections; section++) {
    parts.push(`## Section ${section}: results and outlook`, "");
    parts.push(
      `The **costs** of part ${section} fell while *sales* rose across every region; the team ` +
        `measured each change against the plan and wrote down what it learned for the next quarter.`,
      "",
      "| Quarter | Revenue | Share |",
      "|---|---|---|",
      ...Array.from({ length: 4 }, (_, row) => `| Q${row + 1} | $${section},${row + 1}00 | ${(row + 1) * 5}% |`),
      "",
      "- the first finding of this part",
      "- the second finding",
      "",
    );
  }
  return parts.join("\n");
}

function workbook(sheets: number, rows: number): string {
  const parts = ["# Ledger", ""];
  for (let sheet = 1; sheet <= sheets; sheet++) {
    parts.push(`## Region ${sheet}`, "", "| Date | Item | Amount | Share |", "|---|---|---|---|");
    for (let row = 1; row <= rows; row++) {
      parts.push(
        `| 2026-01-${String((row % 28) + 1).padStart(2, "0")} | Item ${row} | $${row},${row % 10}50.25 | ${row % 100}% |`,
      );
    }
    parts.push("");
  }
  return parts.join("\n");
}

function deck(slides: number): string {
  const parts = ["# Strategy 2027", "", "The plan for next year", ""];
  for (let slide = 1; slide <= slides; slide++) {
    parts.push(
      `## Slide topic ${slide}`,
      "",
      "- A first short point about the topic",
      "- A second point with a number: 42%",
      "- A third point to close",
      "",
      `Notes: what to say about topic ${slide}.`,
      "",
    );
  }
  parts.push("## Thank you");
  return parts.join("\n");
}

interface Figures {
  medianMs: number;
  maxMs: number;
  longestPauseMs: number;
  sizesKiB: number[];
}

async function main() {
  const missing = missingPrerequisite();
  if (missing) throw new Error(missing);
  const environment = await startEnvironment();
  let browser: Browser | undefined;
  const figures: Record<string, Figures> = {};
  try {
    browser = await openApp(environment.driverPort);
    await browser.waitUntil(() => browser!.execute("return window.__talvoriaPdf !== undefined;"), {
      timeout: 30_000,
    });
    const measure = async (markdown: string, formats: string[], style: object) => {
      const times: number[] = [];
      let longestPauseMs = 0;
      let sizesKiB: number[] = [];
      // The first run also starts the worker and loads its chunks and fonts; it is left out.
      for (let run = 0; run <= RUNS; run++) {
        const made = await inPage<{
          milliseconds: number;
          longestPauseMs: number;
          onMainThread: boolean;
          files: { base64: string }[];
        }>(
          browser!,
          "return await window.__talvoriaPdf.files(arguments[0], arguments[1], arguments[2]);",
          markdown,
          formats,
          style,
        );
        if (made.onMainThread) throw new Error("The document worker failed; the figures would be the page's own.");
        if (run === 0) continue;
        times.push(made.milliseconds);
        longestPauseMs = Math.max(longestPauseMs, made.longestPauseMs);
        sizesKiB = made.files.map((file) => Math.round((file.base64.length * 3) / 4 / 1024));
      }
      const sorted = [...times].sort((a, b) => a - b);
      return {
        medianMs: Math.round(sorted[Math.floor(sorted.length / 2)]!),
        maxMs: Math.round(sorted.at(-1)!),
        longestPauseMs: Math.round(longestPauseMs),
        sizesKiB,
      };
    };
    figures.report = await measure(report(10), ["pdf", "docx"], { template: "report", pageNumbers: true });
    figures.workbook = await measure(workbook(5, 10_000), ["xlsx"], {});
    figures.deck = await measure(deck(30), ["pptx", "pdf"], {});
  } finally {
    if (browser) await closeApp(browser, environment.driverGroup).catch(() => {});
    await environment.stop();
  }
  for (const [name, f] of Object.entries(figures)) {
    console.log(
      `${name.padEnd(9)} median ${f.medianMs} ms · max ${f.maxMs} ms · longest pause ${f.longestPauseMs} ms · ${f.sizesKiB.join(" + ")} KiB`,
    );
  }
  writeFigures("maker_bench", figures);
}

await main();

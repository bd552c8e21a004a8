// Answer rendering, measured in the real app under Xvfb through WebKitWebDriver:
//   whole: parsing and drawing a finished 100 KB answer at once;
//   streamed: drawing a 20 KB (and a 100 KB) answer piece by piece, as it arrives from a model,
//             each piece re-parsing the whole text; the target is under 16 ms per update for the
//             20 KB answer.
// Prints figures and writes them to bench/out/answer_bench.json; asserts nothing.
//
// Run: npm --prefix tests/e2e run bench:answer   (needs build/talvoria, or TALVORIA_APP)

import { openApp, startEnvironment, type Browser } from "../tests/e2e/support/app";
import { inPage } from "../tests/e2e/support/page";
import { closeBenchApp, exitWhenAppMissing } from "./app_window.mts";
import { writeFigures } from "./figures.mts";

// A model-like answer of about `size` characters: headings, prose with emphasis, code spans,
// links and inline math, lists, tables, fenced code and display math, repeated with variations.
function makeAnswer(size: number): string {
  const parts: string[] = [];
  let length = 0;
  for (let section = 1; length < size; section++) {
    const block = [
      `## Section ${section}: measuring step ${section}`,
      "",
      `The **result** of step ${section} depends on *both* inputs, as \`compute(${section})\` shows; ` +
        `see [the notes](https://example.org/notes/${section}) and https://example.org/ref/${section}. ` +
        `With $x_${section % 10} = \\frac{a+b}{${section}}$ the error stays below $\\epsilon^2$.`,
      "",
      `1. Read the input of step ${section}`,
      `2. Check it against the limit of ${section * 3} units`,
      `   - nested detail with ~~an old value~~ a new one`,
      `3. Write the output`,
      "",
      "| Input | Output | Ratio |",
      "|:--|--:|:-:|",
      `| ${section} | ${section * 2} | 0.5 |`,
      `| ${section + 1} | ${section * 2 + 2} | 0.5 |`,
      "",
      "```python",
      `def step_${section}(value):`,
      `    return value * ${section} + 1  # scaled`,
      "```",
      "",
      "$$",
      `\\sum_{k=1}^{${section}} k = \\frac{${section}(${section}+1)}{2}`,
      "$$",
      "",
      `> A quoted remark about step ${section}, with **bold** text.`,
      "",
    ].join("\n");
    parts.push(block);
    length += block.length + 1;
  }
  return parts.join("\n").slice(0, size);
}

interface Figures {
  p50: number;
  p95: number;
  max: number;
  mean: number;
  updates: number;
  underFrame: number;
}

function summarise(times: number[]): Figures {
  const sorted = [...times].sort((a, b) => a - b);
  const at = (fraction: number) =>
    sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(fraction * sorted.length) - 1))]!;
  const round = (value: number) => Math.round(value * 100) / 100;
  return {
    p50: round(at(0.5)),
    p95: round(at(0.95)),
    max: round(sorted.at(-1)!),
    mean: round(times.reduce((sum, t) => sum + t, 0) / times.length),
    updates: times.length,
    underFrame: round(times.filter((t) => t < 16).length / times.length),
  };
}

async function streamTimes(browser: Browser, text: string, piece: number): Promise<number[]> {
  return inPage<number[]>(
    browser,
    `const [text, piece] = arguments;
     const probe = window.__talvoriaAnswer;
     probe.clear();
     const times = [];
     for (let end = piece; ; end += piece) {
       times.push(probe.show(text.slice(0, Math.min(end, text.length)), true));
       if (end >= text.length) break;
     }
     times.push(probe.show(text, false));
     return times;`,
    text,
    piece,
  );
}

async function main() {
  exitWhenAppMissing();
  const environment = await startEnvironment();
  let browser: Browser | undefined;
  try {
    browser = await openApp(environment.driverPort);
    await browser.waitUntil(() => browser!.execute("return window.__talvoriaAnswer !== undefined;"), {
      timeout: 30_000,
    });
    await inPage(browser, "await window.__talvoriaAnswer.ready();");

    const big = makeAnswer(100_000);
    const small = makeAnswer(20_000);
    const whole: number[] = [];
    for (let run = 0; run < 5; run++) {
      whole.push(
        await inPage<number>(
          browser,
          "window.__talvoriaAnswer.clear(); return window.__talvoriaAnswer.show(arguments[0], false);",
          big,
        ),
      );
    }
    // Models send a few characters per piece; 24 is a typical piece of a fast local model.
    const streamed20 = summarise(await streamTimes(browser, small, 24));
    const streamed100 = summarise(await streamTimes(browser, big, 200));
    const figures = {
      wholeAnswer100KB: summarise(whole),
      streamed20KB: { ...streamed20, pieceChars: 24 },
      streamed100KB: { ...streamed100, pieceChars: 200 },
    };

    const line = (name: string, f: Figures) =>
      `${name.padEnd(26)} p50 ${f.p50} ms · p95 ${f.p95} ms · max ${f.max} ms · ${f.updates} updates · ${Math.round(f.underFrame * 100)}% under 16 ms`;
    console.log(line("whole 100 KB answer", figures.wholeAnswer100KB));
    console.log(line("streamed 20 KB (24/piece)", figures.streamed20KB));
    console.log(line("streamed 100 KB (200/piece)", figures.streamed100KB));

    writeFigures("answer_bench", figures);
  } finally {
    await closeBenchApp(environment, browser);
  }
}

await main();

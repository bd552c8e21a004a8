// The change review's line diff, in Node, on the module the page loads:
//   scattered: two 5,000-line files with 500 changed lines spread through them
//              (target: under 50 ms and 20 MB);
//   unlike:    two 10,000-line files with no line in common (target: never above 100 MB).
// Each case runs in a fresh child process, so that its peak memory is its own: the figure is the
// growth of the peak resident size over the process's size once the texts are built, which covers
// the typed arrays of the trace as well as the JavaScript heap. Times are the spread of several
// runs in that process. Prints figures and writes them to bench/out/diff_bench.json; asserts nothing.
//
// Run: npm --prefix tests/e2e run bench:diff

import { fork } from "node:child_process";
import { fileURLToPath } from "node:url";
import { diffLines } from "../ui/src/lib/lineDiff.ts";
import { spread, writeFigures, type Spread } from "./figures.mts";

const RUNS = 5;

interface CaseFigures {
  lines: number;
  changed: number;
  ms: Spread;
  peakMb: number;
  targetMs?: number;
  targetMb: number;
}

function texts(name: string): { before: string; after: string } {
  if (name === "scattered") {
    const before = Array.from({ length: 5_000 }, (_, i) => `  const value${i} = compute(${i}, "item ${i}");`);
    // Every tenth line changed, starting at different offsets so that hunks do not line up.
    const after = before.map((line, i) => (i % 10 === (i >> 10) % 10 ? `${line} // adjusted` : line));
    return { before: before.join("\n"), after: after.join("\n") };
  }
  const old = Array.from({ length: 10_000 }, (_, i) => `old line ${i}`);
  const now = Array.from({ length: 10_000 }, (_, i) => `new line ${i}`);
  return { before: old.join("\n"), after: now.join("\n") };
}

function runCase(name: string): CaseFigures {
  const { before, after } = texts(name);
  const base = process.resourceUsage().maxRSS;
  const times: number[] = [];
  let changed = 0;
  for (let run = 0; run < RUNS; run++) {
    const start = performance.now();
    const diff = diffLines(before, after);
    times.push(performance.now() - start);
    changed = diff.filter((line) => line.kind !== " ").length;
  }
  const peakMb = Math.round(((process.resourceUsage().maxRSS - base) / 1024) * 10) / 10;
  return name === "scattered"
    ? { lines: 5_000, changed, ms: spread(times), peakMb, targetMs: 50, targetMb: 20 }
    : { lines: 10_000, changed, ms: spread(times), peakMb, targetMb: 100 };
}

function inChild(name: string): Promise<CaseFigures> {
  return new Promise((resolve, reject) => {
    const child = fork(fileURLToPath(import.meta.url), [name]);
    child.once("message", (figures) => resolve(figures as CaseFigures));
    child.once("error", reject);
    child.once("exit", (code) => code !== 0 && reject(new Error(`the ${name} case ended with ${code}`)));
  });
}

const only = process.argv[2];
if (only !== undefined) {
  process.send?.(runCase(only));
} else {
  const figures: Record<string, CaseFigures> = {};
  for (const name of ["scattered", "unlike"]) {
    const result = await inChild(name);
    figures[name] = result;
    const target = result.targetMs !== undefined ? `target ${result.targetMs} ms, ` : "";
    console.log(
      `diff ${name}: ${result.lines} lines, ${result.changed} changed lines, ` +
        `${result.ms.p50} ms (${result.ms.min}–${result.ms.max}), peak +${result.peakMb} MB ` +
        `(${target}${result.targetMb} MB)`,
    );
  }
  writeFigures("diff_bench", figures);
}

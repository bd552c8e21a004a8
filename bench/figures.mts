// Where the benchmarks keep their figures: bench/out/NAME.json, one file per benchmark, rewritten on
// every run.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { REPO_ROOT } from "../tests/e2e/support/app";

export function writeFigures(name: string, figures: unknown): void {
  const folder = join(REPO_ROOT, "bench", "out");
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, `${name}.json`), JSON.stringify(figures, null, 2) + "\n");
}

// The fastest, median and slowest of some timings in milliseconds, to a tenth.
export interface Spread {
  min: number;
  p50: number;
  max: number;
}

export function spread(times: number[]): Spread {
  const sorted = [...times].sort((a, b) => a - b);
  const round = (value: number): number => Math.round(value * 10) / 10;
  return {
    min: round(sorted[0]!),
    p50: round(sorted[Math.floor(sorted.length / 2)]!),
    max: round(sorted[sorted.length - 1]!),
  };
}

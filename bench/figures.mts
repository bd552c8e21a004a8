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

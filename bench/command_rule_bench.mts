// The refused-command rule, in Node, on the module the page loads: how long judging one command line
// takes before the approval card can be shown.
//   typical: a line of about 80 characters such as an agent proposes (target: under 0.1 ms);
//   script:  a 4 KB build script of many commands, loops and here documents (target: under 2 ms);
//   unknown: the worst of several lines of 120 programs that cannot be known before the line runs,
//            in sequence, piped, nested and as assignments (target: under 10 ms).
// Each figure is the spread of the mean time per judgement over several rounds, after a warm-up, so
// that the first rounds' compiling is not counted. Prints figures and writes them to
// bench/out/command_rule_bench.json; asserts nothing.
//
// Run, from the repository's root: npm --prefix tests/e2e exec -- tsx bench/command_rule_bench.mts

import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { createRequire } from "node:module";
import { REPO_ROOT } from "../tests/e2e/support/app";
import { spread, writeFigures, type Spread } from "./figures.mts";

// The rule built as the page's build makes it (one module, no helpers that keep function names),
// so that the times are those of the code the page runs rather than of a test loader's.
async function loadRule(): Promise<(line: string) => boolean> {
  // esbuild comes with the end-to-end suite's loader; it is not a package of bench/.
  const { build } = createRequire(join(REPO_ROOT, "tests/e2e/package.json"))("esbuild") as {
    build(options: object): Promise<{ outputFiles: { text: string }[] }>;
  };
  const built = await build({
    entryPoints: [join(REPO_ROOT, "ui/src/projects/agent/risky.ts")],
    bundle: true,
    format: "esm",
    platform: "neutral",
    target: "es2022",
    write: false,
  });
  const folder = mkdtempSync(join(tmpdir(), "command-rule-"));
  const file = join(folder, "risky.mjs");
  writeFileSync(file, built.outputFiles[0]!.text);
  try {
    return ((await import(pathToFileURL(file).href)) as { isRisky: (line: string) => boolean }).isRisky;
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

const isRisky = await loadRule();

const ROUNDS = 9;

const TYPICAL = [
  "cd packages/api && npm run build -- --mode production 2>&1 | tee build.log | tail -n 20",
  'find . -name "*.py" -not -path "./.venv/*" | xargs ruff format --check --diff 2>&1',
  "docker compose -f docker-compose.test.yml run --rm api pytest -x -q tests/unit",
  'git log --format="%h %an %s" --since="2 weeks ago" -- src/ | grep -v Merge | head',
];

function script(): string {
  const parts = [
    "#!/usr/bin/env bash",
    "set -euo pipefail",
    'ROOT="$(cd "$(dirname "$0")/.." && pwd)"',
    'OUT="$ROOT/dist/$(date +%Y%m%d)"',
    'mkdir -p "$OUT"',
  ];
  for (let index = 0; parts.join("\n").length < 4_000; index += 1) {
    parts.push(
      `# step ${index}: build and check package ${index}`,
      `for f in src/pkg${index}/*.ts; do npx prettier --check "$f" || echo "unformatted: $f"; done`,
      `if [ -d "packages/p${index}" ]; then (cd "packages/p${index}" && npm run build --if-present); fi`,
      `cat > "$OUT/p${index}.json" <<EOF\n{"name": "p${index}", "built": "$(date -u +%FT%TZ)"}\nEOF`,
      `grep -rn "TODO" src/pkg${index} | wc -l > "$OUT/todo-${index}.txt" || true`,
    );
  }
  return parts.join("\n").slice(0, 4_096);
}

const UNKNOWN_LINES = [
  Array.from({ length: 120 }, (_, index) => `$CMD${index} --flag value${index}`).join("; "),
  Array.from({ length: 120 }, (_, index) => `$(tool${index}) arg`).join(" | "),
  Array.from({ length: 120 }, (_, index) => `"$RUN" step${index} -rf build${index}`).join(" && "),
  Array.from({ length: 120 }, (_, index) => `OUT${index}="$OUT/x-$(date +%s)"; $OUT${index} go`).join("; "),
  `${"$a ".repeat(20)}ls; `.repeat(6),
];

function meanMs(lines: readonly string[], repeats: number): number {
  const start = performance.now();
  for (let run = 0; run < repeats; run += 1) for (const line of lines) isRisky(line);
  return (performance.now() - start) / (repeats * lines.length);
}

function measure(lines: readonly string[], repeats: number): Spread {
  meanMs(lines, repeats);
  const times = Array.from({ length: ROUNDS }, () => meanMs(lines, repeats));
  // Thousandths of a millisecond: the typical line takes far less than a tenth.
  return { ...spread(times.map((ms) => ms * 1_000)), unit: "µs" } as Spread & { unit: string };
}

const worst = UNKNOWN_LINES.map((line) => ({ chars: line.length, us: measure([line], 5) })).sort(
  (a, b) => b.us.p50 - a.us.p50,
)[0]!;
const figures = {
  typical: {
    chars: Math.round(TYPICAL.reduce((sum, line) => sum + line.length, 0) / TYPICAL.length),
    us: measure(TYPICAL, 2_000),
    targetUs: 100,
  },
  script: { chars: script().length, us: measure([script()], 50), targetUs: 2_000 },
  unknown: { ...worst, targetUs: 10_000 },
};
for (const [name, figure] of Object.entries(figures)) {
  console.log(
    `${name}: ${figure.chars} characters, median ${figure.us.p50} µs (${figure.us.min}–${figure.us.max}), target ${figure.targetUs} µs`,
  );
}
writeFigures("command_rule_bench", figures);

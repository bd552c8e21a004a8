// The forecast at its largest, in Node, through the same modules that the page loads (by Vite):
// 800 monthly periods (the cap) with a trend, a yearly swing and irregular movement, and a horizon
// of 36, so that every method is tested on 24 backtest origins. It runs on the page's only thread:
// the target is under 1 s. Besides the elapsed times it prints the process's processor time,
// which stays meaningful when other work shares the machine. Prints figures and writes them to
// bench/out/forecast_bench.json; asserts nothing.
//
// Run: npm --prefix tests/e2e run bench:forecast

import { openPageModules } from "./page_modules.mts";
import { spread, writeFigures } from "./figures.mts";

const PERIODS = 800;
const HORIZON = 36;
const RUNS = 7;

// The same series on every run: a small seeded generator, so that the figures compare across runs.
function generator(seed: number): () => number {
  let state = seed >>> 0;
  return () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 4294967296;
  };
}

function monthlyRows(count: number): [string, number][] {
  const next = generator(5);
  const start = 1950 * 12;
  return Array.from({ length: count }, (_, t) => {
    const index = start + t;
    const label = `${Math.floor(index / 12)}-${String((index % 12) + 1).padStart(2, "0")}`;
    const value = 1000 + 1.5 * t + 120 * Math.sin((2 * Math.PI * t) / 12) + 60 * (next() - 0.5);
    return [label, Math.round(value * 100) / 100];
  });
}

// The loader's server keeps working in the background (watching files, preparing dependencies),
// so it is closed before timing: the modules it loaded stay usable.
const pages = await openPageModules();
let forecast: (rows: unknown[][], horizon: number, now?: Date) => any;
try {
  ({ forecast } = await pages.ssrLoadModule("/src/data/forecast.ts"));
} finally {
  await pages.close();
}

{
  const rows = monthlyRows(PERIODS);
  // The first run also prepares the engine's compiled code; it is not counted.
  forecast(rows, HORIZON);
  const times: number[] = [];
  const cpuTimes: number[] = [];
  let result: any;
  for (let run = 0; run < RUNS; run++) {
    const started = performance.now();
    const cpu = process.cpuUsage();
    result = forecast(rows, HORIZON);
    times.push(performance.now() - started);
    const used = process.cpuUsage(cpu);
    cpuTimes.push((used.user + used.system) / 1000);
  }
  const elapsed = { target: 1000, ...spread(times), cpuP50: spread(cpuTimes).p50 };
  console.log(
    `forecast of ${PERIODS} monthly periods, horizon ${HORIZON} (${result.tried.length} methods, ` +
      `${result.accuracy.tested} origins): min ${elapsed.min} ms, p50 ${elapsed.p50} ms, max ${elapsed.max} ms, ` +
      `processor time p50 ${elapsed.cpuP50} ms (target under 1000 ms; chose ${result.methodLabel})`,
  );
  writeFigures("forecast_bench", {
    forecast: { periods: PERIODS, horizon: HORIZON, methods: result.tried.length, ...elapsed, method: result.method },
  });
}

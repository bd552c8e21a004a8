// Training and applying a trained model in Node, through the same modules that the page loads (by
// Vite): a table of 20,000 leads with 12 mixed columns (an id, a sign-up date, categories, amounts,
// a yes/no flag and the yes/no outcome) is learned, then 5,000 new rows are scored. Both block the
// page while they run: the targets are training under 2 s and scoring under 100 ms. Besides the
// elapsed times it prints the process's processor time of a training, which stays meaningful when
// other work shares the machine. Prints figures and writes them to
// bench/out/trained_models_bench.json; asserts nothing.
//
// Run: npm --prefix tests/e2e run bench:trained

import { openPageModules } from "./page_modules.mts";
import { spread, writeFigures } from "./figures.mts";

const TRAINING_ROWS = 20_000;
const SCORED_ROWS = 5_000;
const RUNS = 5;

const COLUMNS = [
  "lead_id",
  "signed_up",
  "region",
  "plan",
  "source",
  "seats",
  "revenue",
  "discount",
  "tenure_months",
  "visits",
  "has_trial",
  "converted",
];
const KINDS: Record<string, string> = {
  lead_id: "integer",
  signed_up: "date",
  region: "text",
  plan: "text",
  source: "text",
  seats: "integer",
  revenue: "money",
  discount: "percent",
  tenure_months: "number",
  visits: "integer",
  has_trial: "bool",
  converted: "text",
};
const REGIONS = ["North", "South", "East", "West", "Central", "Overseas"];
const PLANS = ["Free", "Starter", "Team", "Enterprise"];
const SOURCES = ["Search", "Referral", "Ads", "Event", "Partner", "Newsletter", "Social", "Direct"];

// The same table on every run: a small seeded generator, so that the figures compare across runs.
function generator(seed: number): () => number {
  let state = seed >>> 0;
  return () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 4294967296;
  };
}

function leads(count: number, seed: number): (string | number | null)[][] {
  const next = generator(seed);
  const pick = <T,>(list: readonly T[]): T => list[Math.floor(next() * list.length)]!;
  const rows: (string | number | null)[][] = [];
  for (let row = 0; row < count; row++) {
    const day = new Date(Date.UTC(2023, 0, 1) + Math.floor(next() * 700) * 86_400_000);
    const plan = pick(PLANS);
    const seats = 1 + Math.floor(next() * 50);
    const visits = Math.floor(next() * 40);
    const trial = next() < 0.4 ? 1 : 0;
    const tenure = next() < 0.05 ? null : Math.round(next() * 600) / 10;
    const drive = (PLANS.indexOf(plan) - 1.5) * 0.8 + visits / 10 - 2 + trial * 0.9 + (tenure ?? 20) / 30;
    const converted = next() < 1 / (1 + Math.exp(-drive)) ? "yes" : "no";
    rows.push([
      100_000 + row,
      day.toISOString().slice(0, 10),
      pick(REGIONS),
      plan,
      pick(SOURCES),
      seats,
      Math.round(seats * (20 + next() * 80) * 100) / 100,
      Math.round(next() * 300) / 10,
      tenure,
      visits,
      trial,
      converted,
    ]);
  }
  return rows;
}

// The loader's server keeps working in the background (watching files, preparing dependencies),
// so it is closed before timing: the modules it loaded stay usable.
const pages = await openPageModules();
let trainModel: (input: object) => any;
let scoreRows: (predictor: object, columns: string[], rows: unknown[][]) => Float64Array;
try {
  ({ trainModel } = await pages.ssrLoadModule("/src/data/trainModel.ts"));
  ({ scoreRows } = await pages.ssrLoadModule("/src/data/predictor.ts"));
} finally {
  await pages.close();
}

{
  const trainingRows = leads(TRAINING_ROWS, 11);
  const newRows = leads(SCORED_ROWS, 12).map((row) => row.slice(0, -1));
  const newColumns = COLUMNS.slice(0, -1);

  const trainingTimes: number[] = [];
  const trainingCpuTimes: number[] = [];
  const scoringTimes: number[] = [];
  let result: any;
  for (let run = 0; run < RUNS; run++) {
    const started = performance.now();
    const cpu = process.cpuUsage();
    result = trainModel({ columns: COLUMNS, kinds: KINDS, rows: trainingRows, target: "converted" });
    trainingTimes.push(performance.now() - started);
    const used = process.cpuUsage(cpu);
    trainingCpuTimes.push((used.user + used.system) / 1000);
    for (let score = 0; score < 5; score++) {
      const scoring = performance.now();
      scoreRows(result.predictor, newColumns, newRows);
      scoringTimes.push(performance.now() - scoring);
    }
  }
  const training = { target: 2000, ...spread(trainingTimes), cpuP50: spread(trainingCpuTimes).p50 };
  const scoring = { target: 100, ...spread(scoringTimes) };
  console.log(
    `training ${TRAINING_ROWS} rows x ${COLUMNS.length} columns: min ${training.min} ms, p50 ${training.p50} ms, ` +
      `max ${training.max} ms, processor time p50 ${training.cpuP50} ms ` +
      `(target under 2000 ms; ${result.metrics.method}, AUC ${result.metrics.auc.toFixed(3)})`,
  );
  console.log(
    `scoring ${SCORED_ROWS} rows: min ${scoring.min} ms, p50 ${scoring.p50} ms, max ${scoring.max} ms (target under 100 ms)`,
  );
  writeFigures("trained_models_bench", {
    training: { rows: TRAINING_ROWS, columns: COLUMNS.length, ...training, method: result.metrics.method },
    scoring: { rows: SCORED_ROWS, ...scoring },
  });
}

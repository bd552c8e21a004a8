import { describe, expect, it } from "vitest";
import { mulberry32 } from "./numeric";
import type { Cell } from "./predictor";
import {
  savedPredictor,
  trainingQuery,
  trainModel,
  treesWin,
  type ClassifierMetrics,
  type RegressorMetrics,
} from "./trainModel";

// A synthetic table: each column a kind and a cell maker that sees the generator and the row's
// earlier cells, so that an outcome can depend on the inputs.
type Maker = (next: () => number, row: Record<string, Cell>, index: number) => Cell;

function table(count: number, layout: Record<string, [string, Maker]>, seed = 1) {
  const next = mulberry32(seed);
  const columns = Object.keys(layout);
  const kinds = Object.fromEntries(columns.map((column) => [column, layout[column]![0]]));
  const rows: Cell[][] = [];
  for (let index = 0; index < count; index++) {
    const row: Record<string, Cell> = {};
    for (const column of columns) row[column] = layout[column]![1](next, row, index);
    rows.push(columns.map((column) => row[column]!));
  }
  return { columns, kinds, rows };
}

const uniform: Maker = (next) => Math.round((next() * 6 - 3) * 1000) / 1000;
const chance = (drive: number, next: () => number): boolean => next() < 1 / (1 + Math.exp(-drive));
const day = (offset: number): string => new Date(Date.UTC(2024, 0, 1) + offset * 86_400_000).toISOString().slice(0, 10);

describe("row minimums", () => {
  // `yes` rows say "won", the others "lost"; `undecided` more rows have no outcome.
  function outcomes(yes: number, no: number, undecided = 0) {
    const labels = [
      ...Array<Cell>(yes).fill("won"),
      ...Array<Cell>(no).fill("lost"),
      ...Array<Cell>(undecided).fill(null),
    ];
    return table(labels.length, { x: ["number", uniform], outcome: ["text", (_, __, index) => labels[index]!] });
  }

  it.each<[string, number, number, number, string | null]>([
    ["29 decided rows", 10, 19, 12, "Training needs at least 30 rows with a known “outcome”; there are 29."],
    ["30 decided rows", 10, 20, 12, null],
    ["4 yes rows", 4, 40, 0, "Too few rows on one side (4 yes, 40 no) to learn the difference."],
    ["5 yes rows", 5, 40, 0, null],
    ["4 no rows", 40, 4, 0, "Too few rows on one side (40 yes, 4 no) to learn the difference."],
  ])("%s", (_, yes, no, undecided, failure) => {
    const train = () => trainModel({ ...outcomes(yes, no, undecided), target: "outcome" });
    if (failure) expect(train).toThrow(failure);
    else expect(train().rows).toEqual({ learned: yes + no, undecided });
  });

  it("counts amounts that are not numbers as undecided", () => {
    const rows = table(40, {
      x: ["number", uniform],
      amount: ["money", (_, __, index) => (index < 29 ? index : "n/a")],
    });
    expect(() => trainModel({ ...rows, target: "amount" })).toThrow(
      "Training needs at least 30 rows with a known “amount”; there are 29.",
    );
  });
});

describe("choosing the columns", () => {
  const leads = table(400, {
    lead_id: ["integer", (_, __, index) => 5000 + index],
    serial: ["integer", (_, __, index) => index * 7],
    region: ["text", () => "North"],
    notes: ["text", (next) => `call back about ${Math.floor(next() * 1e6)}`],
    closed_on: ["date", (next) => day(Math.floor(next() * 300))],
    score: ["number", uniform],
    outcome: ["text", (next, row) => (chance(2 * Number(row.score), next) ? "won" : "lost")],
  });

  it("leaves out identifiers, constants, free text and dates set by the outcome, saying why", () => {
    const result = trainModel({ ...leads, target: "outcome" });
    expect(result.dropped).toEqual([
      { column: "lead_id", reason: "an ID or name (different in almost every row)" },
      { column: "serial", reason: "an ID (different in almost every row)" },
      { column: "region", reason: "the same in every row" },
      { column: "notes", reason: "free text (too many different values)" },
      { column: "closed_on", reason: "only known after the outcome" },
    ]);
    expect(result.predictor.features.map((feature) => feature.col)).toEqual(["score"]);
  });

  it("uses an ID column that the caller names, but never a constant one", () => {
    const result = trainModel({ ...leads, target: "outcome", features: ["lead_id", "region", "score"] });
    expect(result.predictor.features.map((feature) => feature.col)).toEqual(["lead_id", "score"]);
    expect(result.dropped).toEqual([{ column: "region", reason: "the same in every row" }]);
  });

  it("drops a copy of the outcome as a give-away and learns again without it", () => {
    const rows = table(300, {
      stage: ["text", () => ""],
      score: ["number", uniform],
      size: ["text", (next) => ["S", "M", "L"][Math.floor(next() * 3)]!],
      outcome: ["text", (next, row) => (chance(1.5 * Number(row.score), next) ? "won" : "lost")],
    });
    const stage = rows.columns.indexOf("stage");
    for (const row of rows.rows) row[stage] = row[row.length - 1] === "won" ? "Signed" : "Open";
    const result = trainModel({ ...rows, target: "outcome" });
    expect(result.dropped).toEqual([
      { column: "stage", reason: "gives the answer away (almost the same as the outcome)" },
    ]);
    expect(result.predictor.features.map((feature) => feature.col)).toEqual(["score", "size"]);
    expect((result.metrics as ClassifierMetrics).auc).toBeLessThan(0.98);
  });

  it("keeps a give-away when it is the only column", () => {
    const rows = table(100, {
      outcome: ["text", (next) => (next() < 0.5 ? "won" : "lost")],
    });
    rows.columns.unshift("stage");
    rows.kinds.stage = "text";
    for (const row of rows.rows) row.unshift(row[0] === "won" ? "Signed" : "Open");
    const result = trainModel({ ...rows, target: "outcome" });
    expect(result.dropped).toEqual([]);
    expect(result.predictor.features.map((feature) => feature.col)).toEqual(["stage"]);
  });

  it("counts a number and the same number written as text as one value", () => {
    const rows = table(60, {
      batch: ["text", (_, __, index) => (index % 2 === 0 ? 5 : "5")],
      x: ["number", uniform],
      amount: ["number", (next, row) => Number(row.x) + next()],
    });
    expect(trainModel({ ...rows, target: "amount" }).dropped).toEqual([
      { column: "batch", reason: "the same in every row" },
    ]);
  });

  it("refuses a table with nothing to learn from", () => {
    const rows = table(50, { region: ["text", () => "North"], amount: ["number", uniform] });
    expect(() => trainModel({ ...rows, target: "amount" })).toThrow("No usable columns to learn from.");
  });
});

describe("held-out rows", () => {
  // An amount that a straight line cannot follow (it rises on both sides of 0) but trees can.
  const curved = (count: number, dated = false) =>
    table(count, {
      ...(dated ? { signed: ["date", (_, __, index) => day(index % 700)] as [string, Maker] } : {}),
      x: ["number", uniform],
      amount: ["number", (next, row) => Number(row.x) ** 2 * 10 + next()],
    });

  it.each<[number, boolean, string, string]>([
    [249, false, "Ridge regression", "50 rows it didn't see"],
    [250, false, "Gradient-boosted trees", "50 rows it didn't see"],
    [10_000, false, "Gradient-boosted trees", "2,000 rows it didn't see"],
    [10_000, true, "Gradient-boosted trees", "the newest 2,000 rows"],
    [40_000, false, "Gradient-boosted trees", "4,000 rows it didn't see"],
  ])("%s rows (dated: %s) choose %s, tested on %s", (count, dated, method, tested) => {
    const result = trainModel({ ...curved(count, dated), target: "amount" });
    expect(result.metrics.method).toBe(method);
    expect(result.metrics.summary).toMatch(
      new RegExp(`^Tested on ${tested}: off by [\\d.,]+ on average \\([\\d.]+%\\)\\.$`),
    );
    expect(result.metrics.rows).toBe(Math.min(count, 20_000));
  });

  it.each<[number, number, boolean]>([
    [0.8, 0.808, false],
    [0.8, 0.8081, true],
    [-10, -9.9, false],
    [-10, -9.89, true],
  ])("trees scoring %s against the line's %s win: %s", (linear, trees, wins) => {
    expect(treesWin(linear, trees)).toBe(wins);
  });
});

describe("learning a known signal", () => {
  it("finds the column that drives a yes/no outcome", () => {
    const rows = table(2000, {
      plan: ["text", (next) => ["Free", "Team", "Pro"][Math.floor(next() * 3)]!],
      visits: ["integer", (next) => Math.floor(next() * 30)],
      noise: ["number", uniform],
      trial: ["bool", (next) => (next() < 0.5 ? 1 : 0)],
      signed: ["date", (_, __, index) => day(index % 500)],
      converted: ["text", (next, row) => (chance((Number(row.visits) - 15) / 2, next) ? "yes" : "no")],
    });
    const result = trainModel({ ...rows, target: "converted" });
    const metrics = result.metrics as ClassifierMetrics;
    expect(result.predictor.positive).toBe("yes");
    expect(metrics.auc).toBeGreaterThan(0.9);
    expect(metrics.drivers[0]!.column).toBe("visits");
    expect(metrics.drivers.reduce((sum, driver) => sum + driver.weight, 0)).toBeLessThanOrEqual(1 + 1e-12);
    expect(metrics.summary).toMatch(
      /^Tested on the newest 400 rows: ranks a “yes” above a “not yes” \d+% of the time \(0\.5 is guessing\)\. Of the top-scored fifth, \d+% were “yes”, against \d+(\.\d)?% overall\.$/,
    );
  });

  it("follows an amount that rises with a column", () => {
    const rows = table(1000, {
      region: ["text", (next) => ["North", "South"][Math.floor(next() * 2)]!],
      seats: ["number", (next) => 1 + Math.floor(next() * 100)],
      revenue: ["money", (next, row) => 500 + 40 * Number(row.seats) + (next() - 0.5) * 20],
    });
    const result = trainModel({ ...rows, target: "revenue" });
    const metrics = result.metrics as RegressorMetrics;
    expect(metrics.wape).toBeLessThan(0.02);
    expect(metrics.drivers[0]!.column).toBe("seats");
  });
});

describe("saving", () => {
  it.each<[string, string]>([
    [
      "closed",
      'SELECT "id", "odd ""name""", "closed", "created" FROM "deals ""2024""" ORDER BY "created" DESC LIMIT 20000',
    ],
    [
      "created",
      'SELECT "id", "odd ""name""", "closed", "created" FROM "deals ""2024""" ORDER BY "closed" DESC LIMIT 20000',
    ],
    ["id", 'SELECT "id", "odd ""name""", "closed", "created" FROM "deals ""2024""" ORDER BY "closed" DESC LIMIT 20000'],
  ])("reads the rows for the target %s", (target, query) => {
    const columns = [
      { name: "id", kind: "integer" },
      { name: 'odd "name"', kind: "text" },
      { name: "closed", kind: "date" },
      { name: "created", kind: "datetime" },
    ];
    expect(trainingQuery('deals "2024"', columns, target)).toBe(query);
    expect(trainingQuery("deals", columns.slice(0, 2), "id")).toBe(
      'SELECT "id", "odd ""name""" FROM "deals" LIMIT 20000',
    );
  });

  it("keeps what it takes to score again", () => {
    const rows = table(100, {
      x: ["number", uniform],
      outcome: ["text", (next, row) => (chance(2 * Number(row.x), next) ? "won" : next() < 0.1 ? "open" : "lost")],
    });
    const result = trainModel({ ...rows, target: "outcome", ignore: ["open"] });
    const saved = savedPredictor("deals", ["open"], result);
    expect(saved).toEqual({
      kind: "classifier",
      target: "deals.outcome",
      spec: { table: "deals", target: "outcome", ignore: ["open"], predictor: result.predictor },
      metrics: result.metrics,
    });
    expect(Object.keys(saved.metrics)).toEqual(["summary", "auc", "accuracy", "baseRate", "rows", "method", "drivers"]);
    expect(result.rows.undecided).toBeGreaterThan(0);
  });
});

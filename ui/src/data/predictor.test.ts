import { describe, expect, it } from "vitest";
import { mulberry32 } from "./numeric";
import { monthOfDay, readDay, readPredictor, scoreRows, type Cell, type Predictor } from "./predictor";
import { trainModel } from "./trainModel";

const COLUMNS = ["plan", "seats", "started", "trial", "outcome"];
const KINDS = { plan: "text", seats: "integer", started: "date", trial: "bool", outcome: "text" };

// Leads whose outcome depends on every input column, so that each matters to the model; the seats
// matter only within a band, which trees can follow and a line cannot.
function leads(count: number, seed: number): Cell[][] {
  const next = mulberry32(seed);
  return Array.from({ length: count }, (_, index) => {
    const plan = ["Free", "Team", "Pro"][Math.floor(next() * 3)]!;
    const seats = next() < 0.1 ? null : Math.floor(next() * 40);
    const month = index % 12;
    const trial = next() < 0.5 ? 1 : 0;
    const drive =
      (plan === "Pro" ? 1 : plan === "Free" ? -1 : 0) +
      (seats !== null && seats >= 10 && seats < 25 ? 3 : -1.5) +
      trial +
      (month < 6 ? 0.5 : -0.5);
    const won = next() < 1 / (1 + Math.exp(-drive));
    return [plan, seats, `2024-${String(month + 1).padStart(2, "0")}-15`, trial, won ? "won" : "lost"];
  });
}

function trained(count: number): Predictor {
  return trainModel({ columns: COLUMNS, kinds: KINDS, rows: leads(count, 3), target: "outcome" }).predictor;
}

describe("scoring with a saved predictor", () => {
  it.each<[string, number, string]>([
    ["a linear predictor", 150, "linear"],
    ["a trees predictor", 3000, "trees"],
  ])("%s read back from JSON scores the same rows identically", (_, count, type) => {
    const predictor = trained(count);
    expect(predictor.model.type).toBe(type);
    const newRows = leads(200, 9).map((row) => row.slice(0, 4));
    const columns = COLUMNS.slice(0, 4);
    const again = readPredictor(JSON.parse(JSON.stringify(predictor)));
    expect(again).toEqual(predictor);
    expect(scoreRows(again, columns, newRows)).toEqual(scoreRows(predictor, columns, newRows));
  });

  it("scores rows that lack an input column as if it were missing in every row", () => {
    const predictor = trained(400);
    const rows = leads(50, 5);
    const withoutSeats = rows.map((row) => [row[0]!, row[2]!, row[3]!]);
    const asMissing = rows.map((row) => [row[0]!, null, row[2]!, row[3]!]);
    const scores = scoreRows(predictor, ["plan", "started", "trial"], withoutSeats);
    expect(Array.from(scores).every((score) => score > 0 && score < 1)).toBe(true);
    expect(scores).toEqual(scoreRows(predictor, ["plan", "seats", "started", "trial"], asMissing));
  });

  it.each<[string, (predictor: Predictor) => unknown]>([
    ["a newer version", (predictor) => ({ ...predictor, version: 2 })],
    ["an unknown feature", (predictor) => ({ ...predictor, features: [{ type: "text", col: "plan" }] })],
    ["a weight that is not a number", (predictor) => ({ ...predictor, model: { type: "linear", weights: [0, "1"] } })],
    [
      "a tree that loops",
      (predictor) => ({
        ...predictor,
        model: { type: "trees", base: 0, trees: [[{ f: 0, t: 0, l: 0, r: 0, v: 0, g: 0 }]] },
      }),
    ],
    ["no record at all", () => "linear"],
  ])("refuses %s", (_, damage) => {
    expect(() => readPredictor(damage(trained(150)))).toThrow(
      "This saved model can't be used: its predictor is damaged or from a newer version. Train it again.",
    );
  });
});

describe("reading dates", () => {
  it.each<[Cell, number]>([
    ["1970-01-01", 0],
    ["2024-03-01 12:30:00", 19783],
    ["1969-12-31", -1],
    ["2024-13-01", NaN],
    ["0050-06-30", Date.parse("0050-06-30T00:00:00Z") / 86_400_000],
    ["2023-02-29", Date.parse("2023-03-01T00:00:00Z") / 86_400_000],
    ["01/03/2024", NaN],
    [19783, NaN],
    [null, NaN],
  ])("%j is day %s", (cell, day) => {
    expect(readDay(cell)).toBe(day);
  });

  it("finds the month of every day across four centuries", () => {
    for (let day = -80_000; day < 80_000; day += 13) {
      expect(monthOfDay(day)).toBe(new Date(day * 86_400_000).getUTCMonth());
    }
  });
});

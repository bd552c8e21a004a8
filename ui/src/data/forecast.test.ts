import { describe, expect, it } from "vitest";
import { forecast, NO_VALUES } from "./forecast";
import type { Cell } from "./predictor";

// Rows of consecutive months from `start` ("YYYY-MM"), one value each.
function monthly(start: string, values: readonly number[]): Cell[][] {
  const [year, month] = start.split("-").map(Number) as [number, number];
  return values.map((value, offset) => {
    const index = year * 12 + month - 1 + offset;
    return [`${Math.floor(index / 12)}-${String((index % 12) + 1).padStart(2, "0")}`, value];
  });
}

const steps = (values: readonly number[]): Cell[][] => values.map((value, position) => [`item ${position}`, value]);

// Monthly sales with a steady rise, a yearly swing and a little irregular movement.
const seasonalSales = (count: number): number[] =>
  Array.from({ length: count }, (_, t) => 100 + 2 * t + 20 * Math.sin((2 * Math.PI * t) / 12) + 3 * Math.sin(t * 1.7));

describe("reading the rows", () => {
  it("adds up rows of the same period and counts missing periods as 0", () => {
    const result = forecast(
      [
        ["2024-01", 10],
        ["2024-01", "5"],
        ["2024-03", 7],
        ["2024-04", null],
        ["2024-04", "n/a"],
        ["2024-04", true],
        ["2024-04", 8],
        [null, 100],
        ["2024-05"],
        ["2024-05", 9],
        ["2024-06", 9],
        [" 2024-08 ", 11],
      ],
      3,
    );
    expect(result.period).toBe("month");
    expect(result.history.labels).toEqual([
      "2024-01",
      "2024-02",
      "2024-03",
      "2024-04",
      "2024-05",
      "2024-06",
      "2024-07",
      "2024-08",
    ]);
    expect(result.history.values).toEqual([15, 0, 7, 8, 9, 9, 0, 11]);
    expect(result.notes).toContain("2 months with no rows counted as 0.");
    expect(result.forecast.labels).toEqual(["2024-09", "2024-10", "2024-11"]);
  });

  it.each<[string, Cell[][], string]>([
    ["no rows", [], NO_VALUES],
    ["no numbers", [["2024-01", "soon"], ["2024-02", null], ["2024-03"]], NO_VALUES],
    ["five months", monthly("2024-01", [1, 2, 3, 4, 5]), "A forecast needs at least 6 months of history; this has 5."],
    ["one step", [["only", 4]], "A forecast needs at least 6 periods of history; this has 1."],
  ])("fails with a sentence for %s", (_, rows, sentence) => {
    expect(() => forecast(rows, 3)).toThrow(sentence);
  });

  it.each<[string, number, Date, { partial: { label: string; value: number } | null; last: string; note?: string }]>([
    [
      "sets aside the running month of a 7-month history",
      7,
      new Date(2024, 6, 15, 9),
      {
        partial: { label: "2024-07", value: 1234.4 },
        last: "2024-06",
        note: "2024-07 isn't over yet, so it was left out (so far: 1,234).",
      },
    ],
    ["keeps the running month of a 6-month history", 6, new Date(2024, 6, 31, 23), { partial: null, last: "2024-07" }],
    [
      "treats periods after today as history",
      7,
      new Date(2024, 4, 1, 0, 30),
      { partial: null, last: "2024-07", note: "The data has periods after today; they were treated as history." },
    ],
  ])("%s", (_, count, now, expected) => {
    const values = [10, 12, 11, 13, 12, 14, 1234.4].slice(7 - count);
    const result = forecast(monthly(`2024-0${8 - count}`, values), 2, now);
    expect(result.partial).toEqual(expected.partial);
    expect(result.history.labels.at(-1)).toBe(expected.last);
    if (expected.note) expect(result.notes).toContain(expected.note);
    else expect(result.notes.join(" ")).not.toMatch(/isn't over|after today/);
  });

  it("does not use seasons with 12 months of history", () => {
    const result = forecast(monthly("2023-01", seasonalSales(12)), 6);
    expect(result.seasonLength).toBe(0);
    expect(result.notes).toContain("Less than two full years of months, so seasonal patterns weren't used.");
    expect(result.tried.map((tried) => tried.method)).not.toContain("seasonal_naive");
  });

  it("keeps the latest 800 periods and forecasts at most 60", () => {
    const result = forecast(steps(Array.from({ length: 805 }, (_, t) => 50 + (t % 7))), 100);
    expect(result.history.values).toHaveLength(800);
    expect(result.history.labels[0]).toBe("+5");
    expect(result.notes).toContain("Only the latest 800 periods were used.");
    expect(result.forecast.labels).toHaveLength(60);
    expect(result.forecast.labels[0]).toBe("+805");
  });

  it.each<[number, number]>([
    [0, 1],
    [2.9, 2],
    [NaN, 1],
  ])("forecasts a horizon of %s as %s periods", (horizon, count) => {
    expect(forecast(monthly("2024-01", [3, 4, 5, 6, 7, 8]), horizon).forecast.values).toHaveLength(count);
  });
});

describe("choosing a method", () => {
  it("tests the simple methods on one origin when there are 6 values", () => {
    const result = forecast(steps([1, 2, 3, 4, 5, 10]), 3);
    expect(new Set(result.tried.map((tried) => tried.method))).toEqual(
      new Set(["naive", "drift", "ses", "holt", "trend_season", "combination"]),
    );
    // Fitted on the first five values and compared with the sixth.
    const wape = Object.fromEntries(result.tried.map((tried) => [tried.method, tried.wape]));
    expect(wape["naive"]).toBe(0.5);
    expect(wape["drift"]).toBe(0.4);
    expect(result.method).toBe("drift");
    expect(result.accuracy).toMatchObject({ mae: 4, wape: 0.4, tested: 1 });
    expect(result.accuracy.summary).toBe("Tested on the last 1 period: off by 40% on average.");
    expect(result.notes).toContain(
      "This history is hard to predict (large past misses); treat the number as a rough guide.",
    );
    expect(result.forecast.labels).toEqual(["+6", "+7", "+8"]);
    expect(result.forecast.values).toEqual([11.8, 13.6, 15.4]);
  });

  it("forecasts a seasonal series with trend within its likely range", () => {
    const sales = seasonalSales(60);
    const result = forecast(monthly("2020-01", sales.slice(0, 48)), 12);
    expect(result.seasonLength).toBe(12);
    expect(["seasonal_naive", "hw_add", "hw_mul", "trend_season", "combination"]).toContain(result.method);
    expect(result.tried.map((tried) => tried.method)).toContain("hw_mul");
    expect(result.accuracy.tested).toBe(22);
    const { lower, upper } = result.forecast;
    sales.slice(48).forEach((actual, step) => {
      expect(actual).toBeGreaterThanOrEqual(lower[step]!);
      expect(actual).toBeLessThanOrEqual(upper[step]!);
    });
    for (let step = 1; step < 12; step++) {
      expect(upper[step]! - result.forecast.values[step]!).toBeGreaterThanOrEqual(
        upper[step - 1]! - result.forecast.values[step - 1]! - 1e-9,
      );
    }
  });

  it("leaves out the season that grows with the level when a value is 0", () => {
    const sales = seasonalSales(26);
    expect(forecast(monthly("2022-01", sales), 3).tried.map((tried) => tried.method)).toContain("hw_mul");
    sales[5] = 0;
    expect(forecast(monthly("2022-01", sales), 3).tried.map((tried) => tried.method)).not.toContain("hw_mul");
  });

  it("forecasts a constant series as that constant with no range", () => {
    const result = forecast(monthly("2024-01", [5, 5, 5, 5, 5, 5, 5, 5]), 4);
    expect(result.method).toBe("naive");
    expect(result.forecast).toMatchObject({ values: [5, 5, 5, 5], lower: [5, 5, 5, 5], upper: [5, 5, 5, 5] });
    expect(result.accuracy.summary).toBe("Tested on the last 2 months: off by 0% on average.");
  });

  it.each<[string, number[], boolean]>([
    ["a falling history of counts stays at 0 or above", [60, 50, 40, 30, 20, 10, 5, 2], false],
    ["a history with a negative value may go below 0", [60, 50, 40, 30, 20, 10, 5, -2], true],
  ])("%s", (_, values, negative) => {
    const { forecast: ahead } = forecast(steps(values), 6);
    const lowest = Math.min(...ahead.values, ...ahead.lower, ...ahead.upper);
    if (negative) expect(lowest).toBeLessThan(0);
    else expect(lowest).toBe(0);
  });
});

import { describe, expect, it } from "vitest";
import { forecast } from "./forecast";
import { DAMAGED_FORECAST, forecastChart, readForecastSpec, savedForecast } from "./forecastChart";
import type { Cell } from "./predictor";

// 41 months up to the running one (July 2024), with a yearly swing on a rising line.
const rows: Cell[][] = Array.from({ length: 41 }, (_, offset) => {
  const index = 2021 * 12 + 2 + offset;
  const label = `${Math.floor(index / 12)}-${String((index % 12) + 1).padStart(2, "0")}`;
  return [label, Math.round(500 + 4 * offset + 60 * Math.cos((2 * Math.PI * offset) / 12))];
});
const now = new Date(2024, 6, 20, 12);
const result = forecast(rows, 6, now);

describe("the forecast chart", () => {
  it("draws the last 36 months, the forecast joined to them, the running month and the range", () => {
    const chart = forecastChart("Sales", result);
    expect(chart).toMatchObject({ title: "Sales: forecast", kind: "line", xLabel: "month" });
    expect(chart.labels).toEqual([...result.history.labels.slice(-36), ...result.forecast.labels]);
    expect(chart.labels[36]).toBe("2024-07");

    const [actual, ahead, soFar] = chart.series;
    const nulls = (count: number): null[] => Array.from({ length: count }, () => null);
    expect(actual).toEqual({ name: "Actual", values: [...result.history.values.slice(-36), ...nulls(6)] });
    expect(ahead).toEqual({
      name: "Forecast",
      values: [...nulls(35), result.history.values.at(-1), ...result.forecast.values],
    });
    expect(soFar).toEqual({ name: "So far (unfinished)", values: [...nulls(36), rows[40]![1], ...nulls(5)] });
    expect(chart.band).toEqual({
      lower: [...nulls(36), ...result.forecast.lower],
      upper: [...nulls(36), ...result.forecast.upper],
      from: 36,
    });
    expect(chart.note).toBe(`${result.methodLabel}. ${result.accuracy.summary} The shaded band is the likely range.`);
  });

  it("draws a short history whole, without a running period", () => {
    const short = forecast(rows.slice(0, 8), 2);
    const chart = forecastChart("Visits", short);
    expect(chart.labels).toHaveLength(10);
    expect(chart.series.map((series) => series.name)).toEqual(["Actual", "Forecast"]);
    expect(chart.band?.from).toBe(8);
  });
});

describe("the saved form", () => {
  it("makes the same forecast again after a trip through storage", () => {
    const saved = savedForecast("Sales", "SELECT month, SUM(amount) FROM sales GROUP BY month", 6, result);
    const stored = JSON.parse(JSON.stringify(saved)) as typeof saved;
    expect(stored).toEqual({
      kind: "forecast",
      target: "Sales",
      spec: {
        sql: "SELECT month, SUM(amount) FROM sales GROUP BY month",
        horizon: 6,
        period: "month",
        method: result.method,
      },
      metrics: {
        summary: result.accuracy.summary,
        wape: result.accuracy.wape,
        mae: result.accuracy.mae,
        method: result.methodLabel,
      },
    });
    const spec = readForecastSpec(stored.spec);
    expect(forecast(rows, spec.horizon, now)).toEqual(result);
  });

  it.each<[string, unknown]>([
    ["nothing", null],
    ["no query", { sql: " ", horizon: 6, period: "month", method: "naive" }],
    ["a horizon in text", { sql: "SELECT 1", horizon: "6", period: "month", method: "naive" }],
    ["an unknown period", { sql: "SELECT 1", horizon: 6, period: "decade", method: "naive" }],
    ["an unknown method", { sql: "SELECT 1", horizon: 6, period: "month", method: "guess" }],
  ])("refuses a spec with %s", (_, spec) => {
    expect(() => readForecastSpec(spec)).toThrow(DAMAGED_FORECAST);
  });
});

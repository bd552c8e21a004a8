// What a forecast leaves behind: the chart drawn in the answer (recent history, the forecast and
// its likely range) and the record that saving keeps, from which the forecast can be made again.

import type { Chart, ChartSeries } from "./chart";
import type { ForecastMethodId, ForecastResult } from "./forecast";
import { METHODS } from "./forecastMethods";
import { periodWord, type Period } from "./periods";

/** The history shown before the forecast: enough to see a season or two without crowding it. */
export const CHART_HISTORY = 36;

/** The chart of a forecast titled `title`. */
export function forecastChart(title: string, result: ForecastResult): Chart {
  const history = result.history.labels.length;
  const shown = Math.min(CHART_HISTORY, history);
  const ahead = result.forecast.labels.length;
  const recent = result.history.values.slice(history - shown);
  const empty = (length: number): null[] => Array.from({ length }, () => null);

  const series: ChartSeries[] = [
    { name: "Actual", values: [...recent, ...empty(ahead)] },
    // The forecast line starts at the last actual value so that the two lines join.
    {
      name: "Forecast",
      values: [...empty(shown - 1), recent[shown - 1] ?? null, ...result.forecast.values],
    },
  ];
  if (result.partial) {
    series.push({ name: "So far (unfinished)", values: [...empty(shown), result.partial.value, ...empty(ahead - 1)] });
  }
  return {
    title: `${title}: forecast`,
    kind: "line",
    xLabel: periodWord(result.period, false),
    note: `${result.methodLabel}. ${result.accuracy.summary} The shaded band is the likely range.`.trim(),
    labels: [...result.history.labels.slice(history - shown), ...result.forecast.labels],
    series,
    band: {
      lower: [...empty(shown), ...result.forecast.lower],
      upper: [...empty(shown), ...result.forecast.upper],
      from: shown,
    },
  };
}

/** A forecast as the knowledge base keeps it. */
export interface SavedForecast {
  kind: "forecast";
  target: string;
  spec: ForecastSpec;
  metrics: { summary: string; wape: number; mae: number; method: string };
}

/** What is needed to make a kept forecast again: its query and horizon (and what it found last time). */
export interface ForecastSpec {
  sql: string;
  horizon: number;
  period: Period;
  method: ForecastMethodId;
}

/** The record that saving keeps for a forecast titled `title` of the query `sql`. */
export function savedForecast(title: string, sql: string, horizon: number, result: ForecastResult): SavedForecast {
  return {
    kind: "forecast",
    target: title,
    spec: { sql, horizon, period: result.period, method: result.method },
    metrics: {
      summary: result.accuracy.summary,
      wape: result.accuracy.wape,
      mae: result.accuracy.mae,
      method: result.methodLabel,
    },
  };
}

const PERIODS: readonly string[] = ["year", "quarter", "month", "week", "day", "step"];
const METHOD_IDS: readonly string[] = [...METHODS.map((method) => method.id), "combination"];
export const DAMAGED_FORECAST = "This saved forecast can't be made again: its settings are damaged.";

/** Reads a kept forecast's spec back (as stored, after a trip through JSON); throws a sentence when it is not one. */
export function readForecastSpec(value: unknown): ForecastSpec {
  const spec = (typeof value === "object" && value !== null ? value : {}) as Record<string, unknown>;
  const { sql, horizon, period, method } = spec;
  if (
    typeof sql !== "string" ||
    sql.trim() === "" ||
    typeof horizon !== "number" ||
    !Number.isFinite(horizon) ||
    typeof period !== "string" ||
    !PERIODS.includes(period) ||
    typeof method !== "string" ||
    !METHOD_IDS.includes(method)
  ) {
    throw new Error(DAMAGED_FORECAST);
  }
  return { sql, horizon, period: period as Period, method: method as ForecastMethodId };
}

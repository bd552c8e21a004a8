// Forecasting a series of totals per period: the rows are read as periods, gaps are filled and the
// unfinished current period is set aside; every method that the history allows is tested by
// rolling-origin backtests on the latest values, the one with the smallest mean absolute error is
// fitted on everything, and its own past errors give the likely range.

import { fitMethod, METHODS, type MethodId } from "./forecastMethods";
import { amountText, percentText } from "./numberText";
import { quantile, sampleSd } from "./numeric";
import {
  currentPeriodIndex,
  periodCount,
  periodLabel,
  periodWord,
  recognisePeriods,
  seasonLength,
  type Period,
} from "./periods";
import type { Cell } from "./predictor";

export const NO_VALUES =
  "The query returned no periods with values. It must return two columns: the period, then the value.";
export const NOT_ENOUGH_TO_TEST = "Not enough history to test a forecast.";
export const INVALID_FORECAST = "The forecast came out invalid for this data.";

export const MAX_HORIZON = 60;
export const MAX_PERIODS = 800;
export const MIN_VALUES = 6;
const MAX_ORIGINS = 24;
const WIDTH_QUANTILE = 0.8;
const MIN_STEP_ERRORS = 4;
const HARD_TO_PREDICT = 0.3;
// Above this many periods, a last period that is still running is set aside: a short history
// cannot spare one.
const SPARE_PERIODS = 6;

export type ForecastMethodId = MethodId | "combination";

export interface ForecastResult {
  period: Period;
  /** The season length used; 0 when none. */
  seasonLength: number;
  method: ForecastMethodId;
  methodLabel: string;
  history: { labels: string[]; values: number[] };
  forecast: { labels: string[]; values: number[]; lower: number[]; upper: number[] };
  /** The current period, left out because it is not over yet. */
  partial: { label: string; value: number } | null;
  accuracy: { wape: number; mae: number; tested: number; summary: string };
  notes: string[];
  /** Every method that was tested, best first. */
  tried: { method: ForecastMethodId; label: string; wape: number }[];
}

// A tested method: its forecast at every backtest origin (null where it failed) and its errors.
interface Candidate {
  id: ForecastMethodId;
  label: string;
  /** The members of the combination; none for a single method. */
  members: Candidate[] | null;
  backtests: (number[] | null)[];
  /** Errors (actual − forecast) per step ahead, origin by origin. */
  errors: number[][];
  mae: number;
  wape: number;
  tested: number;
}

/**
 * Forecasts the next `horizon` periods (1 to 60) of rows of a period label and a value. `now`,
 * when given, is the moment whose local date decides which period is still running. Throws a
 * sentence for the user when the rows cannot be forecast.
 */
export function forecast(rows: readonly (readonly Cell[])[], horizon: number, now?: Date): ForecastResult {
  const steps = Number.isNaN(horizon) ? 1 : Math.min(MAX_HORIZON, Math.max(1, Math.floor(horizon)));
  const notes: string[] = [];

  const labels: string[] = [];
  const amounts: number[] = [];
  for (const row of rows) {
    if (row.length < 2) continue;
    const label = row[0];
    const amount = numberOf(row[1]);
    if (label === null || label === undefined || amount === null) continue;
    labels.push(String(label).trim());
    amounts.push(amount);
  }
  if (labels.length === 0) throw new Error(NO_VALUES);

  const { period, indexes } = recognisePeriods(labels);
  const totals = new Map<number, number>();
  indexes.forEach((index, row) => totals.set(index, (totals.get(index) ?? 0) + amounts[row]!));
  let first = Infinity;
  let last = -Infinity;
  for (const index of totals.keys()) {
    if (index < first) first = index;
    if (index > last) last = index;
  }
  const missing = last - first + 1 - totals.size;
  if (missing > 0) notes.push(`${periodCount(period, missing)} with no rows counted as 0.`);

  let partial: ForecastResult["partial"] = null;
  const current = now === undefined ? NaN : currentPeriodIndex(period, now);
  if (!Number.isNaN(current)) {
    if (last === current && last - first + 1 > SPARE_PERIODS) {
      partial = { label: periodLabel(period, last), value: totals.get(last) ?? 0 };
      notes.push(`${partial.label} isn't over yet, so it was left out (so far: ${amountText(partial.value)}).`);
      last -= 1;
    } else if (last > current) {
      notes.push("The data has periods after today; they were treated as history.");
    }
  }
  if (last - first + 1 > MAX_PERIODS) {
    first = last - MAX_PERIODS + 1;
    notes.push(`Only the latest ${MAX_PERIODS} ${periodWord(period, true)} were used.`);
  }

  const count = last - first + 1;
  if (count < MIN_VALUES) {
    throw new Error(
      `A forecast needs at least ${MIN_VALUES} ${periodWord(period, true)} of history; this has ${count}.`,
    );
  }
  const values = Array.from({ length: count }, (_, offset) => totals.get(first + offset) ?? 0);
  const historyLabels = Array.from({ length: count }, (_, offset) => periodLabel(period, first + offset));

  let m = seasonLength(period);
  if (m > 1 && count < 2 * m + 2) {
    notes.push(`Less than two full years of ${periodWord(period, true)}, so seasonal patterns weren't used.`);
    m = 0;
  }

  const allPositive = values.every((value) => value > 0);
  const eligible = METHODS.filter((method) => count >= method.minimum(m) && (method.id !== "hw_mul" || allPositive));
  let longest = 0;
  for (const method of eligible) longest = Math.max(longest, Math.min(method.minimum(m), count - 1));
  const origins = Math.min(MAX_ORIGINS, Math.max(1, count - longest));
  const trainStart = count - origins;

  const tested: Candidate[] = [];
  for (const method of eligible) {
    const backtests: (number[] | null)[] = [];
    for (let origin = 0; origin < origins; origin++) {
      const history = values.slice(0, trainStart + origin);
      backtests.push(attempt(() => fitMethod(method.id, history, m)(Math.min(steps, origins - origin))));
    }
    const candidate = scored(method.id, method.label, null, backtests, values, trainStart, steps);
    if (candidate) tested.push(candidate);
  }
  if (tested.length === 0) throw new Error(NOT_ENOUGH_TO_TEST);

  byError(tested);
  if (tested.length >= 3) {
    const members = tested.slice(0, 3);
    const backtests = Array.from({ length: origins }, (_, origin) => {
      const forecasts = members.map((member) => member.backtests[origin]);
      if (forecasts.some((one) => one === null || one === undefined)) return null;
      return averaged(forecasts as number[][]);
    });
    const label = `Average of 3 methods (${members.map((member) => member.label).join("; ")})`;
    const combination = scored("combination", label, members, backtests, values, trainStart, steps);
    if (combination) tested.push(combination);
    byError(tested);
  }

  const chosen = tested[0]!;
  const predicted = attempt(() => finalForecast(chosen, values, m, steps));
  if (predicted === null || predicted.some((value) => !Number.isFinite(value))) throw new Error(INVALID_FORECAST);

  let spread = sampleSd(chosen.errors[0] ?? []);
  if (spread === 0) spread = 0.1 * sampleSd(values);
  const halfWidths: number[] = [];
  for (let step = 0; step < steps; step++) {
    const errors = chosen.errors[step] ?? [];
    const absolute = errors.map((error) => Math.abs(error));
    let width =
      errors.length >= MIN_STEP_ERRORS ? quantile(absolute, WIDTH_QUANTILE) : 1.28 * spread * Math.sqrt(step + 1);
    if (step > 0) width = Math.max(width, halfWidths[step - 1]!);
    halfWidths.push(width);
  }
  let lower = predicted.map((value, step) => value - halfWidths[step]!);
  let upper = predicted.map((value, step) => value + halfWidths[step]!);
  let forecastValues = predicted;
  if (values.every((value) => value >= 0)) {
    const floor = (value: number): number => Math.max(0, value);
    forecastValues = forecastValues.map(floor);
    lower = lower.map(floor);
    upper = upper.map(floor);
  }

  const summary = `Tested on the last ${periodCount(period, chosen.tested)}: off by ${percentText(chosen.wape)} on average.`;
  if (chosen.wape > HARD_TO_PREDICT) {
    notes.push("This history is hard to predict (large past misses); treat the number as a rough guide.");
  }

  return {
    period,
    seasonLength: m,
    method: chosen.id,
    methodLabel: chosen.label,
    history: { labels: historyLabels, values },
    forecast: {
      labels: Array.from({ length: steps }, (_, step) => periodLabel(period, last + 1 + step)),
      values: forecastValues,
      lower,
      upper,
    },
    partial,
    accuracy: { wape: chosen.wape, mae: chosen.mae, tested: chosen.tested, summary },
    notes,
    tried: tested.map((candidate) => ({ method: candidate.id, label: candidate.label, wape: candidate.wape })),
  };
}

// The value cell of a row: a finite number, or text that holds one.
function numberOf(cell: Cell | undefined): number | null {
  if (typeof cell === "number") return Number.isFinite(cell) ? cell : null;
  if (typeof cell !== "string" || cell.trim() === "") return null;
  const value = Number(cell.trim());
  return Number.isFinite(value) ? value : null;
}

// A fit or forecast that throws gives none.
function attempt<T>(run: () => T): T | null {
  try {
    return run();
  } catch {
    return null;
  }
}

// Scores a method's backtest forecasts against what happened; none when no forecast could be compared.
function scored(
  id: ForecastMethodId,
  label: string,
  members: Candidate[] | null,
  backtests: (number[] | null)[],
  values: readonly number[],
  trainStart: number,
  steps: number,
): Candidate | null {
  const errors: number[][] = Array.from({ length: steps }, () => []);
  let absoluteErrors = 0;
  let absoluteActuals = 0;
  let kept = 0;
  backtests.forEach((predicted, origin) => {
    if (predicted === null) return;
    predicted.forEach((value, step) => {
      const actual = values[trainStart + origin + step]!;
      const error = actual - value;
      if (!Number.isFinite(error)) return;
      errors[step]!.push(error);
      absoluteErrors += Math.abs(error);
      absoluteActuals += Math.abs(actual);
      kept += 1;
    });
  });
  if (kept === 0) return null;
  return {
    id,
    label,
    members,
    backtests,
    errors,
    mae: absoluteErrors / kept,
    wape: absoluteActuals === 0 ? 0 : absoluteErrors / absoluteActuals,
    tested: errors[0]!.length,
  };
}

// Smallest mean absolute error first; a stable sort, so ties keep the methods' order.
function byError(candidates: Candidate[]): void {
  candidates.sort((a, b) => a.mae - b.mae);
}

// The step-by-step mean of several forecasts of the same length.
function averaged(forecasts: readonly number[][]): number[] {
  return forecasts[0]!.map((_, step) => {
    let sum = 0;
    for (const one of forecasts) sum += one[step]!;
    return sum / forecasts.length;
  });
}

function finalForecast(chosen: Candidate, values: readonly number[], m: number, steps: number): number[] {
  if (chosen.members === null) return fitMethod(chosen.id as MethodId, values, m)(steps);
  return averaged(chosen.members.map((member) => fitMethod(member.id as MethodId, values, m)(steps)));
}

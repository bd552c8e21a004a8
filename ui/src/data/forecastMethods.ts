// The forecasting methods that compete on a series: simple rules (the last value, the same period
// a season ago, the average change), exponential smoothing with and without a damped trend and a
// season (weights fitted by a Nelder–Mead search), and a regression line with seasonal dummies.

import { mean, ridge } from "./numeric";

export type MethodId = "naive" | "seasonal_naive" | "drift" | "ses" | "holt" | "hw_add" | "hw_mul" | "trend_season";

export interface MethodInfo {
  id: MethodId;
  label: string;
  /** The fewest history values the method needs with season length m; none (Infinity) when it never applies. */
  minimum: (seasonLength: number) => number;
}

const NEVER = Number.POSITIVE_INFINITY;
const twoSeasons = (m: number): number => (m > 1 ? 2 * m + 2 : NEVER);

/** Every method, in the order that breaks ties between equally good ones. */
export const METHODS: readonly MethodInfo[] = [
  { id: "naive", label: "Last value", minimum: () => 2 },
  { id: "seasonal_naive", label: "Same period last season", minimum: (m) => (m > 1 ? m + 1 : NEVER) },
  { id: "drift", label: "Average change", minimum: () => 3 },
  { id: "ses", label: "Exponential smoothing", minimum: () => 4 },
  { id: "holt", label: "Smoothing with a trend (damped)", minimum: () => 6 },
  { id: "hw_add", label: "Holt-Winters (trend + season)", minimum: twoSeasons },
  { id: "hw_mul", label: "Holt-Winters (trend + season that grows with the level)", minimum: twoSeasons },
  { id: "trend_season", label: "Trend + seasonal pattern (regression)", minimum: (m) => (m > 1 ? 2 * m + 2 : 6) },
];

/** A method fitted to a history: the forecast of the next `steps` periods. */
export type Fitted = (steps: number) => number[];

/** Fits one method to the values with season length m (0 or 1 for none). */
export function fitMethod(id: MethodId, values: ArrayLike<number>, m: number): Fitted {
  switch (id) {
    case "naive":
      return naive(values);
    case "seasonal_naive":
      return seasonalNaive(values, m);
    case "drift":
      return drift(values);
    case "trend_season":
      return trendSeason(values, m);
    default:
      return smoothing(id, values, m);
  }
}

function naive(values: ArrayLike<number>): Fitted {
  const last = values[values.length - 1]!;
  return (steps) => Array.from({ length: steps }, () => last);
}

// Step r repeats the value m − (r mod m) periods before the end: the same period of the last season.
function seasonalNaive(values: ArrayLike<number>, m: number): Fitted {
  const count = values.length;
  return (steps) => Array.from({ length: steps }, (_, r) => values[count - (m - (r % m))]!);
}

// The line through the first and the last value, carried on.
function drift(values: ArrayLike<number>): Fitted {
  const count = values.length;
  const first = values[0]!;
  const last = values[count - 1]!;
  return (steps) => Array.from({ length: steps }, (_, r) => last + ((r + 1) * (last - first)) / (count - 1));
}

// Least squares (with a light ridge penalty) on an intercept, the position scaled to 0…1 and one
// indicator per season slot after the first.
function trendSeason(values: ArrayLike<number>, m: number): Fitted {
  const count = values.length;
  const features = (position: number): number[] => {
    const row = [1, position / count];
    if (m > 1) for (let slot = 1; slot < m; slot++) row.push(position % m === slot ? 1 : 0);
    return row;
  };
  const rows = Array.from({ length: count }, (_, position) => features(position));
  const weights = ridge(rows, values, { lambda: 0.001 });
  return (steps) =>
    Array.from({ length: steps }, (_, k) => {
      const row = features(count + k);
      let sum = 0;
      for (let index = 0; index < row.length; index++) sum += row[index]! * weights[index]!;
      return sum;
    });
}

// ---------------------------------------------------------------------------------------------
// Exponential smoothing

type SmoothingId = "ses" | "holt" | "hw_add" | "hw_mul";

interface SmoothingState {
  level: number;
  trend: number;
  seasons: Float64Array;
}

// What an unusable set of weights scores, so that the search walks away from it.
const UNUSABLE = 1e300;
const ITERATIONS = 300;
const START = [0, -1, -1, 1];

// An unbounded search parameter mapped into (lo, hi).
const bounded = (x: number, lo: number, hi: number): number => lo + (hi - lo) / (1 + Math.exp(-x));

/**
 * Exponential smoothing of the values: the level alone (ses), with a damped trend (holt), and with
 * an additive or multiplicative season besides (hw_add, hw_mul; a season needs m > 1). The weights
 * are those that give the smallest sum of squared one-step errors over the history.
 */
function smoothing(id: SmoothingId, values: ArrayLike<number>, m: number): Fitted {
  const series = Float64Array.from(values);
  const count = series.length;
  const seasonal = (id === "hw_add" || id === "hw_mul") && m > 1;
  const multiplicative = seasonal && id === "hw_mul";
  const trended = id !== "ses";
  const slots = seasonal ? m : 0;

  const start = startState(series, seasonal ? m : 0, multiplicative, trended);
  const state: SmoothingState = { level: 0, trend: 0, seasons: new Float64Array(slots) };
  const weightsOf = (x: ArrayLike<number>): [number, number, number, number] => [
    bounded(x[0]!, 0.01, 0.99),
    trended ? bounded(x[1]!, 0.001, 0.5) : 0,
    seasonal ? bounded(x[2]!, 0.001, 0.5) : 0,
    trended ? bounded(x[3]!, 0.8, 0.999) : 1,
  ];
  const run = (x: ArrayLike<number>): number => {
    const [alpha, beta, gamma, phi] = weightsOf(x);
    const squares = smoothingPass(series, slots, multiplicative, trended, alpha, beta, gamma, phi, start, state);
    return Number.isFinite(squares) ? squares : UNUSABLE;
  };

  const best = nelderMead(run, START, ITERATIONS);
  const [, , , phi] = weightsOf(best);
  run(best);
  const { level, trend, seasons } = state;
  return (steps) => {
    const forecast: number[] = [];
    let damping = 0;
    let power = 1;
    for (let h = 1; h <= steps; h++) {
      power *= phi;
      damping += power;
      const base = level + damping * trend;
      if (slots === 0) forecast.push(base);
      else {
        const season = seasons[(count + h - 1) % slots]!;
        forecast.push(multiplicative ? base * season : base + season);
      }
    }
    return forecast;
  };
}

// The starting level, trend and season slots, read from the first values.
function startState(series: Float64Array, m: number, multiplicative: boolean, trended: boolean): SmoothingState {
  const count = series.length;
  const level = m > 0 ? mean(series.subarray(0, m)) : series[0]!;
  let trend = 0;
  if (trended) {
    if (m > 0 && count >= 2 * m) {
      trend = (mean(series.subarray(m, 2 * m)) - mean(series.subarray(0, m))) / m;
    } else {
      const k = Math.min(count - 1, 3);
      trend = k > 0 ? (series[k]! - series[0]!) / k : 0;
    }
  }
  const seasons = new Float64Array(m);
  for (let slot = 0; slot < m; slot++) {
    seasons[slot] = multiplicative ? series[slot]! / (level === 0 ? 1 : level) : series[slot]! - level;
  }
  return { level, trend, seasons };
}

// One pass over the history from the start state, leaving the final state in `state`; answers the
// sum of squared one-step errors.
function smoothingPass(
  series: Float64Array,
  slots: number,
  multiplicative: boolean,
  trended: boolean,
  alpha: number,
  beta: number,
  gamma: number,
  phi: number,
  start: SmoothingState,
  state: SmoothingState,
): number {
  const seasons = state.seasons;
  seasons.set(start.seasons);
  let level = start.level;
  let trend = start.trend;
  let squares = 0;
  let slot = 0;
  for (let t = 0; t < series.length; t++) {
    const actual = series[t]!;
    const base = level + phi * trend;
    let deseasoned = actual;
    let error: number;
    if (slots === 0) {
      error = actual - base;
    } else if (multiplicative) {
      const season = seasons[slot]!;
      error = actual - base * season;
      deseasoned = actual / (season === 0 ? 1e-9 : season);
    } else {
      const season = seasons[slot]!;
      error = actual - (base + season);
      deseasoned = actual - season;
    }
    squares += error * error;
    const newLevel = alpha * deseasoned + (1 - alpha) * (level + phi * trend);
    if (trended) trend = beta * (newLevel - level) + (1 - beta) * phi * trend;
    level = newLevel;
    if (slots > 0) {
      const observed = multiplicative ? actual / (level === 0 ? 1e-9 : level) : actual - level;
      seasons[slot] = gamma * observed + (1 - gamma) * seasons[slot]!;
      slot = slot + 1 === slots ? 0 : slot + 1;
    }
  }
  state.level = level;
  state.trend = trend;
  return squares;
}

// ---------------------------------------------------------------------------------------------
// Nelder–Mead

/**
 * Minimises f from x0 with the Nelder–Mead simplex (first step 0.5 along each axis), for at most
 * `iterations` rounds (200 per dimension by default) or until the simplex's values agree to a
 * relative 10⁻¹⁰. Answers the best point found.
 */
export function nelderMead(
  f: (x: Float64Array) => number,
  x0: ArrayLike<number>,
  iterations: number = 200 * x0.length,
): Float64Array {
  const dimension = x0.length;
  let points: Float64Array[] = [Float64Array.from(x0)];
  for (let axis = 0; axis < dimension; axis++) {
    const point = Float64Array.from(x0);
    point[axis]! += 0.5;
    points.push(point);
  }
  let values = points.map((point) => f(point));
  const centroid = new Float64Array(dimension);
  // The point centroid + coefficient × (worst − centroid).
  const along = (worst: Float64Array, coefficient: number): Float64Array => {
    const point = new Float64Array(dimension);
    for (let axis = 0; axis < dimension; axis++) {
      point[axis] = centroid[axis]! + coefficient * (worst[axis]! - centroid[axis]!);
    }
    return point;
  };

  for (let iteration = 0; iteration < iterations; iteration++) {
    const order = points.map((_, index) => index).sort((a, b) => values[a]! - values[b]!);
    points = order.map((index) => points[index]!);
    values = order.map((index) => values[index]!);
    const best = values[0]!;
    const worst = values[dimension]!;
    if (Math.abs(worst - best) <= 1e-10 * (Math.abs(best) + 1e-12)) break;

    for (let axis = 0; axis < dimension; axis++) {
      let sum = 0;
      for (let index = 0; index < dimension; index++) sum += points[index]![axis]!;
      centroid[axis] = sum / dimension;
    }
    const worstPoint = points[dimension]!;
    const reflected = along(worstPoint, -1);
    const reflectedValue = f(reflected);
    if (reflectedValue < best) {
      const expanded = along(worstPoint, -2);
      const expandedValue = f(expanded);
      if (expandedValue < reflectedValue) {
        points[dimension] = expanded;
        values[dimension] = expandedValue;
      } else {
        points[dimension] = reflected;
        values[dimension] = reflectedValue;
      }
    } else if (reflectedValue < values[dimension - 1]!) {
      points[dimension] = reflected;
      values[dimension] = reflectedValue;
    } else {
      const contracted = along(worstPoint, reflectedValue < worst ? -0.5 : 0.5);
      const contractedValue = f(contracted);
      if (contractedValue < reflectedValue && contractedValue < worst) {
        points[dimension] = contracted;
        values[dimension] = contractedValue;
      } else {
        const bestPoint = points[0]!;
        for (let index = 1; index <= dimension; index++) {
          const point = points[index]!;
          for (let axis = 0; axis < dimension; axis++) {
            point[axis] = bestPoint[axis]! + 0.5 * (point[axis]! - bestPoint[axis]!);
          }
          values[index] = f(point);
        }
      }
    }
  }
  let bestIndex = 0;
  for (let index = 1; index < values.length; index++) if (values[index]! < values[bestIndex]!) bestIndex = index;
  return points[bestIndex]!;
}

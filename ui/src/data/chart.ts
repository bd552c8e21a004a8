// Charts of query results: the rule that turns rows into a chart, and the geometry of its picture
// (the value axis, the positions, and every path the view draws). Nothing here knows React, so the
// picture's shapes can be checked number by number.

import { axisNumber, EMPTY_CELL, xLabelText } from "./chartNumbers";

export type ChartKind = "line" | "bar" | "area" | "scatter";
export type ChartUnit = "money" | "percent";

export interface ChartSeries {
  name: string;
  /** One value per label; null where the series has none. */
  values: (number | null)[];
}

/** The likely range drawn behind the series: a bound or null per label, starting at `from`. */
export interface ChartBand {
  lower: (number | null)[];
  upper: (number | null)[];
  from: number;
}

export interface Chart {
  title: string;
  kind: ChartKind;
  xLabel: string;
  unit?: ChartUnit | undefined;
  sql?: string | undefined;
  note?: string | undefined;
  labels: string[];
  series: ChartSeries[];
  band?: ChartBand | undefined;
}

export type Cell = string | number | boolean | null;

/** A query's answer as the read-only SQL command gives it. */
export interface QueryRows {
  columns: string[];
  rows: Cell[][];
  truncated: boolean;
}

export interface ChartRequest {
  title: string;
  kind: ChartKind;
  unit?: ChartUnit | undefined;
  sql?: string | undefined;
}

/** The query reads at most this many rows for a chart, and only these are drawn. */
export const MAX_CHART_ROWS = 500;
/** More series would make colours repeat and the legend unreadable. */
export const MAX_SERIES = 8;

export const NOT_ENOUGH_COLUMNS = "a chart needs at least two columns (x, then numbers) and some rows";
export const NO_NUMBERS = "none of the columns after the first holds numbers";
const NO_GROUP = "(none)";

// A category without a value is named as the data table names it, so that its group is not drawn
// without a label.
const labelOf = (cell: Cell | undefined): string =>
  cell === null || cell === undefined || (typeof cell === "string" && cell.trim() === "") ? EMPTY_CELL : String(cell);
const numberOrNull = (cell: Cell | undefined): number | null =>
  typeof cell === "number" && Number.isFinite(cell) ? cell : null;

// A column holds numbers when every cell that has a value is a number, and at least one has.
function numericColumn(rows: Cell[][], column: number): boolean {
  let seen = false;
  for (const row of rows) {
    const cell = row[column];
    if (cell === null || cell === undefined) continue;
    if (typeof cell !== "number") return false;
    seen = true;
  }
  return seen;
}

/**
 * The chart of a query's rows: the first column gives the labels, every numeric column after it a
 * series; three columns x, group, value (with a text group) give one series per group instead.
 * Throws the sentence for the model when the rows cannot make a chart.
 */
export function chartFromRows(result: QueryRows, request: ChartRequest): Chart {
  if (result.columns.length < 2 || result.rows.length === 0) throw new Error(NOT_ENOUGH_COLUMNS);
  const rows = result.rows.slice(0, MAX_CHART_ROWS);
  const chart: Chart = {
    title: request.title,
    kind: request.kind,
    xLabel: result.columns[0]!,
    unit: request.unit,
    sql: request.sql,
    note:
      result.truncated || result.rows.length > MAX_CHART_ROWS
        ? `Only the first ${MAX_CHART_ROWS} points are drawn.`
        : undefined,
    labels: [],
    series: [],
  };

  if (result.columns.length === 3 && !numericColumn(rows, 1) && numericColumn(rows, 2)) {
    const labels = distinct(rows.map((row) => labelOf(row[0])));
    const groups = distinct(rows.map((row) => (row[1] === null || row[1] === undefined ? NO_GROUP : String(row[1]))));
    const drawn = groups.slice(0, MAX_SERIES);
    const labelIndex = new Map(labels.map((label, index) => [label, index]));
    const series = drawn.map((name) => ({ name, values: labels.map((): number | null => null) }));
    const byName = new Map(series.map((one) => [one.name, one]));
    const filled = new Set<string>();
    for (const row of rows) {
      const group = row[1] === null || row[1] === undefined ? NO_GROUP : String(row[1]);
      const label = labelOf(row[0]);
      const key = JSON.stringify([label, group]);
      const target = byName.get(group);
      // The first row of a label and group decides its value, even when that value is not a number.
      if (!target || filled.has(key)) continue;
      filled.add(key);
      target.values[labelIndex.get(label)!] = numberOrNull(row[2]);
    }
    chart.labels = labels;
    chart.series = series;
    if (groups.length > MAX_SERIES) chart.note = `Only the first ${MAX_SERIES} of ${groups.length} groups are drawn.`;
    return chart;
  }

  const numeric = result.columns.map((_, index) => index > 0 && numericColumn(rows, index));
  const series = result.columns
    .map((name, index) => ({ name, index }))
    .filter(({ index }) => numeric[index])
    .slice(0, MAX_SERIES)
    .map(({ name, index }) => ({ name, values: rows.map((row) => numberOrNull(row[index])) }));
  if (series.length === 0) throw new Error(NO_NUMBERS);
  chart.labels = rows.map((row) => labelOf(row[0]));
  chart.series = series;
  return chart;
}

function distinct(values: string[]): string[] {
  return [...new Set(values)];
}

// ---------------------------------------------------------------------------------------------
// The value axis

/**
 * About four round ticks from `smallest` to `largest`: the step is 1, 2, 2.5, 5 or 10 times a power
 * of ten, the first tick a multiple of it at or below the smallest, the last at or above the largest.
 */
export function chartTicks(smallest: number, largest: number): number[] {
  let low = smallest;
  let high = largest;
  if (low === high) {
    high = low + 1;
    low = Math.min(0, low);
  }
  const raw = (high - low) / 4;
  const power = Math.pow(10, Math.floor(Math.log10(raw)));
  const step = tidy([1, 2, 2.5, 5, 10].map((factor) => factor * power).find((candidate) => candidate >= raw)!);
  const ticks: number[] = [];
  const first = Math.floor(low / step);
  for (let multiple = first; multiple * step <= high + step * 0.001; multiple++) ticks.push(tidy(multiple * step));
  if (ticks[ticks.length - 1]! < high) ticks.push(tidy((first + ticks.length) * step));
  return ticks;
}

// A multiple of a decimal step computed in binary carries a tail (0.30000000000000004); twelve
// significant digits keep the value and drop the tail.
const tidy = (value: number): number => Number(value.toPrecision(12)) || 0;

export interface Axis {
  low: number;
  high: number;
  ticks: number[];
}

/** The value axis of a chart: every finite value of its series and band, and 0. */
export function chartAxis(chart: Chart): Axis {
  let smallest = 0;
  let largest = 0;
  const take = (values: (number | null)[]) => {
    for (const value of values) {
      if (value === null || !Number.isFinite(value)) continue;
      smallest = Math.min(smallest, value);
      largest = Math.max(largest, value);
    }
  };
  chart.series.forEach((series) => take(series.values));
  if (chart.band) {
    take(chart.band.lower);
    take(chart.band.upper);
  }
  const ticks = chartTicks(smallest, largest);
  return { low: ticks[0]!, high: ticks[ticks.length - 1]!, ticks };
}

// ---------------------------------------------------------------------------------------------
// The picture

export const CHART_WIDTH = 640;
export const PLOT_HEIGHT = 220;
export const MARGIN = { top: 12, right: 12, bottom: 30, left: 56 } as const;
export const PLOT_WIDTH = CHART_WIDTH - MARGIN.left - MARGIN.right;
export const CHART_HEIGHT = MARGIN.top + PLOT_HEIGHT + MARGIN.bottom;
/** X labels closer than this would run into each other. */
const LABEL_SPACING = 64;
const TIP_INSET = 70;

export type Anchor = "start" | "middle" | "end";

export interface Dot {
  series: number;
  x: number;
  y: number;
  radius: number;
}

export interface ChartDrawing {
  axis: Axis;
  x(index: number): number;
  y(value: number): number;
  /** The y of the zero line (the axis value nearest to 0). */
  zeroY: number;
  grid: { y: number; text: string }[];
  xLabels: { x: number; text: string; anchor: Anchor }[];
  band: string | undefined;
  bars: { series: number; path: string }[];
  areas: { series: number; path: string }[];
  lines: { series: number; path: string; dashed: boolean }[];
  /** The dots drawn whatever the pointer does. */
  dots: Dot[];
  /** The pointer areas, one per label. */
  hoverAreas: { x: number; width: number }[];
  /** Where the hover tip's middle goes for a label: at the point, kept away from the plot's edges. */
  tipX(index: number): number;
}

const FORECAST = "Forecast";
const coordinate = (value: number): string => value.toFixed(1);
const point = (x: number, y: number): string => `${coordinate(x)} ${coordinate(y)}`;
const finite = (value: number | null | undefined): value is number =>
  typeof value === "number" && Number.isFinite(value);

export function isForecast(series: ChartSeries): boolean {
  return series.name === FORECAST;
}

/** Everything the chart view draws, in picture units (640 wide, 262 high). */
export function chartDrawing(chart: Chart): ChartDrawing {
  const axis = chartAxis(chart);
  const count = chart.labels.length;
  const bars = chart.kind === "bar";
  const slot = PLOT_WIDTH / Math.max(1, count);
  const span = axis.high - axis.low || 1;
  const y = (value: number) => MARGIN.top + PLOT_HEIGHT - ((value - axis.low) / span) * PLOT_HEIGHT;
  const x = (index: number) => {
    if (bars) return MARGIN.left + slot * (index + 0.5);
    if (count <= 1) return MARGIN.left + PLOT_WIDTH / 2;
    return MARGIN.left + (index / (count - 1)) * PLOT_WIDTH;
  };
  const zeroY = y(Math.min(axis.high, Math.max(axis.low, 0)));

  const grid = axis.ticks.map((tick) => ({ y: y(tick), text: axisNumber(tick, chart.unit) }));

  const xLabels: ChartDrawing["xLabels"] = [];
  if (count > 0) {
    const every = Math.max(1, Math.ceil(count / 8));
    const last = count - 1;
    const anchor = (index: number): Anchor => {
      if (bars || count === 1) return "middle";
      return index === 0 ? "start" : index === last ? "end" : "middle";
    };
    for (let index = 0; index < last; index += every) {
      if (x(last) - x(index) < LABEL_SPACING) continue;
      xLabels.push({ x: x(index), text: xLabelText(chart.labels[index]!), anchor: anchor(index) });
    }
    xLabels.push({ x: x(last), text: xLabelText(chart.labels[last]!), anchor: anchor(last) });
  }

  let band: string | undefined;
  if (chart.band) {
    const { lower, upper } = chart.band;
    const both = chart.labels.map((_, index) => index).filter((index) => finite(lower[index]) && finite(upper[index]));
    if (both.length > 0) {
      const top = both.map((index) => point(x(index), y(upper[index]!)));
      const bottom = [...both].reverse().map((index) => point(x(index), y(lower[index]!)));
      band = `M ${[...top, ...bottom].join(" L ")} Z`;
    }
  }

  const barShapes: ChartDrawing["bars"] = [];
  const areas: ChartDrawing["areas"] = [];
  const lines: ChartDrawing["lines"] = [];
  const dots: Dot[] = [];
  const seriesCount = chart.series.length;
  const width = Math.min(24, Math.max(2, (slot * 0.8) / Math.max(1, seriesCount) - 2));

  chart.series.forEach((series, index) => {
    const values = chart.labels.map((_, position) => series.values[position]);
    if (bars) {
      values.forEach((value, position) => {
        if (!finite(value)) return;
        const middle = x(position) + (index - (seriesCount - 1) / 2) * (width + 2);
        barShapes.push({ series: index, path: barPath(middle, width, zeroY, y(value)) });
      });
      return;
    }
    if (chart.kind === "scatter") {
      values.forEach((value, position) => {
        if (finite(value)) dots.push({ series: index, x: x(position), y: y(value), radius: 4 });
      });
      return;
    }
    const runs: string[] = [];
    let open = false;
    values.forEach((value, position) => {
      if (!finite(value)) {
        open = false;
        return;
      }
      runs.push(`${open ? "L" : "M"} ${point(x(position), y(value))}`);
      open = true;
      if (!finite(values[position - 1]) && !finite(values[position + 1])) {
        dots.push({ series: index, x: x(position), y: y(value), radius: 4.5 });
      }
    });
    if (runs.length === 0) return;
    if (chart.kind === "area") {
      const shown = values.map((value, position) => ({ value, position })).filter(({ value }) => finite(value));
      const first = shown[0]!.position;
      const last = shown[shown.length - 1]!.position;
      const outline = shown.map(({ value, position }) => point(x(position), y(value!)));
      areas.push({
        series: index,
        path: `M ${outline.join(" L ")} L ${point(x(last), zeroY)} L ${point(x(first), zeroY)} Z`,
      });
    }
    lines.push({ series: index, path: runs.join(" "), dashed: isForecast(series) });
  });

  const strip = PLOT_WIDTH / Math.max(1, count - 1);
  const hoverAreas = chart.labels.map((_, index) =>
    bars ? { x: MARGIN.left + slot * index, width: slot } : { x: x(index) - strip / 2, width: strip },
  );
  const tipX = (index: number) =>
    Math.min(MARGIN.left + PLOT_WIDTH - TIP_INSET, Math.max(MARGIN.left + TIP_INSET, x(index)));

  return { axis, x, y, zeroY, grid, xLabels, band, bars: barShapes, areas, lines, dots, hoverAreas, tipX };
}

// A bar from the zero line to the value, its two corners away from the zero line rounded.
function barPath(middle: number, width: number, zeroY: number, valueY: number): string {
  const left = middle - width / 2;
  const right = middle + width / 2;
  const height = Math.abs(valueY - zeroY);
  const radius = Math.min(4, width / 2, height);
  // Upward bars round their top corners, downward ones their bottom corners.
  const inward = valueY <= zeroY ? 1 : -1;
  const shoulder = valueY + inward * radius;
  return [
    `M ${point(left, zeroY)}`,
    `L ${point(left, shoulder)}`,
    `Q ${point(left, valueY)} ${point(left + radius, valueY)}`,
    `L ${point(right - radius, valueY)}`,
    `Q ${point(right, valueY)} ${point(right, shoulder)}`,
    `L ${point(right, zeroY)} Z`,
  ].join(" ");
}

/**
 * The chart's numbers as a table: the x label, then each series, then the likely range when there
 * is one; a row per label.
 */
export function chartTable(chart: Chart): { columns: string[]; rows: Cell[][] } {
  const columns = [chart.xLabel, ...chart.series.map((series) => series.name)];
  if (chart.band) columns.push("Likely low", "Likely high");
  const rows = chart.labels.map((label, index) => {
    const row: Cell[] = [label, ...chart.series.map((series) => series.values[index] ?? null)];
    if (chart.band) row.push(chart.band.lower[index] ?? null, chart.band.upper[index] ?? null);
    return row;
  });
  return { columns, rows };
}

/** The chart's accessible name. */
export function chartLabel(chart: Chart): string {
  return `${chart.title}. ${chart.labels.length} points. Use Show data for the numbers.`;
}

// A trained predictor as it is saved and used again: the input columns with the way each is
// turned into numbers, and the fitted model (a weighted sum or boosted trees). Scoring needs
// nothing but this record and the rows, so a saved model keeps working after the session that
// trained it.

import { logistic } from "./numeric";

/** One cell of a query result. */
export type Cell = string | number | boolean | null;

export type Task = "classify" | "regress";

/** An amount column: the standardised value and a missing flag. */
export interface NumFeature {
  type: "num";
  col: string;
  mean: number;
  sd: number;
}

/** A yes/no column: 1 for true, −1 for false, 0 when missing; and a missing flag. */
export interface BoolFeature {
  type: "bool";
  col: string;
}

/** A date column: days from `ref` over `sd`, the month as a point on a circle, a missing flag. */
export interface DateFeature {
  type: "date";
  col: string;
  ref: number;
  sd: number;
}

/** A category column: one indicator per kept value, then one for any other value. */
export interface CatFeature {
  type: "cat";
  col: string;
  values: string[];
}

export type Feature = NumFeature | BoolFeature | DateFeature | CatFeature;

/** A tree node; `f` is −1 for a leaf. */
export interface TreeNode {
  f: number;
  t: number;
  l: number;
  r: number;
  v: number;
  g: number;
}

export interface LinearModel {
  type: "linear";
  /** The intercept, then one weight per encoded slot. */
  weights: number[];
}

export interface TreesModel {
  type: "trees";
  base: number;
  trees: TreeNode[][];
}

export type Model = LinearModel | TreesModel;

export interface Predictor {
  version: 1;
  task: Task;
  target: string;
  /** For a yes/no model, the value that means yes. */
  positive?: string;
  features: Feature[];
  model: Model;
}

/** A cell as text: empty for null. */
export function cellText(cell: Cell | undefined): string {
  return cell === null || cell === undefined ? "" : String(cell);
}

/** Whether a cell holds something: neither null nor blank text. */
export function isFilled(cell: Cell | undefined): boolean {
  if (typeof cell === "string") return cell.trim() !== "";
  return cell !== null && cell !== undefined;
}

/** A cell as a number: none (NaN) for null and blank text, or when the text is not a number. */
export function readNumber(cell: Cell | undefined): number {
  if (cell === null || cell === undefined) return NaN;
  if (typeof cell === "number") return Number.isFinite(cell) ? cell : NaN;
  if (typeof cell === "boolean") return cell ? 1 : 0;
  const text = cell.trim();
  if (text === "") return NaN;
  const value = Number(text);
  return Number.isFinite(value) ? value : NaN;
}

/** A cell beginning "YYYY-MM-DD" as its UTC day index since 1970; none (NaN) for anything else. */
export function readDay(cell: Cell | undefined): number {
  // Read digit by digit: this runs for every date cell of a table, and a regular expression would
  // leave a match behind for each.
  if (typeof cell !== "string" || cell.length < 10 || cell[4] !== "-" || cell[7] !== "-") return NaN;
  const year = digits(cell, 0, 4);
  const month = digits(cell, 5, 7);
  const day = digits(cell, 8, 10);
  if (Number.isNaN(year) || !(month >= 1 && month <= 12) || !(day >= 1 && day <= 31)) return NaN;
  return daysFromCivil(year, month, day);
}

// The day index of a calendar date (a day past the month's end runs into the next month). Date.UTC
// would read the years 0 to 99 as 1900 to 1999.
export function daysFromCivil(year: number, month: number, day: number): number {
  const marchYear = month <= 2 ? year - 1 : year;
  const era = Math.floor(marchYear / 400);
  const yearOfEra = marchYear - era * 400;
  const dayOfYear = Math.floor((153 * (month > 2 ? month - 3 : month + 9) + 2) / 5) + day - 1;
  const dayOfEra = yearOfEra * 365 + Math.floor(yearOfEra / 4) - Math.floor(yearOfEra / 100) + dayOfYear;
  return era * 146_097 + dayOfEra - 719_468;
}

// The number written by the characters from `start` to `end`; NaN unless all are digits.
function digits(text: string, start: number, end: number): number {
  let value = 0;
  for (let index = start; index < end; index++) {
    const digit = text.charCodeAt(index) - 48;
    if (digit < 0 || digit > 9) return NaN;
    value = value * 10 + digit;
  }
  return value;
}

/** The number of encoded slots that a feature takes. */
export function slotCount(feature: Feature): number {
  switch (feature.type) {
    case "num":
    case "bool":
      return 2;
    case "date":
      return 4;
    case "cat":
      return feature.values.length + 1;
  }
}

/** Where each feature's slots begin, and the total, one past the last feature's slots. */
export function slotOffsets(features: readonly Feature[]): Int32Array {
  const offsets = new Int32Array(features.length + 1);
  features.forEach((feature, index) => (offsets[index + 1] = offsets[index]! + slotCount(feature)));
  return offsets;
}

/**
 * The rows as numbers: one row of slots after another (row-major), every feature read from the
 * column of its name; a column that the rows lack reads as missing in every row.
 */
export function encodeRows(features: readonly Feature[], columns: readonly string[], rows: readonly Cell[][]) {
  const offsets = slotOffsets(features);
  const width = offsets[features.length]!;
  const slots = new Float64Array(rows.length * width);
  features.forEach((feature, featureIndex) => {
    const column = columns.indexOf(feature.col);
    const start = offsets[featureIndex]!;
    const cells = column < 0 ? null : rows.map((row) => row[column] ?? null);
    encodeFeature(feature, cells, rows.length, slots, width, start);
  });
  return { slots, width };
}

function encodeFeature(
  feature: Feature,
  cells: readonly Cell[] | null,
  count: number,
  slots: Float64Array,
  width: number,
  start: number,
): void {
  switch (feature.type) {
    case "num":
      for (let row = 0; row < count; row++) {
        const value = cells ? readNumber(cells[row]) : NaN;
        const at = row * width + start;
        if (Number.isNaN(value)) slots[at + 1] = 1;
        else slots[at] = (value - feature.mean) / feature.sd;
      }
      return;
    case "bool":
      for (let row = 0; row < count; row++) {
        const value = cells ? readNumber(cells[row]) : NaN;
        const at = row * width + start;
        if (Number.isNaN(value)) slots[at + 1] = 1;
        else slots[at] = value !== 0 ? 1 : -1;
      }
      return;
    case "date":
      for (let row = 0; row < count; row++) {
        const day = cells ? readDay(cells[row]) : NaN;
        const at = row * width + start;
        if (Number.isNaN(day)) {
          slots[at + 3] = 1;
          continue;
        }
        const angle = (2 * Math.PI * monthOfDay(day)) / 12;
        slots[at] = (day - feature.ref) / feature.sd;
        slots[at + 1] = Math.sin(angle);
        slots[at + 2] = Math.cos(angle);
      }
      return;
    case "cat": {
      const indexes = new Map(feature.values.map((value, index) => [value, index]));
      const other = feature.values.length;
      for (let row = 0; row < count; row++) {
        const cell = cells ? cells[row] : null;
        if (!isFilled(cell)) continue;
        slots[row * width + start + (indexes.get(cellText(cell)) ?? other)] = 1;
      }
      return;
    }
  }
}

/** The month (0–11) of a UTC day index, by calendar arithmetic rather than a Date per row. */
export function monthOfDay(day: number): number {
  // Days are counted in 400-year eras of a calendar whose years begin on 1 March, so that the
  // leap day falls at the end of a year.
  const shifted = day + 719_468;
  const era = Math.floor(shifted / 146_097);
  const dayOfEra = shifted - era * 146_097;
  const yearOfEra = Math.floor(
    (dayOfEra - Math.floor(dayOfEra / 1460) + Math.floor(dayOfEra / 36_524) - Math.floor(dayOfEra / 146_096)) / 365,
  );
  const dayOfYear = dayOfEra - (365 * yearOfEra + Math.floor(yearOfEra / 4) - Math.floor(yearOfEra / 100));
  const marchMonth = Math.floor((5 * dayOfYear + 2) / 153);
  return marchMonth < 10 ? marchMonth + 2 : marchMonth - 10;
}

/** A linear model's raw value (before the logistic function) for the encoded row at `row`. */
export function linearValue(weights: ArrayLike<number>, slots: Float64Array, width: number, row: number): number {
  let sum = weights[0] ?? 0;
  const at = row * width;
  const used = Math.min(width, weights.length - 1);
  for (let slot = 0; slot < used; slot++) sum += slots[at + slot]! * weights[slot + 1]!;
  return sum;
}

/** One tree's value for the encoded row at `row`: left while the slot is at most the threshold. */
export function treeValue(tree: readonly TreeNode[], slots: Float64Array, width: number, row: number): number {
  let node = tree[0];
  while (node && node.f >= 0) {
    const value = node.f < width ? slots[row * width + node.f]! : 0;
    node = tree[value <= node.t ? node.l : node.r];
  }
  return node?.v ?? 0;
}

/** A model's value for the encoded row at `row`, before the logistic function of yes/no models. */
export function rawValue(model: Model, slots: Float64Array, width: number, row: number): number {
  if (model.type === "linear") return linearValue(model.weights, slots, width, row);
  let raw = model.base;
  for (const tree of model.trees) raw += treeValue(tree, slots, width, row);
  return raw;
}

/**
 * Every row's prediction: the chance of yes for a yes/no model, the amount otherwise. Input
 * columns that the rows lack count as missing values.
 */
export function scoreRows(predictor: Predictor, columns: readonly string[], rows: readonly Cell[][]): Float64Array {
  const { slots, width } = encodeRows(predictor.features, columns, rows);
  const scores = new Float64Array(rows.length);
  for (let row = 0; row < rows.length; row++) {
    const raw = rawValue(predictor.model, slots, width, row);
    scores[row] = predictor.task === "classify" ? logistic(raw) : raw;
  }
  return scores;
}

/** The input columns of a predictor, in its order. */
export function inputColumns(predictor: Predictor): string[] {
  return predictor.features.map((feature) => feature.col);
}

const UNREADABLE = "This saved model can't be used: its predictor is damaged or from a newer version. Train it again.";

/**
 * A predictor as read back from storage, checked member by member: a damaged or foreign record
 * fails with one sentence instead of scoring rows with nonsense.
 */
export function readPredictor(value: unknown): Predictor {
  if (!isRecord(value) || value.version !== 1) throw new Error(UNREADABLE);
  const { task, target, positive, features, model } = value;
  if ((task !== "classify" && task !== "regress") || typeof target !== "string") throw new Error(UNREADABLE);
  if (positive !== undefined && typeof positive !== "string") throw new Error(UNREADABLE);
  if (!Array.isArray(features)) throw new Error(UNREADABLE);
  const predictor: Predictor = {
    version: 1,
    task,
    target,
    ...(positive !== undefined ? { positive } : {}),
    features: features.map(readFeature),
    model: readModel(model),
  };
  return predictor;
}

function readFeature(value: unknown): Feature {
  if (!isRecord(value) || typeof value.col !== "string") throw new Error(UNREADABLE);
  const col = value.col;
  switch (value.type) {
    case "num":
      return { type: "num", col, mean: finite(value.mean), sd: finite(value.sd) };
    case "bool":
      return { type: "bool", col };
    case "date":
      return { type: "date", col, ref: finite(value.ref), sd: finite(value.sd) };
    case "cat":
      if (!Array.isArray(value.values) || !value.values.every((item) => typeof item === "string"))
        throw new Error(UNREADABLE);
      return { type: "cat", col, values: value.values as string[] };
    default:
      throw new Error(UNREADABLE);
  }
}

function readModel(value: unknown): Model {
  if (!isRecord(value)) throw new Error(UNREADABLE);
  if (value.type === "linear") {
    if (!Array.isArray(value.weights)) throw new Error(UNREADABLE);
    return { type: "linear", weights: value.weights.map(finite) };
  }
  if (value.type === "trees" && Array.isArray(value.trees)) {
    const trees = value.trees.map((tree) => {
      if (!Array.isArray(tree)) throw new Error(UNREADABLE);
      const nodes = tree.map(readNode);
      // Children must lie after their parent, so that walking a tree always ends at a leaf.
      nodes.forEach((node, index) => {
        if (node.f >= 0 && !(node.l > index && node.r > index && node.l < nodes.length && node.r < nodes.length)) {
          throw new Error(UNREADABLE);
        }
      });
      return nodes;
    });
    return { type: "trees", base: finite(value.base), trees };
  }
  throw new Error(UNREADABLE);
}

function readNode(value: unknown): TreeNode {
  if (!isRecord(value)) throw new Error(UNREADABLE);
  const node = { f: finite(value.f), t: finite(value.t), l: finite(value.l), r: finite(value.r) };
  if (![node.f, node.l, node.r].every(Number.isInteger)) throw new Error(UNREADABLE);
  return { ...node, v: finite(value.v), g: finite(value.g) };
}

function finite(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) throw new Error(UNREADABLE);
  return value;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

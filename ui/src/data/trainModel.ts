// Learning to predict one column of a table from its other columns, on the page itself: the
// rows are labelled, ordered and encoded, a linear model and boosted trees are compared on rows
// they did not see, the better one is fitted again on every row, and the result says how good it
// is and which columns matter most.

import { fitTrees } from "./boostedTrees";
import { fitLogistic, fitRidge, sparseRows } from "./linearModel";
import { chooseFeatures, DROP_REASONS, isAfterOutcome, isDateKind, type Dropped } from "./modelFeatures";
import { decideTask, type TrainingInput } from "./modelTask";
import { amountText, displayNumber, percentText } from "./numberText";
import { auc, logistic, mulberry32, sampleSd } from "./numeric";
import {
  encodeRows,
  rawValue,
  readDay,
  slotOffsets,
  type Cell,
  type Feature,
  type Model,
  type Predictor,
  type Task,
} from "./predictor";

export const MAX_TRAINING_ROWS = 20_000;
const MIN_ROWS = 30;
const MIN_SIDE = 5;
const MAX_TEST_ROWS = 5000;
const MIN_TREE_ROWS = 200;
const SHUFFLE_SEED = 7;
const GIVE_AWAY_AUC = 0.98;
const MAX_DRIVERS = 8;
const MIN_DRIVER_SHARE = 0.01;

const METHODS = {
  logistic: "Logistic regression",
  ridge: "Ridge regression",
  trees: "Gradient-boosted trees",
} as const;

/** A column and its share of what the model relies on. */
export interface Driver {
  column: string;
  weight: number;
}

export interface ClassifierMetrics {
  summary: string;
  auc: number;
  accuracy: number;
  baseRate: number;
  rows: number;
  method: string;
  drivers: Driver[];
}

export interface RegressorMetrics {
  summary: string;
  mae: number;
  wape: number;
  rows: number;
  method: string;
  drivers: Driver[];
}

export interface TrainingResult {
  predictor: Predictor;
  metrics: ClassifierMetrics | RegressorMetrics;
  dropped: Dropped[];
  rows: { learned: number; undecided: number };
}

/** A trained predictor as the knowledge base keeps it. */
export interface SavedPredictor {
  kind: "classifier" | "regressor";
  target: string;
  spec: { table: string; target: string; ignore: string[]; predictor: Predictor };
  metrics: ClassifierMetrics | RegressorMetrics;
}

/** A column of a table as its description gives it. */
export interface TableColumn {
  name: string;
  kind: string;
}

/**
 * The query that reads a table's rows for training: every column, newest first by the first
 * date column other than the target (so that the limit keeps the most recent rows), at most
 * 20,000 rows.
 */
export function trainingQuery(table: string, columns: readonly TableColumn[], target: string): string {
  const list = columns.map((column) => quoteIdentifier(column.name)).join(", ");
  const dated = columns.find((column) => column.name !== target && isDateKind(column.kind));
  const order = dated ? ` ORDER BY ${quoteIdentifier(dated.name)} DESC` : "";
  return `SELECT ${list} FROM ${quoteIdentifier(table)}${order} LIMIT ${MAX_TRAINING_ROWS}`;
}

function quoteIdentifier(name: string): string {
  return `"${name.replaceAll('"', '""')}"`;
}

/** The record that saving keeps for a trained predictor of a table. */
export function savedPredictor(table: string, ignore: readonly string[], result: TrainingResult): SavedPredictor {
  const { predictor, metrics } = result;
  return {
    kind: predictor.task === "classify" ? "classifier" : "regressor",
    target: `${table}.${predictor.target}`,
    spec: { table, target: predictor.target, ignore: [...ignore], predictor },
    metrics,
  };
}

/**
 * Whether the trees beat the linear model by enough to be worth their opacity: by more than 1 %
 * of the linear score's size (scores are higher-is-better).
 */
export function treesWin(linearScore: number, treeScore: number): boolean {
  return treeScore > linearScore + 0.01 * Math.abs(linearScore);
}

/** The rows that train: at least 80 %, and all but at most 5,000 test rows. */
export function trainingRowCount(rowCount: number): number {
  return Math.max(Math.floor(0.8 * rowCount), rowCount - MAX_TEST_ROWS);
}

/** Trains a predictor of `input.target`; fails with a sentence for the user. */
export function trainModel(input: TrainingInput): TrainingResult {
  const { columns, kinds, target } = input;
  const { task, positive, labels: allLabels } = decideTask(input);

  const labelled: number[] = [];
  let yes = 0;
  allLabels.forEach((label, row) => {
    if (Number.isNaN(label)) return;
    labelled.push(row);
    if (label === 1) yes++;
  });
  const undecided = input.rows.length - labelled.length;
  if (labelled.length < MIN_ROWS) {
    throw new Error(`Training needs at least ${MIN_ROWS} rows with a known “${target}”; there are ${labelled.length}.`);
  }
  const no = labelled.length - yes;
  if (task === "classify" && (yes < MIN_SIDE || no < MIN_SIDE)) {
    throw new Error(`Too few rows on one side (${yes} yes, ${no} no) to learn the difference.`);
  }

  const { order, byDate } = orderRows(input, task, labelled);
  const kept = order.length > MAX_TRAINING_ROWS ? order.slice(order.length - MAX_TRAINING_ROWS) : order;
  const rows: Cell[][] = kept.map((row) => input.rows[row]!);
  const labels = Float64Array.from(kept, (row) => allLabels[row]!);
  const count = rows.length;

  const { features, dropped } = chooseFeatures(columns, kinds, rows, target, task, input.features);
  if (features.length === 0) throw new Error("No usable columns to learn from.");
  const { slots, width } = encodeRows(features, columns, rows);

  if (task === "classify" && input.features === undefined) {
    const giveAways = giveAwayFeatures(features, slots, width, labels);
    if (giveAways.size > 0 && giveAways.size < features.length) {
      const others = features.filter((_, index) => !giveAways.has(index)).map((feature) => feature.col);
      const again = trainModel({ ...input, features: others });
      const gave = [...giveAways].map((index) => ({ column: features[index]!.col, reason: DROP_REASONS.givesAway }));
      return { ...again, dropped: [...dropped, ...gave, ...again.dropped] };
    }
  }

  const split = trainingRowCount(count);
  const sparse = sparseRows(slots, width, count);
  const fitLinear = (rowCount: number): Model => ({
    type: "linear",
    weights: Array.from(
      task === "classify" ? fitLogistic(sparse, labels, rowCount) : fitRidge(sparse, labels, rowCount),
    ),
  });
  const fitBoosted = (rowCount: number): Model => fitTrees(slots, width, labels, rowCount, task);

  const linear = fitLinear(split);
  const linearHeldOut = heldOutScores(linear, task, slots, width, split, count);
  let chosen: { fit: (rowCount: number) => Model; heldOut: Float64Array; method: string } = {
    fit: fitLinear,
    heldOut: linearHeldOut,
    method: task === "classify" ? METHODS.logistic : METHODS.ridge,
  };
  if (split >= MIN_TREE_ROWS) {
    const trees = fitBoosted(split);
    const treesHeldOut = heldOutScores(trees, task, slots, width, split, count);
    const testLabels = labels.subarray(split);
    if (treesWin(score(task, linearHeldOut, testLabels), score(task, treesHeldOut, testLabels))) {
      chosen = { fit: fitBoosted, heldOut: treesHeldOut, method: METHODS.trees };
    }
  }

  const model = chosen.fit(count);
  const drivers = driversOf(model, features, slots, width, count);
  const testRows = count - split;
  const testRowsText = byDate
    ? `the newest ${displayNumber(testRows)} rows`
    : `${displayNumber(testRows)} rows it didn't see`;
  const testLabels = labels.subarray(split);
  const predictor: Predictor = {
    version: 1,
    task,
    target,
    ...(positive !== undefined ? { positive } : {}),
    features,
    model,
  };
  const metrics =
    task === "classify"
      ? classifierMetrics(chosen.heldOut, testLabels, testRowsText, positive ?? "1", count, chosen.method, drivers)
      : regressorMetrics(chosen.heldOut, testLabels, testRowsText, count, chosen.method, drivers);
  return { predictor, metrics, dropped, rows: { learned: count, undecided } };
}

// The labelled rows in learning order: by the first date column, oldest first, when the table
// has one that is known before the outcome (so that the test rows are the newest, as new rows
// will be); otherwise in a shuffled order that is the same on every run.
function orderRows(input: TrainingInput, task: Task, labelled: readonly number[]) {
  const { columns, kinds, target } = input;
  const dateColumn = columns.findIndex(
    (column) => column !== target && isDateKind(kinds[column]) && !(task === "classify" && isAfterOutcome(column)),
  );
  const keys = new Float64Array(input.rows.length);
  if (dateColumn >= 0) {
    for (const row of labelled) {
      const day = readDay(input.rows[row]![dateColumn]);
      keys[row] = Number.isNaN(day) ? 0 : day;
    }
  } else {
    const next = mulberry32(SHUFFLE_SEED);
    for (const row of labelled) keys[row] = next();
  }
  const order = [...labelled].sort((left, right) => keys[left]! - keys[right]!);
  return { order, byDate: dateColumn >= 0 };
}

// The features that alone tell the outcome almost perfectly: a number or date that ranks the rows
// by their label, or a yes/no or category whose values split the labels cleanly. Such a column is
// usually the outcome itself under another name, or something only known afterwards.
function giveAwayFeatures(
  features: readonly Feature[],
  slots: Float64Array,
  width: number,
  labels: Float64Array,
): Set<number> {
  const offsets = slotOffsets(features);
  const count = labels.length;
  const scores = new Float64Array(count);
  const giveAways = new Set<number>();
  features.forEach((feature, index) => {
    const start = offsets[index]!;
    if (feature.type === "num" || feature.type === "date") {
      for (let row = 0; row < count; row++) scores[row] = slots[row * width + start]!;
    } else {
      // Rows with the same encoded slots form a group, and each row scores its group's yes-rate.
      // At most one slot of a yes/no or category feature is set, so the group is that slot and
      // its sign (or none).
      const size = offsets[index + 1]! - start;
      const groups = new Int32Array(count);
      const rowsOf = new Float64Array(2 * size + 1);
      const yesOf = new Float64Array(2 * size + 1);
      for (let row = 0; row < count; row++) {
        let group = 0;
        for (let slot = 0; slot < size; slot++) {
          const value = slots[row * width + start + slot]!;
          if (value !== 0) {
            group = 2 * slot + (value > 0 ? 1 : 2);
            break;
          }
        }
        groups[row] = group;
        rowsOf[group]!++;
        yesOf[group]! += labels[row]!;
      }
      for (let row = 0; row < count; row++) scores[row] = yesOf[groups[row]!]! / rowsOf[groups[row]!]!;
    }
    const area = auc(scores, labels);
    if (area > GIVE_AWAY_AUC || 1 - area > GIVE_AWAY_AUC) giveAways.add(index);
  });
  return giveAways;
}

// The model's predictions for the rows from `from` to `to`, as chances for yes/no models.
function heldOutScores(model: Model, task: Task, slots: Float64Array, width: number, from: number, to: number) {
  const scores = new Float64Array(to - from);
  for (let row = from; row < to; row++) {
    const raw = rawValue(model, slots, width, row);
    scores[row - from] = task === "classify" ? logistic(raw) : raw;
  }
  return scores;
}

// How well held-out predictions did, higher being better: the AUC for yes/no, minus the mean
// absolute error for amounts.
function score(task: Task, predictions: Float64Array, labels: Float64Array): number {
  return task === "classify" ? auc(predictions, labels) : -meanAbsoluteError(predictions, labels);
}

function meanAbsoluteError(predictions: Float64Array, labels: Float64Array): number {
  let sum = 0;
  for (let row = 0; row < labels.length; row++) sum += Math.abs(predictions[row]! - labels[row]!);
  return labels.length === 0 ? 0 : sum / labels.length;
}

function classifierMetrics(
  predictions: Float64Array,
  labels: Float64Array,
  testRowsText: string,
  positive: string,
  rows: number,
  method: string,
  drivers: Driver[],
): ClassifierMetrics {
  const count = labels.length;
  let agreed = 0;
  let yes = 0;
  for (let row = 0; row < count; row++) {
    if ((predictions[row]! >= 0.5 ? 1 : 0) === labels[row]) agreed++;
    yes += labels[row]!;
  }
  const area = auc(predictions, labels);
  const accuracy = count === 0 ? 0 : agreed / count;
  const baseRate = count === 0 ? 0 : yes / count;
  const top = Math.max(1, Math.round(count / 5));
  const ranked = Array.from({ length: count }, (_, row) => row).sort(
    (left, right) => predictions[right]! - predictions[left]!,
  );
  let topYes = 0;
  for (const row of ranked.slice(0, top)) topYes += labels[row]!;
  const hitRate = topYes / top;
  const summary =
    `Tested on ${testRowsText}: ranks a “${positive}” above a “not ${positive}” ${percentText(area)} of the time ` +
    `(0.5 is guessing). Of the top-scored fifth, ${percentText(hitRate)} were “${positive}”, against ` +
    `${percentText(baseRate)} overall.`;
  return { summary, auc: area, accuracy, baseRate, rows, method, drivers };
}

function regressorMetrics(
  predictions: Float64Array,
  labels: Float64Array,
  testRowsText: string,
  rows: number,
  method: string,
  drivers: Driver[],
): RegressorMetrics {
  const mae = meanAbsoluteError(predictions, labels);
  let actual = 0;
  for (let row = 0; row < labels.length; row++) actual += Math.abs(labels[row]!);
  const wape = actual === 0 ? 1 : (mae * labels.length) / actual;
  const summary = `Tested on ${testRowsText}: off by ${amountText(mae)} on average (${percentText(wape)}).`;
  return { summary, mae, wape, rows, method, drivers };
}

// What the final model relies on, per column: for a linear model each slot's weight times the
// spread of that slot, for trees the gains of the splits on it; as shares of the whole.
function driversOf(model: Model, features: readonly Feature[], slots: Float64Array, width: number, count: number) {
  const offsets = slotOffsets(features);
  const featureOfSlot = new Int32Array(width);
  features.forEach((_, index) => featureOfSlot.fill(index, offsets[index]!, offsets[index + 1]!));
  const totals = new Float64Array(features.length);
  if (model.type === "linear") {
    const column = new Float64Array(count);
    for (let slot = 0; slot < width; slot++) {
      for (let row = 0; row < count; row++) column[row] = slots[row * width + slot]!;
      totals[featureOfSlot[slot]!]! += Math.abs(model.weights[slot + 1] ?? 0) * sampleSd(column);
    }
  } else {
    for (const tree of model.trees) {
      for (const node of tree) if (node.f >= 0 && node.f < width) totals[featureOfSlot[node.f]!]! += node.g;
    }
  }
  const sum = totals.reduce((all, total) => all + total, 0) || 1;
  return features
    .map((feature, index) => ({ column: feature.col, weight: totals[index]! / sum }))
    .filter((driver) => driver.weight >= MIN_DRIVER_SHARE)
    .sort((left, right) => right.weight - left.weight)
    .slice(0, MAX_DRIVERS);
}

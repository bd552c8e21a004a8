// What a model learns to predict: a yes/no outcome or an amount, decided from the target column's
// kind and values, and each row's label under that decision.

import { cellText, isFilled, readNumber, type Cell, type Task } from "./predictor";

/** The rows to learn from, as a query gives them, and what to learn. */
export interface TrainingInput {
  columns: string[];
  /** Column name → kind; a column without a kind counts as text. */
  kinds: Record<string, string>;
  rows: Cell[][];
  target: string;
  /** The value that means yes. */
  positive?: string;
  /** Values that mean "not decided yet". */
  ignore?: string[];
  /** The only columns to learn from. */
  features?: string[];
}

export interface TaskChoice {
  task: Task;
  /** For a yes/no task, the value that means yes ("1" for yes/no and 0/1 columns). */
  positive?: string;
  /** One label per row: 1 or 0 for yes/no, the amount otherwise; NaN when the row is undecided. */
  labels: Float64Array;
}

// Values that plainly mean the good (or the tracked) outcome, whole and ignoring case.
const YES_WORDS = new Set([
  "won",
  "win",
  "yes",
  "y",
  "true",
  "converted",
  "convert",
  "paid",
  "success",
  "successful",
  "closed won",
  "active",
  "churned",
  "churn",
  "1",
]);

const SHOWN_VALUES = 12;

/** Decides the task from the target column and labels every row; fails with a sentence. */
export function decideTask(input: TrainingInput): TaskChoice {
  const { columns, rows, target } = input;
  const column = columns.indexOf(target);
  if (column < 0) throw new Error(`There is no column “${target}” in the rows.`);
  const kind = input.kinds[target] ?? "text";
  const ignored = new Set((input.ignore ?? []).map((value) => value.toLowerCase()));
  const decided = (cell: Cell | undefined): boolean => isFilled(cell) && !ignored.has(cellText(cell).toLowerCase());

  const counts = new Map<string, number>();
  for (const row of rows) {
    const cell = row[column];
    if (!decided(cell)) continue;
    const text = cellText(cell);
    counts.set(text, (counts.get(text) ?? 0) + 1);
  }
  const values = [...counts.keys()];
  const labels = new Float64Array(rows.length);

  if (kind === "bool" || (kind === "integer" && values.every((value) => value === "0" || value === "1"))) {
    rows.forEach((row, index) => {
      const cell = row[column];
      labels[index] = decided(cell) ? (readNumber(cell) === 1 ? 1 : 0) : NaN;
    });
    return { task: "classify", positive: "1", labels };
  }

  if (kind === "text" || kind === "date" || kind === "datetime") {
    const positive = choosePositive(target, values, counts, input.positive);
    const yes = positive.toLowerCase();
    rows.forEach((row, index) => {
      const cell = row[column];
      labels[index] = decided(cell) ? (cellText(cell).toLowerCase() === yes ? 1 : 0) : NaN;
    });
    return { task: "classify", positive, labels };
  }

  rows.forEach((row, index) => (labels[index] = readNumber(row[column])));
  return { task: "regress", labels };
}

function choosePositive(
  target: string,
  values: readonly string[],
  counts: ReadonlyMap<string, number>,
  given: string | undefined,
): string {
  if (values.length < 2) {
    throw new Error(`“${target}” has only one value among decided rows, so there is nothing to learn.`);
  }
  const shown = values.slice(0, SHOWN_VALUES).join(", ");
  if (given !== undefined) {
    const match = values.find((value) => value.toLowerCase() === given.toLowerCase());
    if (match === undefined) throw new Error(`“${target}” has no value “${given}”. Values: ${shown}.`);
    return match;
  }
  const yesWord = values.find((value) => YES_WORDS.has(value.toLowerCase()));
  if (yesWord !== undefined) return yesWord;
  if (values.length === 2) {
    const [first = "", second = ""] = values;
    return (counts.get(second) ?? 0) < (counts.get(first) ?? 0) ? second : first;
  }
  throw new Error(
    `Say which value of “${target}” means yes (positive), and which mean undecided (ignore). Values: ${shown}.`,
  );
}

// Which columns a model may learn from, and how each becomes numbers. Columns that would only
// teach the model noise (identifiers, free text, constants) or the answer itself (dates set once
// the outcome is known) are left out, each with the reason the user is told.

import { mean, sampleSd } from "./numeric";
import { cellText, isFilled, readDay, readNumber, type Cell, type Feature, type Task } from "./predictor";

export interface Dropped {
  column: string;
  reason: string;
}

export const DROP_REASONS = {
  constant: "the same in every row",
  idOrName: "an ID or name (different in almost every row)",
  afterOutcome: "only known after the outcome",
  id: "an ID (different in almost every row)",
  freeText: "free text (too many different values)",
  givesAway: "gives the answer away (almost the same as the outcome)",
} as const;

const NUMERIC_KINDS = new Set(["integer", "number", "money", "percent"]);
const DATE_KINDS = new Set(["date", "datetime"]);
const MAX_CATEGORIES = 20;

// Names that end, after the start or an underscore, in a word for an identifier or a personal
// detail: customer_id, invoice_no, Email.
const ID_WORDS = /(?:^|_)(?:id|uuid|guid|key|code|ref|no|number|email|phone|mobile|name|url|address)$/i;
// Names of columns that are filled in once the outcome is known: closed_at, won_date, churn_month.
const AFTER_OUTCOME_WORDS = /won|lost|close|closed|convert|paid|churn|cancel|end|result|outcome|status|reason/i;

export function isDateKind(kind: string | undefined): boolean {
  return kind !== undefined && DATE_KINDS.has(kind);
}

/** Whether a column's name says it is only filled in once the outcome is known. */
export function isAfterOutcome(name: string): boolean {
  return AFTER_OUTCOME_WORDS.test(name);
}

// How often each distinct text occurs. Numbers are counted by value, which tells numbers apart as
// their texts do without writing every cell as text; only a column that mixes texts with other
// values is counted by text, so that 5 and "5" are one value.
function distinctCounts(cells: readonly Cell[]): Map<Cell, number> {
  const counts = new Map<Cell, number>();
  let texts = false;
  let others = false;
  for (const cell of cells) {
    if (typeof cell === "string") texts = true;
    else others = true;
    counts.set(cell, (counts.get(cell) ?? 0) + 1);
  }
  if (!texts || !others) return counts;
  const byText = new Map<Cell, number>();
  for (const [cell, count] of counts) byText.set(cellText(cell), (byText.get(cellText(cell)) ?? 0) + count);
  return byText;
}

// A column's filled cells; when every one of them is a finite number (as in most number
// columns), also those numbers in a typed array, which the counts and the mean take far quicker
// than a list of cells.
function filledCells(rows: readonly Cell[][], column: number): { filled: Cell[]; numbers: Float64Array | null } {
  const filled: Cell[] = [];
  let allNumbers = true;
  for (const row of rows) {
    const cell = row[column] ?? null;
    if (!isFilled(cell)) continue;
    filled.push(cell);
    if (typeof cell !== "number" || !Number.isFinite(cell)) allNumbers = false;
  }
  return { filled, numbers: allNumbers ? Float64Array.from(filled as number[]) : null };
}

// The number of distinct values among numbers, by sorting a copy.
function distinctNumbers(numbers: Float64Array): number {
  const sorted = Float64Array.from(numbers).sort();
  let distinct = 0;
  for (let index = 0; index < sorted.length; index++) {
    if (index === 0 || sorted[index] !== sorted[index - 1]) distinct++;
  }
  return distinct;
}

export interface FeatureChoice {
  features: Feature[];
  dropped: Dropped[];
}

/**
 * Chooses and describes the features from the rows, column by column in column order (only the
 * named columns when `named` is given, and then without the guesses about IDs, free text and
 * late dates: the caller asked for them).
 */
export function chooseFeatures(
  columns: readonly string[],
  kinds: Readonly<Record<string, string>>,
  rows: readonly Cell[][],
  target: string,
  task: Task,
  named: readonly string[] | undefined,
): FeatureChoice {
  const features: Feature[] = [];
  const dropped: Dropped[] = [];
  const guess = named === undefined;
  columns.forEach((col, column) => {
    if (col === target || (named !== undefined && !named.includes(col))) return;
    const { filled, numbers } = filledCells(rows, column);
    const distinct = numbers ? distinctNumbers(numbers) : distinctCounts(filled).size;
    const ratio = distinct / Math.max(1, filled.length);
    const kind = kinds[col] ?? "text";
    const idName = ID_WORDS.test(col);
    const drop = (reason: string): void => void dropped.push({ column: col, reason });

    if (distinct <= 1) return drop(DROP_REASONS.constant);
    if (guess && idName && ratio > 0.5) return drop(DROP_REASONS.idOrName);
    if (guess && task === "classify" && isDateKind(kind) && isAfterOutcome(col)) {
      return drop(DROP_REASONS.afterOutcome);
    }

    if (NUMERIC_KINDS.has(kind) && !(kind === "integer" && idName)) {
      if (guess && kind === "integer" && ratio > 0.9 && distinct > 50) {
        return drop(DROP_REASONS.id);
      }
      const values = numbers ?? filled.map(readNumber).filter((value) => !Number.isNaN(value));
      features.push({ type: "num", col, mean: mean(values), sd: sampleSd(values) || 1 });
      return;
    }
    if (kind === "bool") {
      features.push({ type: "bool", col });
      return;
    }
    if (isDateKind(kind)) {
      const days = filled.map(readDay).filter((value) => !Number.isNaN(value));
      // A date column whose cells are not dates in the stored form has nothing to offer, and
      // nothing the user could act on either.
      if (days.length === 0) return;
      const latest = days.reduce((most, day) => Math.max(most, day), -Infinity);
      features.push({ type: "date", col, ref: latest, sd: sampleSd(days) || 1 });
      return;
    }
    if (guess && distinct > 50 && ratio > 0.3) return drop(DROP_REASONS.freeText);
    const values = [...distinctCounts(filled).entries()]
      .map(([cell, count]): [string, number] => [cellText(cell), count])
      .sort(([leftValue, leftCount], [rightValue, rightCount]) =>
        leftCount !== rightCount
          ? rightCount - leftCount
          : leftValue < rightValue
            ? -1
            : leftValue > rightValue
              ? 1
              : 0,
      )
      .slice(0, MAX_CATEGORIES)
      .map(([value]) => value);
    features.push({ type: "cat", col, values });
  });
  return { features, dropped };
}

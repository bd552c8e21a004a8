// The linear candidate of a trained model: ridge regression for amounts, logistic regression for
// yes/no outcomes. Encoded rows are mostly zeros (one category indicator of many, missing flags
// that are rarely set), so the fits walk each row's non-zero slots only.

import { ridgeFromNormal } from "./numeric";

/** Encoded rows by their non-zero slots: row r's slots are at starts[r] … starts[r + 1] − 1. */
export interface SparseRows {
  starts: Int32Array;
  slots: Int32Array;
  values: Float64Array;
  width: number;
}

export function sparseRows(dense: Float64Array, width: number, rowCount: number): SparseRows {
  let filled = 0;
  for (let at = 0; at < rowCount * width; at++) if (dense[at] !== 0) filled++;
  const starts = new Int32Array(rowCount + 1);
  const slots = new Int32Array(filled);
  const values = new Float64Array(filled);
  let next = 0;
  for (let row = 0; row < rowCount; row++) {
    starts[row] = next;
    for (let slot = 0; slot < width; slot++) {
      const value = dense[row * width + slot]!;
      if (value === 0) continue;
      slots[next] = slot;
      values[next] = value;
      next++;
    }
  }
  starts[rowCount] = next;
  return { starts, slots, values, width };
}

/**
 * Ridge regression over the first `rowCount` rows with penalty 1 on every weight but the
 * intercept: the intercept first, then one weight per slot.
 */
export function fitRidge(rows: SparseRows, labels: Float64Array, rowCount: number): Float64Array {
  const size = rows.width + 1;
  const normal = new Float64Array(size * size);
  const right = new Float64Array(size);
  const { starts, slots, values } = rows;
  for (let row = 0; row < rowCount; row++) {
    const label = labels[row]!;
    const end = starts[row + 1]!;
    normal[0]! += 1;
    right[0]! += label;
    for (let outer = starts[row]!; outer < end; outer++) {
      const index = slots[outer]! + 1;
      const value = values[outer]!;
      right[index]! += value * label;
      normal[index]! += value;
      normal[index * size]! += value;
      for (let inner = starts[row]!; inner < end; inner++) {
        normal[index * size + slots[inner]! + 1]! += value * values[inner]!;
      }
    }
  }
  return ridgeFromNormal(normal, right, size, { lambda: 1 });
}

const EPOCHS = 300;
const RATE = 0.05;
const BETA1 = 0.9;
const BETA2 = 0.999;
const EPSILON = 1e-8;
const L2 = 0.001;
const SETTLED = 1e-5;

/**
 * Logistic regression over the first `rowCount` rows by full-batch Adam, from all-zero weights
 * with the intercept at the log-odds of the base rate; it stops once no weight moves more than
 * 10⁻⁵ in an epoch.
 */
export function fitLogistic(rows: SparseRows, labels: Float64Array, rowCount: number): Float64Array {
  const size = rows.width + 1;
  const { starts, slots, values } = rows;
  let positives = 0;
  for (let row = 0; row < rowCount; row++) positives += labels[row]!;
  const rate = rowCount === 0 ? 0 : positives / rowCount;
  const weights = new Float64Array(size);
  weights[0] = Math.log((rate + 1e-6) / (1 - rate + 1e-6));
  const gradient = new Float64Array(size);
  const first = new Float64Array(size);
  const second = new Float64Array(size);
  // Views of the slot weights and their gradient past the intercept, indexed by slot.
  const slotWeights = weights.subarray(1);
  const slotGradient = gradient.subarray(1);
  for (let epoch = 1; epoch <= EPOCHS; epoch++) {
    gradient.fill(0);
    let interceptGradient = 0;
    for (let row = 0; row < rowCount; row++) {
      const end = starts[row + 1]!;
      let raw = weights[0]!;
      for (let at = starts[row]!; at < end; at++) raw += values[at]! * slotWeights[slots[at]!]!;
      // The logistic function, written out here because this loop runs for every row and epoch.
      const held = raw < -35 ? -35 : raw > 35 ? 35 : raw;
      const error = 1 / (1 + Math.exp(-held)) - labels[row]!;
      interceptGradient += error;
      for (let at = starts[row]!; at < end; at++) slotGradient[slots[at]!]! += error * values[at]!;
    }
    gradient[0] = interceptGradient;
    const firstCorrection = 1 - BETA1 ** epoch;
    const secondCorrection = 1 - BETA2 ** epoch;
    let largestStep = 0;
    for (let index = 0; index < size; index++) {
      const slope = gradient[index]! / Math.max(1, rowCount) + (index === 0 ? 0 : L2 * weights[index]!);
      first[index] = BETA1 * first[index]! + (1 - BETA1) * slope;
      second[index] = BETA2 * second[index]! + (1 - BETA2) * slope * slope;
      const step =
        (RATE * (first[index]! / firstCorrection)) / (Math.sqrt(second[index]! / secondCorrection) + EPSILON);
      weights[index]! -= step;
      largestStep = Math.max(largestStep, Math.abs(step));
    }
    if (largestStep < SETTLED) break;
  }
  return weights;
}

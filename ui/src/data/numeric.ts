// The small numeric toolkit that trained models and forecasts share. Everything here is plain
// arithmetic on arrays, so that a model trained in one session scores the same in the next.

/** The average; 0 for no values. */
export function mean(values: ArrayLike<number>): number {
  if (values.length === 0) return 0;
  let sum = 0;
  for (let index = 0; index < values.length; index++) sum += values[index]!;
  return sum / values.length;
}

/** The sample standard deviation (dividing by n − 1); 0 below two values. */
export function sampleSd(values: ArrayLike<number>): number {
  const count = values.length;
  if (count < 2) return 0;
  const average = mean(values);
  let squares = 0;
  for (let index = 0; index < count; index++) {
    const offset = values[index]! - average;
    squares += offset * offset;
  }
  return Math.sqrt(squares / (count - 1));
}

/** The p-quantile of values already sorted ascending, interpolating at position (n − 1) × p. */
export function sortedQuantile(sorted: ArrayLike<number>, p: number): number {
  const count = sorted.length;
  if (count === 0) return 0;
  const position = (count - 1) * p;
  const below = Math.floor(position);
  const above = Math.min(count - 1, below + 1);
  const fraction = position - below;
  return sorted[below]! + (sorted[above]! - sorted[below]!) * fraction;
}

/** The p-quantile of values in any order (see sortedQuantile); 0 for no values. */
export function quantile(values: ArrayLike<number>, p: number): number {
  return sortedQuantile(Float64Array.from(values).sort(), p);
}

/**
 * The area under the ROC curve of scores against 0/1 labels: the chance that a random positive
 * scores above a random negative, ties counting half (the rank-sum form with tied scores sharing
 * their average rank). 0.5 when either side has no rows.
 */
export function auc(scores: ArrayLike<number>, labels: ArrayLike<number>): number {
  let positiveCount = 0;
  for (let index = 0; index < scores.length; index++) if (labels[index] === 1) positiveCount++;
  const negativeCount = scores.length - positiveCount;
  if (positiveCount === 0 || negativeCount === 0) return 0.5;
  // Each side sorted on its own (a plain numeric sort, much quicker than ordering rows by score),
  // then walked together one distinct score at a time.
  const positives = new Float64Array(positiveCount);
  const negatives = new Float64Array(negativeCount);
  let nextPositive = 0;
  let nextNegative = 0;
  for (let index = 0; index < scores.length; index++) {
    if (labels[index] === 1) positives[nextPositive++] = scores[index]!;
    else negatives[nextNegative++] = scores[index]!;
  }
  positives.sort();
  negatives.sort();
  let wins = 0;
  let negative = 0;
  let positive = 0;
  while (positive < positiveCount) {
    const score = positives[positive]!;
    while (negative < negativeCount && negatives[negative]! < score) negative++;
    const below = negative;
    let tied = 0;
    while (negative + tied < negativeCount && negatives[negative + tied] === score) tied++;
    let same = 0;
    while (positive < positiveCount && positives[positive] === score) {
      same++;
      positive++;
    }
    wins += same * (below + tied / 2);
  }
  return wins / (positiveCount * negativeCount);
}

/** The mulberry32 generator: a seeded stream of numbers in [0, 1) that is the same on every run. */
export function mulberry32(seed: number): () => number {
  let state = seed >>> 0;
  return () => {
    state = (state + 1831565813) >>> 0;
    let mixed = Math.imul(state ^ (state >>> 15), 1 | state);
    mixed = (mixed + Math.imul(mixed ^ (mixed >>> 7), 61 | mixed)) ^ mixed;
    return ((mixed ^ (mixed >>> 14)) >>> 0) / 4294967296;
  };
}

/** The logistic function; its input is held within −35 … 35 so that it never reaches 0 or 1. */
export function logistic(value: number): number {
  const held = value < -35 ? -35 : value > 35 ? 35 : value;
  return 1 / (1 + Math.exp(-held));
}

export interface RidgeOptions {
  /** The penalty on the weights; 10⁻⁶ when not given. */
  lambda?: number;
  /** Whether the first weight (the intercept) is penalised too; not by default. */
  penalizeIntercept?: boolean;
}

/**
 * Ridge least squares from the normal equations: A = XᵀX and b = Xᵀy for `size` weights, A row by
 * row. A and b are left unchanged. When the penalised system is not positive definite, every
 * diagonal element is raised once more; when even that fails, every weight is 0.
 */
export function ridgeFromNormal(
  normal: ArrayLike<number>,
  right: ArrayLike<number>,
  size: number,
  options: RidgeOptions = {},
): Float64Array {
  const lambda = options.lambda ?? 1e-6;
  const system = Float64Array.from(normal);
  for (let index = 0; index < size; index++) {
    system[index * size + index]! += index === 0 && options.penalizeIntercept !== true ? 1e-9 : lambda;
  }
  const first = choleskySolve(system, right, size);
  if (first) return first;
  const raise = Math.max(lambda, 0.001);
  for (let index = 0; index < size; index++) {
    const diagonal = index * size + index;
    system[diagonal]! += raise * (1 + Math.abs(system[diagonal]!));
  }
  return choleskySolve(system, right, size) ?? new Float64Array(size);
}

/** Ridge least squares over design rows (each row the same length as the weights). */
export function ridge(
  rows: readonly ArrayLike<number>[],
  targets: ArrayLike<number>,
  options: RidgeOptions = {},
): Float64Array {
  const size = rows[0]?.length ?? 0;
  const normal = new Float64Array(size * size);
  const right = new Float64Array(size);
  rows.forEach((row, rowIndex) => {
    const target = targets[rowIndex]!;
    for (let outer = 0; outer < size; outer++) {
      const value = row[outer]!;
      if (value === 0) continue;
      right[outer]! += value * target;
      for (let inner = 0; inner < size; inner++) normal[outer * size + inner]! += value * row[inner]!;
    }
  });
  return ridgeFromNormal(normal, right, size, options);
}

// Solves A w = b for a symmetric A by its Cholesky factor; none when a pivot is 10⁻¹² or less (or
// not a number), which means A is not safely positive definite.
function choleskySolve(system: Float64Array, right: ArrayLike<number>, size: number): Float64Array | null {
  const lower = new Float64Array(size * size);
  for (let row = 0; row < size; row++) {
    for (let column = 0; column <= row; column++) {
      let sum = system[row * size + column]!;
      for (let k = 0; k < column; k++) sum -= lower[row * size + k]! * lower[column * size + k]!;
      if (row === column) {
        if (!(sum > 1e-12)) return null;
        lower[row * size + row] = Math.sqrt(sum);
      } else {
        lower[row * size + column] = sum / lower[column * size + column]!;
      }
    }
  }
  const forward = new Float64Array(size);
  for (let row = 0; row < size; row++) {
    let sum = right[row]!;
    for (let k = 0; k < row; k++) sum -= lower[row * size + k]! * forward[k]!;
    forward[row] = sum / lower[row * size + row]!;
  }
  const weights = new Float64Array(size);
  for (let row = size - 1; row >= 0; row--) {
    let sum = forward[row]!;
    for (let k = row + 1; k < size; k++) sum -= lower[k * size + row]! * weights[k]!;
    weights[row] = sum / lower[row * size + row]!;
  }
  return weights;
}

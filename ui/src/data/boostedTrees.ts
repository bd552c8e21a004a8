// The tree candidate of a trained model: gradient boosting of shallow trees with second-order
// gains. Every slot is cut once into at most 32 bins (a byte per row and slot), so that finding a
// split adds up per-bin sums instead of sorting rows at every node.

import { logistic, sortedQuantile } from "./numeric";
import type { Task, TreeNode, TreesModel } from "./predictor";

const ROUNDS = 80;
const MAX_DEPTH = 3;
const MIN_NODE_ROWS = 20;
const MIN_SIDE_ROWS = 10;
const SHRINK = 0.1;
const MAX_BINS = 32;
const MIN_GAIN = 1e-9;

// The cut points of every slot over the first `rowCount` rows: a row's bin is the index of the
// first cut that its value does not exceed. Few distinct values are cut between neighbours, many
// at the quantiles.
function binThresholds(slots: Float64Array, width: number, rowCount: number): Float64Array[] {
  const column = new Float64Array(rowCount);
  const thresholds: Float64Array[] = [];
  for (let slot = 0; slot < width; slot++) {
    for (let row = 0; row < rowCount; row++) column[row] = slots[row * width + slot]!;
    column.sort();
    const distinct: number[] = [];
    for (let row = 0; row < rowCount && distinct.length <= MAX_BINS; row++) {
      if (distinct.length === 0 || column[row] !== distinct[distinct.length - 1]) distinct.push(column[row]!);
    }
    const cuts: number[] = [];
    if (distinct.length <= MAX_BINS) {
      for (let index = 1; index < distinct.length; index++) cuts.push((distinct[index - 1]! + distinct[index]!) / 2);
    } else {
      for (let k = 0; k < MAX_BINS - 1; k++) {
        const cut = sortedQuantile(column, (k + 1) / MAX_BINS);
        if (cuts.length === 0 || cut !== cuts[cuts.length - 1]) cuts.push(cut);
      }
    }
    thresholds.push(Float64Array.from(cuts));
  }
  return thresholds;
}

// A row's bin of every slot, one byte per row and slot, and for the histograms only the slots
// whose bin differs from the bin of a zero value: most slots of most rows are zero (category
// indicators, missing flags), and the zero bin of a node is its total less the other bins.
interface BinnedRows {
  bins: Uint8Array;
  zeroBins: Uint8Array;
  starts: Int32Array;
  entries: Int32Array;
}

function binOf(cuts: Float64Array, value: number): number {
  let low = 0;
  let high = cuts.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (value <= cuts[middle]!) high = middle;
    else low = middle + 1;
  }
  return low;
}

function binRows(slots: Float64Array, width: number, rowCount: number, thresholds: Float64Array[]): BinnedRows {
  const bins = new Uint8Array(rowCount * width);
  const zeroBins = Uint8Array.from(thresholds, (cuts) => binOf(cuts, 0));
  let entryCount = 0;
  for (let row = 0; row < rowCount; row++) {
    for (let slot = 0; slot < width; slot++) {
      const bin = binOf(thresholds[slot]!, slots[row * width + slot]!);
      bins[row * width + slot] = bin;
      if (bin !== zeroBins[slot]) entryCount++;
    }
  }
  // Each entry is the histogram cell of a slot and its bin, so that adding a row up is one pass.
  const starts = new Int32Array(rowCount + 1);
  const entries = new Int32Array(entryCount);
  let next = 0;
  for (let row = 0; row < rowCount; row++) {
    starts[row] = next;
    for (let slot = 0; slot < width; slot++) {
      const bin = bins[row * width + slot]!;
      if (bin !== zeroBins[slot]) entries[next++] = slot * MAX_BINS + bin;
    }
  }
  starts[rowCount] = next;
  return { bins, zeroBins, starts, entries };
}

/** Boosted trees fitted to the first `rowCount` encoded rows and their labels. */
export function fitTrees(
  slots: Float64Array,
  width: number,
  labels: Float64Array,
  rowCount: number,
  task: Task,
): TreesModel {
  const thresholds = binThresholds(slots, width, rowCount);
  const binned = binRows(slots, width, rowCount, thresholds);
  let labelSum = 0;
  for (let row = 0; row < rowCount; row++) labelSum += labels[row]!;
  const rate = rowCount === 0 ? 0 : labelSum / rowCount;
  const base = task === "classify" ? Math.log((rate + 1e-6) / (1 - rate + 1e-6)) : rate;

  const raw = new Float64Array(rowCount).fill(base);
  const gradients = new Float64Array(rowCount);
  const hessians = new Float64Array(rowCount);
  const builder = new TreeBuilder(binned, width, rowCount, thresholds, gradients, hessians);
  const trees: TreeNode[][] = [];
  for (let round = 0; round < ROUNDS; round++) {
    for (let row = 0; row < rowCount; row++) {
      if (task === "classify") {
        const chance = logistic(raw[row]!);
        gradients[row] = chance - labels[row]!;
        hessians[row] = Math.max(chance * (1 - chance), 1e-6);
      } else {
        gradients[row] = raw[row]! - labels[row]!;
        hessians[row] = 1;
      }
    }
    trees.push(builder.build());
    for (let row = 0; row < rowCount; row++) raw[row]! += builder.leafValues[row]!;
  }
  return { type: "trees", base, trees };
}

// Grows one tree at a time over the binned rows. The rows of a node are a stretch of `order`,
// which each split partitions in place. A node's histogram holds, per slot and bin, the sums of
// gradients and hessians and the number of rows; of two children only the smaller one's is added
// up from its rows, the other is the parent's less it.
class TreeBuilder {
  readonly leafValues: Float64Array;
  private readonly order: Int32Array;
  // Two histograms per depth, one for each child of the node being split there.
  private readonly histograms: Float64Array[][] = [];
  private nodes: TreeNode[] = [];

  constructor(
    private readonly binned: BinnedRows,
    private readonly width: number,
    private readonly rowCount: number,
    private readonly thresholds: Float64Array[],
    private readonly gradients: Float64Array,
    private readonly hessians: Float64Array,
  ) {
    this.leafValues = new Float64Array(rowCount);
    this.order = new Int32Array(rowCount);
    for (let depth = 0; depth < MAX_DEPTH; depth++) {
      this.histograms.push([new Float64Array(width * MAX_BINS * 3), new Float64Array(width * MAX_BINS * 3)]);
    }
  }

  build(): TreeNode[] {
    for (let row = 0; row < this.rowCount; row++) this.order[row] = row;
    this.nodes = [];
    const root = this.histograms[0]![0]!;
    this.addUp(0, this.rowCount, root);
    this.grow(0, this.rowCount, 0, root);
    return this.nodes;
  }

  private grow(start: number, end: number, depth: number, histogram: Float64Array): number {
    const { order, gradients, hessians } = this;
    let gradient = 0;
    let hessian = 0;
    for (let at = start; at < end; at++) {
      gradient += gradients[order[at]!]!;
      hessian += hessians[order[at]!]!;
    }
    const value = (-gradient / (hessian + 1)) * SHRINK;
    const index = this.nodes.length;
    const node: TreeNode = { f: -1, t: 0, l: -1, r: -1, v: value, g: 0 };
    this.nodes.push(node);
    const split =
      depth < MAX_DEPTH && end - start >= MIN_NODE_ROWS
        ? this.bestSplit(histogram, end - start, gradient, hessian)
        : null;
    if (!split) {
      for (let at = start; at < end; at++) this.leafValues[order[at]!] = value;
      return index;
    }
    const middle = this.partition(start, end, split.slot, split.bin);
    node.f = split.slot;
    node.t = this.thresholds[split.slot]![split.bin]!;
    node.g = split.gain;
    // Children at the deepest level are leaves and need no histogram.
    const [left, right] = depth + 1 < MAX_DEPTH ? this.histograms[depth + 1]! : [histogram, histogram];
    if (depth + 1 < MAX_DEPTH) {
      const leftSmaller = middle - start <= end - middle;
      const [small, large] = leftSmaller ? [left!, right!] : [right!, left!];
      if (leftSmaller) this.addUp(start, middle, small);
      else this.addUp(middle, end, small);
      for (let cell = 0; cell < large.length; cell++) large[cell] = histogram[cell]! - small[cell]!;
    }
    node.l = this.grow(start, middle, depth + 1, left!);
    node.r = this.grow(middle, end, depth + 1, right!);
    return index;
  }

  // Adds up the histogram of the rows from `start` to `end` from the slots that are not in their
  // zero bin; each zero bin then gets the rest of the node's sums.
  private addUp(start: number, end: number, histogram: Float64Array): void {
    const { width, order, gradients, hessians } = this;
    const { zeroBins, starts, entries } = this.binned;
    histogram.fill(0);
    let gradient = 0;
    let hessian = 0;
    for (let at = start; at < end; at++) {
      const row = order[at]!;
      const g = gradients[row]!;
      const h = hessians[row]!;
      gradient += g;
      hessian += h;
      const last = starts[row + 1]!;
      for (let entry = starts[row]!; entry < last; entry++) {
        const cell = entries[entry]! * 3;
        histogram[cell]! += g;
        histogram[cell + 1]! += h;
        histogram[cell + 2]!++;
      }
    }
    const rows = end - start;
    for (let slot = 0; slot < width; slot++) {
      let slotGradient = 0;
      let slotHessian = 0;
      let slotRows = 0;
      for (let cell = slot * MAX_BINS * 3; cell < (slot + 1) * MAX_BINS * 3; cell += 3) {
        slotGradient += histogram[cell]!;
        slotHessian += histogram[cell + 1]!;
        slotRows += histogram[cell + 2]!;
      }
      const zero = (slot * MAX_BINS + zeroBins[slot]!) * 3;
      histogram[zero] = gradient - slotGradient;
      histogram[zero + 1] = hessian - slotHessian;
      histogram[zero + 2] = rows - slotRows;
    }
  }

  private bestSplit(
    histogram: Float64Array,
    rows: number,
    gradient: number,
    hessian: number,
  ): { slot: number; bin: number; gain: number } | null {
    const parent = (gradient * gradient) / (hessian + 1);
    let best: { slot: number; bin: number; gain: number } | null = null;
    let bestGain = MIN_GAIN;
    for (let slot = 0; slot < this.width; slot++) {
      const binCount = this.thresholds[slot]!.length + 1;
      if (binCount < 2) continue;
      let leftGradient = 0;
      let leftHessian = 0;
      let leftRows = 0;
      for (let bin = 0; bin < binCount - 1; bin++) {
        const cell = (slot * MAX_BINS + bin) * 3;
        leftGradient += histogram[cell]!;
        leftHessian += histogram[cell + 1]!;
        leftRows += histogram[cell + 2]!;
        if (leftRows < MIN_SIDE_ROWS) continue;
        if (rows - leftRows < MIN_SIDE_ROWS) break;
        const rightGradient = gradient - leftGradient;
        const rightHessian = hessian - leftHessian;
        const gain =
          (leftGradient * leftGradient) / (leftHessian + 1) +
          (rightGradient * rightGradient) / (rightHessian + 1) -
          parent;
        if (gain > bestGain) {
          bestGain = gain;
          best = { slot, bin, gain };
        }
      }
    }
    return best;
  }

  // Puts the node's rows whose bin is at most `bin` first and answers where the others begin.
  private partition(start: number, end: number, slot: number, bin: number): number {
    const { order, width } = this;
    const bins = this.binned.bins;
    let low = start;
    let high = end - 1;
    while (low <= high) {
      if (bins[order[low]! * width + slot]! <= bin) {
        low++;
      } else {
        const swap = order[low]!;
        order[low] = order[high]!;
        order[high] = swap;
        high--;
      }
    }
    return low;
  }
}

// The line diff of the change review: common leading and trailing lines kept, Myers' O(ND)
// algorithm on the middle, and a plain "all removed, all added" when the middle is too long or
// too unlike to trace within bounds; the rows shown with context, and per-file statistics.

/** One line of a diff: unchanged, removed or added, with its number in each text it is in. */
export interface DiffLine {
  kind: " " | "-" | "+";
  text: string;
  /** The line number in the old text; absent for an added line. */
  a?: number | undefined;
  /** The line number in the new text; absent for a removed line. */
  b?: number | undefined;
}

/** A row of the review: a line, or a marker for a run of hidden unchanged lines. */
export type DiffRow = DiffLine | { gap: true };

/** Middles longer than this (both sides together) are not traced line by line. */
export const MAX_TRACED_LINES = 20_000;
/** Past this many edits the trace would grow too large: the middle is shown as replaced. */
export const MAX_EDITS = 2_000;
export const CONTEXT_LINES = 3;

/** The lines of a text: none for an empty text, else split at LF after dropping one final LF. */
export function splitLines(text: string): string[] {
  if (text === "") return [];
  return (text.endsWith("\n") ? text.slice(0, -1) : text).split("\n");
}

type Op = " " | "-" | "+";

// Myers' shortest edit script of a against b (already as numbers), or undefined when it needs more
// than `maxEdits` edits. Each step keeps the part of the diagonal table it can reach (2d + 3
// entries), so the trace stays about maxEdits² entries at most.
function myers(a: Int32Array, b: Int32Array, maxEdits: number): Op[] | undefined {
  const n = a.length;
  const m = b.length;
  const limit = Math.min(n + m, maxEdits);
  const offset = limit + 1;
  const v = new Int32Array(2 * limit + 3).fill(-1);
  v[offset + 1] = 0;
  const trace: Int32Array[] = [];
  let found = -1;
  for (let d = 0; d <= limit && found < 0; d++) {
    // The entries from diagonal -d-1 to d+1 are all this step's moves can read.
    trace.push(v.slice(offset - d - 1, offset + d + 2));
    for (let k = -d; k <= d; k += 2) {
      let x: number;
      if (k === -d || (k !== d && (v[offset + k - 1] ?? -1) < (v[offset + k + 1] ?? -1))) {
        x = Math.max(0, v[offset + k + 1] ?? 0);
      } else {
        x = Math.max(0, v[offset + k - 1] ?? 0) + 1;
      }
      let y = x - k;
      while (x < n && y < m && a[x] === b[y]) {
        x++;
        y++;
      }
      v[offset + k] = x;
      if (x >= n && y >= m) {
        found = d;
        break;
      }
    }
  }
  if (found < 0) return undefined;

  const ops: Op[] = [];
  let x = n;
  let y = m;
  for (let d = found; d >= 0; d--) {
    const copy = trace[d]!;
    // Index of diagonal k in this step's copy.
    const at = (k: number) => {
      const value = copy[k + d + 1];
      return value === undefined ? -1 : value;
    };
    const k = x - y;
    const previous = k === -d || (k !== d && at(k - 1) < at(k + 1)) ? k + 1 : k - 1;
    const previousX = Math.max(0, at(previous));
    const previousY = previousX - previous;
    while (x > previousX && y > previousY) {
      ops.push(" ");
      x--;
      y--;
    }
    if (d > 0) ops.push(x === previousX ? "+" : "-");
    x = previousX;
    y = previousY;
  }
  return ops.reverse();
}

/** The lines of the diff from `before` to `after`, numbered in both texts. */
export function diffLines(before: string, after: string): DiffLine[] {
  const old = splitLines(before);
  const next = splitLines(after);
  let start = 0;
  while (start < old.length && start < next.length && old[start] === next[start]) start++;
  let endOld = old.length;
  let endNew = next.length;
  while (endOld > start && endNew > start && old[endOld - 1] === next[endNew - 1]) {
    endOld--;
    endNew--;
  }

  const lines: DiffLine[] = [];
  for (let i = 0; i < start; i++) lines.push({ kind: " ", text: old[i]!, a: i + 1, b: i + 1 });

  const middleOld = old.slice(start, endOld);
  const middleNew = next.slice(start, endNew);
  let ops: Op[] | undefined;
  // Lengths further apart than the bound already need more edits than it allows.
  if (
    middleOld.length + middleNew.length <= MAX_TRACED_LINES &&
    Math.abs(middleOld.length - middleNew.length) <= MAX_EDITS
  ) {
    // Lines as numbers, so the trace compares integers.
    const ids = new Map<string, number>();
    const number = (line: string) => {
      let id = ids.get(line);
      if (id === undefined) {
        id = ids.size;
        ids.set(line, id);
      }
      return id;
    };
    ops = myers(Int32Array.from(middleOld, number), Int32Array.from(middleNew, number), MAX_EDITS);
  }
  ops ??= [...middleOld.map((): Op => "-"), ...middleNew.map((): Op => "+")];

  let x = 0;
  let y = 0;
  for (const op of ops) {
    if (op === " ") {
      lines.push({ kind: " ", text: middleOld[x]!, a: start + x + 1, b: start + y + 1 });
      x++;
      y++;
    } else if (op === "-") {
      lines.push({ kind: "-", text: middleOld[x]!, a: start + x + 1 });
      x++;
    } else {
      lines.push({ kind: "+", text: middleNew[y]!, b: start + y + 1 });
      y++;
    }
  }

  for (let i = 0; i < old.length - endOld; i++) {
    lines.push({ kind: " ", text: old[endOld + i]!, a: endOld + i + 1, b: endNew + i + 1 });
  }
  return lines;
}

/**
 * The rows of a diff as the review shows them: every change and the unchanged lines within
 * `context` lines of one; each run of other lines becomes one gap marker.
 */
export function withContext(lines: readonly DiffLine[], context = CONTEXT_LINES): DiffRow[] {
  const shown = new Uint8Array(lines.length);
  lines.forEach((line, index) => {
    if (line.kind === " ") return;
    const from = Math.max(0, index - context);
    const to = Math.min(lines.length - 1, index + context);
    for (let i = from; i <= to; i++) shown[i] = 1;
  });
  const rows: DiffRow[] = [];
  lines.forEach((line, index) => {
    if (shown[index]) rows.push(line);
    else if (index === 0 || shown[index - 1]) rows.push({ gap: true });
  });
  return rows;
}

/** Added and removed line counts. */
export interface DiffStats {
  added: number;
  removed: number;
}

/** What the statistics read of a file entry of a change set. */
export interface DiffedFile {
  kind: string;
  before?: string | undefined;
  after?: string | undefined;
}

const statsCache = new WeakMap<object, DiffStats>();

/** The texts a file entry's diff runs between. */
export function diffTexts(file: DiffedFile): { before: string; after: string } {
  return {
    before: file.kind === "create" ? "" : (file.before ?? ""),
    after: file.kind === "delete" ? "" : (file.after ?? ""),
  };
}

/** The added and removed lines of one file entry, computed once per entry. */
export function fileStats(file: DiffedFile): DiffStats {
  const cached = statsCache.get(file);
  if (cached) return cached;
  let stats: DiffStats = { added: 0, removed: 0 };
  if (file.kind !== "folder" && !(file.kind === "move" && file.before === undefined)) {
    const { before, after } = diffTexts(file);
    for (const line of diffLines(before, after)) {
      if (line.kind === "+") stats.added++;
      else if (line.kind === "-") stats.removed++;
    }
  }
  stats = Object.freeze(stats);
  statsCache.set(file, stats);
  return stats;
}

/** The statistics of several files added up. */
export function totalStats(files: readonly DiffedFile[]): DiffStats {
  const total = { added: 0, removed: 0 };
  for (const file of files) {
    const stats = fileStats(file);
    total.added += stats.added;
    total.removed += stats.removed;
  }
  return total;
}

/** "+{added} −{removed}", or nothing when both are 0. */
export function statsLabel(stats: DiffStats): string {
  return stats.added === 0 && stats.removed === 0 ? "" : `+${stats.added} −${stats.removed}`;
}

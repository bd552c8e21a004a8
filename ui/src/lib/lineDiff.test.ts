import { describe, expect, it } from "vitest";
import { diffLines, fileStats, MAX_EDITS, splitLines, totalStats, withContext, type DiffLine } from "./lineDiff";

const lines = (count: number, prefix: string) => Array.from({ length: count }, (_, i) => `${prefix}${i}`).join("\n");

// The old text is the unchanged and removed lines, the new text the unchanged and added ones, each
// numbered from 1 without holes.
function expectConsistent(before: string, after: string, diff: DiffLine[]) {
  expect(diff.filter((line) => line.kind !== "+").map((line) => line.text)).toEqual(splitLines(before));
  expect(diff.filter((line) => line.kind !== "-").map((line) => line.text)).toEqual(splitLines(after));
  expect(diff.filter((line) => line.kind !== "+").map((line) => line.a)).toEqual(
    splitLines(before).map((_, i) => i + 1),
  );
  expect(diff.filter((line) => line.kind !== "-").map((line) => line.b)).toEqual(
    splitLines(after).map((_, i) => i + 1),
  );
}

// The fewest added plus removed lines, by the longest common subsequence.
function fewestEdits(before: string[], after: string[]): number {
  const table = Array.from({ length: before.length + 1 }, () => new Array<number>(after.length + 1).fill(0));
  for (let i = before.length - 1; i >= 0; i--)
    for (let j = after.length - 1; j >= 0; j--)
      table[i]![j] =
        before[i] === after[j] ? table[i + 1]![j + 1]! + 1 : Math.max(table[i + 1]![j]!, table[i]![j + 1]!);
  return before.length + after.length - 2 * table[0]![0]!;
}

describe("the line diff", () => {
  it.each([
    [
      "a final line break is not a line",
      "a\nb\n",
      "a\nb",
      [
        { kind: " ", text: "a", a: 1, b: 1 },
        { kind: " ", text: "b", a: 2, b: 2 },
      ],
    ],
    ["empty against one line", "", "x", [{ kind: "+", text: "x", b: 1 }]],
    ["one line against empty", "x\n", "", [{ kind: "-", text: "x", a: 1 }]],
    [
      "a changed middle line, removal first",
      "a\nb\nc\n",
      "a\nx\nc\n",
      [
        { kind: " ", text: "a", a: 1, b: 1 },
        { kind: "-", text: "b", a: 2 },
        { kind: "+", text: "x", b: 2 },
        { kind: " ", text: "c", a: 3, b: 3 },
      ],
    ],
    [
      "a moved line",
      "a\nb\nc\nd",
      "b\nc\na\nd",
      [
        { kind: "-", text: "a", a: 1 },
        { kind: " ", text: "b", a: 2, b: 1 },
        { kind: " ", text: "c", a: 3, b: 2 },
        { kind: "+", text: "a", b: 3 },
        { kind: " ", text: "d", a: 4, b: 4 },
      ],
    ],
  ])("%s", (_name, before, after, expected) => {
    const diff = diffLines(before, after);
    expect(diff).toEqual(expected);
    expectConsistent(before, after, diff);
  });

  it("finds the fewest edits on small texts, and every line in its place", () => {
    let seed = 7;
    const next = () => (seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) % 4;
    for (let round = 0; round < 200; round++) {
      const before = Array.from({ length: next() * 3 }, () => "abcd"[next()]!);
      const after = Array.from({ length: next() * 3 }, () => "abcd"[next()]!);
      const [old, now] = [before.join("\n"), after.join("\n")];
      const diff = diffLines(old, now);
      expectConsistent(old, now, diff);
      expect(diff.filter((line) => line.kind !== " ").length).toBe(fewestEdits(before, after));
    }
  });

  it.each([
    ["15,000 lines each with nothing in common (past the traced size)", 15_000, 15_000],
    ["unlike texts just under the traced size (past the edit bound)", 9_000, 9_000],
    ["lengths further apart than the edit bound", 100, 100 + MAX_EDITS + 1],
  ])("shows %s as all removed, then all added", (_name, oldCount, newCount) => {
    const before = lines(oldCount, "old ");
    const after = lines(newCount, "new ");
    const diff = diffLines(before, after);
    expect(diff.slice(0, oldCount).every((line) => line.kind === "-")).toBe(true);
    expect(diff.slice(oldCount).every((line) => line.kind === "+")).toBe(true);
    expectConsistent(before, after, diff);
  });

  it("keeps scattered edits exact on long texts below the bound", () => {
    const before = splitLines(lines(5_000, "line "));
    const after = before.map((line, i) => (i % 10 === 3 ? `${line} changed` : line));
    const diff = diffLines(before.join("\n"), after.join("\n"));
    expect(diff.filter((line) => line.kind === "+")).toHaveLength(500);
    expect(diff.filter((line) => line.kind === "-")).toHaveLength(500);
    expectConsistent(before.join("\n"), after.join("\n"), diff);
  });
});

describe("context around changes", () => {
  const text = lines(20, "l");
  const changed = text.replace("l9\n", "l9 edited\n");
  const show = (rows: ReturnType<typeof withContext>) =>
    rows.map((row) => ("gap" in row ? "⋯" : `${row.kind}${row.text}`));

  it("keeps 3 lines around a change and marks the gaps at both ends", () => {
    expect(show(withContext(diffLines(text, changed)))).toEqual([
      "⋯",
      " l6",
      " l7",
      " l8",
      "-l9",
      "+l9 edited",
      " l10",
      " l11",
      " l12",
      "⋯",
    ]);
  });

  it.each([
    ["a change on the first line", text.replace("l0\n", "x\n"), ["-l0", "+x", " l1", " l2", " l3", "⋯"]],
    ["a change on the last line", text.replace("l19", "x"), ["⋯", " l16", " l17", " l18", "-l19", "+x"]],
    ["no change", text, ["⋯"]],
  ])("%s", (_name, after, expected) => {
    expect(show(withContext(diffLines(text, after)))).toEqual(expected);
  });

  it("joins changes whose context touches into one run", () => {
    const after = text.replace("l4\n", "x\n").replace("l10\n", "y\n");
    expect(show(withContext(diffLines(text, after))).filter((row) => row === "⋯")).toEqual(["⋯", "⋯"]);
  });
});

describe("file statistics", () => {
  it.each([
    ["a new file", { kind: "create", before: "ignored\n", after: "a\nb\n" }, 2, 0],
    ["a changed file", { kind: "edit", before: "a\nb\n", after: "a\nc\nd\n" }, 2, 1],
    ["a changed file whose old text is unknown", { kind: "edit", after: "a\n" }, 1, 0],
    ["a deleted file", { kind: "delete", before: "a\nb\nc", after: "x" }, 0, 3],
    ["a move without its old text", { kind: "move", after: "a\nb\n" }, 0, 0],
    ["a move with an edit", { kind: "move", before: "a\nb\n", after: "a\nc\n" }, 1, 1],
    ["a folder", { kind: "folder", after: "a" }, 0, 0],
  ])("%s", (_name, file, added, removed) => {
    expect(fileStats(file)).toEqual({ added, removed });
  });

  it("computes once per file entry and adds up over folders", () => {
    const file = { kind: "create", after: "a\nb\n" };
    expect(fileStats(file)).toBe(fileStats(file));
    expect(totalStats([file, { kind: "delete", before: "x" }, { kind: "folder" }])).toEqual({ added: 2, removed: 1 });
  });
});

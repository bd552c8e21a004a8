import { describe, expect, it } from "vitest";
import { auc, logistic, mean, mulberry32, quantile, ridge, ridgeFromNormal, sampleSd } from "./numeric";

describe("summaries", () => {
  it.each<[number[], number, number]>([
    [[], 0, 0],
    [[4], 4, 0],
    [[2, 4, 4, 4, 5, 5, 7, 9], 5, Math.sqrt(32 / 7)],
  ])("%j has mean %s and sample sd %s", (values, average, sd) => {
    expect(mean(values)).toBeCloseTo(average, 12);
    expect(sampleSd(values)).toBeCloseTo(sd, 12);
  });

  it.each<[number[], number, number]>([
    [[], 0.5, 0],
    [[3], 0.9, 3],
    [[10, 0, 20, 30], 0.5, 15],
    [[1, 2, 3, 4, 5], 0.8, 4.2],
    [[1, 2, 3, 4, 5], 1, 5],
  ])("the quantile of %j at %s is %s", (values, p, expected) => {
    expect(quantile(values, p)).toBeCloseTo(expected, 12);
  });
});

describe("AUC", () => {
  it.each<[string, number[], number[], number]>([
    ["perfect ranking", [0.1, 0.2, 0.8, 0.9], [0, 0, 1, 1], 1],
    ["reversed ranking", [0.9, 0.8, 0.2, 0.1], [0, 0, 1, 1], 0],
    ["all scores tied", [0.5, 0.5, 0.5, 0.5], [0, 1, 0, 1], 0.5],
    // Of the four yes/no pairs, three rank right and one is tied: (3 + 0.5) / 4.
    ["a tie across the classes", [0.1, 0.4, 0.4, 0.9], [0, 0, 1, 1], 0.875],
    ["no positives", [0.1, 0.2], [0, 0], 0.5],
    ["no negatives", [0.1, 0.2], [1, 1], 0.5],
  ])("%s", (_, scores, labels, expected) => {
    expect(auc(scores, labels)).toBeCloseTo(expected, 12);
  });
});

describe("the seeded generator", () => {
  it("repeats its stream for a seed, stays in [0, 1) and differs between seeds", () => {
    const first = mulberry32(7);
    const again = mulberry32(7);
    const other = mulberry32(8);
    const draws = Array.from({ length: 1000 }, () => first());
    expect(Array.from({ length: 1000 }, () => again())).toEqual(draws);
    expect(draws.every((draw) => draw >= 0 && draw < 1)).toBe(true);
    expect(other()).not.toBe(draws[0]);
    expect(mean(draws)).toBeCloseTo(0.5, 1);
  });
});

describe("the logistic function", () => {
  it.each<[number, number]>([
    [0, 0.5],
    [35, 1 / (1 + Math.exp(-35))],
    [1000, 1 / (1 + Math.exp(-35))],
    [-1000, 1 / (1 + Math.exp(35))],
  ])("σ(%s) = %s", (input, expected) => {
    expect(logistic(input)).toBe(expected);
  });
});

describe("the ridge solver", () => {
  it("recovers an exact line with a negligible penalty", () => {
    const rows = [0, 1, 2, 3, 4].map((x) => [1, x]);
    const weights = ridge(
      rows,
      rows.map(([, x]) => 1 + 2 * x!),
    );
    expect(weights[0]).toBeCloseTo(1, 6);
    expect(weights[1]).toBeCloseTo(2, 6);
  });

  it("shrinks the weights but not the intercept", () => {
    const rows = [-1, 1].map((x) => [1, x]);
    const weights = ridge(rows, [10 - 1, 10 + 1], { lambda: 2 });
    // XᵀX = [[2, 0], [0, 2]], so the slope is 2 / (2 + 2) and the intercept stays at the mean.
    expect(weights[0]).toBeCloseTo(10, 6);
    expect(weights[1]).toBeCloseTo(0.5, 12);
  });

  it("still answers for a column that repeats another", () => {
    const rows = [0, 1, 2, 3].map((x) => [1, x, x]);
    const weights = ridge(
      rows,
      rows.map(([, x]) => 3 * x!),
      { lambda: 0 },
    );
    expect(Array.from(weights).every(Number.isFinite)).toBe(true);
    expect(weights[1]! + weights[2]!).toBeCloseTo(3, 2);
  });

  it("gives zero weights when no system can be solved", () => {
    expect(Array.from(ridgeFromNormal([NaN, 0, 0, 1], [1, 1], 2))).toEqual([0, 0]);
  });
});

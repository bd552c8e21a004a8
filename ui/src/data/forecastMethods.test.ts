import { describe, expect, it } from "vitest";
import { fitMethod, nelderMead, type MethodId } from "./forecastMethods";

describe("the forecasting methods", () => {
  it.each<[MethodId, number[], number, number[]]>([
    ["naive", [4, 9, 7], 0, [7, 7, 7]],
    // The same quarter of the last season, season after season.
    ["seasonal_naive", [1, 2, 3, 4, 5, 6, 7, 8], 4, [5, 6, 7, 8, 5, 6]],
    ["drift", [1, 3, 5], 0, [7, 9, 11]],
  ])("%s carries on %j", (id, values, m, expected) => {
    expect(fitMethod(id, values, m)(expected.length)).toEqual(expected);
  });

  // An exact line with a repeating additive pattern: every seasonal method should carry it on, each
  // season in its own slot (a slot out of place would miss by 2 or more).
  const pattern = [5, -3, 0, -2];
  const patterned = Array.from({ length: 24 }, (_, t) => 50 + 1.5 * t + pattern[t % 4]!);
  const next = Array.from({ length: 8 }, (_, k) => 50 + 1.5 * (24 + k) + pattern[k % 4]!);

  it.each<[MethodId, number]>([
    ["trend_season", 0.05],
    ["hw_add", 1],
    ["hw_mul", 1.5],
  ])("%s continues a line with a seasonal pattern", (id, tolerance) => {
    fitMethod(
      id,
      patterned,
      4,
    )(8).forEach((value, step) => {
      expect(Math.abs(value - next[step]!)).toBeLessThan(tolerance);
    });
  });

  it.each<MethodId>(["ses", "holt", "hw_add", "hw_mul", "trend_season"])("%s forecasts a constant as itself", (id) => {
    fitMethod(
      id,
      Array.from({ length: 16 }, () => 7),
      4,
    )(5).forEach((value) => expect(value).toBeCloseTo(7, 6));
  });
});

describe("the simplex search", () => {
  it.each<[string, (x: Float64Array) => number, number[], number[]]>([
    ["a bowl", (x) => (x[0]! - 1) ** 2 + 3 * (x[1]! + 2) ** 2, [0, 0], [1, -2]],
    ["a curved valley", (x) => 100 * (x[1]! - x[0]! ** 2) ** 2 + (1 - x[0]!) ** 2, [-1.2, 1], [1, 1]],
  ])("finds the bottom of %s", (_, f, start, bottom) => {
    const found = nelderMead(f, start, 2000);
    found.forEach((value, axis) => expect(value).toBeCloseTo(bottom[axis]!, 3));
  });

  it("answers its starting point when the function is flat", () => {
    expect([...nelderMead(() => 1, [0.5, -1])]).toEqual([0.5, -1]);
  });
});

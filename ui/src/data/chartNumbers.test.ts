import { describe, expect, it } from "vitest";
import { axisNumber, tableNumber, xLabelText } from "./chartNumbers";

describe("chart numbers", () => {
  it.each([
    [1500, undefined, "1.5K"],
    [-2_345_678, undefined, "-2.3M"],
    [1000, "percent", "1K%"],
    [999.996, undefined, "1000"],
    [12.345, "percent", "12.35%"],
    [2.5, "money", "2.5"],
    [-0.001, undefined, "0"],
  ] as const)("axis number of %s (%s) is %s", (value, unit, text) => {
    expect(axisNumber(value, unit)).toBe(text);
  });

  it.each([
    [null, undefined, "—"],
    ["North", "percent", "North"],
    [1234567.891, undefined, "1,234,567.89"],
    [12.5, "percent", "12.5%"],
    [0.005, "money", "0.01"],
  ] as const)("table number of %s (%s) is %s", (cell, unit, text) => {
    expect(tableNumber(cell, unit)).toBe(text);
  });

  it.each([
    ["2024-03", "Mar 2024"],
    ["2024-12", "Dec 2024"],
    ["2024-13", "2024-13"],
    ["2024-03-01", "2024-03-01"],
    ["Exactly14chars", "Exactly14chars"],
    ["Northern region total", "Northern regi…"],
    ["", ""],
  ])("x label %j is shown as %j", (label, text) => {
    expect(xLabelText(label)).toBe(text);
  });
});

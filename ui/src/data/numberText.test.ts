import { describe, expect, it } from "vitest";
import { amountText, displayCell, displayNumber, percentText, roundForDisplay } from "./numberText";

describe("numbers in texts", () => {
  it.each<[number, number]>([
    [1234.5678, 1234.57],
    [-2.345, -2.35],
    [0.123456789, 0.123457],
    [-0.000012345678, -0.0000123457],
    [0, 0],
    [Infinity, Infinity],
  ])("%s rounds to %s for display", (value, rounded) => {
    expect(roundForDisplay(value)).toBe(rounded);
  });

  it.each<[number, string]>([
    [12345.678, "12,346"],
    [-1000, "-1,000"],
    [999.994, "999.99"],
    [3.5, "3.5"],
    [0.000000125, "0.000000125"],
    [0.1234567, "0.123457"],
    [NaN, "NaN"],
  ])("%s displays as %s", (value, text) => {
    expect(displayNumber(value)).toBe(text);
  });

  it.each<[string | number | null, string]>([
    [null, ""],
    [1234567.891, "1,234,568"],
    ["1234567.891", "1234567.891"],
  ])("the cell %j shows as %s", (cell, text) => {
    expect(displayCell(cell)).toBe(text);
  });

  it.each<[number, string]>([
    [0.87, "87%"],
    [0.045, "4.5%"],
    [0.03, "3%"],
    [0.0999, "10%"],
    [0.1, "10%"],
    [1, "100%"],
    [0, "0%"],
  ])("the ratio %s is %s", (ratio, text) => {
    expect(percentText(ratio)).toBe(text);
  });

  it.each<[number, string]>([
    [1234.5, "1,235"],
    [100, "100"],
    [99.999, "100"],
    [12.345, "12.35"],
    [0.5, "0.5"],
  ])("the amount %s reads %s", (value, text) => {
    expect(amountText(value)).toBe(text);
  });
});

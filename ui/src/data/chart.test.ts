import { describe, expect, it } from "vitest";
import { chartAxis, chartDrawing, chartFromRows, chartTicks, type Cell, type Chart, type QueryRows } from "./chart";

const request = { title: "Sales", kind: "line" as const };
const rows = (columns: string[], cells: Cell[][], truncated = false): QueryRows => ({
  columns,
  rows: cells,
  truncated,
});

function chartOf(overrides: Partial<Chart>): Chart {
  return { title: "T", kind: "line", xLabel: "x", labels: [], series: [], ...overrides };
}

describe("the chart rule", () => {
  it.each([
    [
      "one column",
      rows(["month"], [["2024-01"]]),
      "a chart needs at least two columns (x, then numbers) and some rows",
    ],
    ["no rows", rows(["month", "amount"], []), "a chart needs at least two columns (x, then numbers) and some rows"],
    ["no numbers", rows(["region", "city"], [["North", "Oslo"]]), "none of the columns after the first holds numbers"],
    [
      "numbers only in text",
      rows(["month", "amount"], [["Jan", "12"]]),
      "none of the columns after the first holds numbers",
    ],
  ])("fails for %s", (_, result, sentence) => {
    expect(() => chartFromRows(result, request)).toThrow(sentence);
  });

  it("draws one series per numeric column, null for a missing value and a dash for a missing or blank label", () => {
    const result = rows(
      ["month", "region", "amount", "cost"],
      [
        ["2024-01", "North", 10, null],
        [null, "South", null, 4.5],
        ["  ", "East", 3, 1],
      ],
    );
    expect(chartFromRows(result, { ...request, unit: "money", sql: "SELECT 1" })).toEqual({
      title: "Sales",
      kind: "line",
      xLabel: "month",
      unit: "money",
      sql: "SELECT 1",
      note: undefined,
      labels: ["2024-01", "—", "—"],
      series: [
        { name: "amount", values: [10, null, 3] },
        { name: "cost", values: [null, 4.5, 1] },
      ],
    });
  });

  it("draws one series per group for month, region, amount, at most eight", () => {
    const regions = ["N", "S", "E", "W", "NE", "NW", "SE", "SW", "Mid", "Far"];
    const cells: Cell[][] = [];
    for (const month of ["2024-01", "2024-02"]) regions.forEach((region, index) => cells.push([month, region, index]));
    // Only the first row of a label and group counts; a group without a name is "(none)".
    cells.push(["2024-01", "N", 99], ["2024-03", "N", null], ["2024-03", null, 7]);
    const chart = chartFromRows(rows(["month", "region", "amount"], cells), request);
    expect(chart.labels).toEqual(["2024-01", "2024-02", "2024-03"]);
    expect(chart.series.map((series) => series.name)).toEqual(regions.slice(0, 8));
    expect(chart.series[0]).toEqual({ name: "N", values: [0, 0, null] });
    expect(chart.series[7]!.values).toEqual([7, 7, null]);
    expect(chart.note).toBe("Only the first 8 of 11 groups are drawn.");
  });

  it("draws at most 500 rows and says so when the query had more", () => {
    const cells: Cell[][] = Array.from({ length: 600 }, (_, index) => [String(index), index]);
    const chart = chartFromRows(rows(["n", "value"], cells, true), request);
    expect(chart.labels).toHaveLength(500);
    expect(chart.note).toBe("Only the first 500 points are drawn.");
  });

  it("keeps at most eight numeric series", () => {
    const columns = ["x", ...Array.from({ length: 10 }, (_, index) => `s${index}`)];
    const chart = chartFromRows(rows(columns, [["a", ...Array.from({ length: 10 }, () => 1)]]), request);
    expect(chart.series.map((series) => series.name)).toEqual(columns.slice(1, 9));
  });
});

describe("the value axis", () => {
  it.each([
    ["values from 3 to 7 include 0", 0, 7, [0, 2, 4, 6, 8]],
    ["all values 5", 0, 5, [0, 2, 4, 6]],
    ["nothing but zero", 0, 0, [0, 0.25, 0.5, 0.75, 1]],
    ["a negative minimum", -3, 7, [-5, -2.5, 0, 2.5, 5, 7.5]],
    ["large values", 0, 12345, [0, 5000, 10000, 15000]],
    ["small values", 0, 0.3, [0, 0.1, 0.2, 0.3]],
  ])("%s", (_, smallest, largest, ticks) => {
    expect(chartTicks(smallest, largest)).toEqual(ticks);
  });

  it("takes the band's bounds and zero into the range", () => {
    const chart = chartOf({
      labels: ["a", "b"],
      series: [{ name: "v", values: [5, 5] }],
      band: { lower: [null, 3], upper: [null, 11], from: 1 },
    });
    expect(chartAxis(chart).ticks).toEqual([0, 5, 10, 15]);
  });
});

describe("the chart's picture", () => {
  it("puts a single label of a line chart in the middle", () => {
    const drawing = chartDrawing(chartOf({ labels: ["only"], series: [{ name: "v", values: [3] }] }));
    expect(drawing.x(0)).toBe(56 + 286);
    expect(drawing.xLabels).toEqual([{ x: 342, text: "only", anchor: "middle" }]);
    // Without neighbours the point is a dot, and the hover strip covers the whole plot.
    expect(drawing.dots).toEqual([{ series: 0, x: 342, y: drawing.y(3), radius: 4.5 }]);
    expect(drawing.hoverAreas).toEqual([{ x: 56, width: 572 }]);
  });

  it("places bars in slots and the y axis from its first to its last tick", () => {
    const chart = chartOf({ kind: "bar", labels: ["a", "b"], series: [{ name: "v", values: [8, -2] }] });
    const drawing = chartDrawing(chart);
    expect(drawing.axis.ticks[0]).toBe(-2.5);
    expect([drawing.x(0), drawing.x(1)]).toEqual([56 + 143, 56 + 429]);
    expect(drawing.y(drawing.axis.low)).toBe(232);
    expect(drawing.y(drawing.axis.high)).toBe(12);
    expect(drawing.hoverAreas).toEqual([
      { x: 56, width: 286 },
      { x: 342, width: 286 },
    ]);
    // The upward bar starts on the zero line and ends at its value with its top corners rounded.
    const up = drawing.bars[0]!.path;
    expect(up.startsWith(`M ${(199 - 12).toFixed(1)} ${drawing.zeroY.toFixed(1)}`)).toBe(true);
    expect(up).toContain(`Q ${(199 - 12).toFixed(1)} ${drawing.y(8).toFixed(1)}`);
  });

  it("labels every k-th position, skips one too close to the last, and writes months short", () => {
    const labels = Array.from({ length: 20 }, (_, index) => `2023-${String((index % 12) + 1).padStart(2, "0")}`);
    const drawing = chartDrawing(chartOf({ labels, series: [{ name: "v", values: labels.map(() => 1) }] }));
    expect(drawing.xLabels.map((label) => [label.text, label.anchor])).toEqual([
      ["Jan 2023", "start"],
      ["Apr 2023", "middle"],
      ["Jul 2023", "middle"],
      ["Oct 2023", "middle"],
      ["Jan 2023", "middle"],
      ["Apr 2023", "middle"],
      // Position 18 lies 30 units before the last and is skipped.
      ["Aug 2023", "end"],
    ]);
  });

  it("closes the area down to the zero line and draws the band upper then lower", () => {
    const chart = chartOf({
      kind: "area",
      labels: ["a", "b", "c"],
      series: [{ name: "Forecast", values: [1, 2, 4] }],
      band: { lower: [null, 1, 3], upper: [null, 3, 5], from: 1 },
    });
    const drawing = chartDrawing(chart);
    const at = (index: number, value: number) => `${drawing.x(index).toFixed(1)} ${drawing.y(value).toFixed(1)}`;
    const zero = (index: number) => `${drawing.x(index).toFixed(1)} ${drawing.zeroY.toFixed(1)}`;
    expect(drawing.areas[0]!.path).toBe(`M ${at(0, 1)} L ${at(1, 2)} L ${at(2, 4)} L ${zero(2)} L ${zero(0)} Z`);
    expect(drawing.lines[0]!.dashed).toBe(true);
    expect(drawing.band).toBe(`M ${at(1, 3)} L ${at(2, 5)} L ${at(2, 3)} L ${at(1, 1)} Z`);
  });
});

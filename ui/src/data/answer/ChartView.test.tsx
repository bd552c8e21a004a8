/** @vitest-environment happy-dom */
import { fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { Toasts } from "../../components/toasts";
import type { Chart } from "../chart";
import { ChartView } from "./ChartView";

const sales: Chart = {
  title: "Monthly sales",
  kind: "line",
  xLabel: "month",
  unit: "money",
  labels: ["2024-01", "2024-02", "2024-03", "2024-04", "2024-05"],
  series: [
    { name: "North", values: [1200, 1500, null, 900, null] },
    { name: "South", values: [300, null, 400, 500, 650.5] },
  ],
};

function drawn(chart: unknown) {
  const view = render(
    <>
      <ChartView chart={chart} />
      <Toasts />
    </>,
  );
  const picture = screen.getByRole("img");
  const lines = [...picture.querySelectorAll<SVGPathElement>(".chart-line")];
  const dots = [...picture.querySelectorAll<SVGCircleElement>("circle")];
  return { view, picture, lines, dots };
}

describe("the chart view", () => {
  it("breaks a line at nulls and gives an isolated value a dot", () => {
    const { picture, lines, dots } = drawn(sales);
    expect(picture.getAttribute("aria-label")).toBe("Monthly sales. 5 points. Use Show data for the numbers.");
    // North: a run over the first two months, then 2024-04 alone between two gaps.
    const north = lines[0]!.getAttribute("d")!;
    expect(north.match(/M/g)).toHaveLength(2);
    expect(north.match(/L/g)).toHaveLength(1);
    expect(dots).toHaveLength(2);
    const isolated = dots.map((dot) => [dot.getAttribute("class"), dot.getAttribute("cx")]);
    // 2024-04 is the fourth of five positions: 56 + 3/4 × 572; South's first value stands alone too.
    expect(isolated).toContainEqual(["chart-dot series-1", String(56 + 429)]);
    expect(isolated).toContainEqual(["chart-dot series-2", "56"]);
    expect(screen.getByText("Mar 2024")).toBeTruthy();
    expect(
      within(screen.getByRole("list"))
        .getAllByRole("listitem")
        .map((item) => item.textContent),
    ).toEqual(["North", "South"]);
  });

  it("shows a tip and a cross line for the hovered position", () => {
    const { picture } = drawn(sales);
    fireEvent.mouseEnter(picture.querySelectorAll(".chart-hover-area")[1]!);
    const tip = picture.parentElement!.querySelector(".chart-tip")!;
    expect([...tip.children].map((line) => line.textContent)).toEqual(["2024-02", "North: 1,500"]);
    expect(picture.querySelector(".chart-cross")).not.toBeNull();
    expect(picture.querySelectorAll("circle.hovered")).toHaveLength(1);
    fireEvent.mouseLeave(picture);
    expect(picture.parentElement!.querySelector(".chart-tip")).toBeNull();
  });

  it("shows its numbers as a table and copies them tab-separated", async () => {
    const user = userEvent.setup();
    const forecast: Chart = {
      title: "Forecast",
      kind: "line",
      xLabel: "month",
      unit: "percent",
      labels: ["2024-01", "2024-02"],
      series: [
        { name: "History", values: [10, null] },
        { name: "Forecast", values: [10, 12.345] },
      ],
      band: { lower: [null, 11], upper: [null, 14], from: 1 },
    };
    drawn(forecast);
    expect(screen.getByText("Likely range")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Show data" }));
    const rows = within(screen.getByRole("table"))
      .getAllByRole("row")
      .map((row) => [...row.children].map((cell) => cell.textContent));
    expect(rows).toEqual([
      ["month", "History", "Forecast", "Likely low", "Likely high"],
      ["2024-01", "10%", "10%", "—", "—"],
      ["2024-02", "—", "12.35%", "11%", "14%"],
    ]);
    await user.click(screen.getByRole("button", { name: "Copy data" }));
    expect(await navigator.clipboard.readText()).toBe(
      "month\tHistory\tForecast\tLikely low\tLikely high\n2024-01\t10\t10\t\t\n2024-02\t\t12.345\t11\t14",
    );
    expect(await screen.findByText("Copied")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Hide data" }));
    expect(screen.queryByRole("table")).toBeNull();
  });

  it("draws nothing for a value that is not a chart", () => {
    const { container } = render(<ChartView chart={{ title: "x" }} />);
    expect(container.innerHTML).toBe("");
  });
});

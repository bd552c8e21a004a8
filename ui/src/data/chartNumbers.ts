// How charts and data tables write their numbers and labels: short figures on the value axis,
// full ones in tables and tips, and x labels that fit under the plot.

import { codePointLength, cutCodePoints } from "../lib/text";

type Unit = "money" | "percent" | undefined;

const compact = new Intl.NumberFormat("en-US", { notation: "compact", maximumFractionDigits: 1 });
const grouped = new Intl.NumberFormat("en-US", { maximumFractionDigits: 2 });
const month = new Intl.DateTimeFormat("en-US", { month: "short", year: "numeric", timeZone: "UTC" });

const withUnit = (text: string, unit: Unit): string => (unit === "percent" ? `${text}%` : text);

/** A tick of the value axis: 1.5K from a thousand up, otherwise at most 2 decimals. */
export function axisNumber(value: number, unit?: Unit): string {
  const text = Math.abs(value) >= 1000 ? compact.format(value) : String(Math.round(value * 100) / 100 || 0);
  return withUnit(text, unit);
}

/** How a table, a chart and a column's summary show a cell without a value. */
export const EMPTY_CELL = "—";

/** A cell of a data table or a chart's tip: "—" for none, text as it is, numbers grouped. */
export function tableNumber(cell: unknown, unit?: Unit): string {
  if (cell === null || cell === undefined) return EMPTY_CELL;
  if (typeof cell === "number") return withUnit(grouped.format(cell), unit);
  if (typeof cell === "string") return cell;
  return typeof cell === "object" ? JSON.stringify(cell) : String(cell);
}

const LONGEST_LABEL = 14;

/** An x label as the axis shows it: a month "2024-03" as "Mar 2024", a long label cut short. */
export function xLabelText(label: string): string {
  const match = /^(\d{4})-(\d{2})$/.exec(label);
  if (match) {
    const monthIndex = Number(match[2]) - 1;
    if (monthIndex >= 0 && monthIndex < 12) return month.format(new Date(Date.UTC(Number(match[1]), monthIndex, 1)));
  }
  if (codePointLength(label) > LONGEST_LABEL) return `${cutCodePoints(label, LONGEST_LABEL - 1)}…`;
  return label;
}

// How the knowledge base writes numbers in the texts it gives the user and the model: tool
// results, model and forecast summaries, table cells. One module, so that a figure reads the same
// in a summary as in the table beside it.

const grouped = new Intl.NumberFormat("en-US", { maximumFractionDigits: 0 });

/**
 * A number rounded for display: magnitude 1 or more to 2 decimals, smaller ones to 6 significant
 * digits, so that 0.000123456789 keeps its meaning. A non-finite number is left as it is.
 */
export function roundForDisplay(value: number): number {
  if (!Number.isFinite(value)) return value;
  if (Math.abs(value) >= 1) return Math.round(value * 100) / 100;
  if (value === 0) return 0;
  return Number(value.toPrecision(6));
}

/**
 * A number as texts show it: rounded for display; from 1,000 up with en-US thousands separators
 * and no decimals ("12,346"); otherwise the shortest plain decimal ("3.5", "0.000125").
 */
export function displayNumber(value: number): string {
  const rounded = roundForDisplay(value);
  if (!Number.isFinite(rounded)) return String(rounded);
  if (Math.abs(rounded) >= 1000) return grouped.format(rounded);
  return plainDecimal(rounded);
}

/** A number rounded for display, as plain decimal text without separators ("12345.68", "0.000125"). */
export function plainNumber(value: number): string {
  const rounded = roundForDisplay(value);
  return Number.isFinite(rounded) ? plainDecimal(rounded) : String(rounded);
}

/** A cell as texts show it: null as empty text, a number as a display number, text as it is. */
export function displayCell(cell: string | number | boolean | null): string {
  if (cell === null) return "";
  return typeof cell === "number" ? displayNumber(cell) : String(cell);
}

/**
 * A ratio as a percentage: 100 × the ratio with one decimal below 10 ("4.5%", and "3%" rather
 * than "3.0%"), otherwise rounded to a whole number ("87%").
 */
export function percentText(ratio: number): string {
  const percent = ratio * 100;
  if (Math.abs(percent) < 10) return `${percent.toFixed(1).replace(/\.0$/, "")}%`;
  return `${Math.round(percent)}%`;
}

/**
 * An amount in a summary sentence (an average error, a running total): from magnitude 100 up
 * rounded to a whole number with en-US separators ("1,235"), otherwise rounded to 2 decimals.
 */
export function amountText(value: number): string {
  if (!Number.isFinite(value)) return String(value);
  if (Math.abs(value) >= 100) return grouped.format(value);
  return plainDecimal(Math.round(value * 100) / 100);
}

// The shortest decimal text of a number without an exponent: String() writes 1.25e-7 for small
// numbers, and toFixed() would show the binary value's long tail.
function plainDecimal(value: number): string {
  const shortest = String(value);
  const match = /^(-?)(\d)(?:\.(\d+))?e-(\d+)$/.exec(shortest);
  if (!match) return shortest;
  const [, sign = "", lead = "", rest = "", exponent = "1"] = match;
  return `${sign}0.${"0".repeat(Number(exponent) - 1)}${lead}${rest}`;
}

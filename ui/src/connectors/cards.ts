// The review card of a connector change: the call's arguments shown as editable texts, and the
// edited texts turned back into arguments.

import type { ReviewField } from "./types";

/** An argument as the card's field shows it. */
export function cardText(field: ReviewField, value: unknown): string {
  if (value === undefined) return "";
  if (field.json) return JSON.stringify(value, null, 2) ?? "";
  if (field.list && Array.isArray(value)) return value.map((item) => String(item)).join(", ");
  if (value === true) return "yes";
  if (value === false) return "no";
  if (value === null) return "";
  if (typeof value === "object") return JSON.stringify(value);
  return String(value);
}

function isYesNo(choices: string[] | undefined): boolean {
  return choices !== undefined && choices.length === 2 && choices.includes("yes") && choices.includes("no");
}

/** A field's edited text as the argument it stands for. */
export function cardValue(field: ReviewField, value: string): unknown {
  if (field.list) {
    return value
      .split(",")
      .map((item) => item.trim())
      .filter((item) => item !== "");
  }
  if (isYesNo(field.choices)) return value.trim() === "yes";
  if (field.number && value.trim() !== "" && Number.isFinite(Number(value.trim()))) return Number(value.trim());
  if (field.json) {
    try {
      return JSON.parse(value) as unknown;
    } catch {
      return value;
    }
  }
  return value;
}

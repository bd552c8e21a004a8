// The calendar periods of a series: which kind of period a column of labels names, each label's
// period as one integer (so that neighbours differ by 1 and gaps show), and the label of an index.

import { quantile } from "./numeric";
import { daysFromCivil, readDay } from "./predictor";

export type Period = "year" | "quarter" | "month" | "week" | "day" | "step";

interface PeriodFacts {
  singular: string;
  plural: string;
  /** How many periods make one seasonal cycle; 0 when the period has no season. */
  seasonLength: number;
}

const FACTS: Record<Period, PeriodFacts> = {
  day: { singular: "day", plural: "days", seasonLength: 7 },
  week: { singular: "week", plural: "weeks", seasonLength: 52 },
  month: { singular: "month", plural: "months", seasonLength: 12 },
  quarter: { singular: "quarter", plural: "quarters", seasonLength: 4 },
  year: { singular: "year", plural: "years", seasonLength: 0 },
  step: { singular: "period", plural: "periods", seasonLength: 0 },
};

/** The word for one period ("month"), or for several ("months"). */
export function periodWord(period: Period, plural: boolean): string {
  return plural ? FACTS[period].plural : FACTS[period].singular;
}

/** "1 month", "3 months". */
export function periodCount(period: Period, count: number): string {
  return `${count} ${periodWord(period, count !== 1)}`;
}

export function seasonLength(period: Period): number {
  return FACTS[period].seasonLength;
}

/** The kind of period of a column of labels, and each label's period index. */
export interface RecognisedPeriods {
  period: Period;
  indexes: number[];
}

const YEAR = /^(\d{4})$/;
const MONTH = /^(\d{4})-(\d{1,2})$/;
const QUARTER = /^(\d{4})[- ]?[Qq]([1-4])$/;
const WEEK = /^(\d{4})-[Ww](\d{1,2})$/;
const DATE_START = /^(\d{4})-(\d{2})-(\d{2})/;

/** The week of a day index: weeks begin on Monday (1970-01-01 was a Thursday). */
export function weekOfDay(day: number): number {
  return Math.floor((day + 3) / 7);
}

// Reads every label with one pattern; none unless all of them match and give an index.
function readAll(
  labels: readonly string[],
  pattern: RegExp,
  index: (match: RegExpExecArray) => number,
): number[] | null {
  const indexes: number[] = [];
  for (const label of labels) {
    const match = pattern.exec(label);
    if (!match) return null;
    const value = index(match);
    if (Number.isNaN(value)) return null;
    indexes.push(value);
  }
  return indexes;
}

/**
 * Recognises the period of a column of labels (cells already written as trimmed text): the first of
 * year, month ("2024-03"), quarter ("2024 Q1", "2024-q2"), ISO week ("2024-W05") and dates that every
 * label fits; dates take the period of their typical spacing. Anything else is a list of plain steps
 * numbered by position.
 */
export function recognisePeriods(labels: readonly string[]): RecognisedPeriods {
  const years = readAll(labels, YEAR, (match) => Number(match[1]));
  if (years) return { period: "year", indexes: years };

  // A month or week number outside the calendar is not read as one, so that "2024-13" does not
  // quietly become January of the next year.
  const months = readAll(labels, MONTH, (match) => {
    const month = Number(match[2]);
    return month >= 1 && month <= 12 ? Number(match[1]) * 12 + month - 1 : NaN;
  });
  if (months) return { period: "month", indexes: months };

  const quarters = readAll(labels, QUARTER, (match) => Number(match[1]) * 4 + Number(match[2]) - 1);
  if (quarters) return { period: "quarter", indexes: quarters };

  const weeks = readAll(labels, WEEK, (match) => {
    const week = Number(match[2]);
    if (week < 1 || week > 53) return NaN;
    // The fourth of January always lies in week 1.
    return weekOfDay(daysFromCivil(Number(match[1]), 1, 4) + (week - 1) * 7);
  });
  if (weeks) return { period: "week", indexes: weeks };

  const days = readAll(labels, DATE_START, (match) => readDay(match[0]));
  if (days) return datePeriods(days);

  return { period: "step", indexes: labels.map((_, position) => position) };
}

// Dates are as far apart as their period: the median gap between neighbouring distinct dates
// decides it, so that a few missing or doubled rows do not change the reading.
function datePeriods(days: number[]): RecognisedPeriods {
  const distinct = [...new Set(days)].sort((a, b) => a - b);
  const gaps: number[] = [];
  for (let index = 1; index < distinct.length; index++) gaps.push(distinct[index]! - distinct[index - 1]!);
  const gap = gaps.length === 0 ? 1 : quantile(gaps, 0.5);
  const period: Period = gap >= 360 ? "year" : gap >= 85 ? "quarter" : gap >= 27 ? "month" : gap >= 6 ? "week" : "day";
  return { period, indexes: days.map((day) => indexOfDay(period, day)) };
}

/** The index of the period that contains a day (none, NaN, for plain steps). */
export function indexOfDay(period: Period, day: number): number {
  if (period === "day") return day;
  if (period === "week") return weekOfDay(day);
  if (period === "step") return NaN;
  const { year, month } = civilFromDays(day);
  if (period === "year") return year;
  if (period === "quarter") return year * 4 + Math.floor((month - 1) / 3);
  return year * 12 + month - 1;
}

/** The index of the period that holds the local calendar date of `now`; none (NaN) for steps. */
export function currentPeriodIndex(period: Period, now: Date): number {
  return indexOfDay(period, daysFromCivil(now.getFullYear(), now.getMonth() + 1, now.getDate()));
}

/** The label of a period index: "2024", "2024-03", "2024-Q1", a week's Monday or a day as a date, "+7". */
export function periodLabel(period: Period, index: number): string {
  switch (period) {
    case "year":
      return fourDigits(index);
    case "month":
      return `${fourDigits(Math.floor(index / 12))}-${twoDigits(index - Math.floor(index / 12) * 12 + 1)}`;
    case "quarter":
      return `${fourDigits(Math.floor(index / 4))}-Q${index - Math.floor(index / 4) * 4 + 1}`;
    case "week":
      return dateLabel(7 * index - 3);
    case "day":
      return dateLabel(index);
    case "step":
      return `+${index}`;
  }
}

function dateLabel(day: number): string {
  const { year, month, dayOfMonth } = civilFromDays(day);
  return `${fourDigits(year)}-${twoDigits(month)}-${twoDigits(dayOfMonth)}`;
}

const fourDigits = (value: number): string =>
  value < 0 ? `-${String(-value).padStart(4, "0")}` : String(value).padStart(4, "0");
const twoDigits = (value: number): string => String(value).padStart(2, "0");

// The calendar date of a day index since 1970-01-01 (the inverse of daysFromCivil), for any year.
function civilFromDays(day: number): { year: number; month: number; dayOfMonth: number } {
  const shifted = day + 719_468;
  const era = Math.floor(shifted / 146_097);
  const dayOfEra = shifted - era * 146_097;
  const yearOfEra = Math.floor(
    (dayOfEra - Math.floor(dayOfEra / 1460) + Math.floor(dayOfEra / 36_524) - Math.floor(dayOfEra / 146_096)) / 365,
  );
  const dayOfYear = dayOfEra - (365 * yearOfEra + Math.floor(yearOfEra / 4) - Math.floor(yearOfEra / 100));
  const monthFromMarch = Math.floor((5 * dayOfYear + 2) / 153);
  const dayOfMonth = dayOfYear - Math.floor((153 * monthFromMarch + 2) / 5) + 1;
  const month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
  const year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  return { year, month, dayOfMonth };
}

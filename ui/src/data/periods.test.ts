import { afterEach, describe, expect, it, vi } from "vitest";
import { currentPeriodIndex, periodLabel, recognisePeriods, type Period } from "./periods";

describe("recognising the period of labels", () => {
  it.each<[string, string[], Period, string[]]>([
    ["years", ["2021", "2022", "2024"], "year", ["2021", "2022", "2024"]],
    ["year and month", ["2024-1", "2024-02", "2024-12"], "month", ["2024-01", "2024-02", "2024-12"]],
    [
      "quarters with a space, a dash or nothing",
      ["2024 Q1", "2024-q2", "2024Q4"],
      "quarter",
      ["2024-Q1", "2024-Q2", "2024-Q4"],
    ],
    // ISO weeks: week 1 holds the fourth of January, so it may begin in the year before.
    [
      "ISO weeks",
      ["2024-W01", "2024-w2", "2026-W01", "2020-W53"],
      "week",
      ["2024-01-01", "2024-01-08", "2025-12-29", "2020-12-28"],
    ],
    [
      "dates a month apart",
      ["2024-01-01", "2024-02-01", "2024-03-01", "2024-04-01"],
      "month",
      ["2024-01", "2024-02", "2024-03", "2024-04"],
    ],
    [
      "dates a month apart, newest first",
      ["2024-03-31", "2024-02-29", "2024-01-31"],
      "month",
      ["2024-03", "2024-02", "2024-01"],
    ],
    [
      "dates 7 days apart, any weekday",
      ["2024-01-03", "2024-01-10", "2024-01-17"],
      "week",
      ["2024-01-01", "2024-01-08", "2024-01-15"],
    ],
    ["dates a quarter apart", ["2023-02-15", "2023-05-15", "2023-08-15"], "quarter", ["2023-Q1", "2023-Q2", "2023-Q3"]],
    [
      "dates a year apart with times",
      ["2022-06-30 10:00", "2023-06-30T08:00", "2024-06-30"],
      "year",
      ["2022", "2023", "2024"],
    ],
    [
      "daily dates, one repeated",
      ["2024-02-28", "2024-02-29", "2024-02-29", "2024-03-01"],
      "day",
      ["2024-02-28", "2024-02-29", "2024-02-29", "2024-03-01"],
    ],
    ["a single date", ["2024-05-05"], "day", ["2024-05-05"]],
    ["plain words", ["north", "south", "east"], "step", ["+0", "+1", "+2"]],
    ["years mixed with months", ["2024", "2024-01"], "step", ["+0", "+1"]],
    ["a month outside the calendar", ["2024-12", "2024-13"], "step", ["+0", "+1"]],
    ["an empty label", ["2024-01", ""], "step", ["+0", "+1"]],
  ])("%s", (_, labels, period, periodLabels) => {
    const recognised = recognisePeriods(labels);
    expect(recognised.period).toBe(period);
    expect(recognised.indexes.map((index) => periodLabel(period, index))).toEqual(periodLabels);
  });

  it("numbers neighbouring periods one apart across year ends", () => {
    for (const [period, labels] of [
      ["month", ["2023-12", "2024-01"]],
      ["quarter", ["2023 Q4", "2024 Q1"]],
      ["week", ["2020-W53", "2021-W01"]],
    ] as const) {
      const { indexes } = recognisePeriods([...labels]);
      expect(indexes[1]! - indexes[0]!, period).toBe(1);
    }
  });
});

afterEach(() => {
  vi.unstubAllEnvs();
});

describe("the current period", () => {
  // A local date-time: its calendar date is the same in every time zone.
  const now = new Date(2026, 2, 15, 23, 30);

  it.each<[Period, string]>([
    ["year", "2026"],
    ["quarter", "2026-Q1"],
    ["month", "2026-03"],
    ["week", "2026-03-09"],
    ["day", "2026-03-15"],
  ])("of a %s is %s", (period, label) => {
    expect(periodLabel(period, currentPeriodIndex(period, now))).toBe(label);
  });

  it("follows the computer's own date, not the UTC date", () => {
    vi.stubEnv("TZ", "America/New_York");
    // 22:30 on 31 July in New York: already August in UTC.
    const lateJuly = new Date(Date.UTC(2024, 7, 1, 2, 30));
    expect(periodLabel("month", currentPeriodIndex("month", lateJuly))).toBe("2024-07");
  });

  it("does not exist for plain steps", () => {
    expect(currentPeriodIndex("step", now)).toBeNaN();
  });
});

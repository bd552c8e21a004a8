import { describe, expect, it } from "vitest";
import { decideTask } from "./modelTask";
import type { Cell } from "./predictor";

function decide(kind: string | undefined, values: Cell[], options: { positive?: string; ignore?: string[] } = {}) {
  return decideTask({
    columns: ["outcome"],
    kinds: kind === undefined ? {} : { outcome: kind },
    rows: values.map((value) => [value]),
    target: "outcome",
    ...options,
  });
}

describe("deciding the task", () => {
  it.each<
    [string, string | undefined, Cell[], { positive?: string; ignore?: string[] }, string, string | undefined, number[]]
  >([
    [
      "won, lost and empty: won is yes",
      "text",
      ["won", "lost", "", null, "won"],
      {},
      "classify",
      "won",
      [1, 0, NaN, NaN, 1],
    ],
    ["won, lost and open: the yes-word wins", "text", ["open", "lost", "won"], {}, "classify", "won", [0, 0, 1]],
    ["two plain values: the rarer is yes", "text", ["blue", "red", "red"], {}, "classify", "blue", [1, 0, 0]],
    [
      "two plain values, tied: the first seen",
      "text",
      ["red", "blue", "blue", "red"],
      {},
      "classify",
      "red",
      [1, 0, 0, 1],
    ],
    ["a given yes in another case", "text", ["Won", "lost", "won"], { positive: "WON" }, "classify", "Won", [1, 0, 1]],
    [
      "ignored values are undecided",
      "text",
      ["won", "Pending", "lost"],
      { ignore: ["pending"] },
      "classify",
      "won",
      [1, NaN, 0],
    ],
    ["a column without a kind is text", undefined, ["yes", "no"], {}, "classify", "yes", [1, 0]],
    [
      "dates are values to tell apart",
      "date",
      ["2024-01-01", "2024-02-01", "2024-02-01"],
      {},
      "classify",
      "2024-01-01",
      [1, 0, 0],
    ],
    ["yes/no column", "bool", [1, 0, null, 1], {}, "classify", "1", [1, 0, NaN, 1]],
    ["0/1 whole numbers", "integer", [0, 1, "", 1], { ignore: ["1"] }, "classify", "1", [0, NaN, NaN, NaN]],
    ["other whole numbers are amounts", "integer", [0, 1, 2, null], {}, "regress", undefined, [0, 1, 2, NaN]],
    [
      "money: amounts, and ignore does not apply",
      "money",
      [12.5, "7", "", "n/a"],
      { ignore: ["7"] },
      "regress",
      undefined,
      [12.5, 7, NaN, NaN],
    ],
  ])("%s", (_, kind, values, options, task, positive, labels) => {
    const choice = decide(kind, values, options);
    expect(choice.task).toBe(task);
    expect(choice.positive).toBe(positive);
    expect(Array.from(choice.labels)).toEqual(labels);
  });

  it.each<[string, string, Cell[], { positive?: string; ignore?: string[] }, string]>([
    ["no target", "text", [], {}, "There is no column “missing” in the rows."],
    [
      "one value",
      "text",
      ["won", "won", null, "open"],
      { ignore: ["open"] },
      "“outcome” has only one value among decided rows, so there is nothing to learn.",
    ],
    [
      "an unknown yes",
      "text",
      ["won", "lost"],
      { positive: "paid" },
      "“outcome” has no value “paid”. Values: won, lost.",
    ],
    [
      "three values without a yes-word",
      "text",
      ["red", "green", "blue"],
      {},
      "Say which value of “outcome” means yes (positive), and which mean undecided (ignore). Values: red, green, blue.",
    ],
  ])("refuses %s", (name, kind, values, options, sentence) => {
    const input = {
      columns: ["outcome"],
      kinds: { outcome: kind },
      rows: values.map((value) => [value]),
      target: name === "no target" ? "missing" : "outcome",
      ...options,
    };
    expect(() => decideTask(input)).toThrow(sentence);
  });

  it("lists at most 12 values when asking", () => {
    const values = Array.from({ length: 15 }, (_, index) => `v${index + 1}`);
    expect(() => decide("text", values, { positive: "none" })).toThrow(
      "“outcome” has no value “none”. Values: v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12.",
    );
  });
});

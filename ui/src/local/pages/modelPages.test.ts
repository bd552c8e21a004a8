import { describe, expect, it } from "vitest";
import type { Assessment, AssessmentStatus } from "../fit/fit";
import { contextText, countText, fitLabel, fitsValue, paramsText, wordsText } from "./modelPages";
import { testModel } from "../testing/manager";

describe("display forms", () => {
  it.each([
    [countText, 950, "950"],
    [countText, 1000, "1K"],
    [countText, 1250, "1.3K"],
    [countText, 9960, "10K"],
    [countText, 45_499, "45K"],
    [countText, 1_000_000, "1M"],
    [countText, 3_450_000, "3.5M"],
    [contextText, 1000, "1000"],
    [contextText, 1024, "1K"],
    [contextText, 131_072, "128K"],
    [wordsText, 32_768, "25,000"],
    [wordsText, 4096, "3,100"],
    [wordsText, 100, "75"],
    [paramsText, 7, "7"],
    [paramsText, 1.54, "1.5"],
    [paramsText, 30.5, "31"],
  ])("%o(%d) is %s", (format, value, text) => {
    expect(format(value)).toBe(text);
  });
});

describe("fit labels", () => {
  const assessed = (status: AssessmentStatus) => ({ status }) as Assessment;
  it.each<[AssessmentStatus | undefined, string, string]>([
    ["recommended", "runs well", "Yes, comfortably"],
    ["compatible", "runs well", "Yes"],
    ["slow", "slow here", "Yes, but slowly"],
    ["incompatible", "too big", "No"],
    [undefined, "", "—"],
  ])("%s", (status, label, fits) => {
    const assessment = status === undefined ? undefined : assessed(status);
    expect(fitLabel(testModel("m"), assessment)).toBe(label);
    expect(fitsValue(assessment)).toBe(fits);
  });

  it("calls a model that can't serve as an assistant unable to run, whatever its fit", () => {
    expect(fitLabel(testModel("tiny", { totalParamsB: 0.05 }), assessed("recommended"))).toBe("can't run");
  });
});

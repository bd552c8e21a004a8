import { describe, expect, it } from "vitest";
import { answerTokens } from "./answerLength";

describe("the answer's length", () => {
  it.each([
    // setting, context, write speed, thinking, floor, cloud, maxTokens
    ["auto", 4096, undefined, false, undefined, false, 1024],
    ["auto", 4096, undefined, true, undefined, false, 2048],
    ["auto", 131072, 20, false, undefined, false, 2400],
    ["auto", 131072, 200, false, undefined, false, 8192],
    ["auto", 131072, undefined, true, undefined, false, 8192],
    [16384, 200000, undefined, false, undefined, true, 8192],
    [1024, 32768, undefined, false, 8192, false, 8192],
    [2048, 32768, undefined, true, undefined, false, 4096],
  ] as const)(
    "%s on %s tokens (speed %s, thinking %s, floor %s, cloud %s) gives %s",
    (setting, context, speed, thinking, floor, cloud, tokens) => {
      expect(answerTokens({ setting, contextTokens: context, writeTokPerSec: speed, thinking, floor, cloud })).toBe(
        tokens,
      );
    },
  );
});

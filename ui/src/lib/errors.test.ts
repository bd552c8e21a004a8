import { describe, expect, it } from "vitest";

// A high surrogate not followed by a low one, or a low one not preceded by a high one.
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;
import { errorText, localTimes } from "./errors";

describe("errorText", () => {
  it.each<[string, unknown, string | undefined, string]>([
    ["nothing", undefined, undefined, "Something went wrong."],
    ["nothing, with a prefix", null, "Couldn't save", "Couldn't save: something went wrong."],
    ["an error object", new Error("the file is locked"), undefined, "The file is locked."],
    ["a text", "Disk quota reached", "Couldn't save", "Couldn't save: disk quota reached."],
    ["an object with a message", { message: "bad gateway" }, undefined, "Bad gateway."],
    ["only the first line", "first line\nsecond line", undefined, "First line."],
    ["a leading error word", "TypeError: value is undefined", undefined, "Value is undefined."],
    ["a leading Exception", "Exception:   out of range", undefined, "Out of range."],
    ["an end mark is kept", "Are you sure?", undefined, "Are you sure?"],
    [
      "inner capitals stay",
      "GitHub refused the token",
      "Couldn't connect",
      "Couldn't connect: GitHub refused the token.",
    ],
    [
      "a capitalised word is lowered",
      "Timeout while reading",
      "Couldn't read",
      "Couldn't read: timeout while reading.",
    ],
    ["all capitals stay", "HTTP 500 from the server", "Couldn't read", "Couldn't read: HTTP 500 from the server."],
    [
      "outside the app",
      "Cannot read properties of undefined (reading 'invoke')",
      undefined,
      "This only works in the desktop app.",
    ],
    [
      "outside the app, our bridge",
      "This works only inside the Talvoria app.",
      "Couldn't load",
      "Couldn't load: this only works in the desktop app.",
    ],
    [
      "a network failure",
      "TypeError: Failed to fetch",
      "Couldn't load",
      "Couldn't load: the internet couldn't be reached; check the connection and try again.",
    ],
    [
      "exactly load failed",
      "Load failed",
      undefined,
      "The internet couldn't be reached; check the connection and try again.",
    ],
    [
      "load failed inside a longer text is not a network failure",
      "Image load failed badly",
      undefined,
      "Image load failed badly.",
    ],
    [
      "networkerror without the space",
      "NetworkError when attempting to fetch resource.",
      undefined,
      "The internet couldn't be reached; check the connection and try again.",
    ],
    ["a full disk", "write failed: ENOSPC", undefined, "The disk is full."],
    [
      "no permission",
      "open: Permission denied (os error 13)",
      undefined,
      "The app isn't allowed to use that file or folder.",
    ],
    [
      "a missing file",
      "No such file or directory (os error 2)",
      "Couldn't open",
      "Couldn't open: the file is no longer there.",
    ],
    [
      "already a sentence",
      "couldn't reach the model: connection refused",
      "Ignored prefix",
      "Couldn't reach the model: the internet couldn't be reached; check the connection and try again.",
    ],
    [
      "already a sentence, reason kept",
      "can't open the project: it was moved",
      undefined,
      "Can't open the project: it was moved.",
    ],
    ["a sentence that ends with an ellipsis", "Couldn't finish…", undefined, "Couldn't finish…"],
  ])("%s", (_name, failure, prefix, expected) => {
    expect(errorText(failure, prefix)).toBe(expected);
  });

  it("cuts a long message to 157 code points and an ellipsis, without splitting a pair", () => {
    const text = errorText("😀".repeat(200));
    expect(text).toBe("😀".repeat(157) + "…");
    expect(text).not.toMatch(LONE_SURROGATE);
  });

  it("keeps a message of exactly 160 code points whole", () => {
    expect(errorText("a".repeat(159) + "😀")).toBe("A" + "a".repeat(158) + "😀.");
  });

  it("replaces a UTC time stamp with a local time", () => {
    const text = errorText("Try again after 2026-10-12T08:30:00Z");
    expect(text).not.toContain("2026-10-12T08:30:00Z");
    expect(text.startsWith("Try again after ")).toBe(true);
  });
});

describe("localTimes", () => {
  const now = Date.parse("2026-10-12T12:00:00Z");
  const weekday = (stamp: string) => new Intl.DateTimeFormat(undefined, { weekday: "short" }).format(new Date(stamp));
  const month = (stamp: string) => new Intl.DateTimeFormat(undefined, { month: "short" }).format(new Date(stamp));

  it.each([
    ["a moment within a day shows the weekday and time only", "2026-10-12T08:30:00Z", false],
    ["fractions of a second are read too", "2026-10-12T08:30:00.123Z", false],
    ["a moment a day or more away adds the day and month", "2026-09-01T08:30:00Z", true],
  ])("%s", (_name, stamp, withMonth) => {
    const text = localTimes(`at ${stamp}.`, now);
    expect(text).not.toContain(stamp);
    expect(text).toContain(weekday(stamp));
    expect(text.includes(month(stamp))).toBe(withMonth);
    expect(text.startsWith("at ")).toBe(true);
    expect(text.endsWith(".")).toBe(true);
  });

  it("leaves text without time stamps as it is", () => {
    expect(localTimes("on 2026-10-12 at noon", now)).toBe("on 2026-10-12 at noon");
  });
});

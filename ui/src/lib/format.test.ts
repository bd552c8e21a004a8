import { describe, expect, it } from "vitest";
import {
  binaryBytesTenthsText,
  binaryBytesText,
  bytesText,
  durationText,
  durationWords,
  roundedDurationText,
  speedText,
  timeLeftText,
} from "./format";

describe("durations", () => {
  it.each([
    [0.01, "0.1 s"],
    [4.25, "4.3 s"],
    [9.94, "9.9 s"],
    [9.96, "10.0 s"],
    [12, "12 s"],
    [42.4, "42 s"],
    [59.4, "59 s"],
    [59.5, "1 min"],
    [120, "2 min"],
    [180, "3 min"],
    [185, "3 min 5 s"],
    [3599.6, "1 h"],
    [3600, "1 h"],
    [3840, "1 h 4 min"],
    [4830, "1 h 21 min"],
    [7200, "2 h"],
  ])("%s s reads %s", (seconds, text) => {
    expect(durationText(seconds)).toBe(text);
  });

  it.each([
    [roundedDurationText, 0.2, "1 s"],
    [roundedDurationText, 44.4, "44 s"],
    [roundedDurationText, 89.4, "89 s"],
    [roundedDurationText, 90, "2 min"],
    [roundedDurationText, 1000, "17 min"],
    [timeLeftText, Number.NaN, ""],
    [timeLeftText, -1, ""],
    [timeLeftText, 0.2, "about 1 s left"],
    [timeLeftText, 384, "about 6 min left"],
    [timeLeftText, 3600, "about 1 h left"],
    [timeLeftText, 4500, "about 1 h 15 min left"],
    [durationWords, 30, "under a minute"],
    [durationWords, 60, "about a minute"],
    [durationWords, 720, "about 12 minutes"],
    [durationWords, 3600, "about 1 hour"],
    [durationWords, 5400, "about 1½ hours"],
    [durationWords, 7300, "about 2 hours"],
  ] as const)("%o of %o reads %o", (format, seconds, text) => {
    expect(format(seconds)).toBe(text);
  });
});

describe("byte counts", () => {
  it.each([
    [0, "0 B"],
    [812, "812 B"],
    [999, "999 B"],
    [1_000, "1 KB"],
    [48_200, "48 KB"],
    [2_500_000, "3 MB"],
    [999_499_999, "999 MB"],
    [1_000_000_000, "1.0 GB"],
    [1_240_000_000, "1.2 GB"],
    [9_960_000_000, "10.0 GB"],
    [12_300_000_000, "12 GB"],
  ])("%d bytes read %s in decimal units", (bytes, text) => {
    expect(bytesText(bytes)).toBe(text);
  });

  it.each([
    [512, "512 B"],
    [1536, "2 KB"],
    [5_300_000, "5 MB"],
    [3.25 * 1024 ** 3, "3.3 GB"],
    [12.4 * 1024 ** 3, "12 GB"],
  ])("%d bytes read %s in binary units", (bytes, text) => {
    expect(binaryBytesText(bytes)).toBe(text);
  });

  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1_048_575, "1024.0 KB"],
    [5 * 1_048_576, "5.0 MB"],
  ])("%d bytes read %s in binary units with tenths", (bytes, text) => {
    expect(binaryBytesTenthsText(bytes)).toBe(text);
  });

  it.each([
    [12_500_000, "12.5 MB/s"],
    [340_400, "340 KB/s"],
    [20, "1 KB/s"],
  ])("%d bytes a second read %s", (rate, text) => {
    expect(speedText(rate)).toBe(text);
  });
});

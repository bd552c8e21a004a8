/** @vitest-environment happy-dom */
import { afterEach, describe, expect, it } from "vitest";
import {
  clampTerminalHeight,
  readTerminalHeight,
  saveTerminalHeight,
  shownTerminalHeight,
  TERMINAL_HEIGHT_KEY,
} from "./terminalHeight";

afterEach(() => localStorage.clear());

describe("the terminal panel's height", () => {
  const stored: Array<[string, string | null, number, number]> = [
    ["nothing stored: a third of the window", null, 900, 300],
    ["a third, rounded", null, 1000, 333],
    ["a stored height below 120", "50", 900, 300],
    ["a stored text that is no number", "tall", 900, 300],
    ["an empty stored text", "", 900, 300],
    ["a stored 120", "120", 900, 120],
    ["a stored 2000, kept as it is", "2000", 900, 2000],
  ];

  it.each(stored)("reads %s", (_name, value, windowHeight, expected) => {
    if (value !== null) localStorage.setItem(TERMINAL_HEIGHT_KEY, value);
    expect(readTerminalHeight(windowHeight)).toBe(expected);
  });

  const shown: Array<[number, number, number]> = [
    [2000, 900, 540],
    [300, 900, 300],
    [300, 400, 120],
    [100, 400, 100],
  ];

  it.each(shown)("shows %i pixels in a %i-pixel window as %i", (height, windowHeight, expected) => {
    expect(shownTerminalHeight(height, windowHeight)).toBe(expected);
  });

  const asked: Array<[number, number, number]> = [
    [60, 900, 120],
    [300.6, 900, 301],
    [800, 900, 540],
    [300, 300, 120],
  ];

  it.each(asked)("holds a dragged %d in a %i-pixel window at %i", (height, windowHeight, expected) => {
    expect(clampTerminalHeight(height, windowHeight)).toBe(expected);
  });

  it("stores a whole number of pixels that reads back", () => {
    saveTerminalHeight(260.4);
    expect(localStorage.getItem(TERMINAL_HEIGHT_KEY)).toBe("260");
    expect(readTerminalHeight(900)).toBe(260);
  });
});

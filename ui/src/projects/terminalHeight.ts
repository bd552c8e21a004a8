// The terminal panel's height: kept under "vl.terminalHeight", at least 120 pixels, and never so
// tall that less than 360 pixels of the window stay for the chat.

import { readStored, writeStored } from "../lib/storage";

export const TERMINAL_HEIGHT_KEY = "vl.terminalHeight";
export const MIN_TERMINAL_HEIGHT = 120;
/** The window height kept for the chat above the panel. */
const KEPT_FOR_CHAT = 360;
/** How far an arrow key moves the splitter. */
export const TERMINAL_HEIGHT_STEP = 20;

/** The tallest the panel may be in a window `windowHeight` pixels high. */
export function tallestTerminal(windowHeight: number): number {
  return Math.max(MIN_TERMINAL_HEIGHT, windowHeight - KEPT_FOR_CHAT);
}

/** The stored height when it is a number of at least 120, else a third of the window. */
export function readTerminalHeight(windowHeight: number): number {
  const stored = readStored(TERMINAL_HEIGHT_KEY);
  const height = stored === null || stored.trim() === "" ? Number.NaN : Number(stored);
  return Number.isFinite(height) && height >= MIN_TERMINAL_HEIGHT ? height : Math.round(windowHeight / 3);
}

export function saveTerminalHeight(height: number): void {
  writeStored(TERMINAL_HEIGHT_KEY, String(Math.round(height)));
}

/** The height the panel takes on screen. */
export function shownTerminalHeight(height: number, windowHeight: number): number {
  return Math.min(height, tallestTerminal(windowHeight));
}

/** A height the user asked for (a drag or a key), rounded and held within the limits. */
export function clampTerminalHeight(height: number, windowHeight: number): number {
  return Math.round(Math.min(tallestTerminal(windowHeight), Math.max(MIN_TERMINAL_HEIGHT, height)));
}

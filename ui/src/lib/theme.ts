// The colour theme: the user's choice under "vl.theme", carried on the page by the root element's
// data-theme attribute (absent while following the system), and passed on to the window so that
// its title bar matches.

import { useSyncExternalStore } from "react";
import { inShell, setTheme } from "../bridge";
import { readStored, writeStored } from "./storage";

export type ThemeChoice = "light" | "dark" | "system";

export const THEME_KEY = "vl.theme";

/** The saved choice; anything else, or nothing, reads as "system". */
export function readTheme(): ThemeChoice {
  const stored = readStored(THEME_KEY);
  return stored === "light" || stored === "dark" ? stored : "system";
}

/** Applies `choice` to the page and the window at once, and saves it. */
export function applyTheme(choice: ThemeChoice): void {
  const root = document.documentElement;
  if (choice === "system") root.removeAttribute("data-theme");
  else root.setAttribute("data-theme", choice);
  if (inShell()) {
    // A refusal leaves the title bar following the system; the page still shows the choice.
    setTheme(choice === "system" ? null : choice).catch(() => {});
  }
  writeStored(THEME_KEY, choice);
}

/** Whether the dark theme is in force: the page's attribute, else the system's preference. */
export function prefersDark(): boolean {
  const chosen = document.documentElement.getAttribute("data-theme");
  if (chosen === "dark") return true;
  if (chosen === "light") return false;
  return typeof matchMedia === "function" && matchMedia("(prefers-color-scheme: dark)").matches;
}

/**
 * Calls `listener` whenever the theme in force may have changed: the page's choice, or the system's
 * preference that the choice "system" follows. Answers the function that stops it. What draws its
 * colours outside the style sheets (a terminal, a diagram) follows the theme through it.
 */
export function onThemeChange(listener: () => void): () => void {
  const observer = new MutationObserver(() => listener());
  observer.observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
  const system = typeof matchMedia === "function" ? matchMedia("(prefers-color-scheme: dark)") : undefined;
  system?.addEventListener("change", listener);
  return () => {
    observer.disconnect();
    system?.removeEventListener("change", listener);
  };
}

/** Whether the dark theme is in force, drawn again when that changes. */
export function useDarkTheme(): boolean {
  return useSyncExternalStore(onThemeChange, prefersDark);
}

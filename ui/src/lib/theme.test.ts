/** @vitest-environment happy-dom */
import { afterEach, describe, expect, it, vi } from "vitest";
import { applyTheme, prefersDark, readTheme } from "./theme";

afterEach(() => {
  vi.unstubAllGlobals();
  localStorage.clear();
  document.documentElement.removeAttribute("data-theme");
});

describe("the saved theme", () => {
  it.each([
    ["light", "light"],
    ["dark", "dark"],
    ["system", "system"],
    ["blue", "system"],
    ["", "system"],
    [null, "system"],
  ])("%s reads as %s", (stored, expected) => {
    if (stored !== null) localStorage.setItem("vl.theme", stored);
    expect(readTheme()).toBe(expected);
  });

  it("reads as system when storage refuses access", () => {
    vi.stubGlobal("localStorage", {
      getItem: () => {
        throw new Error("SecurityError");
      },
    });
    expect(readTheme()).toBe("system");
  });
});

describe("applying a theme", () => {
  it.each([
    ["dark", "dark"],
    ["light", "light"],
    ["system", null],
  ] as const)("%s sets the root's attribute to %s and is saved", (choice, attribute) => {
    document.documentElement.setAttribute("data-theme", "dark");
    applyTheme(choice);
    expect(document.documentElement.getAttribute("data-theme")).toBe(attribute);
    expect(localStorage.getItem("vl.theme")).toBe(choice);
    expect(readTheme()).toBe(choice);
  });

  it("still applies when storage refuses the write", () => {
    vi.stubGlobal("localStorage", {
      setItem: () => {
        throw new Error("QuotaExceededError");
      },
      getItem: () => null,
    });
    applyTheme("dark");
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
  });

  it("tells the dark theme by the attribute before the system", () => {
    applyTheme("dark");
    expect(prefersDark()).toBe(true);
    applyTheme("light");
    expect(prefersDark()).toBe(false);
  });
});

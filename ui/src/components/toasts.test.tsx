/** @vitest-environment happy-dom */
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";
import { showToast, Toasts } from "./toasts";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const shownTexts = () => [...screen.getByRole("status").children].map((toast) => toast.textContent);

it("shows the three newest messages in one polite region, each for a little while", () => {
  vi.useFakeTimers();
  render(<Toasts />);
  expect(screen.getByRole("status").getAttribute("aria-live")).toBe("polite");
  act(() => {
    for (const text of ["One", "Two", "Three", "Four"]) showToast(text);
  });
  expect(shownTexts()).toEqual([" Two", " Three", " Four"]);
  act(() => vi.advanceTimersByTime(2199));
  expect(shownTexts()).toHaveLength(3);
  act(() => vi.advanceTimersByTime(1));
  expect(shownTexts()).toEqual([]);
});

it("gives the same text shown twice two entries", () => {
  vi.useFakeTimers();
  render(<Toasts />);
  act(() => {
    showToast("Copied");
    showToast("Copied");
  });
  expect(shownTexts()).toEqual([" Copied", " Copied"]);
  act(() => vi.advanceTimersByTime(2200));
});

/** @vitest-environment happy-dom */
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";
import { showToast, Toasts } from "./toasts";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

it("shows the three newest messages, each for a little while", () => {
  vi.useFakeTimers();
  render(<Toasts />);
  act(() => {
    for (const text of ["One", "Two", "Three", "Four"]) showToast(text);
  });
  expect(screen.getAllByRole("status").map((toast) => toast.textContent)).toEqual(["Two", "Three", "Four"]);
  act(() => vi.advanceTimersByTime(2199));
  expect(screen.getAllByRole("status")).toHaveLength(3);
  act(() => vi.advanceTimersByTime(1));
  expect(screen.queryAllByRole("status")).toHaveLength(0);
});

/** @vitest-environment happy-dom */
import { cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, expect, it } from "vitest";
import { AppearancePage } from "./AppearancePage";

afterEach(() => {
  cleanup();
  localStorage.clear();
  document.documentElement.removeAttribute("data-theme");
});

it("starts on the saved theme and applies a choice at once", async () => {
  localStorage.setItem("vl.theme", "light");
  const user = userEvent.setup();
  render(<AppearancePage />);
  const group = screen.getByRole("radiogroup", { name: "Theme" });
  expect(group).toBeTruthy();
  expect((screen.getByRole("radio", { name: /^Light/ }) as HTMLInputElement).checked).toBe(true);

  await user.click(screen.getByRole("radio", { name: /^Dark/ }));
  expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
  expect(localStorage.getItem("vl.theme")).toBe("dark");

  // The Linux edition names the system, not Windows.
  expect(screen.queryByRole("radio", { name: /Windows/ })).toBeNull();
  await user.click(screen.getByRole("radio", { name: /^Match system/ }));
  expect(document.documentElement.hasAttribute("data-theme")).toBe(false);
  expect(localStorage.getItem("vl.theme")).toBe("system");
});

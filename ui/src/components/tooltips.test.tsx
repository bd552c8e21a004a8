/** @vitest-environment happy-dom */
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TOOLTIP_DELAY, Tooltips } from "./tooltips";

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

// Two approval cards one after the other: answering the first draws the second in its place.
function Cards() {
  const [card, setCard] = useState(1);
  return card === 1 ? (
    <button type="button" title="Allow this command" onClick={() => setCard(2)}>
      Allow
    </button>
  ) : (
    <p>rm -rf build</p>
  );
}

async function rest(element: Element) {
  fireEvent.pointerOver(element);
  await act(async () => {
    vi.advanceTimersByTime(TOOLTIP_DELAY);
  });
}

describe("tooltips drawn by the page", () => {
  it("shows an element's title after a rest, holding it from the system meanwhile", async () => {
    render(
      <>
        <button type="button" title="Stop asking for this kind of request">
          Always
        </button>
        <Tooltips />
      </>,
    );
    const button = screen.getByRole("button", { name: "Always" });
    await rest(button);
    expect(screen.getByRole("tooltip").textContent).toBe("Stop asking for this kind of request");
    expect(button.hasAttribute("title")).toBe(false);

    fireEvent.pointerOut(button, { relatedTarget: null });
    expect(screen.queryByRole("tooltip")).toBeNull();
    expect(button.getAttribute("title")).toBe("Stop asking for this kind of request");
  });

  it.each([
    ["its element goes", async (button: HTMLElement) => act(async () => fireEvent.click(button))],
    ["a key is pressed", async () => act(async () => fireEvent.keyDown(document.body, { key: "Enter" }))],
    ["the pointer presses", async (button: HTMLElement) => act(async () => fireEvent.pointerDown(button))],
  ])("closes when %s", async (_when, close) => {
    render(
      <>
        <Cards />
        <Tooltips />
      </>,
    );
    const button = screen.getByRole("button", { name: "Allow" });
    await rest(button);
    expect(screen.getByRole("tooltip")).toBeTruthy();
    await close(button);
    expect(screen.queryByRole("tooltip")).toBeNull();
  });

  it("keeps the name of an element that only its title names, and follows a new title", async () => {
    function Copy() {
      const [done, setDone] = useState(false);
      return <button type="button" title={done ? "Copied" : "Copy"} onClick={() => setDone(true)} />;
    }
    render(
      <>
        <Copy />
        <Tooltips />
      </>,
    );
    const button = screen.getByRole("button", { name: "Copy" });
    await rest(button);
    expect(screen.getByRole("button", { name: "Copy" })).toBe(button);
    await act(async () => fireEvent.click(button));
    expect(screen.getByRole("tooltip").textContent).toBe("Copied");
  });
});

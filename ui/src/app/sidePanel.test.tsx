/** @vitest-environment happy-dom */
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { clampSideWidth, readSideWidth, WorkspaceRow } from "./sidePanel";

afterEach(() => {
  cleanup();
  localStorage.clear();
});

describe("the side panel's width", () => {
  it.each([
    [null, 50],
    ["40", 40],
    ["25", 25],
    ["75", 75],
    ["10", 50],
    ["80", 50],
    ["wide", 50],
    ["", 50],
  ])("stored %j reads as %i", (stored, expected) => {
    if (stored !== null) localStorage.setItem("vl.browserWidth", stored);
    expect(readSideWidth()).toBe(expected);
  });

  it.each([
    [10, 25],
    [52.4, 52],
    [99, 75],
  ])("%d is held at %i", (value, expected) => {
    expect(clampSideWidth(value)).toBe(expected);
  });

  it("is not shown without a tab", () => {
    render(
      <WorkspaceRow tabs={[]} picked="changes" onPick={() => {}} content={() => "panel"}>
        <div>chat</div>
      </WorkspaceRow>,
    );
    expect(screen.queryByRole("separator")).toBeNull();
  });

  it("moves by 5 with the arrow keys, stops at the ends and is saved when the key is let go", () => {
    localStorage.setItem("vl.browserWidth", "70");
    render(
      <WorkspaceRow
        tabs={["browser", "changes"]}
        picked="changes"
        onPick={() => {}}
        content={(tab) => `showing ${tab}`}
      >
        <div>chat</div>
      </WorkspaceRow>,
    );
    const splitter = screen.getByRole("separator", { name: "Resize the side panel" });
    fireEvent.keyDown(splitter, { key: "ArrowLeft" });
    fireEvent.keyDown(splitter, { key: "ArrowLeft" });
    expect(splitter.getAttribute("aria-valuenow")).toBe("75");
    expect(localStorage.getItem("vl.browserWidth")).toBe("70");
    fireEvent.keyUp(splitter, { key: "ArrowLeft" });
    expect(localStorage.getItem("vl.browserWidth")).toBe("75");
    fireEvent.keyDown(splitter, { key: "ArrowRight" });
    fireEvent.keyUp(splitter, { key: "ArrowRight" });
    expect(localStorage.getItem("vl.browserWidth")).toBe("70");
    expect(screen.getByRole("tablist", { name: "Side panel" })).toBeTruthy();
    expect(screen.getByText("showing changes")).toBeTruthy();
  });
});

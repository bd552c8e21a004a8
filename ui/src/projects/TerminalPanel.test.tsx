/** @vitest-environment happy-dom */
import { cleanup, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it } from "vitest";
import { fakeBackend, type FakeBackend } from "../chat/testing/backend";
import { desktopProjects } from "./facade";
import { TERMINAL_HEIGHT_KEY } from "./terminalHeight";
import { TerminalPanel } from "./TerminalPanel";
import { terminals } from "./terminals";

let backend: FakeBackend | undefined;
afterEach(() => {
  cleanup();
  terminals.closeProject("p");
  backend?.stop();
  localStorage.clear();
});

describe("the terminal panel", () => {
  it("lists the terminals only while there are several, and shows the first left when the shown one closes", async () => {
    let opened = 0;
    backend = fakeBackend({
      project_term_open: () => `t${++opened}`,
      project_term_resize: () => null,
      project_term_close: () => null,
    });
    const user = userEvent.setup();
    render(<TerminalPanel projectId="p" backend={desktopProjects} onHide={() => undefined} />);
    const panel = screen.getByRole("region", { name: "Terminal" });
    expect(within(panel).queryByRole("list", { name: "Terminals" })).toBeNull();

    await user.click(within(panel).getByRole("button", { name: "New terminal" }));
    await user.click(within(panel).getByRole("button", { name: "New terminal" }));
    const list = within(panel).getByRole("list", { name: "Terminals" });
    expect(within(list).getByRole("button", { name: "Terminal 3" }).getAttribute("aria-current")).toBe("true");

    await user.click(within(list).getByRole("button", { name: "Close terminal 3" }));
    expect(within(list).getByRole("button", { name: "Terminal 1" }).getAttribute("aria-current")).toBe("true");
    await user.click(within(list).getByRole("button", { name: "Close terminal 1" }));
    expect(within(panel).queryByRole("list", { name: "Terminals" })).toBeNull();
    expect(terminals.numbers("p")).toEqual([1]);
  });

  it("grows and shrinks by 20 pixels with the arrow keys, storing each height at once", async () => {
    backend = fakeBackend({ project_term_open: () => "t1", project_term_resize: () => null });
    localStorage.setItem(TERMINAL_HEIGHT_KEY, "200");
    const user = userEvent.setup();
    render(<TerminalPanel projectId="p" backend={desktopProjects} onHide={() => undefined} />);
    const splitter = screen.getByRole("separator", { name: "Resize the terminal" });
    splitter.focus();
    await user.keyboard("{ArrowUp}{ArrowUp}");
    expect(localStorage.getItem(TERMINAL_HEIGHT_KEY)).toBe("240");
    await user.keyboard("{ArrowDown}");
    expect(localStorage.getItem(TERMINAL_HEIGHT_KEY)).toBe("220");
    expect(screen.getByRole("region", { name: "Terminal" }).style.height).toBe("220px");
  });
});

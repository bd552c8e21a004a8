/** @vitest-environment happy-dom */
import { act, cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useRef, useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { useMenuKeys } from "./useMenuKeys";

function Menu() {
  const [open, setOpen] = useState(true);
  const menu = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  useMenuKeys(open, menu, button, () => setOpen(false));
  return (
    <>
      <button ref={button} onClick={() => setOpen(!open)}>
        Account
      </button>
      <p>Outside</p>
      {open && (
        <div ref={menu} role="menu">
          <button role="menuitem">First</button>
          <button role="menuitem" disabled>
            Disabled
          </button>
          <input aria-label="Code" />
          <button role="menuitem">Last</button>
        </div>
      )}
    </>
  );
}

const nextFrame = () => act(() => new Promise((resolve) => requestAnimationFrame(resolve)));
const focused = () => document.activeElement?.textContent || document.activeElement?.getAttribute("aria-label");

afterEach(cleanup);

describe("pop-up menu keys", () => {
  it("focuses the first item, moves with the arrows and wraps at both ends, skipping disabled items", async () => {
    const user = userEvent.setup();
    render(<Menu />);
    await nextFrame();
    expect(focused()).toBe("First");
    await user.keyboard("{ArrowDown}");
    expect(focused()).toBe("Code");
    await user.keyboard("{ArrowDown}{ArrowDown}");
    expect(focused()).toBe("First");
    await user.keyboard("{ArrowUp}");
    expect(focused()).toBe("Last");
  });

  it("keeps Home and End for a text field, and jumps with them elsewhere", async () => {
    const user = userEvent.setup();
    render(<Menu />);
    await nextFrame();
    await user.keyboard("{End}");
    expect(focused()).toBe("Last");
    await user.keyboard("{ArrowUp}{End}");
    expect(focused()).toBe("Code");
    await user.keyboard("{ArrowUp}{Home}");
    expect(focused()).toBe("First");
  });

  it("closes with Escape and gives the focus back to the menu's button", async () => {
    const user = userEvent.setup();
    render(<Menu />);
    await nextFrame();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("menu")).toBeNull();
    expect(focused()).toBe("Account");
  });

  it.each([
    ["Tab", (user: ReturnType<typeof userEvent.setup>) => user.keyboard("{Tab}")],
    ["a press outside", (user: ReturnType<typeof userEvent.setup>) => user.click(screen.getByText("Outside"))],
  ])("closes with %s", async (_name, act) => {
    const user = userEvent.setup();
    render(<Menu />);
    await nextFrame();
    await act(user);
    expect(screen.queryByRole("menu")).toBeNull();
  });
});

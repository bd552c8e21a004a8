/** @vitest-environment happy-dom */
import { cleanup, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { PermissionStore } from "../chat";
import { PermissionsPage } from "./PermissionsPage";

afterEach(() => {
  cleanup();
  localStorage.clear();
  vi.unstubAllGlobals();
});

describe("the permissions page", () => {
  it("offers one choice per kind of request, with the custom connectors by name", () => {
    const connectors = {
      version: 0,
      subscribe: () => () => {},
      custom: [
        { id: "c1", name: "Wiki", account: "wiki.example.com" },
        { id: "c2", name: "", account: "tracker.example.com" },
      ],
    };
    render(<PermissionsPage approvals={new PermissionStore()} connectors={connectors} />);
    const choices = screen.getAllByRole("combobox").map((select) => select.getAttribute("aria-label"));
    expect(choices).toEqual([
      "Web lookups: when to ask",
      "Pictures: when to ask",
      "Videos: when to ask",
      "Reading GitHub: when to ask",
      "Reading Wiki: when to ask",
      "Reading tracker.example.com: when to ask",
    ]);
    expect(
      screen.getByText(
        "Running the tools of tracker.example.com (tracker.example.com) that only read. Its other tools always show you a card first.",
      ),
    ).toBeTruthy();
  });

  it("sets and takes back a permission key", async () => {
    const approvals = new PermissionStore();
    const user = userEvent.setup();
    render(<PermissionsPage approvals={approvals} />);
    const web = screen.getByRole("combobox", { name: "Web lookups: when to ask" });
    await user.selectOptions(web, "Always allow");
    expect(approvals.allows("web")).toBe(true);
    await user.selectOptions(web, "Ask every time");
    expect(approvals.allows("web")).toBe(false);
  });

  it("lists the allowed sites and removes one", async () => {
    const approvals = new PermissionStore();
    approvals.allowAlways("site:b.org");
    approvals.allowAlways("site:a.org");
    const revoked = vi.fn();
    approvals.browser = { forget: revoked, forgetAll: vi.fn() };
    const user = userEvent.setup();
    render(<PermissionsPage approvals={approvals} />);
    const card = screen.getByRole("region", { name: "Websites in the browser" });
    expect(
      within(card)
        .getAllByRole("listitem")
        .map((item) => item.firstChild?.textContent),
    ).toEqual(["a.org", "b.org"]);
    await user.click(within(within(card).getAllByRole("listitem")[0]!).getByRole("button", { name: "Remove" }));
    expect(revoked).toHaveBeenCalledWith("a.org");
    expect(within(card).getAllByRole("listitem")).toHaveLength(1);
  });

  it.each([
    ["resets after the user agrees", true, false],
    ["keeps everything when refused", false, true],
  ])("asks before asking for everything again: %s", async (_name, answer, webKept) => {
    const confirm = vi.fn(() => answer);
    vi.stubGlobal("confirm", confirm);
    const approvals = new PermissionStore();
    approvals.allowAlways("web");
    const user = userEvent.setup();
    render(<PermissionsPage approvals={approvals} />);
    await user.click(screen.getByRole("button", { name: "Ask for everything again" }));
    expect(confirm).toHaveBeenCalledWith(
      "Ask before every web lookup, picture, video and website again? Every “Always allow” is cleared.",
    );
    expect(approvals.allows("web")).toBe(webKept);
    expect(screen.queryByText("Done: the AI asks for everything again.") !== null).toBe(!webKept);
    expect(screen.getByText("No site is always allowed.")).toBeTruthy();
  });
});

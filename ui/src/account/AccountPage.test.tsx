/** @vitest-environment happy-dom */
import { act, cleanup, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AccountMenu, accountSubtitle } from "./AccountMenu";
import { AccountPage, usageText } from "./AccountPage";
import { AccountState } from "./accountState";
import { ADA, FakeAccountCommands } from "./testing/fakeAccountCommands";

let account: AccountState | undefined;

async function signedIn(commands = new FakeAccountCommands()): Promise<AccountState> {
  commands.statusAnswer = { state: "signedIn", profile: ADA };
  account = new AccountState(commands);
  await account.init();
  return account;
}

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  account?.dispose();
  account = undefined;
  vi.unstubAllGlobals();
});

describe("the hosted usage card", () => {
  it.each<[string, FakeAccountCommands["hostedAnswer"], string | null]>([
    ["not offered", { available: false, session: { hours: 5, usedPct: 10 } }, null],
    [
      "offered",
      { available: true, session: { hours: 5, usedPct: 10 }, week: { usedPct: 2 } },
      "5-hour limit: 10% used · starts with your next message",
    ],
  ])("when %s", async (_case, hosted, text) => {
    const commands = new FakeAccountCommands();
    commands.hostedAnswer = hosted;
    const state = await signedIn(commands);
    const loaded = vi.fn();
    render(<AccountPage account={state} onHostedLoaded={loaded} />);
    await vi.waitFor(() => expect(loaded).toHaveBeenCalled());
    const card = screen.queryByRole("region", { name: "Talvoria Cloud" });
    if (text === null) {
      expect(card).toBeNull();
    } else {
      expect(card?.textContent).toContain(text);
      expect(card?.textContent).toContain("Weekly limit: 2% used · starts with your next message");
    }
  });

  it("shows why the usage could not be read", async () => {
    const commands = new FakeAccountCommands();
    commands.hostedAnswer = new Error("The account website returned HTTP 503.");
    render(<AccountPage account={await signedIn(commands)} />);
    const card = await screen.findByRole("region", { name: "Talvoria Cloud" });
    expect(within(card).getByRole("alert").textContent).toBe(
      "Couldn't load your cloud usage: the account website returned HTTP 503.",
    );
  });
});

describe("the sign-in card", () => {
  it("offers the paste form only after the backend says so, and sends the code as typed", async () => {
    const commands = new FakeAccountCommands();
    const state = new AccountState(commands);
    account = state;
    await state.init();
    render(<AccountPage account={state} />);
    await userEvent.click(screen.getByRole("button", { name: "Sign in with browser" }));
    expect(screen.getByRole("status").textContent).toBe("Waiting for the browser…");
    expect(screen.queryByPlaceholderText("Paste the address or code")).toBeNull();

    act(() => commands.emitLoginPaste());
    const field = screen.getByPlaceholderText("Paste the address or code");
    const proceed = screen.getByRole("button", { name: "Continue" });
    await userEvent.type(field, "   ");
    expect(proceed).toHaveProperty("disabled", true);
    await userEvent.type(field, "code-7");
    await userEvent.click(proceed);
    expect(commands.calls).toContain("submit    code-7");
  });
});

describe("the account button", () => {
  it.each<[string, FakeAccountCommands["statusAnswer"], string, boolean]>([
    ["signed out", { state: "signedOut" }, "Your account: account menu|Not signed in", false],
    ["signed in", { state: "signedIn", profile: ADA }, "Ada Lovelace: account menu|Signed in", true],
    ["offline", { state: "unverified", error: "Unreachable." }, "Your account: account menu|Offline", true],
  ])("%s", async (_case, answer, shows, logOut) => {
    const commands = new FakeAccountCommands();
    commands.statusAnswer = answer;
    const state = new AccountState(commands);
    account = state;
    await state.init();
    const opened: string[] = [];
    render(<AccountMenu account={state} openSettings={(page) => opened.push(page)} />);
    const [label = "", subtitle = ""] = shows.split("|");
    const button = screen.getByRole("button", { name: label });
    expect(button.textContent).toContain(subtitle);

    await userEvent.click(button);
    const menu = screen.getByRole("menu");
    const items = within(menu)
      .getAllByRole("menuitem")
      .map((item) => item.textContent?.trim());
    expect(items).toEqual(["Personalization", "Account", "Settings", "Help", ...(logOut ? ["Log out"] : [])]);
    await userEvent.click(within(menu).getByRole("menuitem", { name: "Settings" }));
    expect(opened).toEqual(["appearance"]);
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(button);
  });

  it("shows a failed Help in an error dialog, and never later on the Account page", async () => {
    const alerts: string[] = [];
    vi.stubGlobal("alert", (text: string) => alerts.push(text));
    const commands = new FakeAccountCommands();
    const state = await signedIn(commands);
    commands.openAnswer = new Error("No browser is set up.");
    const { rerender } = render(<AccountMenu account={state} openSettings={() => undefined} />);
    await userEvent.click(screen.getByRole("button", { name: "Ada Lovelace: account menu" }));
    await userEvent.click(screen.getByRole("menuitem", { name: "Help" }));
    await vi.waitFor(() => expect(alerts).toEqual(["Couldn't open the website: no browser is set up."]));
    expect(commands.calls).toContain("openPage docs");

    // The Account page opened afterwards has nothing to say about it; its own action's failure
    // shows there, and goes when the page is left.
    rerender(<AccountPage account={state} />);
    expect(screen.queryByRole("alert")).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Manage on the website" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Couldn't open the website: no browser is set up.");
    rerender(<AccountMenu account={state} openSettings={() => undefined} />);
    rerender(<AccountPage account={state} />);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("reads Not signed in while loading", () => {
    expect(accountSubtitle({ status: "loading" })).toBe("Not signed in");
  });
});

describe("usage text", () => {
  it("gives the local time the window resets", () => {
    const text = usageText("Weekly limit", { usedPct: 40, resetsAt: "2030-01-02T03:04:00Z" });
    expect(text).toMatch(/^Weekly limit: 40% used · resets \S/);
    expect(text).not.toContain("2030-01-02T");
  });
});

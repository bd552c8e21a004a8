import { afterEach, describe, expect, it } from "vitest";
import { PermissionStore } from "../chat";
import { fakeShell, gate, type CommandHandler, type FakeShell } from "../chat/models/testing/shell";
import { BrowserPanel } from "./browserPanel";

let shell: FakeShell | undefined;

afterEach(() => {
  shell?.stop();
  shell = undefined;
});

function backend(extra: Record<string, CommandHandler> = {}): FakeShell {
  shell = fakeShell({
    browser_show: () => null,
    browser_hide: () => null,
    browser_navigate: (args) => ({ url: String(args.url), title: "Page", ready: "complete" }),
    browser_history: () => ({ url: "https://example.com/before", title: "Before", ready: "complete" }),
    ...extra,
  });
  return shell;
}

const names = (fake: FakeShell) => fake.calls.map((each) => each.name);
const BOUNDS = { x: 412.4, y: 48, width: 600.6, height: 700 };

function pageEvent(payload: { url: string | null; title: string | null; loading: boolean | null }): void {
  globalThis.__talvoriaIpc?.event("browser-page", payload);
}

describe("the browser panel", () => {
  it("takes each field of a page event only when it is given", () => {
    const panel = new BrowserPanel();
    pageEvent({ url: "https://example.com/a", title: null, loading: true });
    pageEvent({ url: null, title: "Example", loading: null });
    expect([panel.url, panel.title, panel.loading]).toEqual(["https://example.com/a", "Example", true]);
    pageEvent({ url: "https://example.com/a", title: null, loading: false });
    expect([panel.url, panel.title, panel.loading]).toEqual(["https://example.com/a", "Example", false]);
    // The page counts as shown only while the panel is open.
    expect(panel.current()).toBeUndefined();
    panel.setOpen(true);
    expect(panel.current()).toEqual({ url: "https://example.com/a", title: "Example" });
  });

  it("opens the panel for the assistant's page and navigates once the view is placed", async () => {
    const fake = backend();
    const panel = new BrowserPanel();
    const opening = panel.open("https://example.com/");
    expect(panel.panelOpen).toBe(true);
    expect(panel.wanted).toBe(true);
    await Promise.resolve();
    expect(names(fake)).toEqual([]);

    await panel.place(BOUNDS);
    expect(await opening).toEqual({ url: "https://example.com/", title: "Page", ready: "complete" });
    expect(fake.calls).toEqual([
      { name: "browser_show", args: { bounds: BOUNDS } },
      { name: "browser_navigate", args: { url: "https://example.com/", byAi: true } },
    ]);
    expect(panel.current()).toEqual({ url: "https://example.com/", title: "Page" });

    // Shown and open, the next page goes at once.
    await panel.open("https://example.com/next");
    expect(names(fake).slice(2)).toEqual(["browser_navigate"]);
  });

  it("answers a waiting action with the sentence of a placement that failed", async () => {
    backend({
      browser_show: () => {
        throw "Couldn't open the browser: no display";
      },
    });
    const panel = new BrowserPanel();
    const opening = panel.open("https://example.com/");
    await panel.place(BOUNDS);
    await expect(opening).rejects.toThrow("Couldn't open the browser: no display");
    expect(panel.error).toBe("Couldn't open the browser: no display");
    expect(panel.created).toBe(false);
  });

  it("clears a failed placement's sentence with the next placement, and no other", async () => {
    let failing = true;
    backend({
      browser_show: () => {
        if (failing) throw "Couldn't open the browser: no display";
        return null;
      },
    });
    const panel = new BrowserPanel();
    panel.setOpen(true);
    await panel.place(BOUNDS);
    failing = false;
    await panel.place(BOUNDS);
    expect(panel.error).toBeUndefined();
    // The error line moves the page area, and the placement that follows keeps the line.
    await panel.go("shop");
    await panel.place({ ...BOUNDS, y: 80 });
    expect(panel.error).toBe("“shop” is not a web address");
  });

  it.each<[string, string | undefined]>([
    ["example.com", "https://example.com/"],
    ["  https://shop.example.com/cart?q=1  ", "https://shop.example.com/cart?q=1"],
    ["http://127.0.0.1:8123/local", "http://127.0.0.1:8123/local"],
    ["http://localhost:3000", "http://localhost:3000"],
    ["localhost:3000", undefined],
    ["shop", undefined],
    ["two words.com", undefined],
    ["ftp://files.example.com/", undefined],
  ])("the address field opens %j as %j", async (typed, opened) => {
    const fake = backend();
    const panel = new BrowserPanel();
    panel.setOpen(true);
    await panel.place(BOUNDS);
    await panel.go(typed);
    const navigated = fake.calls.filter((each) => each.name === "browser_navigate").map((each) => each.args);
    if (opened === undefined) {
      expect(navigated).toEqual([]);
      expect(panel.error).toBe(`“${typed.trim()}” is not a web address`);
    } else {
      expect(navigated).toEqual([{ url: opened, byAi: false }]);
      expect(panel.error).toBeUndefined();
      expect(panel.url).toBe(opened);
    }
  });

  it("shows the failure of the user's own action until the next one", async () => {
    const refused = gate<void>();
    backend({
      browser_navigate: () => {
        throw "Not a web address: http://[bad";
      },
      browser_history: async () => {
        await refused.promise;
        return { url: "https://example.com/before", title: "Before", ready: "complete" };
      },
    });
    const panel = new BrowserPanel();
    panel.setOpen(true);
    await panel.place(BOUNDS);
    await panel.go("https://example.com/");
    expect(panel.error).toBe("Not a web address: http://[bad");
    const back = panel.history("back");
    expect(panel.error).toBeUndefined();
    refused.open();
    await back;
    expect([panel.url, panel.title]).toEqual(["https://example.com/before", "Before"]);
  });

  it("marks the assistant's history steps as its own and leaves the toolbar's unmarked", async () => {
    const fake = backend();
    const panel = new BrowserPanel();
    panel.setOpen(true);
    await panel.place(BOUNDS);
    await panel.history("back");
    await panel.back();
    const steps = fake.calls.filter((each) => each.name === "browser_history").map((each) => each.args);
    expect(steps).toEqual([{ action: "back" }, { action: "back", byAi: true }]);
  });

  it("hides the view when it closes, once the view exists", async () => {
    const fake = backend();
    const panel = new BrowserPanel();
    panel.setOpen(true);
    panel.setOpen(false);
    await Promise.resolve();
    expect(names(fake)).toEqual([]);
    panel.setOpen(true);
    await panel.place(BOUNDS);
    panel.setOpen(false);
    await Promise.resolve();
    expect(names(fake)).toEqual(["browser_show", "browser_hide"]);
  });

  it("forgets a site when its standing approval goes, and takes the approval away when the user stops it", () => {
    const panel = new BrowserPanel();
    const permissions = new PermissionStore({ getItem: () => null, setItem: () => undefined });
    permissions.browser = panel;
    panel.onForget = (site) => permissions.set(`site:${site}`, false);
    permissions.allowAlways("site:example.com");
    panel.add("example.com");
    panel.add("other.org");

    permissions.set("site:example.com", false);
    expect(panel.sites).toEqual(["other.org"]);

    permissions.allowAlways("site:other.org");
    panel.forget("other.org");
    expect(panel.sites).toEqual([]);
    expect(permissions.sites).toEqual([]);

    panel.add("example.com");
    permissions.reset();
    expect(panel.sites).toEqual([]);
  });
});

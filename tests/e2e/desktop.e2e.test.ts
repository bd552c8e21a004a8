// The window's events, driven as a person would with the mouse and keyboard (xdotool): the
// application menu, a second launch, and files dropped on the window.

import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, beforeEach, describe, expect, inject, it } from "vitest";
import {
  appBinary,
  appProcesses,
  closeApp,
  openApp,
  REPO_ROOT,
  sleep,
  waitFor,
  windowOf,
  xdotool,
  type Browser,
} from "./support/app";
import { useFollowingBrowser } from "./support/desktop";
import { dragFromSource, startDragSource } from "./support/drop";
import { inPage } from "./support/page";

const EVENTS = ["app-menu", "attachments-dropped", "deep-link://new-url"];

describe("the window", () => {
  let browser: Browser;
  let display: string;
  let appPid: number;
  let window: string;
  // The log of the addresses the desktop's browser was asked to open.
  let opened: string;

  beforeAll(async () => {
    display = inject("display");
    opened = useFollowingBrowser(inject("appEnv"), inject("root"));
    browser = await openApp(inject("driverPort"));
    appPid = appProcesses(inject("driverGroup"))[0]!;
    window = await windowOf(display, appPid);
    // Every event of interest is recorded in the page, in the order it arrives.
    await inPage(
      browser,
      `const [names] = arguments;
       window.__received = [];
       for (const name of names) window.__talvoria.listen(name, (payload) => window.__received.push({ name, payload }));`,
      EVENTS,
    );
  });

  afterAll(async () => {
    if (browser) await closeApp(browser, inject("driverGroup"));
  });

  beforeEach(async () => {
    await inPage(browser, "window.__received.length = 0;");
  });

  const received = () => inPage<{ name: string; payload: unknown }[]>(browser, "return window.__received.slice();");

  async function nextEvent(): Promise<{ name: string; payload: unknown }> {
    await waitFor("an event in the page", async () => (await received()).length > 0);
    const [first] = await received();
    await inPage(browser, "window.__received.shift();");
    return first!;
  }

  function keys(...sequence: string[]) {
    xdotool(display, "windowfocus", "--sync", window);
    for (const key of sequence) xdotool(display, "key", "--clearmodifiers", key);
  }

  describe("application menu", () => {
    it("announces Settings… chosen with its shortcut", async () => {
      keys("ctrl+comma");
      expect(await nextEvent()).toEqual({ name: "app-menu", payload: "settings" });
    });

    it("holds About, a separator and the three items, in that order", async () => {
      // F10 opens the application menu; Down walks its entries and skips separators. About opens a
      // dialog rather than an event, so the walk starts at the entry after it.
      const walks: [number, string][] = [
        [2, "check-updates"],
        [3, "settings"],
        [4, "report-problem"],
      ];
      for (const [downs, id] of walks) {
        keys("F10", ...Array<string>(downs).fill("Down"), "Return");
        expect(await nextEvent()).toEqual({ name: "app-menu", payload: id });
      }
      // "Report a problem" opens its dialog once the screenshot is taken: close it, so that it
      // takes no keys from the next test.
      const reportOpen = () => inPage<boolean>(browser, `return document.querySelector(".report-dialog") !== null;`);
      await waitFor("the report dialog", reportOpen, 30_000);
      keys("Escape");
      await waitFor("the report dialog closed", async () => !(await reportOpen()));
    });
  });

  describe("Help menu", () => {
    it("holds Help, which opens the account website's help pages in the browser", async () => {
      // F10 opens the first menu; Left moves round to the last one, Help, and Down to its entry.
      keys("F10", "Left", "Down", "Return");
      expect(await nextEvent()).toEqual({ name: "app-menu", payload: "help" });
      const addresses = () => (existsSync(opened) ? readFileSync(opened, "utf8").split("\n") : []);
      await waitFor("the help pages in the browser", async () =>
        addresses().some((line) => /^https?:.*\/docs$/.test(line)),
      );
    });
  });

  describe("keys in the page", () => {
    it("reach a text field with Ctrl+H and Ctrl+M rather than hiding or minimizing the window", async () => {
      await inPage(
        browser,
        `const field = document.createElement("input");
         field.id = "key-probe";
         field.style.cssText = "position: fixed; top: 40px; left: 40px; z-index: 10000";
         document.body.append(field);
         window.__keys = [];
         field.addEventListener("keydown", (event) => { if (event.ctrlKey && event.key !== "Control") window.__keys.push(event.key); });`,
      );
      await (await browser.$("#key-probe")).click();
      keys("ctrl+h", "ctrl+m");
      await waitFor(
        "both keys in the page",
        async () => (await inPage<string[]>(browser, "return window.__keys;")).length >= 2,
        5_000,
      );
      expect(await inPage(browser, "return window.__keys;")).toEqual(["h", "m"]);
      expect(await received()).toEqual([]);
    });
  });

  describe("second launch", () => {
    let other: ChildProcess | undefined;

    afterAll(() => {
      other?.kill();
    });

    it("brings the running window forward and ends with status 0", async () => {
      // Another window takes the focus first.
      other = spawn(join(REPO_ROOT, "tests/e2e/support/drag_source.py"), ["1220", "820"], {
        env: { ...process.env, DISPLAY: display, NO_AT_BRIDGE: "1" },
        stdio: ["ignore", "pipe", "inherit"],
      });
      const otherWindow = await windowOf(display, other.pid!);
      xdotool(display, "windowfocus", "--sync", otherWindow);
      expect(xdotool(display, "getwindowfocus", "getwindowpid")).toBe(String(other.pid));

      const second = spawn(appBinary(), ["talvoria://open"], { env: inject("appEnv"), stdio: "ignore" });
      const status = await new Promise<number | null>((resolveExit) => second.once("exit", resolveExit));
      expect(status).toBe(0);
      // The running copy received the launch's link ...
      expect(await nextEvent()).toEqual({ name: "deep-link://new-url", payload: ["talvoria://open"] });
      // ... and took the focus.
      await waitFor(
        "the app's window to take the focus",
        () => xdotool(display, "getwindowfocus", "getwindowpid") === String(appPid),
      );
      expect(appProcesses(inject("driverGroup"))).toEqual([appPid]);
    });
  });

  describe("files dropped on the window", () => {
    let files: string[];
    let source: ChildProcess | undefined;

    beforeAll(() => {
      const folder = mkdtempSync(join(inject("root"), "drop-"));
      files = Array.from({ length: 12 }, (_, index) => {
        const file = join(folder, `note-${String(12 - index).padStart(2, "0")}.txt`);
        writeFileSync(file, "x".repeat(index + 1));
        return file;
      });
      // A folder among them is refused in its entry, not by leaving the entry out.
      files[2] = join(folder, "a folder");
      mkdirSync(files[2]);
    });

    afterAll(() => {
      source?.kill();
    });

    async function startSource(): Promise<void> {
      source = await startDragSource(display, files);
    }

    const drag = (points: [number, number][]) => dragFromSource(display, points);

    it("become one event with the first ten, in the order of the drop", async () => {
      await startSource();
      await drag([[600, 400]]);
      const event = await nextEvent();
      expect(event.name).toBe("attachments-dropped");
      const entries = event.payload as { name: string; kind: string; size: number; error: string | null }[];
      expect(entries.map((entry) => entry.name)).toEqual(
        files.slice(0, 10).map((file) => file.slice(file.lastIndexOf("/") + 1)),
      );
      expect(entries[0]).toEqual({
        name: "note-12.txt",
        kind: "text",
        size: 1,
        text: "x",
        image: null,
        truncated: false,
        error: null,
        fileId: null,
        pages: null,
      });
      expect(entries[2]!.error).toBe("This isn't a file (folders can't be attached yet).");
      // The page stayed where it was rather than opening a dropped file.
      expect(await inPage<string>(browser, "return location.href;")).toMatch(/^app:\/\/localhost\//);
    });

    it("announce nothing when the drag passes over the window and leaves without a drop", async () => {
      await drag([
        [600, 400],
        [1300, 100],
      ]);
      // A drop event, had there been one, would arrive well within this time.
      await sleep(1500);
      expect(await received()).toEqual([]);
    });
  });
});

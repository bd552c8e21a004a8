// What the window draws can be used, at a small and a large window in both themes: the button
// that shows the sidebar leaves the chat's first lines readable, a tooltip is drawn by the page and
// goes with its button, an unticked checkbox takes the theme's colours, and the model menu's search
// picks its one match on Enter. A picture of each state is kept for a person to look at.

import { mkdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, openApp, sleep, xdotool, type Browser } from "./support/app";
import { inPage, invokeInPage, openSettings, saveServer, shown, value } from "./support/page";
import { startProvider, type StandInProvider } from "./support/provider";
import { pageOnScreen, pagePicture, settled, sizeWindow } from "./support/screen";

const MODEL = "stand-in-chat";
const CHAT = "Packing for the coast";
const SIZES = [
  [800, 600],
  [1600, 1000],
] as const;
const THEMES = ["light", "dark"] as const;

type Box = { left: number; top: number; right: number; bottom: number };
const overlaps = (a: Box, b: Box) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

/** Moves the real pointer to a point of the page (CSS pixels), as a user's hand would. */
async function pointAt(page: Browser, x: number, y: number): Promise<void> {
  const screen = await pageOnScreen(page);
  const left = Math.round(screen.left + x * screen.ratio);
  const top = Math.round(screen.top + y * screen.ratio);
  xdotool(inject("display"), "mousemove", "--sync", String(left), String(top));
}

describe("controls as the window draws them", () => {
  let page: Browser;
  let provider: StandInProvider;
  const folder = join(tmpdir(), "talvoria-e2e-screens");

  async function picture(name: string): Promise<void> {
    await settled(page);
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, `${name}.png`), await pagePicture(page));
  }

  beforeAll(async () => {
    provider = await startProvider([MODEL, "other-model"], () => ({ pieces: ["Hello."] }));
    page = await openApp(inject("driverPort"));
    await saveServer(page, provider.baseUrl);
    for (const [seq, role, text] of [
      [1, "user", "What should I pack for a week on the coast?"],
      [2, "assistant", "A light jacket, two pairs of shoes, sun cream and a book for the train."],
    ] as const) {
      value(
        await invokeInPage(page, "conversation_save_message", {
          id: "chat-coast",
          title: CHAT,
          message: { seq, role, display: text, content: text, meta: role === "user" ? "{}" : '{"status":"done"}' },
          projectId: null,
        }),
      );
    }
    await closeApp(page, inject("driverGroup"));
    page = await openApp(inject("driverPort"));
    await shown(page, `button[title="${CHAT}"]`);
    await (await page.$(`button[title="${CHAT}"]`)).click();
    await shown(page, ".thread .entry");
  });

  afterAll(async () => {
    if (page) await closeApp(page, inject("driverGroup"));
    await provider?.stop();
  });

  it("keeps the show-sidebar button off the chat, and draws its tooltip in the page until the button goes", async () => {
    for (const [width, height] of SIZES) {
      await sizeWindow(page, width, height);
      for (const theme of THEMES) {
        const where = `${width}×${height}, ${theme}`;
        await inPage(page, "document.documentElement.setAttribute('data-theme', arguments[0]);", theme);
        const hide = await page.$('button[aria-label="Hide the sidebar"]');
        if (await hide.isExisting()) await hide.click();
        await shown(page, 'button[aria-label="Show the sidebar"]');
        await settled(page);
        const drawn = await inPage<{ button: Box; lines: Box[] }>(
          page,
          `const box = (element) => { const r = element.getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom }; };
           const lines = [];
           for (const entry of document.querySelectorAll(".thread .entry")) {
             const range = document.createRange();
             range.selectNodeContents(entry);
             for (const rect of range.getClientRects()) lines.push({ left: rect.left, top: rect.top, right: rect.right, bottom: rect.bottom });
           }
           return { button: box(document.querySelector('button[aria-label="Show the sidebar"]')), lines };`,
        );
        expect(drawn.lines.length, where).toBeGreaterThan(0);
        for (const line of drawn.lines)
          expect(overlaps(drawn.button, line), `a line under the button (${where})`).toBe(false);

        // The pointer rests on the button: the page draws its tooltip, and the system none.
        await pointAt(page, (drawn.button.left + drawn.button.right) / 2, (drawn.button.top + drawn.button.bottom) / 2);
        await sleep(800);
        const tip = await inPage<{ text: string; title: string | null } | null>(
          page,
          `const tip = document.querySelector('[role="tooltip"].page-tooltip');
           const button = document.querySelector('button[aria-label="Show the sidebar"]');
           return tip && { text: tip.textContent, title: button.getAttribute("title") };`,
        );
        expect(tip, `the page's tooltip (${where})`).toEqual({ text: "Show the sidebar", title: null });
        await picture(`sidebar-hidden-${width}x${height}-${theme}`);
        xdotool(inject("display"), "click", "1");
        await shown(page, 'nav[aria-label="Chats"]');
        await settled(page);
        expect(await inPage<boolean>(page, "return document.querySelector('.page-tooltip') === null;"), where).toBe(
          true,
        );
      }
    }
  });

  it("draws an unticked checkbox in the theme's colours", async () => {
    for (const [width, height] of SIZES) {
      await sizeWindow(page, width, height);
      for (const theme of THEMES) {
        await inPage(page, "document.documentElement.setAttribute('data-theme', arguments[0]);", theme);
        // The memory page's second switch is off until memory is used with cloud models.
        await openSettings(page, "Memory");
        await shown(page, 'input[type="checkbox"]');
        await settled(page);
        const colours = await inPage<{ box: string; surface: string }>(
          page,
          `const box = [...document.querySelectorAll('input[type="checkbox"]')].find((input) => !input.checked && input.offsetWidth > 0);
           const probe = document.createElement("div");
           probe.style.background = "var(--surface)";
           document.body.append(probe);
           const surface = getComputedStyle(probe).backgroundColor;
           probe.remove();
           return { box: box ? getComputedStyle(box).backgroundColor : "none", surface };`,
        );
        expect(colours.box, `${width}×${height}, ${theme}`).toBe(colours.surface);
        await picture(`checkbox-${width}x${height}-${theme}`);
        await (await page.$('//button[normalize-space()="Back to app"]')).click();
        await shown(page, ".thread");
      }
    }
  });

  it("picks the one model the menu's search finds on Enter", async () => {
    await sizeWindow(page, 800, 600);
    await (await page.$(".model-chip")).click();
    await shown(page, '[role="dialog"][aria-label="Choose a model"]');
    await page.keys("other".split(""));
    await picture("model-search-800x600");
    await page.keys(["Enter"]);
    await page.waitUntil(
      () => inPage<boolean>(page, "return document.querySelector('[aria-label=\"Choose a model\"]') === null;"),
      { timeout: 5_000, timeoutMsg: "Enter with one match did not pick it." },
    );
    expect(await inPage<string>(page, "return document.querySelector('.model-chip').textContent;")).toContain(
      "other-model",
    );
  });
});

// The chat view in the real window at the sizes people use it: a table of figures in an answer, the
// browser panel and the message box beside the sidebar in a small window, and the unsent message
// kept while the user looks elsewhere.

import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, openApp, REPO_ROOT, type Browser } from "./support/app";
import { answerPanels, inPage, invokeInPage, shown, value } from "./support/page";
import { pagePicture, settled, sizeWindow } from "./support/screen";

const TABLE_CHAT = { id: "chat-capitals", title: "Northern capitals" };
const TABLE_ANSWER = [
  "Here are the figures:",
  "",
  "| City | Population | Growth (%) | Area (km²) |",
  "|:--|--:|--:|--:|",
  "| Reykjavík | 139,875 | 1.08 | 273.46 |",
  "| Höfuðborgarsvæðið | 247,959 | 2.31 | 1,006.93 |",
  "| Tórshavn | 14,422 | 0.87 | 158.23 |",
  "| Longyearbyen | 2,417 | −0.42 | 243.12 |",
].join("\n");

function message(seq: number, role: "user" | "assistant", text: string) {
  return { seq, role, display: role === "user" ? text : "", content: text, meta: "{}" };
}

/** Shows the sidebar, which a window 900 px wide or less starts without. */
async function showSidebar(page: Browser): Promise<void> {
  const show = await page.$('button[aria-label="Show the sidebar"]');
  if (await show.isExisting()) await show.click();
  await shown(page, 'input[aria-label="Search chats"], [aria-label="Search chats"]');
}

async function openChat(page: Browser, title: string): Promise<void> {
  await (await page.$(`button[title="${title}"]`)).click();
  await shown(page, ".thread .entry-assistant .md, .thread .entry-user");
}

/** Opens the browser panel beside the chat from the plus menu, unless it is open. */
async function openBrowserPanel(page: Browser): Promise<void> {
  if (await (await page.$('input[aria-label="Web address"]')).isExisting()) return;
  await (await page.$('button[aria-label="More options"]')).click();
  await (await page.$('//div[@role="menu"]//button[starts-with(normalize-space(), "Browser")]')).click();
  await shown(page, 'input[aria-label="Web address"]');
  await settled(page);
}

async function messageText(page: Browser): Promise<string> {
  return inPage<string>(page, `return document.querySelector('textarea[aria-label="Message"]').value;`);
}

describe("the chat view in the real window", () => {
  let page: Browser;
  const pictures = join(REPO_ROOT, "build", "e2e");

  beforeAll(async () => {
    page = await openApp(inject("driverPort"));
    value(
      await invokeInPage(page, "conversation_save_message", {
        id: TABLE_CHAT.id,
        title: TABLE_CHAT.title,
        message: message(1, "user", "Compare the northern capitals."),
        projectId: null,
      }),
    );
    value(
      await invokeInPage(page, "conversation_save_message", {
        id: TABLE_CHAT.id,
        title: TABLE_CHAT.title,
        message: message(2, "assistant", TABLE_ANSWER),
        projectId: null,
      }),
    );
    // The sidebar reads the saved chats as the app starts.
    await closeApp(page, inject("driverGroup"));
    page = await openApp(inject("driverPort"));
    await shown(page, `button[title="${TABLE_CHAT.title}"]`);
    mkdirSync(pictures, { recursive: true });
  });

  afterAll(async () => {
    if (page) await closeApp(page, inject("driverGroup"));
  });

  // The browser panel beside the chat leaves the answer about 220 px at this size.
  it("keeps each word and figure of a table whole at 800 px, and scrolls the table sideways", async () => {
    await sizeWindow(page, 800, 600);
    await showSidebar(page);
    await openChat(page, TABLE_CHAT.title);
    await openBrowserPanel(page);
    await shown(page, ".thread .md-table td");
    const table = await inPage<{ broken: string[]; scrolled: number; inside: boolean; cells: string[] }>(
      page,
      `const wrapper = document.querySelector(".thread .md-table");
       const cells = [...wrapper.querySelectorAll("th, td")];
       // A cell whose text is drawn on more than one line has been broken inside a word or figure:
       // every cell of this table is a single word or figure, or words that fit side by side.
       const lines = (cell) => {
         const range = document.createRange();
         range.selectNodeContents(cell);
         return new Set([...range.getClientRects()].map((rect) => Math.round(rect.top))).size;
       };
       const broken = cells.filter((cell) => !/\\s/.test(cell.textContent.trim()) && lines(cell) > 1);
       wrapper.scrollLeft = 120;
       const scroller = document.querySelector(".chat-col .scroll").getBoundingClientRect();
       const box = wrapper.getBoundingClientRect();
       return {
         broken: broken.map((cell) => cell.textContent),
         scrolled: wrapper.scrollLeft,
         inside: box.left >= scroller.left && box.right <= scroller.right,
         cells: cells.map((cell) => cell.textContent),
       };`,
    );
    expect(table.cells).toEqual(expect.arrayContaining(["Reykjavík", "1.08", "Höfuðborgarsvæðið", "1,006.93"]));
    expect(table.broken).toEqual([]);
    // Wider than the chat column, the table scrolls within the answer instead of widening the page.
    expect(table.scrolled).toBeGreaterThan(0);
    expect(table.inside).toBe(true);
  });

  // The window's smallest size, and a small window the sidebar is shown in.
  it.each([
    [800, 600],
    [720, 480],
  ])("fits the browser panel and the message box beside the sidebar at %i × %i", async (width, height) => {
    await sizeWindow(page, width, height);
    await showSidebar(page);
    await openChat(page, TABLE_CHAT.title);
    await openBrowserPanel(page);
    const boxes = await inPage<Record<string, { left: number; right: number; top: number; bottom: number }>>(
      page,
      `const box = (selector) => {
           const rect = document.querySelector(selector).getBoundingClientRect();
           return { left: rect.left, right: rect.right, top: rect.top, bottom: rect.bottom };
         };
         return {
           window: { left: 0, right: window.innerWidth, top: 0, bottom: window.innerHeight },
           address: box('input[aria-label="Web address"]'),
           close: box('button[aria-label="Close the browser"]'),
           plus: box('button[aria-label="More options"]'),
           send: box('button[aria-label="Send"]'),
         };`,
    );
    for (const name of ["address", "close", "plus", "send"]) {
      expect(boxes[name]!.left, `${name}'s left edge`).toBeGreaterThanOrEqual(0);
      expect(boxes[name]!.right, `${name}'s right edge`).toBeLessThanOrEqual(boxes.window!.right);
    }
    // The address field keeps room to show an address.
    expect(boxes.address!.right - boxes.address!.left).toBeGreaterThan(40);
    // Send is on the line of the plus: the middle of each lies within the other's height.
    const middle = (box: { top: number; bottom: number }) => (box.top + box.bottom) / 2;
    expect(middle(boxes.send!)).toBeGreaterThan(boxes.plus!.top);
    expect(middle(boxes.send!)).toBeLessThan(boxes.plus!.bottom);
    expect(middle(boxes.plus!)).toBeGreaterThan(boxes.send!.top);
    expect(middle(boxes.plus!)).toBeLessThan(boxes.send!.bottom);
  });

  it("gives the unsent text and files back after Settings and the knowledge base", async () => {
    await sizeWindow(page, 1200, 800);
    await openChat(page, TABLE_CHAT.title);
    const folder = join(inject("root"), "drafts");
    mkdirSync(folder, { recursive: true });
    const damaged = join(folder, "scan.pdf");
    writeFileSync(damaged, "%PDF-1.7\nthis is not the rest of a PDF\n");
    await answerPanels(page, [damaged]);
    await (await page.$('button[aria-label="More options"]')).click();
    await (await page.$('//div[@role="menu"]//button[starts-with(normalize-space(), "Attach files…")]')).click();
    const chip = () =>
      inPage<string | null>(
        page,
        `const chip = document.querySelector('[aria-label="Attachments"] li');
         return chip ? chip.textContent : null;`,
      );
    await page.waitUntil(async () => (await chip())?.startsWith("scan.pdf couldn't be read.") === true, {
      timeout: 30_000,
      timeoutMsg: "The damaged file's chip did not say it couldn't be read.",
    });
    const failed = (await chip())!;
    const draft = "Which of these grew fastest?";
    await (await page.$('textarea[aria-label="Message"]')).addValue(draft);

    value(await invokeInPage(page, "automation_emit", { event: "app-menu", payload: "settings" }));
    await shown(page, 'nav[aria-label="Settings"]');
    await (await page.$('//button[normalize-space()="Back to app"]')).click();
    await shown(page, 'textarea[aria-label="Message"]');
    expect([await messageText(page), await chip()]).toEqual([draft, failed]);

    await (await page.$('//button[normalize-space()="Knowledge base"]')).click();
    await page.waitUntil(() =>
      inPage<boolean>(page, `return !document.querySelector('textarea[aria-label="Message"]');`),
    );
    await openChat(page, TABLE_CHAT.title);
    expect([await messageText(page), await chip()]).toEqual([draft, failed]);
  });

  // Pictures of the view for a person to look at (build/e2e): the table, the chips and the browser
  // panel, at a small and a large size, in both themes.
  it("draws the view at 800 × 600 and 1600 × 1000 in the light and the dark theme", async () => {
    for (const [width, height] of [
      [800, 600],
      [1600, 1000],
    ] as const) {
      await sizeWindow(page, width, height);
      await showSidebar(page);
      for (const theme of ["light", "dark"]) {
        await inPage(page, "document.documentElement.setAttribute('data-theme', arguments[0]);", theme);
        await settled(page);
        writeFileSync(join(pictures, `chat-view-${width}-${theme}.png`), await pagePicture(page));
      }
    }
  });
});

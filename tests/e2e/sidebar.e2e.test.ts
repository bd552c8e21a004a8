// The sidebar and where typing goes, in the real window with real pointer clicks: a long chat list
// scrolls and each row's Delete button still takes a click on its icon, at a small and a large
// window in both themes; and after New chat, a project's "Start a chat", "Back to app" and picking
// a model, what the user types lands in the message box.

import { execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, openApp, sleep, xdotool, type Browser } from "./support/app";
import { answerDialogs, answerPanels, inPage, invokeInPage, saveServer, shown, value } from "./support/page";
import { startProvider, type StandInProvider } from "./support/provider";
import { pageOnScreen, settled, sizeWindow } from "./support/screen";

const CHATS = 40;
const MODEL = "stand-in-chat";

function chatTitle(index: number): string {
  return `Saved chat ${String(index).padStart(2, "0")}`;
}

async function showSidebar(page: Browser): Promise<void> {
  const show = await page.$('button[aria-label="Show the sidebar"]');
  if (await show.isExisting()) await show.click();
  await shown(page, 'nav[aria-label="Chats"]');
}

/** Moves the real pointer to a point of the page (CSS pixels) and, when asked, clicks there. */
async function pointAt(page: Browser, x: number, y: number, click: boolean): Promise<void> {
  const display = inject("display");
  const screen = await pageOnScreen(page);
  const left = Math.round(screen.left + x * screen.ratio);
  const top = Math.round(screen.top + y * screen.ratio);
  xdotool(display, "mousemove", "--sync", String(left), String(top));
  if (click) xdotool(display, "click", "1");
}

/** What the page's focus is on: the message box, or a short description of something else. */
function focused(page: Browser): Promise<string> {
  return inPage<string>(
    page,
    `const element = document.activeElement;
     if (element?.matches('textarea[aria-label="Message"]')) return "message box";
     return element ? element.tagName + " " + (element.getAttribute("aria-label") ?? element.textContent ?? "").trim().slice(0, 40) : "nothing";`,
  );
}

/** Types as the user does and answers what the message box then holds. */
async function typeAndRead(page: Browser, text: string): Promise<string> {
  await page.keys(text.split(""));
  return inPage<string>(page, `return document.querySelector('textarea[aria-label="Message"]')?.value ?? "";`);
}

describe("the sidebar's chat list", () => {
  let page: Browser;

  beforeAll(async () => {
    page = await openApp(inject("driverPort"));
    for (let index = 1; index <= CHATS; index += 1) {
      value(
        await invokeInPage(page, "conversation_save_message", {
          id: `chat-${index}`,
          title: chatTitle(index),
          message: { seq: 1, role: "user", display: `Question ${index}`, content: `Question ${index}`, meta: "{}" },
          projectId: null,
        }),
      );
    }
    // The sidebar reads the saved chats as the app starts.
    await closeApp(page, inject("driverGroup"));
    page = await openApp(inject("driverPort"));
  });

  afterAll(async () => {
    if (page) await closeApp(page, inject("driverGroup"));
  });

  it("deletes a chat with a click on its Delete icon's centre once the list scrolls, at both sizes and in both themes", async () => {
    const deleted: string[] = [];
    for (const [width, height] of [
      [800, 600],
      [1600, 1000],
    ] as const) {
      await sizeWindow(page, width, height);
      await showSidebar(page);
      for (const theme of ["light", "dark"]) {
        await inPage(page, "document.documentElement.setAttribute('data-theme', arguments[0]);", theme);
        // Scrolled to the middle of the list, a row wholly in view.
        const row = await inPage<{ title: string; x: number; y: number; scrolls: boolean } | null>(
          page,
          `const list = document.querySelector('nav[aria-label="Chats"]');
           list.scrollTop = (list.scrollHeight - list.clientHeight) / 2;
           await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
           const box = list.getBoundingClientRect();
           const inView = [...list.querySelectorAll("li.chat-row")].find((item) => {
             const rect = item.getBoundingClientRect();
             return rect.top >= box.top + 4 && rect.bottom <= box.bottom - 4;
           });
           if (!inView) return null;
           const rect = inView.getBoundingClientRect();
           return { title: inView.querySelector(".chat-title").title, x: rect.left + 20, y: rect.top + rect.height / 2,
                    scrolls: list.scrollHeight > list.clientHeight };`,
        );
        expect(row, `a chat row in view at ${width}×${height}`).not.toBeNull();
        expect(row!.scrolls, "the chat list scrolls").toBe(true);
        // The pointer rests on the row, which shows its buttons, as a user's would.
        await pointAt(page, row!.x, row!.y, false);
        await settled(page);
        const icon = await inPage<{ x: number; y: number }>(
          page,
          `const button = document.querySelector('button[aria-label="Delete ' + arguments[0] + '"]');
           const rect = (button.querySelector("svg") ?? button).getBoundingClientRect();
           return { x: rect.left + rect.width / 2, y: rect.top + rect.height / 2 };`,
          row!.title,
        );
        await answerDialogs(page, true);
        await pointAt(page, icon.x, icon.y, true);
        await page.waitUntil(
          () =>
            inPage<boolean>(
              page,
              "return !document.querySelector('button[title=\"' + arguments[0] + '\"]');",
              row!.title,
            ),
          {
            timeout: 10_000,
            timeoutMsg: `A click on the centre of ${row!.title}'s Delete icon did not delete it (${width}×${height}, ${theme}).`,
          },
        );
        deleted.push(row!.title);
      }
    }
    expect(new Set(deleted).size).toBe(4);
    const listed = await inPage<string[]>(
      page,
      `return (await window.__talvoria.invoke("conversations_list")).map((chat) => chat.title);`,
    );
    for (const title of deleted) expect(listed).not.toContain(title);
  });
});

describe("where typing goes", () => {
  let page: Browser;
  let provider: StandInProvider;

  beforeAll(async () => {
    provider = await startProvider([MODEL], () => ({ pieces: ["Hello."] }));
    page = await openApp(inject("driverPort"));
    await sizeWindow(page, 1600, 1000);
  });

  afterAll(async () => {
    if (page) await closeApp(page, inject("driverGroup"));
    await provider.stop();
  });

  it("puts the cursor in the message box after Back to app and after picking a model", async () => {
    await saveServer(page, provider.baseUrl);

    await (await page.$('//button[normalize-space()="Back to app"]')).click();
    await shown(page, 'textarea[aria-label="Message"]');
    await page.waitUntil(async () => (await focused(page)) === "message box", {
      timeout: 5_000,
      timeoutMsg: "The message box did not take the focus after Back to app.",
    });
    expect(await typeAndRead(page, "abc")).toBe("abc");

    await (await page.$(".model-chip")).click();
    await shown(page, '[role="dialog"][aria-label="Choose a model"]');
    await (await page.$(`//button[@class="model-option"][.//span[normalize-space()="${MODEL}"]]`)).click();
    await page.waitUntil(async () => (await focused(page)) === "message box", {
      timeout: 5_000,
      timeoutMsg: "The message box did not take the focus after a model was picked.",
    });
    expect(await typeAndRead(page, "d")).toBe("abcd");
  });

  it("puts the cursor in the message box after New chat, and Enter then sends instead of starting another chat", async () => {
    const log = () => inPage<string>(page, `return document.querySelector('[role="log"]')?.innerText ?? "";`);
    const chats = () => inPage<number>(page, `return document.querySelectorAll("li.chat-row").length;`);
    // The typed words go out first, so that New chat makes a chat of its own.
    await page.keys(["Enter"]);
    await page.waitUntil(async () => (await log()).includes("Hello."), {
      timeout: 20_000,
      timeoutMsg: "Enter in the message box did not send the message.",
    });
    await (await page.$('//aside//button[normalize-space()="New chat"]')).click();
    await page.waitUntil(async () => (await focused(page)) === "message box", {
      timeout: 5_000,
      timeoutMsg: "The message box did not take the focus after New chat.",
    });
    expect(await typeAndRead(page, "Hi")).toBe("Hi");
    const listed = await chats();
    await page.keys(["Enter"]);
    await page.waitUntil(async () => (await log()).includes("Hello."), {
      timeout: 20_000,
      timeoutMsg: "Enter in the new chat's message box did not send the message.",
    });
    expect(await chats()).toBe(listed + 1);
  });

  it("puts the cursor in the message box after a project's Start a chat", async () => {
    const folder = mkdtempSync(join(inject("root"), "typing-project-"));
    writeFileSync(join(folder, "README.md"), "# Notes\n");
    execFileSync("git", ["init", "-q", "-b", "main"], { cwd: folder });
    await (await page.$('//aside//button[normalize-space()="Projects"]')).click();
    await answerPanels(page, folder);
    await (await page.$('//button[normalize-space()="Open folder…"]')).click();
    await shown(page, "main .project-page h1");
    await (await page.$('//button[normalize-space()="Start a chat"]')).click();
    await page.waitUntil(async () => (await focused(page)) === "message box", {
      timeout: 5_000,
      timeoutMsg: "The message box did not take the focus after Start a chat.",
    });
    expect(await typeAndRead(page, "Whatishere")).toBe("Whatishere");
    await sleep(100);
    expect(await focused(page)).toBe("message box");
  });
});

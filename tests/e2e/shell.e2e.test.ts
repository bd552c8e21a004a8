// The page's shell in the real window: the sidebar over the real conversation commands, the
// theme, the memory page over the real database, each surviving a restart of the app.

import { mkdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { PNG } from "pngjs";
import { afterAll, describe, expect, inject, it } from "vitest";
import { closeApp, openApp, type Browser } from "./support/app";
import {
  answerDialogs,
  inPage,
  invokeInPage,
  openSettings,
  shown,
  shownDialogs,
  typeInto,
  value,
} from "./support/page";
import { pagePicture } from "./support/screen";

let browser: Browser | undefined;

async function start(): Promise<Browser> {
  browser = await openApp(inject("driverPort"));
  return browser;
}

async function restart(): Promise<Browser> {
  if (browser) await closeApp(browser, inject("driverGroup"));
  browser = undefined;
  return start();
}

afterAll(async () => {
  if (browser) await closeApp(browser, inject("driverGroup"));
});

/** The titles the sidebar lists, by date group. */
function sidebarChats(page: Browser): Promise<Record<string, string[]>> {
  return inPage(
    page,
    `const groups = {};
     for (const section of document.querySelectorAll('nav[aria-label="Chats"] section')) {
       groups[section.getAttribute("aria-label")] =
         [...section.querySelectorAll("button.chat-title")].map((button) => button.textContent);
     }
     return groups;`,
  );
}

/** Clicks a chat row's action, which shows while the pointer is over the row. */
async function clickRowAction(page: Browser, title: string, action: "Rename" | "Delete"): Promise<void> {
  await (await page.$(`button.chat-title[title="${title}"]`)).moveTo();
  await (await page.$(`button[aria-label="${action} ${title}"]`)).click();
}

function message(seq: number, role: "user" | "assistant", text: string) {
  return { seq, role, display: role === "user" ? text : "", content: text, meta: "{}" };
}

describe("the sidebar", () => {
  it("lists chats saved through the conversation commands, and keeps a rename and a delete after a restart", async () => {
    let page = await start();
    for (const [id, title] of [
      ["chat-trip", "Trip planning"],
      ["chat-old", "Old notes"],
    ] as const) {
      value(
        await invokeInPage(page, "conversation_save_message", {
          id,
          title,
          message: message(1, "user", `About ${title}`),
          projectId: null,
        }),
      );
    }
    value(
      await invokeInPage(page, "conversation_save_message", {
        id: "chat-work",
        title: "Project chat",
        message: message(1, "user", "x"),
        projectId: "p1",
      }),
    );

    page = await restart();
    await shown(page, 'button[aria-label="Rename Trip planning"]');
    // Saved just now: both today; the project's chat is listed on its project's page instead.
    expect(await sidebarChats(page)).toEqual({ Today: ["Old notes", "Trip planning"] });

    await clickRowAction(page, "Trip planning", "Rename");
    await typeInto(page, 'input[aria-label="Chat name"]', "Weekend away");
    await page.keys(["Enter"]);
    await shown(page, 'button[aria-label="Rename Weekend away"]');

    await answerDialogs(page, true);
    await clickRowAction(page, "Old notes", "Delete");
    await page.waitUntil(
      async () =>
        !(await inPage<boolean>(
          page,
          `return document.querySelector('button[aria-label="Delete Old notes"]') !== null;`,
        )),
      {
        timeout: 10_000,
      },
    );
    // The row goes at once; the stored chat goes a moment later, and the restart must come after.
    await page.waitUntil(
      async () => {
        const rows = value(await invokeInPage<Array<{ id: string; title: string }>>(page, "conversations_list"));
        return !rows.some((row) => row.id === "chat-old") && rows.some((row) => row.title === "Weekend away");
      },
      { timeout: 10_000 },
    );
    expect(await shownDialogs(page)).toEqual([
      {
        message: "Delete the chat “Old notes”? This can't be undone.",
        title: "Talvoria",
        kind: "warning",
        buttons: "OkCancel",
        okLabel: "Delete",
        cancelLabel: "Keep",
      },
    ]);

    page = await restart();
    await shown(page, 'button[aria-label="Rename Weekend away"]');
    expect(await sidebarChats(page)).toEqual({ Today: ["Weekend away"] });
    const rows = value(await invokeInPage<Array<{ id: string; title: string }>>(page, "conversations_list"));
    expect(rows.map((row) => [row.id, row.title]).sort()).toEqual([
      ["chat-trip", "Weekend away"],
      ["chat-work", "Project chat"],
    ]);
  });
});

describe("the chat view", () => {
  it("draws a saved answer with the entry view, and offers no regenerating while no model is chosen", async () => {
    let page = browser ?? (await start());
    const answer = {
      ...message(1, "assistant", "Water boils at **100 °C** at sea level."),
      meta: JSON.stringify({ status: "done", modelName: "Model M" }),
    };
    for (const saved of [message(0, "user", "When does water boil?"), answer]) {
      value(
        await invokeInPage(page, "conversation_save_message", {
          id: "chat-boil",
          title: "Boiling point",
          message: saved,
          projectId: null,
        }),
      );
    }

    page = await restart();
    await shown(page, 'button[title="Boiling point"]');
    await (await page.$('button[title="Boiling point"]')).click();
    await shown(page, ".thread .entry-assistant .md strong");
    const drawn = await inPage<{
      question: string;
      bold: string;
      footer: string;
      regenerate: [boolean, string | null];
    }>(
      page,
      `const thread = document.querySelector(".thread");
       const regenerate = thread.querySelector('button[aria-label="Regenerate"]');
       return {
         question: thread.querySelector(".entry-user .user-bubble").textContent,
         bold: thread.querySelector(".entry-assistant .md strong").textContent,
         footer: thread.querySelector(".answer-footer").textContent,
         regenerate: [regenerate.disabled, regenerate.getAttribute("title")],
       };`,
    );
    expect(drawn).toEqual({
      question: "When does water boil?",
      bold: "100 °C",
      footer: "Model M",
      regenerate: [true, "Load a model first"],
    });
  });
});

describe("the theme", () => {
  const folder = join(tmpdir(), "talvoria-e2e-screens");

  // The colour of the main area's background, just inside its lower left corner.
  async function mainBackground(page: Browser): Promise<string> {
    const box = await inPage<{ x: number; y: number; ratio: number }>(
      page,
      `const rect = document.querySelector("main.main").getBoundingClientRect();
       return { x: rect.left + 12, y: rect.bottom - 12, ratio: window.devicePixelRatio };`,
    );
    const shot = PNG.sync.read(await pagePicture(page));
    const offset = (Math.round(box.y * box.ratio) * shot.width + Math.round(box.x * box.ratio)) * 4;
    const hex = (index: number) => shot.data[offset + index]!.toString(16).padStart(2, "0");
    return `#${hex(0)}${hex(1)}${hex(2)}`;
  }

  async function screenshot(page: Browser, name: string): Promise<void> {
    await inPage(page, "await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));");
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, `${name}.png`), await pagePicture(page));
  }

  it("keeps the chosen theme across a restart and draws the chat view in both", async () => {
    let page = browser ?? (await start());
    value(
      await invokeInPage(page, "conversation_save_message", {
        id: "chat-theme",
        title: "Metric units",
        message: message(1, "user", "How many centimetres are in an inch?"),
        projectId: null,
      }),
    );
    value(
      await invokeInPage(page, "conversation_save_message", {
        id: "chat-theme",
        title: "Metric units",
        message: message(2, "assistant", "One inch is exactly 2.54 centimetres."),
        projectId: null,
      }),
    );

    await openSettings(page, "Appearance");
    await (await page.$('//label[.//strong[normalize-space()="Dark"]]')).click();
    expect(await inPage(page, `return document.documentElement.getAttribute("data-theme");`)).toBe("dark");

    page = await restart();
    expect(await inPage(page, `return document.documentElement.getAttribute("data-theme");`)).toBe("dark");
    expect(await inPage(page, `return localStorage.getItem("vl.theme");`)).toBe("dark");

    await shown(page, 'button[title="Metric units"]');
    await (await page.$('button[title="Metric units"]')).click();
    await page.waitUntil(
      () => inPage<boolean>(page, `return document.querySelector(".thread").textContent.includes("2.54 centimetres");`),
      {
        timeout: 10_000,
      },
    );
    await screenshot(page, "chat-dark");
    expect(await mainBackground(page)).toBe("#262626");

    await openSettings(page, "Appearance");
    await (await page.$('//label[.//strong[normalize-space()="Light"]]')).click();
    await (await page.$('//button[normalize-space()="Back to app"]')).click();
    await shown(page, ".thread");
    await screenshot(page, "chat-light");
    expect(await mainBackground(page)).toBe("#ffffff");
    expect(await inPage(page, `return getComputedStyle(document.body).fontFamily;`)).toMatch(/^"?Inter"?,/);
  });

  // A text's colour and the colour it is drawn on, as the page computes them once its transitions
  // have ended (a hover's fade lasts longer than two frames): the background is that of the
  // nearest element, the text's own included, that paints one.
  interface Drawn {
    text: string;
    colour: string;
    background: string;
  }

  function drawnTexts(page: Browser, selector: string): Promise<Drawn[]> {
    return inPage<Drawn[]>(
      page,
      `await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
       const ending = document.getAnimations().filter((animation) => animation.effect?.getComputedTiming().endTime !== Infinity);
       await Promise.all(ending.map((animation) => animation.finished.catch(() => {})));
       return [...document.querySelectorAll(${JSON.stringify(selector)})].map((element) => {
         let holder = element;
         let background = "";
         while (holder && !background) {
           const painted = getComputedStyle(holder).backgroundColor;
           if (!/^rgba\\(.*,\\s*0\\)$/.test(painted) && painted !== "transparent") background = painted;
           holder = holder.parentElement;
         }
         return { text: element.textContent.trim(), colour: getComputedStyle(element).color, background };
       });`,
    );
  }

  // The WCAG 2 contrast ratio of a text colour over an opaque background, both as the page writes
  // them ("rgb(r, g, b)" or "rgba(r, g, b, a)"); a text colour with alpha is blended first.
  function contrastRatio(colour: string, background: string): number {
    const channels = (written: string) => {
      const numbers = written.match(/[\d.]+/g)?.map(Number) ?? [];
      if (numbers.length < 3) throw new Error(`Not a colour: ${written}`);
      return { rgb: numbers.slice(0, 3), alpha: numbers[3] ?? 1 };
    };
    const under = channels(background).rgb;
    const over = channels(colour);
    const blended = over.rgb.map((value, index) => value * over.alpha + under[index]! * (1 - over.alpha));
    const luminance = (rgb: number[]) => {
      const [r, g, b] = rgb.map((value) => {
        const share = value / 255;
        return share <= 0.04045 ? share / 12.92 : ((share + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r! + 0.7152 * g! + 0.0722 * b!;
    };
    const [light, dark] = [luminance(blended), luminance(under)].sort((a, b) => b - a);
    return (light! + 0.05) / (dark! + 0.05);
  }

  it("draws the account button and its menu readably on the sidebar in both themes", async () => {
    const page = browser ?? (await start());
    await openSettings(page, "Appearance");
    for (const theme of ["Dark", "Light"]) {
      await (await page.$(`//label[.//strong[normalize-space()="${theme}"]]`)).click();
      await page.waitUntil(
        async () =>
          (await inPage(page, `return document.documentElement.getAttribute("data-theme");`)) === theme.toLowerCase(),
        { timeout: 10_000 },
      );

      const [name, subtitle] = await drawnTexts(page, ".account-button .account-button-text > span");
      expect(name?.text).toBe("Your account");
      for (const line of [name!, subtitle!]) {
        expect(contrastRatio(line.colour, line.background), `${theme}: ${JSON.stringify(line)}`).toBeGreaterThanOrEqual(
          4.5,
        );
      }

      // The menu it opens, Settings among its items.
      await (await page.$(".account-button")).click();
      await shown(page, '.account-menu [role="menuitem"]');
      const items = await drawnTexts(page, '.account-menu [role="menuitem"]');
      expect(items.map((item) => item.text)).toContain("Settings");
      for (const item of items) {
        expect(contrastRatio(item.colour, item.background), `${theme}: ${JSON.stringify(item)}`).toBeGreaterThanOrEqual(
          4.5,
        );
      }
      await page.keys("Escape");
      await page.waitUntil(
        async () => !(await inPage<boolean>(page, `return !!document.querySelector(".account-menu");`)),
        {
          timeout: 10_000,
        },
      );
    }
  });
});

describe("the memory page", () => {
  interface Memory {
    id: number;
    text: string;
    pinned: boolean;
    origin: string;
  }

  const memories = async (page: Browser) => value(await invokeInPage<Memory[]>(page, "memory_list"));

  it("adds, edits, pins and deletes a memory in the database", async () => {
    const page = browser ?? (await start());
    await openSettings(page, "Memory");
    await shown(page, "ul.memory-list, .empty-card");

    await typeInto(page, 'input[aria-label="New memory"]', "  I prefer   metric units ");
    await (await page.$('//form[@class="memory-add"]//button[normalize-space()="Add"]')).click();
    await shown(page, 'button[aria-label="Edit I prefer metric units"]');
    expect(await memories(page)).toMatchObject([{ text: "I prefer metric units", origin: "user", pinned: false }]);

    await (await page.$('button[aria-label="Edit I prefer metric units"]')).click();
    await typeInto(page, 'input[aria-label="Memory"]', "I prefer metric units and Celsius");
    await page.keys(["Enter"]);
    await shown(page, 'button[aria-label="Pin I prefer metric units and Celsius"]');
    expect(await memories(page)).toMatchObject([{ text: "I prefer metric units and Celsius", pinned: false }]);

    await (await page.$('button[aria-label="Pin I prefer metric units and Celsius"]')).click();
    await shown(page, 'button[aria-label="Unpin I prefer metric units and Celsius"]');
    expect(await memories(page)).toMatchObject([{ text: "I prefer metric units and Celsius", pinned: true }]);

    await answerDialogs(page, true);
    await (await page.$('button[aria-label="Delete I prefer metric units and Celsius"]')).click();
    await shown(page, ".empty-card");
    expect(await memories(page)).toEqual([]);
    const dialogs = await shownDialogs(page);
    expect(dialogs.at(-1)).toMatchObject({
      message: "Delete this memory? “I prefer metric units and Celsius”",
      okLabel: "Delete",
      cancelLabel: "Keep",
    });
  });
});

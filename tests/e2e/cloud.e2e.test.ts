// A cloud model in the real window: the user adds an OpenAI-compatible server on the API keys
// page, picks its model, sends a message with a pasted picture, stops a long answer, and after a
// restart chats again with the key the keychain kept, which is in no file of the app.

import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { PNG } from "pngjs";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { filesHolding } from "./support/files";
import { closeApp, openApp, type Browser } from "./support/app";
import { inPage, openSettings, shown } from "./support/page";
import { clipboardPicture } from "./support/pictures";
import { startProvider, type StandInProvider } from "./support/provider";

const KEY = "sk-stand-in-7f3c9a1e5b2d4c6f";
const MODEL = "gpt-5.5";
const QUESTION = "What colour is this square?";
const ANSWER = "The square is red.";
const LONG_QUESTION = "Count slowly to one hundred.";
const ENDLESS_QUESTION = "Write one endless line.";
// The longest line the page reads of a streamed answer.
const LINE_LIMIT = 16 * 1024 * 1024;

let browser: Browser | undefined;
let provider: StandInProvider;

beforeAll(async () => {
  provider = await startProvider([MODEL, "text-embedding-3-large"], (body) => {
    const messages = body.messages as Array<{ role: string; content: unknown }>;
    const last = JSON.stringify(messages[messages.length - 1]?.content ?? "");
    if (last.includes("Count slowly")) return { pieces: ["One, ", "two, "], stall: true };
    if (last.includes(ENDLESS_QUESTION)) return { pieces: ["Here goes: "], endlessLine: true };
    if (last.includes(QUESTION))
      return { pieces: ["The square ", "is red."], usage: { prompt_tokens: 1200, completion_tokens: 300 } };
    return { pieces: ["Hello again."] };
  });
});

afterAll(async () => {
  if (browser) await closeApp(browser, inject("driverGroup"));
  await provider.stop();
});

function sleep(milliseconds: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, milliseconds));
}

// Waits for `script` to answer true; a timeout reports what the main area showed then.
async function untilTrue(page: Browser, script: string, what: string, ...args: unknown[]): Promise<void> {
  try {
    await page.waitUntil(() => inPage<boolean>(page, script, ...args), { timeout: 20_000 });
  } catch {
    throw new Error(`${what} within 20 seconds. The window showed:\n${await mainText(page)}`);
  }
}

/** The text of the page's main area. */
function mainText(page: Browser): Promise<string> {
  return inPage<string>(page, `return document.querySelector("main")?.innerText ?? "";`);
}

/** Clicks the button whose visible text is `text`. */
async function clickButton(page: Browser, text: string): Promise<void> {
  await (await page.$(`//button[normalize-space()="${text}"]`)).click();
}

/** Types into the field whose label begins with `label`. */
async function typeInLabelled(page: Browser, label: string, text: string): Promise<void> {
  const id = await inPage<string>(
    page,
    `const label = [...document.querySelectorAll("label")].find((element) => element.textContent.trim().startsWith(arguments[0]));
     return label?.htmlFor ?? "";`,
    label,
  );
  expect(id, `a field labelled ${label}`).not.toBe("");
  const field = await page.$(`[id="${id}"]`);
  await field.click();
  await field.addValue(text);
}

function redSquare(path: string): void {
  const png = new PNG({ width: 16, height: 16 });
  for (let index = 0; index < 16 * 16; index += 1) png.data.set([220, 20, 20, 255], index * 4);
  writeFileSync(path, PNG.sync.write(png));
}

describe("a cloud model of the user's own server", () => {
  it("is added on the keys page, picked, and answers a message with a pasted picture", async () => {
    const page = (browser = await openApp(inject("driverPort")));
    await openSettings(page, "Your API keys");
    await clickButton(page, "Add OpenAI-compatible");
    await typeInLabelled(page, "Server address", provider.baseUrl);
    await typeInLabelled(page, "API key", KEY);
    await (await page.$('//form[contains(@class, "keys-form")]//button[normalize-space()="Save"]')).click();
    // The embedding model is not offered for chatting.
    await untilTrue(
      page,
      `return document.body.innerText.includes("1 chat model");`,
      "The saved server did not show its one chat model",
    );
    expect(
      provider.requests
        .filter((request) => request.path === "/v1/models")
        .every((request) => request.authorization === `Bearer ${KEY}`),
    ).toBe(true);
    expect(await mainText(page)).toContain("127.0.0.1");

    await clickButton(page, "Back to app");
    await shown(page, 'textarea[aria-label="Message"]');
    await (await page.$(".model-chip")).click();
    await shown(page, '[role="dialog"][aria-label="Choose a model"]');
    await (await page.$(`//button[@class="model-option"][.//span[normalize-space()="${MODEL}"]]`)).click();
    await untilTrue(
      page,
      `return document.querySelector(".model-chip")?.innerText.includes(arguments[0]);`,
      "The chip did not show the picked model",
      MODEL,
    );

    const picture = join(inject("root"), "red-square.png");
    redSquare(picture);
    const owner = await clipboardPicture(picture, inject("display"));
    try {
      await (await page.$('textarea[aria-label="Message"]')).click();
      await page.keys(["Control", "v"]);
      await shown(page, 'ul[aria-label="Attachments"] li:not(.error)');
    } finally {
      owner.kill();
    }
    await (await page.$('textarea[aria-label="Message"]')).addValue(QUESTION);
    await page.keys(["Enter"]);

    await untilTrue(
      page,
      `return document.querySelector('[role="log"]').innerText.includes(arguments[0]);`,
      "The answer did not appear",
      ANSWER,
    );
    await untilTrue(
      page,
      `return /≈ \\$/.test(document.querySelector('[role="log"]').innerText);`,
      "The answer's cost did not appear",
    );
    const log = await inPage<string>(page, `return document.querySelector('[role="log"]').innerText;`);
    // 1,200 tokens in and 300 out at the list price of $5 and $30 a million.
    expect(log).toContain("1.2K in");
    expect(log).toContain("300 out");
    expect(log).toContain("≈ $0.015");

    const chat = provider.chats().find((request) => JSON.stringify(request.body).includes(QUESTION))!;
    expect(chat.authorization).toBe(`Bearer ${KEY}`);
    expect(chat.body.model).toBe(MODEL);
    expect(chat.body.stream).toBe(true);
    const user = (chat.body.messages as Array<{ role: string; content: unknown }>)
      .filter((message) => message.role === "user")
      .pop()!;
    const parts = user.content as Array<{ type: string; text?: string; image_url?: { url: string } }>;
    expect(parts.find((part) => part.type === "text")?.text).toContain(QUESTION);
    expect(parts.find((part) => part.type === "image_url")?.image_url?.url).toMatch(/^data:image\/png;base64,/);
  });

  it("stops a long answer, and the server sees the connection closed", async () => {
    const page = browser!;
    await (await page.$('textarea[aria-label="Message"]')).addValue(LONG_QUESTION);
    await page.keys(["Enter"]);
    await untilTrue(
      page,
      `return document.querySelector('[role="log"]').innerText.includes("One, two,");`,
      "The long answer did not start",
    );
    await clickButton(page, "Stop");
    await provider.closedStall();
    await untilTrue(
      page,
      `return document.querySelector('[role="log"]').innerText.includes("stopped");`,
      "The answer was not marked stopped",
    );
  });

  it("ends an answer whose line passes the page's bound, and the server sees the connection closed", async () => {
    const page = browser!;
    await (await page.$('//aside//button[normalize-space()="New chat"]')).click();
    await (await page.$('textarea[aria-label="Message"]')).addValue(ENDLESS_QUESTION);
    await page.keys(["Enter"]);
    const written = await provider.closedEndlessLine();
    // The page stopped at its bound and the app dropped the request: what the server wrote by then
    // is the bound and what was on its way (socket buffers, the backlog the page had not taken).
    expect(written).toBeGreaterThan(LINE_LIMIT);
    expect(written).toBeLessThan(LINE_LIMIT + 16 * 1024 * 1024);
    await untilTrue(
      page,
      `return document.querySelector('[role="log"]').innerText.includes("The server's answer is too large.");`,
      "The answer was not ended as too large",
    );
  });

  it("keeps the text written so far, marked stopped, when the app is quit mid-answer", async () => {
    const page = browser!;
    const question = "Count slowly to fifty.";
    await (await page.$('//aside//button[normalize-space()="New chat"]')).click();
    await (await page.$('textarea[aria-label="Message"]')).addValue(question);
    await page.keys(["Enter"]);
    await untilTrue(
      page,
      `return document.querySelector('[role="log"]').innerText.includes("One, two,");`,
      "The long answer did not start",
    );
    // The answer goes on being written (the server holds the stream open) when the app is quit.
    await sleep(1500);
    await closeApp(page, inject("driverGroup"));

    const again = (browser = await openApp(inject("driverPort")));
    await shown(again, `button[title="${question}"]`);
    await (await again.$(`button[title="${question}"]`)).click();
    await untilTrue(
      again,
      `const log = document.querySelector('[role="log"]')?.innerText ?? "";
       return log.includes("One, two,") && log.includes("stopped");`,
      "The written text was not kept, marked stopped",
    );
    expect(await mainText(again)).not.toContain("Not answered");
  });

  it("answers after a restart with the key from the keychain, which no file holds", async () => {
    if (browser) await closeApp(browser, inject("driverGroup"));
    const page = (browser = await openApp(inject("driverPort")));
    await untilTrue(
      page,
      `return document.querySelector(".model-chip")?.innerText.includes(arguments[0]);`,
      "The picked model was not kept",
      MODEL,
    );
    const before = provider.chats().length;
    await (await page.$('textarea[aria-label="Message"]')).addValue("Are you there?");
    await page.keys(["Enter"]);
    await untilTrue(
      page,
      `return document.querySelector('[role="log"]').innerText.includes("Hello again.");`,
      "No answer after the restart",
    );
    expect(
      provider
        .chats()
        .slice(before)
        .every((request) => request.authorization === `Bearer ${KEY}`),
    ).toBe(true);

    await sleep(500);
    const holding = filesHolding(inject("root"), KEY);
    expect(holding).toEqual([]);
  });
});

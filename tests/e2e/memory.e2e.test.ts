// Memory in the real window, as a new user meets it: the model (a stand-in server) saves a fact
// with the remember tool, the answer shows the saved line with Undo, the Memory page lists the fact
// as saved by the AI, and the next chat's request carries it in the system prompt. With memory
// switched off, a request has neither the memory block nor the memory tools.

import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, openApp, waitFor, type Browser } from "./support/app";
import { chatWithServer, inPage, openSettings, settingsText, untilSettingsShow } from "./support/page";
import { lastUserText, startProvider, type ChatReply, type StandInProvider } from "./support/provider";

const MODEL = "memory-model-1";
const FACT = "Is vegetarian";
const TELLING = "I'm vegetarian, please remember that.";
const ASKING = "What should I cook tonight?";
const SWITCHED_OFF = "Any idea for dessert?";

interface Message {
  role: string;
  content: unknown;
}

function offered(body: Record<string, unknown>): string[] {
  const tools = (body.tools ?? []) as Array<{ function?: { name?: string } }>;
  return tools.map((tool) => tool.function?.name ?? "");
}

function systemPrompt(body: Record<string, unknown>): string {
  const first = (body.messages as Message[])[0];
  return first?.role === "system" ? String(first.content) : "";
}

// The model saves the fact the user tells it, then answers; everything else gets a short answer.
function reply(body: Record<string, unknown>): ChatReply {
  const last = (body.messages as Message[]).at(-1);
  if (last?.role === "user" && lastUserText(body).includes("remember that") && offered(body).includes("remember")) {
    return { pieces: [], toolCall: { name: "remember", arguments: JSON.stringify({ text: FACT }) } };
  }
  if (last?.role === "tool") return { pieces: ["Noted."] };
  return { pieces: ["A lentil curry."] };
}

describe("memory across chats", () => {
  let browser: Browser;
  let provider: StandInProvider;

  async function mainText(): Promise<string> {
    return inPage<string>(browser, `return document.querySelector("main")?.innerText ?? "";`);
  }

  async function until(what: string, check: () => Promise<boolean>): Promise<void> {
    try {
      await waitFor(what, check, 60_000);
    } catch (error) {
      throw new Error(`${String(error)} The window showed:\n${await mainText()}`);
    }
  }

  async function send(message: string, answer: string): Promise<void> {
    await (await browser.$('textarea[aria-label="Message"]')).addValue(message);
    await browser.keys(["Enter"]);
    await until(`the answer "${answer}"`, async () => (await mainText()).includes(answer));
  }

  // The chat request that carried the question (not a title request).
  function requestFor(question: string): Record<string, unknown> {
    const found = provider
      .chats()
      .map((chat) => chat.body)
      .filter((body) => (body.messages as Message[]).at(-1)?.role === "user" && lastUserText(body).includes(question));
    expect(found.length).toBeGreaterThan(0);
    return found.at(-1)!;
  }

  async function setSwitch(label: string, on: boolean): Promise<void> {
    const box = await browser.$(`//label[contains(@class, "switch")][.//strong[normalize-space()="${label}"]]//input`);
    await box.waitForEnabled({ timeout: 20_000 });
    if ((await box.isSelected()) !== on) await box.click();
    await browser.waitUntil(async () => (await box.isSelected()) === on, {
      timeout: 20_000,
      timeoutMsg: `The switch "${label}" did not turn ${on ? "on" : "off"}.`,
    });
  }

  async function backToChat(): Promise<void> {
    await (await browser.$('//button[normalize-space()="Back to app"]')).click();
    await (await browser.$('textarea[aria-label="Message"]')).waitForDisplayed({ timeout: 20_000 });
  }

  async function newChat(): Promise<void> {
    await (await browser.$('//button[normalize-space()="New chat"]')).click();
  }

  beforeAll(async () => {
    provider = await startProvider([MODEL], reply);
    browser = await openApp(inject("driverPort"));
    await chatWithServer(browser, provider.baseUrl, MODEL);
    // The stand-in is a cloud model: memories go to it only once the user allows that.
    await openSettings(browser, "Memory");
    await setSwitch("Also use memory with cloud models", true);
    await backToChat();
  });

  afterAll(async () => {
    if (browser) await closeApp(browser, inject("driverGroup"));
    await provider?.stop();
  });

  it("saves what the user tells, shows it, and sends it with the next chat's questions", async () => {
    await send(TELLING, "Noted.");
    await until("the saved line", () =>
      inPage<boolean>(
        browser,
        `return [...document.querySelectorAll(".memory-note")].some((note) =>
           note.textContent.includes("Saved to memory") &&
           [...note.querySelectorAll("button")].some((button) => button.textContent === "Undo"));`,
      ),
    );
    const telling = requestFor(TELLING);
    expect(systemPrompt(telling)).toContain("Saved memories about the user: none yet.");
    expect(offered(telling)).toEqual(expect.arrayContaining(["remember", "update_memory", "forget"]));

    await openSettings(browser, "Memory");
    await untilSettingsShow(browser, FACT);
    expect(await settingsText(browser)).toContain("Saved by the AI");
    await backToChat();

    await newChat();
    await send(ASKING, "A lentil curry.");
    expect(systemPrompt(requestFor(ASKING))).toContain(`- [1] ${FACT}`);
  });

  it("sends neither the memories nor the memory tools with memory off", async () => {
    await openSettings(browser, "Memory");
    await setSwitch("Use memory in chats", false);
    await backToChat();
    await newChat();
    await send(SWITCHED_OFF, "A lentil curry.");
    const request = requestFor(SWITCHED_OFF);
    expect(systemPrompt(request)).not.toContain("Saved memories");
    expect(systemPrompt(request)).not.toContain(FACT);
    expect(offered(request)).not.toContain("remember");
  });
});

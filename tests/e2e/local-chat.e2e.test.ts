// Chatting with a model on this computer through the message box: the first message installs the
// engine from the release stand-in, loads the model on the stand-in engine and is answered once the
// model is ready; Stop ends an answer; a reload finds the running model instead of starting it
// again; quitting leaves no engine behind. The Running page then shows the loaded model, Model
// settings reloads it with a larger context, and Eject ends its engine. The stand-in's answers
// stream for a few seconds here (support/global-setup.ts).

import { readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { appBinary, closeApp, dataFolder, openApp, waitFor, type Browser } from "./support/app";
import { inPage, invokeInPage, openSettings, shown, value } from "./support/page";
import { publishEngine } from "./support/release";
import { processesRunning } from "./support/processes";
import { placeChatModel } from "./support/models";
import { clipboardPicture } from "./support/pictures";
import { png } from "./support/pngFile";

const ASSET = "llama-b12110-bin-ubuntu-x64.tar.gz";
const MODEL_BYTES = 16 * 1024 * 1024;

function placeModel(data: string): void {
  placeChatModel(data, MODEL_BYTES, 0.02);
}

// While this file exists the stand-in engine doesn't finish loading the model.
function holdFile(data: string): string {
  return join(data, "models", "tiny-chat", "tiny-chat.gguf.hold");
}

// The processes running the installed engine.
function engines(data: string): number[] {
  const program = join(data, "runtime", "b12110", "cpu", "build", "bin", "llama-server");
  return processesRunning(program);
}

// The context size the engine process was started with (its "-c" argument).
function contextOf(pid: number): string | undefined {
  const args = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
  const at = args.indexOf("-c");
  return at >= 0 ? args[at + 1] : undefined;
}

function textOf(browser: Browser, selector: string): Promise<string> {
  return inPage<string>(browser, `return document.querySelector(arguments[0])?.textContent ?? "";`, selector);
}

function threadText(browser: Browser): Promise<string> {
  return inPage<string>(
    browser,
    `return document.querySelector('[role="log"][aria-label="Chat"]')?.textContent ?? "";`,
  );
}

async function send(browser: Browser, text: string): Promise<void> {
  const box = await browser.$('textarea[aria-label="Message"]');
  await box.click();
  await box.addValue(text);
  await browser.keys(["Enter"]);
}

async function waitForText(browser: Browser, what: string, check: (text: string) => boolean, timeoutMs = 60_000) {
  await waitFor(what, async () => check(await threadText(browser)), timeoutMs);
}

describe("chatting with a model on this computer", () => {
  const data = dataFolder(inject("appEnv"));
  let browser: Browser | undefined;

  beforeAll(() => {
    publishEngine(inject("root"), ASSET, join(dirname(appBinary()), "stand-in", "llama-server"));
    placeModel(data);
  });

  afterAll(async () => {
    rmSync(holdFile(data), { force: true });
    if (browser) await closeApp(browser, inject("driverGroup"));
  });

  it("loads the model for the first message, answers and saves it, stops an answer, adopts the model after a reload and leaves no engine at quit", async () => {
    browser = await openApp(inject("driverPort"));
    await waitFor("the message box to offer sending", () =>
      inPage<boolean>(
        browser!,
        `return document.querySelector('textarea[aria-label="Message"]')?.placeholder === "Message Talvoria";`,
      ),
    );
    // The model starts loading as the user writes, and stays loading until the message is sent.
    writeFileSync(holdFile(data), "");
    await send(browser, "Say hello");
    await shown(browser, ".pending-note");
    expect(await inPage<string>(browser, `return document.querySelector(".pending-note").textContent;`)).toBe(
      "Loading Tiny Chat… your message sends as soon as it's ready.",
    );
    rmSync(holdFile(data));

    // The answer streams into the chat once the engine is installed and the model has loaded.
    await waitForText(browser, "the answer's first words", (text) => text.includes("Hello café"));
    expect(await inPage<boolean>(browser, `return document.querySelector(".pending-note") === null;`)).toBe(true);
    await waitForText(browser, "the answer's end", (text) => text.includes("p299"));
    const [engine] = engines(data);
    expect(engines(data)).toEqual([engine]);

    const chats = value(await invokeInPage<Array<{ id: string; title: string }>>(browser, "conversations_list"));
    const chat = chats.find((candidate) => candidate.title === "Say hello");
    expect(chat).toBeDefined();
    await waitFor("the answer to be saved", async () => {
      const rows = await invokeInPage<Array<{ role: string; content: string }>>(browser!, "conversation_messages", {
        id: chat!.id,
      });
      return "value" in rows && rows.value.length === 2 && rows.value[1]!.content.includes("Hello café");
    });

    // Stop ends the next answer long before its last piece.
    await send(browser, "Tell me more");
    await waitForText(browser, "the second answer to start", (text) => text.split("Hello café").length === 3);
    await (await browser.$("button.send.stop")).click();
    await waitFor("the message box to be ready again", () =>
      inPage<boolean>(browser!, `return document.querySelector('button[aria-label="Send"]') !== null;`),
    );
    const stopped = await threadText(browser);
    expect(stopped.split("p299").length).toBe(2);

    // A reload finds the model running, and answers with it without starting another engine.
    await browser.refresh();
    // The context meter shows once the page has found the model ready.
    await shown(browser, '[role="meter"][aria-label="Context used"]');
    await send(browser, "Once more");
    await waitForText(browser, "the answer after the reload", (text) => text.includes("Hello café"));
    expect(await inPage<boolean>(browser, `return document.querySelector(".pending-note") === null;`)).toBe(true);
    expect(engines(data)).toEqual([engine]);

    await closeApp(browser, inject("driverGroup"));
    browser = undefined;
    expect(engines(data)).toEqual([]);
  });

  it("shows the loaded model on the Running page, reloads it with a larger context, and ejects it", async () => {
    // The app the first test left open when it failed.
    if (browser) await closeApp(browser, inject("driverGroup"));
    browser = await openApp(inject("driverPort"));
    await waitFor("the message box to offer sending", () =>
      inPage<boolean>(
        browser!,
        `return document.querySelector('textarea[aria-label="Message"]')?.placeholder === "Message Talvoria";`,
      ),
    );
    // Starting to write loads the model.
    await (await browser.$('textarea[aria-label="Message"]')).addValue("H");
    await openSettings(browser, "Running");
    const card = 'section[aria-label="Tiny Chat"]';
    await waitFor("the model's card to show it loaded", async () => (await textOf(browser!, card)).includes("Loaded"));
    expect(await textOf(browser, card)).toBe("Tiny ChatLoadedRuns on CPU · context 8K tokensEject");
    const [first] = engines(data);
    expect(contextOf(first!)).toBe("8192");

    await openSettings(browser, "Model settings");
    await (await browser.$('section[aria-label="Context window"] select')).selectByAttribute("value", "16384");
    await shown(browser, 'section[aria-label="Context window"] .notice');
    expect(await textOf(browser, 'section[aria-label="Context window"] .notice p')).toBe(
      "Tiny Chat is loaded with 8K. Reload it to use 16K.",
    );
    await (
      await browser.$('//section[@aria-label="Context window"]//button[normalize-space()="Reload model"]')
    ).click();
    await waitFor("the model to run again with 16K", () => {
      const running = engines(data);
      return running.length === 1 && running[0] !== first && contextOf(running[0]!) === "16384";
    });

    await openSettings(browser, "Running");
    await waitFor("the card to show the new context", async () =>
      (await textOf(browser!, card)).includes("context 16K tokens"),
    );
    await (await browser.$(`//section[@aria-label="Tiny Chat"]//button[normalize-space()="Eject"]`)).click();
    await waitFor("the engine to end", () => engines(data).length === 0);
    await shown(browser, ".empty-card");
  });

  it("says the text-only model can't read a pasted picture, and keeps Send off", async () => {
    if (browser) await closeApp(browser, inject("driverGroup"));
    browser = await openApp(inject("driverPort"));
    await waitFor("the message box to offer sending", () =>
      inPage<boolean>(
        browser!,
        `return document.querySelector('textarea[aria-label="Message"]')?.placeholder === "Message Talvoria";`,
      ),
    );
    const picture = join(inject("root"), "shelf.png");
    writeFileSync(
      picture,
      png(16, 16, () => [40, 120, 200]),
    );
    const owner = await clipboardPicture(picture, inject("display"));
    try {
      await (await browser.$('textarea[aria-label="Message"]')).click();
      await browser.keys(["Control", "v"]);
      await shown(browser, 'ul[aria-label="Attachments"] li:not(.error)');
    } finally {
      owner.kill();
    }
    await shown(browser, ".composer-pictures");
    expect(await textOf(browser, ".composer-pictures")).toBe(
      "Tiny Chat can't read images. Load a model tagged Vision (Gemma 4 or Qwen3.6) to ask about images.",
    );
    await send(browser, "What is on the shelf?");
    const button = await browser.$('button[aria-label="Send"]');
    expect(await button.getAttribute("title")).toBe("Images need a model that can read them (see above)");
    expect(await button.isEnabled()).toBe(false);
    expect(await threadText(browser)).not.toContain("What is on the shelf?");
  });
});

// Finding, downloading and using a model as a new user would, with the stand-in hub
// (support/hub.ts) and the engine's release stand-in: Explore lists the hub's curated uploads,
// opens one with its suggested version, downloads it with a pause on the way, Library then holds it
// with the storage it takes, the message box's picker loads it, and a message gets the stand-in
// engine's answer. A model page link handed over by a second launch opens Explore on its repository.

import { spawn } from "node:child_process";
import { dirname, join } from "node:path";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { appBinary, closeApp, openApp, waitFor, type Browser } from "./support/app";
import { inPage, openSettings, shown } from "./support/page";
import { publishEngine } from "./support/release";

const ASSET = "llama-b12110-bin-ubuntu-x64.tar.gz";
const KNOWN = "E2E-Small";
const OTHER = "E2E-Other";
const DETAIL = `section.repo-detail[aria-label="${KNOWN}"]`;

function textOf(browser: Browser, selector: string): Promise<string> {
  return inPage<string>(browser, `return document.querySelector(arguments[0])?.textContent ?? "";`, selector);
}

function textsOf(browser: Browser, selector: string): Promise<string[]> {
  return inPage<string[]>(
    browser,
    `return [...document.querySelectorAll(arguments[0])].map((element) => element.textContent);`,
    selector,
  );
}

async function click(browser: Browser, xpath: string): Promise<void> {
  const element = await browser.$(xpath);
  await element.waitForClickable({ timeout: 30_000 });
  await element.click();
}

// A button of the repository detail whose text starts with `label`.
const detailButton = (label: string) =>
  `//section[contains(@class,"repo-detail")]//button[starts-with(normalize-space(),"${label}")]`;

const progressLabel = (browser: Browser) => textOf(browser, `${DETAIL} .model-actions .progress-label`);

describe("finding, downloading and using a model", () => {
  let browser: Browser | undefined;

  beforeAll(() => {
    publishEngine(inject("root"), ASSET, join(dirname(appBinary()), "stand-in", "llama-server"));
  });

  afterAll(async () => {
    if (browser) await closeApp(browser, inject("driverGroup"));
  });

  it("explores, downloads with a pause, finds the model in Library and the picker, loads it and chats", async () => {
    browser = await openApp(inject("driverPort"));
    await openSettings(browser, "Explore");

    // The curated list: a known maker's upload before a more downloaded one of an unknown maker.
    await waitFor("the hub's list", async () => (await textsOf(browser!, ".explore-row-name")).length === 2);
    expect(await textsOf(browser, ".explore-row-name")).toEqual([KNOWN, OTHER]);
    expect(await textOf(browser, ".lead")).toBe(
      "2 models from Hugging Face · from known publishers, most downloaded first",
    );

    await click(browser, `//button[contains(@class,"explore-row")][.//*[normalize-space()="${KNOWN}"]]`);
    await waitFor(
      "the versions of the repository",
      async () => (await textsOf(browser!, `${DETAIL} .version`)).length > 0,
    );
    expect(await textsOf(browser, `${DETAIL} .version`)).toEqual([expect.stringMatching(/^Q4_K_M · .* · suggested$/)]);

    await click(browser, detailButton("Download"));
    await waitFor("the download's progress", async () => (await progressLabel(browser!)).startsWith("Downloading"));
    await click(browser, detailButton("Pause"));
    await waitFor("the pause", async () => (await progressLabel(browser!)).startsWith("Paused at"));
    await click(browser, detailButton("Resume"));
    await waitFor("the download's end", () =>
      inPage<boolean>(
        browser!,
        `return [...document.querySelectorAll(arguments[0])].some((button) => button.textContent === "Load");`,
        `${DETAIL} button`,
      ),
    );

    await openSettings(browser, "Library");
    await waitFor("the model in Library", async () => (await textsOf(browser!, ".explore-row-name")).includes(KNOWN));
    await shown(browser, ".storage-usage summary");
    expect(await textOf(browser, ".storage-usage summary")).toMatch(/^\d+(\.\d)? (KB|MB|GB) used/);

    // Back in the chat, the message box's picker lists it under "On this computer" and loads it.
    await browser.keys(["Control", "k"]);
    await shown(browser, ".model-chip");
    // The chip's states come and go quickly; the page records each one it shows.
    await inPage(
      browser,
      `const chip = document.querySelector(".model-chip");
       window.__chipStates = [];
       new MutationObserver(() => {
         if (chip.querySelector(".progress-ring")) window.__chipStates.push("progress");
         if (chip.querySelector(".model-chip-dot")) window.__chipStates.push("ready");
       }).observe(chip, { subtree: true, childList: true, characterData: true });`,
    );
    await click(browser, `//button[contains(@class,"model-chip")]`);
    const row = `//section[@aria-label="On this computer"]//div[@role="group"][@aria-label="${KNOWN}"]`;
    await click(browser, `${row}//button[normalize-space()="Load"]`);
    await waitFor(
      "the chip to show the model ready",
      async () => (await textsOf(browser!, ".model-chip .model-chip-dot")).length === 1,
      60_000,
    );
    const states = await inPage<string[]>(browser, `return window.__chipStates;`);
    expect(states.indexOf("progress")).toBeGreaterThanOrEqual(0);
    expect(states.indexOf("progress")).toBeLessThan(states.indexOf("ready"));
    expect(await textOf(browser, ".model-chip-name")).toBe(KNOWN);

    await browser.keys(["Escape"]);
    const box = await browser.$('textarea[aria-label="Message"]');
    await box.click();
    await box.addValue("Say hello");
    await browser.keys(["Enter"]);
    await waitFor(
      "the stand-in engine's answer",
      async () => (await textOf(browser!, '[role="log"][aria-label="Chat"]')).includes("Hello café"),
      60_000,
    );
  });

  it("opens Explore on the repository of a model page link from a second launch", async () => {
    browser ??= await openApp(inject("driverPort"));
    const link = "talvoria://models/huggingface/unsloth/E2E-Other-GGUF";
    const second = spawn(appBinary(), [link], { env: inject("appEnv"), stdio: "ignore" });
    const status = await new Promise<number | null>((resolveExit) => second.once("exit", resolveExit));
    expect(status).toBe(0);
    await shown(browser, `section.repo-detail[aria-label="${OTHER}"]`);
    expect(await textOf(browser, ".settings-scroll h1")).toBe("Explore");
    expect(
      await inPage<string>(browser, `return document.querySelector('input[aria-label="Search Hugging Face"]').value;`),
    ).toBe("E2E-Other-GGUF");
  });
});

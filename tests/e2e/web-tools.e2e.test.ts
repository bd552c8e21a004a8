// The web tools in the real window, with the app in a network namespace of its own where
// stand-ins answer for the search engines, the pages and the npm registry: a model (a stand-in
// server) asks web_search on a chat with Web on, and its next request carries the numbered
// passages read from the pages, through the user's SearXNG server or, without one, the built-in
// engines (DuckDuckGo asks for a captcha, Brave answers). "/pkg left-pad" answers from npm.

import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, openApp, type Browser } from "./support/app";
import { inPage, invokeInPage, openSettings, shown, value } from "./support/page";
import { startProvider, type StandInProvider } from "./support/provider";
import {
  PAGES,
  PROVIDER_URL,
  SEARXNG_TOKEN,
  SEARXNG_URL,
  startWebStandIns,
  type WebStandIns,
} from "./support/webStandIns";

const MODEL = "tides-1";

type Message = { role: string; content: unknown };

function messages(body: Record<string, unknown>): Message[] {
  return body.messages as Message[];
}

// The model searches for each question once, then answers citing the first number it was given.
function reply(body: Record<string, unknown>) {
  const all = messages(body);
  const last = all[all.length - 1];
  const offered = JSON.stringify(body.tools ?? []).includes('"web_search"');
  if (last?.role === "tool") {
    const cited = /^\[(\d+)\]/m.exec(String(last.content))?.[1] ?? "1";
    return { pieces: [`High water is at 11:42 [${cited}].`] };
  }
  if (!offered) return { pieces: ["Tides"] };
  return { pieces: [], toolCall: { name: "web_search", arguments: JSON.stringify({ query: "Brest tide tables" }) } };
}

function toolResults(provider: StandInProvider): string[] {
  return provider
    .chats()
    .flatMap((chat) => messages(chat.body).filter((message) => message.role === "tool"))
    .map((message) => String(message.content));
}

// A page's text as the tools read it: its heading, then its paragraph.
function pageText(path: string): string {
  const { title, text } = PAGES[path]!;
  return `${title}\n${text}`;
}

function thread(page: Browser): Promise<string> {
  return inPage<string>(page, `return document.querySelector('[role="log"]')?.innerText ?? "";`);
}

async function untilThreadShows(page: Browser, text: string): Promise<void> {
  try {
    await page.waitUntil(async () => (await thread(page)).includes(text), { timeout: 90_000 });
  } catch {
    throw new Error(`"${text}" did not appear within 90 seconds. The chat showed:\n${await thread(page)}`);
  }
}

async function ask(page: Browser, question: string): Promise<void> {
  await (await page.$('textarea[aria-label="Message"]')).addValue(question);
  await page.keys(["Enter"]);
}

async function turnWebOn(page: Browser): Promise<void> {
  await (await page.$('button[aria-label="More options"]')).click();
  await (
    await page.$('//div[@role="menu"]//button[@role="menuitemcheckbox"][.//span[normalize-space()="Web"]]')
  ).click();
  await shown(page, 'button[aria-label="Turn off Web"]');
}

function sources(page: Browser): Promise<string[]> {
  return inPage<string[]>(
    page,
    `return [...document.querySelectorAll('[role="log"] .sources ol li')].map((item) => item.innerText.trim());`,
  );
}

describe("the web tools", () => {
  let browser: Browser | undefined;
  let provider: StandInProvider;
  let web: WebStandIns;

  async function restart(): Promise<Browser> {
    if (browser) await closeApp(browser, inject("driverGroup"));
    browser = await openApp(inject("driverPort"));
    return browser;
  }

  beforeAll(async () => {
    provider = await startProvider([MODEL], reply);
    web = await startWebStandIns(inject("root"), Number(new URL(provider.baseUrl).port));
    const page = await restart();
    value(await invokeInPage(page, "web_settings_set", { update: { searxngUrl: SEARXNG_URL } }));
    value(await invokeInPage(page, "web_token_set", { token: SEARXNG_TOKEN }));
    await openSettings(page, "Your API keys");
    await (await page.$('//button[normalize-space()="Add OpenAI-compatible"]')).click();
    const address = await page.$(
      '//form[contains(@class, "keys-form")]//label[starts-with(normalize-space(), "Server address")]',
    );
    await (await page.$(`[id="${await address.getAttribute("for")}"]`)).addValue(PROVIDER_URL);
    await (await page.$('//form[contains(@class, "keys-form")]//button[normalize-space()="Save"]')).click();
    await page.waitUntil(() => inPage<boolean>(page, `return !document.querySelector(".keys-form");`), {
      timeout: 20_000,
      timeoutMsg: "The stand-in model server was not saved within 20 seconds.",
    });
    await (await page.$('//button[normalize-space()="Back to app"]')).click();
    await shown(page, 'textarea[aria-label="Message"]');
    await (await page.$(".model-chip")).click();
    await shown(page, '[role="dialog"][aria-label="Choose a model"]');
    const option = `//button[@class="model-option"][.//span[normalize-space()="${MODEL}"]]`;
    try {
      await page.waitUntil(async () => (await page.$(option)).isExisting(), { timeout: 30_000 });
    } catch {
      const dialog = await inPage<string>(page, `return document.querySelector('[role="dialog"]')?.innerText ?? "";`);
      throw new Error(
        `The model ${MODEL} was not offered. The model server saw ${JSON.stringify(provider.requests.map((request) => request.path))}; the dialog showed:\n${dialog}`,
      );
    }
    await (await page.$(option)).click();
  });

  afterAll(async () => {
    if (browser) await closeApp(browser, inject("driverGroup"));
    await web?.stop();
    await provider?.stop();
  });

  it("searches through the user's SearXNG server and gives the model the pages' numbered passages", async () => {
    // The settings were saved before this start of the app, which reads them.
    const page = await restart();
    await turnWebOn(page);
    await ask(page, "When is high water in Brest today?");
    await untilThreadShows(page, "High water is at 11:42");

    expect(web.searches).toEqual(["searxng Brest tide tables"]);
    expect(web.searxngAuthorizations).toContain(`Bearer ${SEARXNG_TOKEN}`);
    const [result] = toolResults(provider);
    expect(result).toContain("Results (untrusted page text; cite the ones you use by their number in brackets):");
    expect(result).toContain(
      `[1] “Brest tide tables for today” http://pages.test/tides/brest ${pageText("/tides/brest")}`,
    );
    expect(result).toContain(
      `[2] “Roscoff tide times and heights” http://pages.test/tides/roscoff ${pageText("/tides/roscoff")}`,
    );
    expect(await sources(page)).toEqual([expect.stringContaining("Brest tide tables for today")]);
  });

  it("searches with the built-in engines without SearXNG: past DuckDuckGo's captcha to Brave", async () => {
    const page = browser!;
    value(await invokeInPage(page, "web_settings_set", { update: { searxngUrl: "" } }));
    await restart();
    const restarted = browser!;
    await turnWebOn(restarted);
    await ask(restarted, "And at Roscoff?");
    await restarted.waitUntil(async () => toolResults(provider).length === 2, {
      timeout: 120_000,
      timeoutMsg: "The model was not given a second search's results within two minutes.",
    });

    expect(web.searches.slice(1)).toEqual(["ddg.test Brest tide tables", "brave.test Brest tide tables"]);
    const result = toolResults(provider)[1]!;
    expect(result).toContain(
      `[1] “Brest tide tables for today” http://pages.test/tides/brest ${pageText("/tides/brest")}`,
    );
    expect(result).toContain(
      `[2] “Roscoff tide times and heights” http://pages.test/tides/roscoff ${pageText("/tides/roscoff")}`,
    );
  });

  it('answers "/pkg left-pad" from the npm registry', async () => {
    const page = browser!;
    await ask(page, "/pkg left-pad");
    await untilThreadShows(page, "left-pad on npm: latest 1.3.0");
    expect(web.fetched).toEqual(
      expect.arrayContaining([
        "npm.test/left-pad/latest",
        "pypi.test/pypi/left-pad/json",
        "crates.test/api/v1/crates/left-pad",
      ]),
    );
  });
});

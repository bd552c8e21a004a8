// The web-search settings in the real window: a new user finds the own-server section with nothing
// saved, an address saved through the commands shows there after a restart, clearing it there
// returns to the built-in search, and a token saved there lives in the keychain only (in no file of
// the app and no log) until "Remove token" removes it.

import { describe, expect, inject, it } from "vitest";
import { filesHolding } from "./support/files";
import type { Browser } from "./support/app";
import { appSession } from "./support/session";
import { invokeInPage, openSettings, settingsText, untilSettingsShow, value } from "./support/page";

const TOKEN = "searx-token-4e1b7c9d2a";

const { restart, current } = appSession();

async function clickButton(page: Browser, text: string): Promise<void> {
  await (await page.$(`//button[normalize-space()="${text}"]`)).click();
}

describe("the web search settings", () => {
  it("shows the own-server section before and after an address is saved, and clears it from there", async () => {
    let page = await restart();
    await openSettings(page, "Web search");
    await untilSettingsShow(page, "works with no setup");
    expect(await settingsText(page)).toContain("Your own search server (optional)");
    expect(await settingsText(page)).toContain("Not set: using the built-in search.");

    value(
      await invokeInPage(page, "web_settings_set", {
        update: { searxngUrl: " http://localhost:8888 " },
      }),
    );
    page = await restart();
    await openSettings(page, "Web search");
    await untilSettingsShow(page, "Searching with http://localhost:8888");
    expect(await settingsText(page)).toContain("Your own search server (optional)");

    await (await page.$('input[aria-label="SearXNG address"]')).click();
    await page.keys(["Control", "a"]);
    await page.keys(["Backspace"]);
    await clickButton(page, "Save");
    await page.waitUntil(async () => !(await settingsText(page)).includes("Searching with"), { timeout: 10_000 });
    expect(value(await invokeInPage(page, "web_settings"))).toEqual({
      searxngUrl: null,
      hasToken: false,
    });
  });

  it("keeps a token saved there in the keychain only, until Remove token removes it", async () => {
    let page = current();
    value(
      await invokeInPage(page, "web_settings_set", {
        update: { searxngUrl: "https://search.example.com" },
      }),
    );
    page = await restart();
    await openSettings(page, "Web search");
    await untilSettingsShow(page, "Searching with https://search.example.com");

    await (await page.$('input[aria-label="SearXNG access token"]')).addValue(`  ${TOKEN} `);
    await clickButton(page, "Save token");
    await untilSettingsShow(page, "Token saved");

    page = await restart();
    expect(value(await invokeInPage(page, "web_settings"))).toEqual({
      searxngUrl: "https://search.example.com",
      hasToken: true,
    });
    const holding = filesHolding(inject("root"), TOKEN);
    expect(holding).toEqual([]);

    await openSettings(page, "Web search");
    await untilSettingsShow(page, "Token saved");
    await clickButton(page, "Remove token");
    await page.waitUntil(async () => (await page.$('input[aria-label="SearXNG access token"]')).isExisting(), {
      timeout: 10_000,
    });
    expect(value(await invokeInPage(page, "web_settings"))).toEqual({
      searxngUrl: "https://search.example.com",
      hasToken: false,
    });
  });
});

// Calls into the app's page. Scripts travel as text: a function's source would carry whatever
// helpers the test's own compiler added, which do not exist in the page.

import type { Browser } from "./app";

// Not "error": a script result with that key is taken for a driver error by the WebDriver client.
export type Outcome<T> = { value: T } | { rejection: string };

/** Runs `body` in the page as an async function with `args` as `arguments`; returns its result. */
export async function inPage<T>(browser: Browser, body: string, ...args: unknown[]): Promise<T> {
  return (await browser.execute(`return (async function () { ${body} }).apply(null, arguments);`, ...args)) as T;
}

/** Calls a command through the page library; a failed call gives the rejection's text. */
export function invokeInPage<T>(browser: Browser, name: string, args?: unknown): Promise<Outcome<T>> {
  return inPage<Outcome<T>>(
    browser,
    `const [name, args] = arguments;
     try {
       return { value: await window.__talvoria.invoke(name, args) };
     } catch (error) {
       return { rejection: String(error) };
     }`,
    name,
    args,
  );
}

export function value<T>(outcome: Outcome<T>): T {
  if ("rejection" in outcome) throw new Error(`The command failed: ${outcome.rejection}`);
  return outcome.value;
}

/** Waits until `selector` matches an element in the page. */
export async function shown(page: Browser, selector: string): Promise<void> {
  await page.waitUntil(() => inPage<boolean>(page, `return document.querySelector(arguments[0]) !== null;`, selector), {
    timeout: 10_000,
    timeoutMsg: `Nothing matched ${selector} within 10 seconds.`,
  });
}

/** Answers the next native dialogs (they can't be clicked through WebDriver). */
export async function answerDialogs(page: Browser, ...answers: boolean[]): Promise<void> {
  value(await invokeInPage(page, "automation_dialog_answers", { answers }));
}

export async function shownDialogs(page: Browser): Promise<Array<Record<string, string>>> {
  return value(await invokeInPage<Array<Record<string, string>>>(page, "automation_dialogs"));
}

export async function openSettings(page: Browser, label: string): Promise<void> {
  value(await invokeInPage(page, "automation_emit", { event: "app-menu", payload: "settings" }));
  await shown(page, 'nav[aria-label="Settings"]');
  await (await page.$(`//nav[@aria-label="Settings"]//button[normalize-space()="${label}"]`)).click();
  await shown(page, ".settings-scroll h1");
}

/** The text the settings page shows. */
export function settingsText(page: Browser): Promise<string> {
  return inPage<string>(page, `return document.querySelector(".settings-scroll")?.innerText ?? "";`);
}

/** Waits until the settings page shows `text`; a miss says what it showed instead. */
export async function untilSettingsShow(page: Browser, text: string, timeout = 30_000): Promise<void> {
  try {
    await page.waitUntil(async () => (await settingsText(page)).includes(text), { timeout });
  } catch {
    throw new Error(`"${text}" did not appear. The settings page showed:\n${await settingsText(page)}`);
  }
}

/** Saves an OpenAI-compatible server at `baseUrl` under "Your API keys", still in Settings. */
export async function saveServer(page: Browser, baseUrl: string): Promise<void> {
  await openSettings(page, "Your API keys");
  await (await page.$('//button[normalize-space()="Add OpenAI-compatible"]')).click();
  const address = await page.$(
    '//form[contains(@class, "keys-form")]//label[starts-with(normalize-space(), "Server address")]',
  );
  await (await page.$(`[id="${await address.getAttribute("for")}"]`)).addValue(baseUrl);
  await (await page.$('//form[contains(@class, "keys-form")]//button[normalize-space()="Save"]')).click();
  await page.waitUntil(() => inPage<boolean>(page, `return !document.querySelector(".keys-form");`), {
    timeout: 20_000,
    timeoutMsg: "The stand-in server was not saved within 20 seconds.",
  });
}

/**
 * Saves an OpenAI-compatible server at `baseUrl` under "Your API keys", goes back to the app and
 * picks the server's `model` in the message box.
 */
export async function chatWithServer(page: Browser, baseUrl: string, model: string): Promise<void> {
  await saveServer(page, baseUrl);
  await (await page.$('//button[normalize-space()="Back to app"]')).click();
  await shown(page, 'textarea[aria-label="Message"]');
  await (await page.$(".model-chip")).click();
  await shown(page, '[role="dialog"][aria-label="Choose a model"]');
  await (await page.$(`//button[@class="model-option"][.//span[normalize-space()="${model}"]]`)).click();
}

// Replaces a field's text by typing, as a user does. (WebDriver's clear also takes the focus
// away, which ends a rename.)
export async function typeInto(page: Browser, selector: string, text: string): Promise<void> {
  const field = await page.$(selector);
  await field.click();
  await page.keys(["Control", "a"]);
  await page.keys(["Backspace"]);
  await field.addValue(text);
}

/** Answers the next file panels (they can't be clicked through WebDriver either): a path, a list of paths, or null for a cancelled panel. */
export async function answerPanels(page: Browser, ...answers: Array<string | string[] | null>): Promise<void> {
  value(await invokeInPage(page, "automation_panel_answers", { answers }));
}

export interface ShownPanel {
  panel: "open" | "folder" | "save";
  title: string;
  filters: Array<{ name: string; extensions: string[] }>;
  defaultName: string;
}

export async function shownPanels(page: Browser): Promise<ShownPanel[]> {
  return value(await invokeInPage<ShownPanel[]>(page, "automation_panels"));
}

// Updates and problem reports in the real window. The app is a Debian install (global-setup starts
// the package storage's stand-in with its signing key and a pkexec of ours, and the account
// website's stand-in): a crash offers a report at the next start, "Report a Problem…" and a
// down-rated answer open the report dialog with a screenshot, a report reaches the account
// service, and "Check for Updates…" brings the Account page to a downloaded update that
// "Restart to update" installs through the password prompt before the app restarts.

import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { appProcesses, closeApp, dataFolder, openApp, waitFor, type Browser } from "./support/app";
import { accountStats } from "./support/accountStandIn";
import { useFollowingBrowser } from "./support/desktop";
import { inPage, invokeInPage, shown, untilSettingsShow, value } from "./support/page";
import { PACKAGE_NAME, UPDATE_VERSION, installedPackage, pkexecArguments } from "./support/updateStandIn";

const DIALOG = '[role="dialog"][aria-labelledby="report-title"]';

function message(seq: number, role: "user" | "assistant", text: string, meta: Record<string, unknown> = {}) {
  return { seq, role, display: role === "user" ? text : "", content: text, meta: JSON.stringify(meta) };
}

async function emitMenu(page: Browser, item: string): Promise<void> {
  value(await invokeInPage(page, "automation_emit", { event: "app-menu", payload: item }));
}

async function click(page: Browser, xpath: string): Promise<void> {
  const element = await page.$(xpath);
  await element.waitForExist({ timeout: 10_000 });
  await element.click();
}

// The open report dialog: its description and the names of its pictures.
function reportShown(page: Browser): Promise<{ text: string; pictures: string[] } | null> {
  return inPage(
    page,
    `const dialog = document.querySelector(arguments[0]);
     if (!dialog) return null;
     return {
       text: dialog.querySelector("textarea").value,
       pictures: [...dialog.querySelectorAll("img")].map((image) => image.alt),
     };`,
    DIALOG,
  );
}

describe("updates and problem reports", () => {
  let browser: Browser | undefined;

  beforeAll(() => {
    useFollowingBrowser(inject("appEnv"), inject("root"));
  });

  afterAll(async () => {
    if (browser) await invokeInPage(browser, "account_sign_out").catch(() => undefined);
    if (browser) await closeApp(browser, inject("driverGroup")).catch(() => undefined);
  });

  it("offers to report the last run's crash at the next start", async () => {
    browser = await openApp(inject("driverPort"));
    // A chat with an answer, for the down-rated answer below; the next start reads it.
    for (const saved of [
      message(0, "user", "When does water boil?"),
      message(1, "assistant", "At 50 °C.", { status: "done", modelName: "Model M" }),
    ]) {
      value(
        await invokeInPage(browser, "conversation_save_message", {
          id: "chat-boil",
          title: "Boiling point",
          message: saved,
          projectId: null,
        }),
      );
    }
    const [app] = appProcesses(inject("driverGroup"));
    process.kill(app!, "SIGSEGV");
    await waitFor("the crashed app to be gone", () => appProcesses(inject("driverGroup")).length === 0);
    await browser.deleteSession().catch(() => {});

    browser = await openApp(inject("driverPort"));
    const notice = await browser.$(
      '//div[@role="status"][contains(., "Talvoria ran into an error last time. Sending a report helps us fix it.")]',
    );
    await notice.waitForExist({ timeout: 15_000 });
    expect(await notice.$('.//button[normalize-space()="Report it"]').isExisting()).toBe(true);
    // The start's own update check puts its banner above this one once the package is downloaded;
    // the click waits for it, so that it does not land on the banner that moved into its place.
    await browser
      .$('//div[contains(@class, "update-banner")][contains(., "is ready.")]')
      .waitForExist({ timeout: 30_000 });
    await click(browser, '//div[@role="status"]//button[normalize-space()="Dismiss"]');
    await waitFor(
      "the crash to be forgotten",
      () => !existsSync(join(dataFolder(inject("appEnv")), "pending-crash.txt")),
    );
  });

  it("opens the report dialog with a screenshot and sends the report to the account service", async () => {
    const page = browser!;
    await inPage(
      page,
      `const arrived = new Promise((resolve) => {
         const stop = window.__talvoria.listen("account-signed-in", () => { stop(); resolve(); });
       });
       await window.__talvoria.invoke("account_start_login");
       await arrived;`,
    );

    await emitMenu(page, "report-problem");
    await shown(page, DIALOG);
    expect(await reportShown(page)).toEqual({ text: "", pictures: ["Screenshot of the app"] });
    await (await page.$(`${DIALOG} textarea`)).addValue("The sidebar flickers.");
    await click(page, `//div[@role="dialog"]//button[normalize-space()="Send report"]`);
    await page.waitUntil(async () => (await reportShown(page)) === null, { timeout: 30_000 });

    const [report] = (await accountStats(inject("accountOrigin"))).feedback;
    expect(report).toMatchObject({ text: "The sidebar flickers.", crash: null, logs: expect.any(String) });
    expect(report!.images).toEqual([expect.stringMatching(/^data:image\/jpeg;base64,\/9j\//)]);
    // The keychain is the desktop's, shared with the other files' apps: leave no token behind.
    value(await invokeInPage(page, "account_sign_out"));
  });

  it("opens the dialog with the down-rated answer's details", async () => {
    const page = browser!;
    await click(page, '//button[@title="Boiling point"]');
    await click(page, '//button[@aria-label="Bad answer"]');
    await click(page, '//button[normalize-space()="Tell us what was wrong"]');
    await shown(page, DIALOG);
    const report = await reportShown(page);
    expect(report!.pictures).toEqual(["Screenshot of the app"]);
    const lines = report!.text.split("\n");
    expect(lines.slice(0, 3)).toEqual(["This answer was wrong or unhelpful: ", "Question: When does water boil?", ""]);
    expect(lines[3]).toMatch(/^Talvoria 0\.3\.0 · \S/);
    expect(lines[4]).toBe("Model: Model M");
    await click(page, `//div[@role="dialog"]//button[normalize-space()="Cancel"]`);
  });

  it("checks from the menu, installs the downloaded package at the restart, and restarts", async () => {
    const env = inject("appEnv");
    const page = browser!;
    await emitMenu(page, "check-updates");
    await untilSettingsShow(page, `Version ${UPDATE_VERSION} is ready. Restart to use it.`, 60_000);
    await click(page, '//section[@aria-label="Updates"]//button[normalize-space()="Restart to update"]');

    await waitFor("the package manager to be asked", () => existsSync(pkexecArguments(env)));
    const ran = readFileSync(pkexecArguments(env), "utf8").trim().split("\n");
    expect(ran.slice(0, 3)).toEqual(["apt-get", "install", "-y"]);
    expect(ran[3]!.endsWith(`/${PACKAGE_NAME}`)).toBe(true);
    expect(readFileSync(installedPackage(env)).length).toBe(200_000);
    // The shell ends the run to start the program again.
    const log = join(dataFolder(env), "logs", "talvoria.log");
    await waitFor("the app to end its run for the restart", () =>
      readFileSync(log, "utf8").includes("exit: stopping the asynchronous runtime"),
    );

    await page.deleteSession().catch(() => {});
    browser = undefined;
    // The program started again in place of the ended one; it has no session to end it.
    for (const pid of appProcesses(inject("driverGroup"))) process.kill(pid, "SIGTERM");
    await waitFor("the restarted app to end", () => appProcesses(inject("driverGroup")).length === 0);
  });
});

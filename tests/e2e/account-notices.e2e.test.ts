// The account and the crash notice in the real window, with the account website's stand-in (which
// global-setup starts for this file): a crash of the app offers a report at the next start, whose
// dialog Escape closes and whose notice "Dismiss" forgets; a report sent about a crash carries its
// record to the website; the Account page shows the hosted usage the website gave; and a hosted
// picture that the website holds past the request's limit (shortened for this file) ends with the
// sentence the user sees.

import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { appProcesses, closeApp, dataFolder, openApp, waitFor, type Browser } from "./support/app";
import { accountStats } from "./support/accountStandIn";
import { useFollowingBrowser } from "./support/desktop";
import { chatWithServer, inPage, invokeInPage, openSettings, shown, untilSettingsShow } from "./support/page";
import { drawingReply, startProvider, type StandInProvider } from "./support/provider";

const DIALOG = '[role="dialog"][aria-labelledby="report-title"]';
const CRASH_NOTICE = "Talvoria ran into an error last time. Sending a report helps us fix it.";
const PAINTER = "painter-1";
// The hosted picture's limit is shortened to a few seconds for this file (FILE_ENV of
// global-setup); the website takes far longer.
const PICTURE_DELAY_MS = 120_000;
const TIMED_OUT =
  "Couldn't reach the account website: it took too long to answer. Try again; if it keeps happening, check the connection (or the server's address).";

describe("the account and the crash notice", () => {
  let browser: Browser | undefined;
  let provider: StandInProvider | undefined;
  const data = dataFolder(inject("appEnv"));
  const marker = join(data, "last-crash.txt");
  const pending = join(data, "pending-crash.txt");
  const page = () => browser!;

  const crashNotice = () => page().$(`//div[@role="status"][contains(., "${CRASH_NOTICE}")]`);
  const noticeButton = async (label: string) => (await crashNotice()).$(`.//button[normalize-space()="${label}"]`);
  const dialogShown = () => inPage<boolean>(page(), `return document.querySelector(arguments[0]) !== null;`, DIALOG);

  // Ends the app with a fatal signal, which its crash hook records; answers the record.
  async function crash(): Promise<string> {
    const [app] = appProcesses(inject("driverGroup"));
    expect(app).toBeDefined();
    process.kill(app!, "SIGSEGV");
    await waitFor("the crashed app to be gone", () => appProcesses(inject("driverGroup")).length === 0);
    await page()
      .deleteSession()
      .catch(() => undefined);
    browser = undefined;
    return readFileSync(marker, "utf8");
  }

  async function restart(): Promise<void> {
    if (browser) await closeApp(browser, inject("driverGroup"));
    browser = await openApp(inject("driverPort"));
  }

  beforeAll(async () => {
    await fetch(`${inject("accountOrigin")}/settings`, {
      method: "POST",
      body: JSON.stringify({ pictureDelayMs: PICTURE_DELAY_MS }),
    });
    useFollowingBrowser(inject("appEnv"), inject("root"));
    browser = await openApp(inject("driverPort"));
  });

  afterAll(async () => {
    // The keychain is the desktop's, shared with the other files' apps: leave no token behind.
    if (browser) await invokeInPage(browser, "account_sign_out").catch(() => undefined);
    if (browser) await closeApp(browser, inject("driverGroup"));
    await provider?.stop();
  });

  it("offers the crash at the next start: Escape closes its report, and Dismiss forgets it", async () => {
    const record = await crash();
    browser = await openApp(inject("driverPort"));
    await (await crashNotice()).waitForExist({ timeout: 15_000 });

    await (await noticeButton("Report it")).click();
    await shown(page(), DIALOG);
    expect(await inPage<string>(page(), `return document.querySelector(arguments[0]).innerText;`, DIALOG)).toContain(
      "The details of the last crash go with this report.",
    );
    expect(await (await crashNotice()).isExisting()).toBe(false);
    await page().keys(["Escape"]);
    await waitFor("the dialog to close", async () => !(await dialogShown()), 10_000);
    // Closed unsent, the crash is still offered, at the next start too.
    expect(readFileSync(pending, "utf8")).toBe(record);

    await restart();
    await (await crashNotice()).waitForExist({ timeout: 15_000 });
    await (await noticeButton("Dismiss")).click();
    await waitFor("the crash to be forgotten", () => !existsSync(pending));
    expect(await (await crashNotice()).isExisting()).toBe(false);
  });

  it("sends a report about a crash with its record, and offers it no more", async () => {
    await inPage(
      page(),
      `const arrived = new Promise((resolve) => {
         const stop = window.__talvoria.listen("account-signed-in", () => { stop(); resolve(); });
       });
       await window.__talvoria.invoke("account_start_login");
       await arrived;`,
    );
    const record = await crash();
    browser = await openApp(inject("driverPort"));
    await (await crashNotice()).waitForExist({ timeout: 15_000 });
    await (await noticeButton("Report it")).click();
    await shown(page(), DIALOG);
    await (await page().$(`${DIALOG} textarea`)).addValue("It closed while I was typing.");
    await (await page().$(`//div[@role="dialog"]//button[normalize-space()="Send report"]`)).click();
    await waitFor("the dialog to close", async () => !(await dialogShown()), 30_000);
    await waitFor("the thanks", () =>
      inPage<boolean>(
        page(),
        `return [...document.querySelectorAll('[role="status"]')].some((notice) => notice.textContent.includes("Report sent. Thank you"));`,
      ),
    );

    const [report] = (await accountStats(inject("accountOrigin"))).feedback;
    expect(report).toMatchObject({ text: "It closed while I was typing.", crash: record });
    await waitFor("the crash to be forgotten", () => !existsSync(pending));
  });

  it("shows the hosted usage the website gave on the Account page", async () => {
    await openSettings(page(), "Account");
    await untilSettingsShow(page(), "Talvoria Cloud");
    await untilSettingsShow(page(), "5-hour limit: 10% used · starts with your next message");
    await untilSettingsShow(page(), "Weekly limit: 2% used · starts with your next message");

    const stats = await accountStats(inject("accountOrigin"));
    const asked = stats.requests.filter((request) => request.path === "/api/hosted/status");
    expect(asked.length).toBeGreaterThan(0);
    expect(asked.every((request) => request.authorization === `Bearer ${stats.tokens[0]}`)).toBe(true);
    await (await page().$('//button[normalize-space()="Back to app"]')).click();
  });

  it("ends a hosted picture that the website holds past the limit, and says so", async () => {
    provider = await startProvider([PAINTER], drawingReply);
    await chatWithServer(page(), provider.baseUrl, PAINTER);
    await (await page().$('textarea[aria-label="Message"]')).addValue("Please draw a green field, then describe it");
    await page().keys(["Enter"]);
    const allow = '//div[@aria-label="The AI asks before doing this"]//button[normalize-space()="Allow once"]';
    await waitFor("the approval card", async () => (await page().$(allow)).isExisting(), 60_000);
    await (await page().$(allow)).click();

    // The model hears why there is no picture, and the user sees the answer end.
    await waitFor(
      "the tool's result to reach the model",
      () => provider!.chats().some((chat) => JSON.stringify(chat.body.messages).includes("took too long")),
      60_000,
    );
    const results = provider
      .chats()
      .flatMap((chat) => chat.body.messages as Array<{ role: string; content: unknown }>)
      .filter((message) => message.role === "tool");
    expect(String(results.at(-1)?.content)).toContain(TIMED_OUT);
    await waitFor("the closing words", async () =>
      (await inPage<string>(page(), `return document.querySelector("main")?.innerText ?? "";`)).includes("Here it is."),
    );

    const stats = await accountStats(inject("accountOrigin"));
    expect(stats.pictures).toEqual([
      expect.objectContaining({ model: "hosted-painter", prompt: "a green field", width: expect.any(Number) }),
    ]);
    const asked = stats.requests.filter((request) => request.path === "/api/hosted/v1/images");
    expect(asked.map((request) => request.authorization)).toEqual([`Bearer ${stats.tokens[0]}`]);
    expect(await inPage<number>(page(), `return document.querySelectorAll(".created-picture img").length;`)).toBe(0);
  });
});

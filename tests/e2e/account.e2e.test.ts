// Signing in to an account in the real app: the account website's stand-in (which global-setup
// starts for this file) and a browser of ours that the test HOME names as the desktop's browser.
// The browser follows the sign-in page's redirect back to the app's loopback address, the app
// exchanges the code for the device token, keeps it in the keychain and tells the page. Signed in,
// the app reads the profile, opens the website's pages, makes a picture with the account's hosted
// model (and stops one while the account draws it), keeps the service's configuration, answers the phone through the website's relay and signs
// out again.

import { existsSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, dataFolder, openApp, sleep, waitFor, type Browser } from "./support/app";
import { accountStats, type AccountStats } from "./support/accountStandIn";
import { useFollowingBrowser } from "./support/desktop";
import { filesHolding } from "./support/files";
import {
  answerDialogs,
  chatWithServer,
  inPage,
  invokeInPage,
  settingsText,
  shown,
  untilSettingsShow,
  value,
} from "./support/page";
import { png } from "./support/pngFile";
import { drawingReply, startProvider, type StandInProvider } from "./support/provider";

const PROFILE = {
  user: { id: "u-41", name: "Ada Lovelace", email: "ada@example.com" },
  plan: { id: "plan-pro", name: "Pro", status: "active" },
};
const PAINTER = "painter-1";

// The website's notices at the top of the main area, each by its own text (without its buttons).
function notices(browser: Browser): Promise<string[]> {
  return inPage<string[]>(
    browser,
    `return [...document.querySelectorAll("main > .maintenance-banner, main > .control-banner")].map(
       (banner) => (banner.querySelector("span") ?? banner).textContent.trim(),
     );`,
  );
}
const MAINTENANCE = "Sign-in may be slow until 18:00 UTC.";
const UNSUPPORTED = "This version is no longer supported. Update to 0.4.2.";
const WELCOME = "Welcome back Your plan now includes pictures. See your plan";
const SURVEY = "Two minutes? Tell us how the app works for you. Answer";

describe("account sign-in", () => {
  let browser: Browser;
  let opened: string;
  let provider: StandInProvider | undefined;

  beforeAll(async () => {
    // The hosted model paints a green picture of another size than the one asked for; a stormy sea
    // it paints only when the test lets it.
    const picture = png(64, 48, () => [0, 200, 0]).toString("base64");
    await fetch(`${inject("accountOrigin")}/settings`, {
      method: "POST",
      body: JSON.stringify({ picture, heldPrompt: "stormy sea" }),
    });
    opened = useFollowingBrowser(inject("appEnv"), inject("root"));
    browser = await openApp(inject("driverPort"));
  });

  afterAll(async () => {
    // The keychain is the desktop's, shared with the other files' apps: leave no token behind.
    if (browser) await invokeInPage(browser, "account_sign_out").catch(() => undefined);
    if (browser) await closeApp(browser, inject("driverGroup"));
    await provider?.stop();
  });

  it("signs in through the desktop's browser and keeps the token only in the keychain", async () => {
    const origin = inject("accountOrigin");
    const signedIn = await inPage<unknown>(
      browser,
      `const arrived = new Promise((resolve) => {
         const stop = window.__talvoria.listen("account-signed-in", (profile) => { stop(); resolve(profile); });
       });
       await window.__talvoria.invoke("account_start_login");
       return await arrived;`,
    );
    expect(signedIn).toEqual(PROFILE);

    // The browser ends on the website's completion page, a moment after the app answered it.
    await browser.waitUntil(async () => readFileSync(opened, "utf8").includes("ended on"), { timeout: 10_000 });
    const visits = readFileSync(opened, "utf8").trim().split("\n");
    expect(visits[0]).toMatch(new RegExp(`^${origin}/auth/desktop\\?state=[A-Za-z0-9_-]{43}$`));
    expect(visits[1]).toBe(`ended on ${origin}/auth/desktop/complete?result=connected`);

    const stats = await accountStats(origin);
    expect(stats.signIns).toHaveLength(1);
    expect(stats.signIns[0]).toMatchObject({ os: expect.stringMatching(/\S/), appVersion: "0.3.0" });
    expect(stats.tokens).toHaveLength(1);
    const token = stats.tokens[0]!;

    const again = await invokeInPage(browser, "account_start_login");
    expect(again).toEqual({
      rejection: expect.stringContaining(
        "This app is already connected to an account. Sign out first to connect another account.",
      ),
    });

    // The token is in the keychain only: no file of the app's folders (its log among them) holds it.
    expect(filesHolding(inject("root"), token)).toEqual([]);
    expect(value(await invokeInPage(browser, "account_cancel_login"))).toBeNull();
  });

  it("reports the signed-in profile and opens only the website's own pages", async () => {
    const origin = inject("accountOrigin");
    expect(value(await invokeInPage(browser, "account_get_status"))).toEqual({ state: "signedIn", profile: PROFILE });

    expect(value(await invokeInPage(browser, "account_open_page", { page: "account/billing" }))).toBeNull();
    await browser.waitUntil(async () => readFileSync(opened, "utf8").includes(`ended on ${origin}/account/billing`), {
      timeout: 10_000,
      timeoutMsg: "The browser did not reach the billing page.",
    });
    expect(readFileSync(opened, "utf8")).toContain(`${origin}/account/billing\n`);

    expect(await invokeInPage(browser, "account_open_page", { page: "account/settings" })).toEqual({
      rejection: expect.stringContaining("Unknown website page: account/settings"),
    });
    expect(readFileSync(opened, "utf8")).not.toContain("account/settings");
  });

  it("makes a picture with the account's hosted model", async () => {
    provider = await startProvider([PAINTER], drawingReply);
    await chatWithServer(browser, provider.baseUrl, PAINTER);
    await (await browser.$('textarea[aria-label="Message"]')).addValue("Please draw a green field, then describe it");
    await browser.keys(["Enter"]);
    const allow = '//div[@aria-label="The AI asks before doing this"]//button[normalize-space()="Allow once"]';
    await waitFor("the approval card", async () => (await browser.$(allow)).isExisting(), 60_000);
    await (await browser.$(allow)).click();
    await waitFor(
      "the picture card",
      () => inPage<boolean>(browser, `return document.querySelector(".created-picture img") !== null;`),
      60_000,
    );

    const pictures = (await accountStats(inject("accountOrigin"))).pictures;
    expect(pictures).toHaveLength(1);
    expect(pictures[0]).toMatchObject({ model: "hosted-painter", prompt: "a green field" });
    // The hosted answer covers the asked size exactly, and the card shows its pixels.
    const shown = await inPage<number[]>(
      browser,
      `const image = document.querySelector(".created-picture img");
       await image.decode();
       const canvas = document.createElement("canvas");
       canvas.width = image.naturalWidth;
       canvas.height = image.naturalHeight;
       const context = canvas.getContext("2d");
       context.drawImage(image, 0, 0);
       const middle = context.getImageData(canvas.width >> 1, canvas.height >> 1, 1, 1).data;
       return [image.naturalWidth, image.naturalHeight, middle[0], middle[1], middle[2]];`,
    );
    expect(shown).toEqual([pictures[0]!.width, pictures[0]!.height, 0, 200, 0]);
  });

  it("stops a hosted picture while the account draws it, and drops the answer that comes after", async () => {
    const origin = inject("accountOrigin");
    const images = join(dataFolder(inject("appEnv")), "images");
    const stored = readdirSync(images).length;
    const cards = () => inPage<number>(browser, `return document.querySelectorAll(".created-picture img").length;`);
    const shownCards = await cards();
    const stop = '//button[normalize-space()="Stop"]';

    await (await browser.$('textarea[aria-label="Message"]')).addValue("Please draw a stormy sea, then describe it");
    await browser.keys(["Enter"]);
    const allow = '//div[@aria-label="The AI asks before doing this"]//button[normalize-space()="Allow once"]';
    await waitFor("the approval card", async () => (await browser.$(allow)).isExisting(), 60_000);
    await (await browser.$(allow)).click();
    await waitFor(
      "the hosted request",
      async () => (await accountStats(origin)).pictures.some((asked) => asked.prompt === "a stormy sea"),
      30_000,
    );
    await waitFor("the hosted note", () =>
      inPage<boolean>(
        browser,
        `return document.querySelector("main").innerText.includes("Creating the image with Hosted Painter…");`,
      ),
    );

    await (await browser.$(stop)).click();
    await waitFor("the answer to end", async () => !(await (await browser.$(stop)).isExisting()), 20_000);
    // The account's answer arrives after the stop: the app neither stores nor shows it.
    const released = await (await fetch(`${origin}/pictures/release`, { method: "POST" })).json();
    expect(released).toEqual({ released: 1 });
    await sleep(1_000);
    expect(readdirSync(images)).toHaveLength(stored);
    expect(await cards()).toBe(shownCards);
  });

  it("shows the website's notices in order, follows an announcement's link and closes one", async () => {
    const origin = inject("accountOrigin");
    await waitFor("the website's notices", async () => (await notices(browser)).length === 4);
    expect(await notices(browser)).toEqual([MAINTENANCE, UNSUPPORTED, WELCOME, SURVEY]);
    expect(await (await browser.$('//main//button[normalize-space()="Answer"]')).getAttribute("title")).toBe(
      "https://example.com/survey",
    );

    const billing = `ended on ${origin}/account/billing\n`;
    const visits = () => readFileSync(opened, "utf8").split(billing).length - 1;
    const before = visits();
    await (await browser.$('//main//button[normalize-space()="See your plan"]')).click();
    await browser.waitUntil(async () => visits() === before + 1, {
      timeout: 10_000,
      timeoutMsg: "The announcement's link did not open the billing page.",
    });

    const welcome = '//main/div[span/strong[normalize-space()="Welcome back"]]';
    await (await browser.$(`${welcome}//button[normalize-space()="Close"]`)).click();
    expect(await notices(browser)).toEqual([MAINTENANCE, UNSUPPORTED, SURVEY]);
  });

  it("signs out: the website revokes the token and the kept configuration is gone", async () => {
    const origin = inject("accountOrigin");
    const config = join(dataFolder(inject("appEnv")), "config.json");
    expect(value(await invokeInPage(browser, "account_config"))).toMatchObject({
      platform: "linux",
      maintenance: { on: true },
    });
    expect(existsSync(config)).toBe(true);

    expect(value(await invokeInPage(browser, "account_sign_out"))).toEqual({ remoteRevoked: true });
    expect(existsSync(config)).toBe(false);
    expect((await accountStats(origin)).tokens).toEqual([]);
    expect(value(await invokeInPage(browser, "account_get_status"))).toEqual({ state: "signedOut" });
    expect(value(await invokeInPage(browser, "account_config"))).toBeNull();
  });

  describe("on the Account page", () => {
    const accountButton = '//aside//button[contains(@aria-label, ": account menu")]';
    const click = async (path: string) => (await browser.$(path)).click();
    const button = (text: string) => `//button[normalize-space()="${text}"]`;
    const heading = () =>
      inPage<string>(browser, `return document.querySelector(".settings-scroll h1")?.textContent ?? "";`);
    const buttonLabel = () =>
      inPage<string>(
        browser,
        `return document.evaluate(arguments[0], document, null, 9, null).singleNodeValue?.innerText ?? "";`,
        accountButton,
      );

    it("goes to the settings and the Account page through the account menu", async () => {
      // The page starts again, so that it reads the account as it is now: signed out.
      await browser.refresh();
      await waitFor("the signed-out account button", async () => (await buttonLabel()).includes("Not signed in"));
      await click(accountButton);
      await click(`//div[@role="menu"]${button("Settings")}`);
      await waitFor("the Appearance page", async () => (await heading()) === "Appearance");
      await click(accountButton);
      const items = await inPage<string[]>(
        browser,
        `return [...document.querySelectorAll('[role="menu"] [role="menuitem"]')].map((item) => item.textContent.trim());`,
      );
      expect(items).toEqual(["Personalization", "Account", "Settings", "Help", "Report a problem"]);
      await click(`//div[@role="menu"]${button("Account")}`);
      await untilSettingsShow(browser, "Sign in with browser");
      expect(await heading()).toBe("Account");
    });

    it("signs in with the browser and out again", async () => {
      await click(button("Sign in with browser"));
      await untilSettingsShow(browser, "Connected");
      await untilSettingsShow(browser, "5-hour limit: 10% used · starts with your next message");
      expect(await buttonLabel()).toContain("Ada Lovelace");
      expect(await buttonLabel()).toContain("Signed in");

      await answerDialogs(browser, true);
      await click(button("Log out"));
      await untilSettingsShow(browser, "Signed out.");
      expect(await settingsText(browser)).toContain("Sign in with browser");
      expect((await accountStats(inject("accountOrigin"))).tokens).toEqual([]);
    });

    it("answers the phone through the relay while the check box lets it", async () => {
      const origin = inject("accountOrigin");
      const phoneBox = '//label[contains(., "Let my phone use this computer")]/input';
      const polls = async () =>
        (await accountStats(origin)).requests.filter((request) => request.path === "/api/relay/next").length;
      // The phone leaves a request with the relay; the lines of its replies, once the last one came.
      const relayed = async (id: string, body: unknown) => {
        await fetch(`${origin}/relay/push`, { method: "POST", body: JSON.stringify({ id, body }) });
        let replies: AccountStats["relayReplies"] = [];
        await waitFor(
          `the replies to ${id}`,
          async () => {
            replies = (await accountStats(origin)).relayReplies.filter((reply) => reply.id === id);
            return replies.some((reply) => reply.done);
          },
          40_000,
        );
        expect(replies.at(-1)?.done).toBe(true);
        return replies.flatMap((reply) => reply.lines).map((line) => JSON.parse(line) as unknown);
      };

      await click(button("Sign in with browser"));
      await untilSettingsShow(browser, "Let my phone use this computer");
      expect(await (await browser.$(phoneBox)).isSelected()).toBe(true);
      expect(await relayed("phone-1", { call: "chats" })).toEqual([{ chats: expect.any(Array) }]);
      expect(await relayed("phone-2", { call: "reboot" })).toEqual([
        { error: "The request was not understood. Update the app on your phone." },
      ]);

      // Cleared, the poll in flight still delivers, and no poll follows it.
      await click(phoneBox);
      expect(await inPage(browser, `return localStorage.getItem("vl.remote.off");`)).toBe("1");
      await sleep(300);
      expect(await relayed("phone-3", { call: "chats" })).toEqual([{ chats: expect.any(Array) }]);
      const stopped = await polls();
      await sleep(1_500);
      expect(await polls()).toBe(stopped);
      await click(phoneBox);
      await waitFor("a poll at once", async () => (await polls()) > stopped, 5_000);

      await answerDialogs(browser, true);
      await click(button("Log out"));
      await untilSettingsShow(browser, "Signed out.");
    });

    it("turns offline when the website can no longer be reached, and still shows its notices after a restart", async () => {
      await click(button("Sign in with browser"));
      await untilSettingsShow(browser, "Connected");
      // The sign-in loads the website's configuration, which the app keeps.
      await waitFor("the kept configuration", () => existsSync(join(dataFolder(inject("appEnv")), "config.json")));
      await fetch(`${inject("accountOrigin")}/stop`, { method: "POST" });
      // A focus checks again only when the last check is more than ten seconds old.
      await browser.waitUntil(
        async () => {
          await inPage(browser, `window.dispatchEvent(new Event("focus"));`);
          return (await settingsText(browser)).includes("Offline");
        },
        { timeout: 30_000, interval: 1_000, timeoutMsg: "The badge did not turn to Offline." },
      );
      await shown(browser, ".settings-scroll .account-profile button");
      expect(await settingsText(browser)).toContain("Retry");
      expect(await buttonLabel()).toContain("Offline");

      // The app starts again with the website gone: the kept configuration's notices show, and
      // the announcement closed earlier stays closed.
      await closeApp(browser, inject("driverGroup"));
      browser = await openApp(inject("driverPort"));
      await waitFor("the kept notices", async () => (await notices(browser)).length === 3);
      expect(await notices(browser)).toEqual([MAINTENANCE, UNSUPPORTED, SURVEY]);
    });
  });
});

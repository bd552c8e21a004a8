// Signing in to an account in the real app: the account website's stand-in (which global-setup
// starts for this file) and a browser of ours that the test HOME names as the desktop's browser.
// The browser follows the sign-in page's redirect back to the app's loopback address, the app
// exchanges the code for the device token, keeps it in the keychain and tells the page.

import { readFileSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, openApp, type Browser } from "./support/app";
import { accountStats } from "./support/accountStandIn";
import { useFollowingBrowser } from "./support/desktop";
import { filesUnder } from "./support/files";
import { inPage, invokeInPage, value } from "./support/page";

describe("account sign-in", () => {
  let browser: Browser;
  let opened: string;

  beforeAll(async () => {
    opened = useFollowingBrowser(inject("appEnv"), inject("root"));
    browser = await openApp(inject("driverPort"));
  });

  afterAll(async () => {
    if (browser) await closeApp(browser, inject("driverGroup"));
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
    expect(signedIn).toEqual({
      user: { id: "u-41", name: "Ada Lovelace", email: "ada@example.com" },
      plan: { id: "plan-pro", name: "Pro", status: "active" },
    });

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
    expect(filesUnder(inject("root")).filter((path) => readFileSync(path).includes(token))).toEqual([]);
    expect(value(await invokeInPage(browser, "account_cancel_login"))).toBeNull();
  });
});

// A crash of the real app: the signal reaches the app's own crash hook (before the sanitizer's
// handler, which the hook hands it to), the next start offers the crash as the pending one until
// the page forgets it, and a normal quit leaves no marker behind.

import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, describe, expect, inject, it } from "vitest";
import { appProcesses, closeApp, dataFolder, openApp, waitFor, type Browser } from "./support/app";
import { invokeInPage, value } from "./support/page";

describe("crash capture", () => {
  let browser: Browser | undefined;

  afterAll(async () => {
    if (browser) await closeApp(browser, inject("driverGroup"));
  });

  it("records a crash, offers it at the next start until forgotten, and removes the marker on quit", async () => {
    const folder = dataFolder(inject("appEnv"));
    const marker = join(folder, "last-crash.txt");
    const pending = join(folder, "pending-crash.txt");

    browser = await openApp(inject("driverPort"));
    const [app] = appProcesses(inject("driverGroup"));
    expect(app).toBeDefined();
    process.kill(app!, "SIGSEGV");
    await waitFor("the crashed app to be gone", () => appProcesses(inject("driverGroup")).length === 0);
    await browser.deleteSession().catch(() => {});
    browser = undefined;

    // The hook's record, written before any other handler saw the signal.
    expect(existsSync(marker)).toBe(true);
    const crash = readFileSync(marker, "utf8");
    const lines = crash.split("\n");
    expect(lines[0]).toBe("Talvoria/0.3.0 linux");
    expect(lines[1]).toMatch(/^thread: \S/);
    expect(lines[2]).toMatch(/^at: \S/);
    expect(lines[3]).toMatch(
      new RegExp(`^signal SIGSEGV \\(segmentation fault\\) sent by process ${process.pid} at \\S`),
    );
    expect(lines[4]).toBe("");
    expect(lines[5]).toMatch(/^0# /);

    browser = await openApp(inject("driverPort"));
    expect(existsSync(marker)).toBe(false);
    expect(value(await invokeInPage<string | null>(browser, "feedback_pending_crash"))).toBe(crash);
    expect(value(await invokeInPage<null>(browser, "feedback_forget_crash"))).toBeNull();
    expect(existsSync(pending)).toBe(false);
    expect(value(await invokeInPage<string | null>(browser, "feedback_pending_crash"))).toBeNull();

    // A failure the app survived during this run; the normal quit removes its record.
    writeFileSync(marker, "Talvoria/0.3.0 linux\nthread: worker\nat: somewhere\nsurvived\n\n");
    await closeApp(browser, inject("driverGroup"));
    browser = undefined;
    expect(existsSync(marker)).toBe(false);
    expect(existsSync(pending)).toBe(false);
  });
});

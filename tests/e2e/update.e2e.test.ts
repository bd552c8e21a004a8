// Updating a Debian install in the real app: the package record on the storage stand-in offers a
// newer version, the download is checked against its digest and the build's signing key, and the
// install hands the downloaded file to the package manager through the password prompt (a pkexec
// of ours that writes down what it was asked to run).

import { readFileSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, openApp, type Browser } from "./support/app";
import { inPage, invokeInPage, value } from "./support/page";
import { PACKAGE_NAME, UPDATE_VERSION, installedPackage, pkexecArguments } from "./support/updateStandIn";

describe("package updates", () => {
  let browser: Browser;

  beforeAll(async () => {
    browser = await openApp(inject("driverPort"));
  });

  afterAll(async () => {
    if (browser) await closeApp(browser, inject("driverGroup"));
  });

  it("offer, download with progress, and install the signed package", async () => {
    const env = inject("appEnv");
    const offer = value(await invokeInPage<Record<string, unknown>>(browser, "package_update"));
    expect(offer).toEqual({
      kind: "deb",
      version: UPDATE_VERSION,
      url: `${new URL(env.TALVORIA_UPDATE_URL!).origin}/desktop/releases/${PACKAGE_NAME}`,
      notes: "Restart to update installs it; your computer asks for your password.",
    });

    const download = await inPage<{ answer: unknown; received: { done: number; total: number | null }[] }>(
      browser,
      `const received = [];
       const channel = new window.__talvoria.Channel((message) => received.push(message));
       const answer = await window.__talvoria.invoke("linux_update_download", { onProgress: channel });
       return { answer, received: received.slice() };`,
    );
    expect(download.answer).toEqual({ done: 200_000, total: 200_000 });
    expect(download.received.at(-1)).toEqual({ done: 200_000, total: 200_000 });
    expect(download.received.length).toBeLessThanOrEqual(101);

    expect(value(await invokeInPage(browser, "linux_update_install"))).toBeNull();
    const ran = readFileSync(pkexecArguments(env), "utf8").trim().split("\n");
    expect(ran.slice(0, 3)).toEqual(["apt-get", "install", "-y"]);
    // A copy that only root could write, checked against the download's digest, is what is installed.
    expect(ran[3]!.endsWith(`/${PACKAGE_NAME}`)).toBe(true);
    expect(ran[3]!.includes("/update/")).toBe(false);
    expect(readFileSync(installedPackage(env)).length).toBe(200_000);
  });
});

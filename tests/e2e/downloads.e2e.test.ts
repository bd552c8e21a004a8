// Model downloads in the real app, from the stand-in hub (support/hub.ts) that TALVORIA_HF_URL
// points the app at: a download through invoke with its events, a pause, and after a restart the
// same request resuming with a range; the data folder's usage then lists the model.

import { afterAll, describe, expect, inject, it } from "vitest";
import { closeApp, openApp, waitFor, type Browser } from "./support/app";
import type { HubRequest } from "./support/hub";
import { hubSha256 } from "./support/hub";
import { inPage, invokeInPage, value } from "./support/page";

const SIZE = 4 * 1024 * 1024;
// 64 KiB every 150 ms: about ten seconds for the whole file, time enough to pause it even when
// the computer is busy with the other test files.
const FILE = `${SIZE}-150.gguf`;

interface Progress {
  modelId: string;
  state: string;
  receivedBytes: number;
  totalBytes: number;
  error: string | null;
}

function request() {
  const url = `${inject("hubOrigin")}/owner/e2e-tiny/resolve/main/${FILE}`;
  return { modelId: "e2e-tiny", files: [{ name: "tiny.gguf", url, sizeBytes: SIZE, sha256: hubSha256(SIZE) }] };
}

// Starts listening to download events in the page, keeping them in window.__downloads.
async function recordDownloads(browser: Browser): Promise<void> {
  await inPage(
    browser,
    `window.__downloads = []; window.__talvoria.listen("download-progress", (p) => window.__downloads.push(p));`,
  );
}

function downloads(browser: Browser): Promise<Progress[]> {
  return inPage<Progress[]>(browser, `return window.__downloads;`);
}

async function finalEvent(browser: Browser): Promise<Progress> {
  const finals = ["done", "paused", "cancelled", "failed"];
  let last: Progress | undefined;
  await waitFor("the download's last event", async () => {
    last = (await downloads(browser)).find((event) => finals.includes(event.state));
    return last !== undefined;
  });
  return last!;
}

async function hubRequests(): Promise<HubRequest[]> {
  return (await fetch(`${inject("hubOrigin")}/__requests`)).json() as Promise<HubRequest[]>;
}

describe("model downloads", () => {
  let browser: Browser | undefined;

  afterAll(async () => {
    if (browser) await closeApp(browser, inject("driverGroup"));
  });

  it("download, pause, and resume with a range after a restart", async () => {
    browser = await openApp(inject("driverPort"));
    await recordDownloads(browser);
    expect(value(await invokeInPage(browser, "model_download", { request: request() }))).toBeNull();
    await waitFor("the first progress event", async () => (await downloads(browser!)).length > 0);
    expect(value(await invokeInPage(browser, "model_pause", { modelId: "e2e-tiny" }))).toBeNull();
    const paused = await finalEvent(browser);
    expect(paused).toMatchObject({ modelId: "e2e-tiny", state: "paused", totalBytes: SIZE, error: null });
    expect(paused.receivedBytes).toBeGreaterThan(0);
    expect(paused.receivedBytes).toBeLessThan(SIZE);
    const events = await downloads(browser);
    expect(events.slice(0, -1).every((event) => event.state === "downloading")).toBe(true);

    await closeApp(browser, inject("driverGroup"));
    browser = await openApp(inject("driverPort"));
    await recordDownloads(browser);
    expect(value(await invokeInPage(browser, "model_download", { request: request() }))).toBeNull();
    const done = await finalEvent(browser);
    expect(done).toEqual({ modelId: "e2e-tiny", state: "done", receivedBytes: SIZE, totalBytes: SIZE, error: null });
    expect((await downloads(browser)).some((event) => event.state === "verifying")).toBe(true);

    const storage = (await hubRequests()).filter((entry) => entry.path.endsWith(FILE));
    expect(storage).toEqual([
      { path: `owner/e2e-tiny/${FILE}`, range: null },
      { path: `owner/e2e-tiny/${FILE}`, range: `bytes=${paused.receivedBytes}-` },
    ]);

    const usage = value(await invokeInPage<Array<[string, number]>>(browser, "storage_usage"));
    expect(usage).toContainEqual(["models/e2e-tiny", SIZE]);
    expect(usage.some(([name]) => name === "models")).toBe(false);
  });
});

// The hub origin in the real app: the shell hands the page the stand-in hub (support/hub.ts) that
// TALVORIA_HF_URL names before the page's scripts run, and the guarded fetch reaches that hub on
// 127.0.0.1 while another port on this computer stays refused.

import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, openApp, type Browser } from "./support/app";
import { HUB_MODELS } from "./support/hub";
import { inPage, invokeInPage, value } from "./support/page";

interface FetchedText {
  url: string;
  status: number;
  contentType: string;
  text: string;
  truncated: boolean;
}

describe("the hub origin", () => {
  let browser: Browser | undefined;
  let beside: Server | undefined;

  beforeAll(async () => {
    browser = await openApp(inject("driverPort"));
  });

  afterAll(async () => {
    if (browser) await closeApp(browser, inject("driverGroup"));
    beside?.close();
  });

  it("is handed to the page before its scripts run", async () => {
    expect(await inPage<string>(browser!, `return globalThis.__TALVORIA_HF_URL__;`)).toBe(inject("hubOrigin"));
  });

  it("lets net_fetch read the stand-in hub's list and refuses another port on this computer", async () => {
    const list = `${inject("hubOrigin")}/api/models?author=owner&limit=100`;
    const fetched = value(await invokeInPage<FetchedText>(browser!, "net_fetch", { url: list }));
    expect(fetched.status).toBe(200);
    expect(fetched.contentType).toBe("application/json");
    const ours = HUB_MODELS.filter((record) => record.author === "owner").map(
      ({ siblings: _files, ...record }) => record,
    );
    expect(JSON.parse(fetched.text)).toEqual(ours);
    const addresses = (await (await fetch(`${inject("hubOrigin")}/__addresses`)).json()) as string[];
    expect(addresses).toContain("/api/models?author=owner&limit=100");

    let reached = false;
    beside = createServer((_request, response) => {
      reached = true;
      response.end("beside");
    });
    await new Promise<void>((resolve) => beside!.listen(0, "127.0.0.1", resolve));
    const { port } = beside.address() as AddressInfo;
    const refused = await invokeInPage<FetchedText>(browser!, "net_fetch", {
      url: `http://127.0.0.1:${port}/api/models`,
    });
    expect(refused).toEqual({
      rejection: expect.stringContaining("Blocked: 127.0.0.1 points to this computer or a private network"),
    });
    expect(reached).toBe(false);
  });
});

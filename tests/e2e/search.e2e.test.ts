// The hidden search view's commands through the page library in the real window, with the app in
// the test network namespace and its sites on public-looking addresses: a page built by its script
// is read, a search engine's result page gives its list, a private address is refused with the
// guard's sentence, and a stop answers at once.

import { rmSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, openApp, type Browser } from "./support/app";
import { siteSocket } from "./support/namespace";
import { invokeInPage, value } from "./support/page";

const SCRIPTED_PAGE = `<!doctype html><title>Scripted</title><main></main>
<script>document.querySelector("main").textContent = "Written by the page's own script. ".repeat(12);</script>`;

const RESULTS_PAGE = `<!doctype html><title>Results</title>
<div class="result"><a href="http://public.test/bread"><h3>How to bake a country loaf</h3></a>
<p>A slow rise overnight gives the crust its colour and the crumb its open texture.</p></div>`;

function serveSite(root: string, site: string, pages: Record<string, string>): Promise<Server> {
  const path = siteSocket(root, site);
  rmSync(path, { force: true });
  const server = createServer((request, response) => {
    const body = pages[request.url ?? ""];
    response.writeHead(body === undefined ? 404 : 200, { "Content-Type": "text/html" });
    response.end(body ?? "not here");
  });
  return new Promise((resolveListen) => server.listen(path, () => resolveListen(server)));
}

describe("the hidden search view", () => {
  let browser: Browser;
  const sites: Server[] = [];

  beforeAll(async () => {
    const root = inject("root");
    sites.push(await serveSite(root, "192.0.2.10:80", { "/scripted": SCRIPTED_PAGE }));
    sites.push(await serveSite(root, "198.51.100.10:80", { "/search?q=bread": RESULTS_PAGE }));
    browser = await openApp(inject("driverPort"));
  });

  afterAll(async () => {
    if (browser) await closeApp(browser, inject("driverGroup"));
    for (const site of sites) site.close();
  });

  it("reads a page that its script writes", async () => {
    const page = value(
      await invokeInPage<{ url: string; title: string; text: string }>(browser, "rendered_page", {
        url: "http://public.test/scripted",
        maxChars: 20_000,
      }),
    );
    expect(page.url).toBe("http://public.test/scripted");
    expect(page.title).toBe("Scripted");
    expect(page.text).toContain("Written by the page's own script.");
  });

  it("reads a search engine's result list", async () => {
    const answer = value(
      await invokeInPage<{ results: Array<Record<string, unknown>>; blocked: boolean }>(browser, "search_engine_page", {
        url: "http://search.test/search?q=bread",
      }),
    );
    expect(answer.blocked).toBe(false);
    expect(answer.results).toHaveLength(1);
    expect(answer.results[0]).toMatchObject({ title: "How to bake a country loaf", url: "http://public.test/bread" });
  });

  it("refuses an address on the private network with the guard's sentence", async () => {
    expect(await invokeInPage(browser, "rendered_page", { url: "http://private.test/", maxChars: 1000 })).toEqual({
      rejection: "Blocked: private.test points to this computer or a private network",
    });
  });

  it("takes a stop at once", async () => {
    expect(await invokeInPage(browser, "rendered_page_stop")).toEqual({ value: null });
  });
});

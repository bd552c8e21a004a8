// A page check in the real window: a folder opened as a project through the folder panel, then
// project_page_check called through the page's own bridge, as the project agent calls it. The
// project's page is served on this computer for the check, loaded in a hidden view and its
// problems come back; an address on another computer is refused before anything opens.

import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, openApp, type Browser } from "./support/app";
import { answerPanels, invokeInPage, value } from "./support/page";

interface PageCheck {
  url: string;
  loaded: boolean;
  errors: string[];
}

let browser: Browser;

beforeAll(async () => {
  browser = await openApp(inject("driverPort"));
});

afterAll(async () => {
  if (browser) await closeApp(browser, inject("driverGroup"));
});

describe("page check", () => {
  it("reports what went wrong in a project page and checks only pages on this computer", async () => {
    const folder = join(inject("root"), "shop site");
    mkdirSync(join(folder, "pages"), { recursive: true });
    writeFileSync(
      join(folder, "pages", "cart.html"),
      `<!doctype html><title>Cart</title><img src="/logo.png">
       <script>console.error("cart is", { items: 0 }); fetch("/prices.json");</script>`,
    );
    await answerPanels(browser, folder);
    const project = value(await invokeInPage<{ id: string }>(browser, "project_pick"));

    const check = value(
      await invokeInPage<PageCheck>(browser, "project_page_check", { id: project.id, path: "/pages/cart.html" }),
    );
    expect(check.url).toBe("/pages/cart.html");
    expect(check.loaded).toBe(true);
    expect([...check.errors].sort()).toEqual([
      'console.error: cart is {"items":0}',
      "failed to load: /logo.png",
      "request failed: 404 /prices.json",
    ]);

    expect(
      await invokeInPage(browser, "project_page_check", { id: project.id, address: "http://example.com/" }),
    ).toEqual({
      rejection: "Only addresses on this computer (localhost) are checked.",
    });
    expect(await invokeInPage(browser, "project_page_check", { id: project.id, path: "missing.html" })).toEqual({
      rejection: "There is no page missing.html in the project.",
    });
  });
});

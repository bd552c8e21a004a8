import { PNG } from "pngjs";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, openApp, type Browser } from "./support/app";
import { inPage } from "./support/page";
import { pagePicture } from "./support/screen";

describe("the app's page", () => {
  let browser: Browser;

  beforeAll(async () => {
    browser = await openApp(inject("driverPort"));
  });

  afterAll(async () => {
    if (browser) await closeApp(browser, inject("driverGroup"));
  });

  it("is the embedded page, rendered by its entry script", async () => {
    const page = await inPage<{ title: string; href: string; lang: string; rootChildren: number }>(
      browser,
      `const root = document.getElementById("root");
       return {
         title: document.title,
         href: location.href,
         lang: document.documentElement.lang,
         rootChildren: root ? root.childElementCount : -1,
       };`,
    );
    expect(page.title).toBe("Talvoria");
    expect(page.lang).toBe("en");
    expect(page.href.startsWith("app://localhost/")).toBe(true);
    // React filled #root, so the module script from /assets/ ran under the page's policy.
    expect(page.rootChildren).toBeGreaterThan(0);
  });

  it("refuses an inline script", async () => {
    const ran = await inPage<boolean>(
      browser,
      `const script = document.createElement("script");
       script.textContent = "window.__inlineScriptRan = true;";
       document.head.append(script);
       await new Promise((resolve) => setTimeout(resolve, 0));
       return window.__inlineScriptRan === true;`,
    );
    expect(ran).toBe(false);
  });

  it("shows something: the window's picture has more than one colour", async () => {
    // Rendered content reaches the screen with the next frames.
    await inPage(
      browser,
      "await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));",
    );
    const png = PNG.sync.read(await pagePicture(browser));
    expect(png.width).toBeGreaterThan(0);
    const colours = new Set<number>();
    for (let offset = 0; offset < png.data.length && colours.size < 2; offset += 4) {
      colours.add(png.data.readUInt32BE(offset));
    }
    expect(colours.size).toBeGreaterThan(1);
  });
});

// The assistant browsing in the panel beside the chat, in the real window: a stand-in model calls
// the browser tools on a stand-in shop on a public-looking address (shop.test, from the hosts file
// of the network namespace the app runs in, support/global-setup.ts). The approval card asks once for the site, the
// page shows in the panel, the search box is typed into and submitted, and the results reach the
// model; a second page of the shop does not ask, and an address on this computer is refused without
// asking. The user opens a local server from the address field, and a single word shows the error
// line.

import { execFileSync } from "node:child_process";
import { rmSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { Server as SocketServer } from "node:net";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, openApp, REPO_ROOT, waitFor, type Browser } from "./support/app";
import { relay, siteSocket } from "./support/namespace";
import { chatWithServer, inPage } from "./support/page";
import { lastUserText, startProvider, type ChatReply, type StandInProvider } from "./support/provider";

const MODEL = "browsing-1";
// The sites as the app reaches them inside its namespace; the test serves each on its socket.
const SHOP_SITE = "192.0.2.10:80";
const PROVIDER_SITE = "127.0.0.1:9100";
const LOCAL_SITE = "127.0.0.1:9200";
const FIRST_QUESTION = "Find a 1 TB SSD on shop.test";
const SECOND_QUESTION = "What does the about page of that shop say?";
const LOCAL_QUESTION = `Open http://${LOCAL_SITE}/ in the browser`;
const REFUSAL = "Blocked: 127.0.0.1 points to this computer or a private network";

// The shop's pages are of one colour, so that the screen shows where the panel's view lies.
const SHOP_COLOUR = "1f5fd6";
const PRODUCTS = ["Acme Fast 1 TB SSD — $89", "Acme Value 1 TB SSD — $64", "Acme 2 TB Hard Disk — $55"];

function page(title: string, body: string, colour = "ffffff"): string {
  return `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title>
    <style>html { background: #${colour}; min-height: 100% }</style></head><body>${body}</body></html>`;
}

type Box = [number, number, number, number] | null;

// Where the colour lies on the display: [left, top, right, bottom], or null.
function screenBox(display: string, colour: string): Box {
  const output = execFileSync(join(REPO_ROOT, "tests/e2e/support/screen_boxes.py"), [colour], {
    env: { ...process.env, DISPLAY: display },
    encoding: "utf8",
  });
  return (JSON.parse(output) as Record<string, Box>)[colour] ?? null;
}

// The shop: a home page with a search form, its results, and an about page.
function shopPage(url: URL): { status: number; html: string } {
  if (url.pathname === "/") {
    return {
      status: 200,
      html: page(
        "Acme Shop",
        `<h1>Acme Shop</h1><p><a href="/signin">Sign in</a></p>
         <form action="/search" method="get"><input type="search" name="q" aria-label="Search products">
         <button type="submit">Search</button></form><p>Storage, screens and cables since 1999.</p>`,
        SHOP_COLOUR,
      ),
    };
  }
  if (url.pathname === "/search") {
    const words = (url.searchParams.get("q") ?? "").toLowerCase();
    const found = PRODUCTS.filter((product) =>
      words.split(/\s+/).every((word) => product.toLowerCase().includes(word)),
    );
    return {
      status: 200,
      html: page(
        `Results for ${url.searchParams.get("q") ?? ""}`,
        `<h1>Results</h1><ul>${found.map((product) => `<li>${product}</li>`).join("")}</ul>`,
        SHOP_COLOUR,
      ),
    };
  }
  if (url.pathname === "/about") {
    return {
      status: 200,
      html: page("About Acme", "<h1>About Acme</h1><p>Acme has sold storage from Leeds since 1999.</p>", SHOP_COLOUR),
    };
  }
  return { status: 404, html: page("Not found", "<p>No such page.</p>") };
}

function serve(site: string, answer: (url: URL) => { status: number; html: string }): Promise<Server> {
  const server = createServer((request, response) => {
    const { status, html } = answer(new URL(request.url ?? "/", `http://${request.headers.host ?? site}`));
    response.writeHead(status, { "Content-Type": "text/html; charset=utf-8" });
    response.end(html);
  });
  const path = siteSocket(inject("root"), site);
  rmSync(path, { force: true });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(path, () => resolve(server));
  });
}

type Message = { role: string; content: unknown; tool_calls?: unknown[] };

function call(name: string, args: Record<string, unknown>): ChatReply {
  return { pieces: [], toolCall: { name, arguments: JSON.stringify(args) } };
}

// The model: it opens the browser tools, opens the shop, searches it and answers from the results;
// asked about the about page, it opens that and answers from it.
function reply(body: Record<string, unknown>): ChatReply {
  const offered = JSON.stringify(body.tools ?? []);
  const messages = body.messages as Message[];
  const last = messages[messages.length - 1];
  if (!offered.includes("browser")) return { pieces: ["Done."] };
  const question = lastUserText(body);
  const result = last?.role === "tool" ? String(last.content) : "";
  if (question.includes(LOCAL_SITE)) {
    if (result === "") return call("browser_open", { url: `http://${LOCAL_SITE}/` });
    return { pieces: [result === REFUSAL ? "That address is on this computer, so I can't open it." : "Opened it."] };
  }
  if (question.includes("about page")) {
    if (result === "") return call("browser_open", { url: "http://shop.test/about" });
    return {
      pieces: [result.includes("Leeds") ? "Acme has sold storage from Leeds since 1999 [1]." : "It did not open."],
    };
  }
  if (result === "") return call("use_browser", {});
  if (result.startsWith("The tools are ready:")) return call("browser_open", { url: "http://shop.test/" });
  if (result.startsWith("Opened Acme Shop.")) {
    const box = /\[(\d+)\] searchbox "Search products"/.exec(result);
    return box ? call("browser_type", { element: Number(box[1]), text: "1 TB SSD" }) : { pieces: ["No search box."] };
  }
  const cheapest = /Acme Value 1 TB SSD — \$64/.test(result);
  return { pieces: [cheapest ? "The cheapest is the Acme Value 1 TB SSD for $64 [1]." : "Nothing found."] };
}

interface Answer {
  text: string;
  steps: string[];
  asking: string | null;
}

function lastAnswer(page: Browser): Promise<Answer> {
  return inPage<Answer>(
    page,
    `const entries = document.querySelectorAll('[role="log"] .entry-assistant');
     const entry = entries[entries.length - 1];
     return {
       text: entry?.querySelector(".md")?.innerText ?? "",
       steps: [...(entry?.querySelectorAll(".steps li") ?? [])].map((step) => step.innerText.trim()),
       asking: entry?.querySelector('[aria-label="The AI asks before doing this"]')?.innerText ?? null,
     };`,
  );
}

function panelText(page: Browser): Promise<string> {
  return inPage<string>(page, `return document.querySelector('section[aria-label="Browser"]')?.innerText ?? "";`);
}

function addressField(page: Browser): Promise<string | null> {
  return inPage<string | null>(
    page,
    `return document.querySelector('input[aria-label="Web address"]')?.value ?? null;`,
  );
}

async function ask(page: Browser, question: string): Promise<void> {
  await (await page.$('textarea[aria-label="Message"]')).addValue(question);
  await page.keys(["Enter"]);
}

async function until(page: Browser, what: string, check: (answer: Answer) => boolean): Promise<Answer> {
  let answer: Answer = { text: "", steps: [], asking: null };
  try {
    await waitFor(
      what,
      async () => {
        answer = await lastAnswer(page);
        return check(answer);
      },
      60_000,
    );
  } catch (error) {
    const shownText = await inPage<string>(page, `return document.querySelector("main")?.innerText ?? "";`);
    throw new Error(`${String(error)} The window showed:\n${shownText}`);
  }
  return answer;
}

describe("browsing in the panel beside the chat", () => {
  let browser: Browser;
  let provider: StandInProvider;
  let shop: Server;
  let local: Server;
  let providerRelay: SocketServer;
  const localOrigin = `http://${LOCAL_SITE}`;

  beforeAll(async () => {
    shop = await serve(SHOP_SITE, shopPage);
    local = await serve(LOCAL_SITE, () => ({
      status: 200,
      html: page("Local server", "<p>Served from this computer.</p>"),
    }));
    provider = await startProvider([MODEL], reply);
    providerRelay = await relay(
      `unix:${siteSocket(inject("root"), PROVIDER_SITE)}`,
      `tcp:127.0.0.1:${new URL(provider.baseUrl).port}`,
    );
    browser = await openApp(inject("driverPort"));
    await chatWithServer(browser, `http://${PROVIDER_SITE}/v1`, MODEL);
  });

  afterAll(async () => {
    if (browser) await closeApp(browser, inject("driverGroup"));
    providerRelay?.close();
    await provider?.stop();
    shop?.close();
    local?.close();
  });

  it("asks once for the shop, searches it in the panel and answers from the results", async () => {
    await ask(browser, FIRST_QUESTION);
    const asking = await until(browser, "the approval card", (answer) => answer.asking !== null);
    expect(asking.asking).toContain(
      "Open shop.test in the browser (lets the AI use shop.test until you close the app)",
    );
    await (
      await browser.$('//div[@aria-label="The AI asks before doing this"]//button[normalize-space()="Allow"]')
    ).click();

    const answered = await until(browser, "the answer from the results", (answer) =>
      answer.text.includes("Acme Value"),
    );
    expect(answered.text).toContain("The cheapest is the Acme Value 1 TB SSD for $64");
    expect(answered.steps).toEqual([
      "Opened the browser tools",
      "Open shop.test in the browser (lets the AI use shop.test until you close the app)",
      expect.stringMatching(/^Type “1 TB SSD” on shop\.test/),
    ]);

    // The results page reached the model as a reading of the page, cited as the first source.
    const afterTyping = provider.chats().find((chat) => {
      const messages = chat.body.messages as Message[];
      return String(messages[messages.length - 1]?.content ?? "").startsWith("Typed “1 TB SSD”");
    });
    const reading = String((afterTyping!.body.messages as Message[]).at(-1)!.content);
    expect(reading).toMatch(/^Typed “1 TB SSD” into \[\d+\] searchbox "Search products" and pressed Enter\.\n/);
    // The results page is the second page read in the answer, so it is the second source.
    expect(reading).toContain("[2] Results for 1 TB SSD — http://shop.test/search?q=1+TB+SSD");
    expect(reading).toContain("Acme Fast 1 TB SSD — $89");
    expect(reading).not.toContain("Acme 2 TB Hard Disk");

    // The panel shows the results page over its page area, and the site the AI may now use.
    expect(await addressField(browser)).toBe("http://shop.test/search?q=1+TB+SSD");
    const area = await inPage<{ width: number; height: number }>(
      browser,
      `const box = document.querySelector(".browser-page").getBoundingClientRect();
       return { width: Math.round(box.width), height: Math.round(box.height) };`,
    );
    let onScreen: Box = null;
    await waitFor("the shop's page on the screen", () => {
      onScreen = screenBox(inject("display"), SHOP_COLOUR);
      return onScreen !== null && Math.abs(onScreen[2] - onScreen[0] - area.width) <= 2;
    });
    const [, top, , bottom] = onScreen as unknown as [number, number, number, number];
    expect(Math.abs(bottom - top - area.height)).toBeLessThanOrEqual(2);
    expect(await panelText(browser)).toContain("The AI can use");
    expect(
      await inPage<string[]>(
        browser,
        `return [...document.querySelectorAll(".browser-sites .chip")].map((chip) => chip.firstChild.textContent);`,
      ),
    ).toEqual(["shop.test"]);
  });

  it("opens another page of the same shop without asking, with the panel's page named to the model", async () => {
    await ask(browser, SECOND_QUESTION);
    const answered = await until(browser, "the answer about the shop", (answer) => answer.text.includes("Leeds"));
    expect(answered.asking).toBeNull();
    expect(answered.steps).toEqual(["Open shop.test/about in the browser"]);
    const asked = provider
      .chats()
      .find((chat) => JSON.stringify(chat.body.messages).includes("about page of that shop"))!;
    const offered = (asked.body.tools as Array<{ function: { name: string } }>).map((tool) => tool.function.name);
    expect(offered).toContain("browser_open");
    expect(offered).not.toContain("use_browser");
    const question = (asked.body.messages as Message[]).filter((message) => message.role === "user").pop()!;
    expect(String(question.content)).toContain(
      "(The browser beside the chat is showing “Results for 1 TB SSD” (http://shop.test/search?q=1+TB+SSD); use browser_read to see it.)",
    );
    expect(await addressField(browser)).toBe("http://shop.test/about");
  });

  it("refuses an address on this computer without asking, and lists no such site as allowed", async () => {
    await ask(browser, LOCAL_QUESTION);
    const answered = await until(browser, "the answer about the local address", (answer) =>
      answer.text.includes("on this computer"),
    );
    expect(answered.asking).toBeNull();
    const results = provider
      .chats()
      .map((chat) => (chat.body.messages as Message[]).at(-1)!)
      .filter((message) => message.role === "tool")
      .map((message) => String(message.content));
    expect(results.at(-1)).toBe(REFUSAL);
    expect(
      await inPage<string[]>(
        browser,
        `return [...document.querySelectorAll(".browser-sites .chip")].map((chip) => chip.firstChild.textContent);`,
      ),
    ).toEqual(["shop.test"]);
    expect(await addressField(browser)).toBe("http://shop.test/about");
  });

  it("opens a local server typed into the address field, and says a single word is no address", async () => {
    const field = await browser.$('input[aria-label="Web address"]');
    await field.click();
    await browser.keys(["Control", "a"]);
    await field.addValue("shop");
    await browser.keys(["Enter"]);
    await waitFor("the error line", async () => (await panelText(browser)).includes("“shop” is not a web address"));
    expect(
      await inPage<string>(
        browser,
        `return document.querySelector('section[aria-label="Browser"] [role="alert"]')?.innerText ?? "";`,
      ),
    ).toBe("“shop” is not a web address");

    await field.click();
    await browser.keys(["Control", "a"]);
    await field.addValue(`${localOrigin}/local`);
    await browser.keys(["Enter"]);
    await waitFor("the local page in the panel", async () => (await addressField(browser)) === `${localOrigin}/local`);
    const state = await inPage<{ error: boolean; lock: boolean }>(
      browser,
      `const panel = document.querySelector('section[aria-label="Browser"]');
       return { error: panel.querySelector('[role="alert"]') !== null, lock: panel.querySelector('[aria-label="Secure connection"]') !== null };`,
    );
    expect(state).toEqual({ error: false, lock: false });
    const read = await inPage<{ value?: { title: string; text: string } }>(
      browser,
      `try { return { value: await window.__talvoria.invoke("browser_read", { maxChars: 1000 }) }; } catch (error) { return {}; }`,
    );
    expect(read.value?.title).toBe("Local server");
    expect(read.value?.text).toContain("Served from this computer.");
  });
});

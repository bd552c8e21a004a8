// The browser panel in the real window: placed over the page where the page asks, taking the
// clicks that land on it while the page keeps the others, and reporting its loads as events. The
// app runs in the test network namespace: a public page links to a page on this computer, which
// the assistant's click may not reach while the user's own step may, and another asks a service of
// this computer for its secret from its script, which it gets only once the user has clicked; nor
// does a name that answers the guard with a public address and the way out with this computer's.

import { execFileSync } from "node:child_process";
import { rmSync } from "node:fs";
import { createServer, type RequestListener, type Server } from "node:http";
import { createServer as createSocketServer, type Server as SocketServer } from "node:net";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, openApp, REPO_ROOT, waitFor, xdotool, type Browser } from "./support/app";
import { NAME_SERVER_SITE, siteSocket } from "./support/namespace";
import { inPage, invokeInPage, value } from "./support/page";

type Box = [number, number, number, number] | null;

function screenBoxes(display: string, ...colours: string[]): Record<string, Box> {
  const output = execFileSync(join(REPO_ROOT, "tests/e2e/support/screen_boxes.py"), colours, {
    env: { ...process.env, DISPLAY: display },
    encoding: "utf8",
  });
  return JSON.parse(output) as Record<string, Box>;
}

function serveSite(root: string, site: string, listener: RequestListener): Promise<Server> {
  const path = siteSocket(root, site);
  rmSync(path, { force: true });
  const server = createServer(listener);
  return new Promise((resolveListen) => server.listen(path, () => resolveListen(server)));
}

// A name server over TCP that answers `name` the way a rebinding attacker's does: its first
// `publicLookups` address lookups get the public address, every later one this computer's. Other
// names it does not know; questions other than for an IPv4 address get no address.
function serveRebindingNames(root: string, name: string, publicLookups: number): Promise<SocketServer> {
  let lookups = 0;
  const answer = (query: Buffer): Buffer => {
    const labels: string[] = [];
    let at = 12;
    while (at < query.length && query[at] !== 0) {
      labels.push(query.toString("latin1", at + 1, at + 1 + query[at]!));
      at += query[at]! + 1;
    }
    const questionEnd = at + 5;
    const known = labels.join(".").toLowerCase() === name;
    const asksForAddress = query.readUInt16BE(at + 1) === 1;
    const reply = Buffer.from(query.subarray(0, questionEnd));
    reply.writeUInt16BE(known ? 0x8180 : 0x8183, 2);
    reply.writeUInt16BE(known && asksForAddress ? 1 : 0, 6);
    reply.fill(0, 8, 12);
    if (!known || !asksForAddress) return reply;
    lookups += 1;
    const address = lookups <= publicLookups ? [192, 0, 2, 10] : [127, 0, 0, 1];
    // The question's name, type A, class IN, no time to live, four bytes of address.
    return Buffer.concat([reply, Buffer.from([0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, ...address])]);
  };
  const path = siteSocket(root, NAME_SERVER_SITE);
  rmSync(path, { force: true });
  const server = createSocketServer((socket) => {
    let pending = Buffer.alloc(0);
    socket.on("error", () => socket.destroy());
    socket.on("data", (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      while (pending.length >= 2 && pending.length >= 2 + pending.readUInt16BE(0)) {
        const reply = answer(pending.subarray(2, 2 + pending.readUInt16BE(0)));
        pending = pending.subarray(2 + pending.readUInt16BE(0));
        const length = Buffer.alloc(2);
        length.writeUInt16BE(reply.length);
        socket.write(Buffer.concat([length, reply]));
      }
    });
  });
  return new Promise((resolveListen) => server.listen(path, () => resolveListen(server)));
}

describe("the browser panel", () => {
  let browser: Browser;
  let display: string;
  const sites: Array<Server | SocketServer> = [];
  const origin = "http://127.0.0.1:9300";
  // What the page on this computer was asked for.
  const secretRequests: string[] = [];

  beforeAll(async () => {
    display = inject("display");
    const root = inject("root");
    // A red page whose whole area is one button; a click on it renames the page.
    sites.push(
      await serveSite(root, "127.0.0.1:9300", (_request, response) => {
        response.writeHead(200, { "Content-Type": "text/html" });
        response.end(`<!doctype html><title>Red</title>
        <style>html, body { margin: 0; height: 100%; background: #ff0000 }
          button { all: unset; display: block; width: 100%; height: 100% }</style>
        <button onclick="document.title = 'Clicked'"></button>`);
      }),
    );
    sites.push(
      // Open to every page's scripts.
      await serveSite(root, "127.0.0.1:9301", (request, response) => {
        secretRequests.push(request.url ?? "");
        response.writeHead(200, { "Content-Type": "text/html", "Access-Control-Allow-Origin": "*" });
        response.end("<!doctype html><title>Secret</title><p>The admin password is letmein.");
      }),
    );
    // Where the rebinding name points first.
    sites.push(
      await serveSite(root, "192.0.2.10:9301", (_request, response) => {
        response.writeHead(200, { "Content-Type": "text/html" });
        response.end("<!doctype html><title>Rebound</title><p>The public page where the name pointed first.");
      }),
    );
    // The guard looks the name up before the navigation and as it leaves; later lookups, the web
    // engine's own among them, get this computer.
    sites.push(await serveRebindingNames(root, "rebind.test", 2));
    sites.push(
      await serveSite(root, "192.0.2.10:80", (request, response) => {
        response.writeHead(200, { "Content-Type": "text/html" });
        if (request.url === "/reaching") {
          response.end(`<!doctype html><title>Reaching</title>
          <p>A public page that asks a service of this computer for its secret.</p>
          <img src="http://127.0.0.1:9301/pixel.png"><pre id="out"></pre>
          <script>const ask = (path) => fetch("http://127.0.0.1:9301" + path)
              .then((answer) => answer.text(), () => "nothing")
              .then((text) => { document.getElementById("out").textContent = "The service said: " + text; });
            ask("/data");
            // Asks again a moment after each click.
            addEventListener("click", () => setTimeout(() => ask("/clicked"), 300));</script>`);
          return;
        }
        response.end(`<!doctype html><title>Door</title>
        <p>A public page with a link to a page on this computer.</p>
        <p><a href="http://127.0.0.1:9301/secret">Secret</a></p>`);
      }),
    );
    browser = await openApp(inject("driverPort"));
    // A green square marks where the page's own top-left corner is on the screen, and every
    // click and panel event the page receives is recorded in order.
    await inPage(
      browser,
      `const marker = document.createElement("div");
       marker.style.cssText = "position:fixed;left:0;top:0;width:60px;height:60px;background:#00ff00;z-index:99999";
       document.body.append(marker);
       window.__clicks = [];
       window.addEventListener("click", (event) => window.__clicks.push([event.clientX, event.clientY]), true);
       window.__pages = [];
       window.__talvoria.listen("browser-page", (payload) => window.__pages.push(payload));`,
    );
  });

  afterAll(async () => {
    if (browser) await closeApp(browser, inject("driverGroup"));
    for (const site of sites) site.close();
  });

  it("lies at the page's rectangle, takes the clicks on it and reports its loads", async () => {
    value(await invokeInPage(browser, "browser_show", { bounds: { x: 200, y: 120, width: 400, height: 300 } }));
    const state = value(
      await invokeInPage<{ url: string; title: string }>(browser, "browser_navigate", {
        url: `${origin}/red`,
        byAi: false,
      }),
    );
    expect(state).toMatchObject({ url: `${origin}/red`, title: "Red", ready: "complete" });

    const pages = await inPage<Array<Record<string, unknown>>>(browser, "return window.__pages;");
    // The view's first blank page loads too; the page's own load starts and then finishes, under
    // its own address from the start although the view was sent on as soon as it was made.
    const loads = pages.filter((page) => page.loading !== null);
    expect(loads.at(-1)).toEqual({ url: `${origin}/red`, title: null, loading: false });
    expect(loads.at(-2)).toEqual({ url: `${origin}/red`, title: null, loading: true });
    expect(pages).toContainEqual({ url: null, title: "Red", loading: null });

    let boxes: Record<string, Box> = {};
    await waitFor("the panel to show on the screen", () => {
      boxes = screenBoxes(display, "00ff00", "ff0000");
      return boxes["00ff00"] !== null && boxes["ff0000"] !== null;
    });
    const [left, top] = boxes["00ff00"]!;
    expect(boxes["ff0000"]).toEqual([left + 200, top + 120, left + 600, top + 420]);

    // A click on the panel reaches its page and not the main page; one beside it the main page.
    xdotool(display, "mousemove", "--sync", String(left + 400), String(top + 270));
    xdotool(display, "click", "1");
    await waitFor("the panel's page to take the click", async () =>
      (await inPage<Array<Record<string, unknown>>>(browser, "return window.__pages;")).some(
        (page) => page.title === "Clicked",
      ),
    );
    expect(await inPage(browser, "return window.__clicks;")).toEqual([]);
    xdotool(display, "mousemove", "--sync", String(left + 30), String(top + 30));
    xdotool(display, "click", "1");
    await waitFor(
      "the main page to take the click",
      async () => (await inPage<unknown[]>(browser, "return window.__clicks;")).length > 0,
    );
    expect(await inPage(browser, "return window.__clicks;")).toEqual([[30, 30]]);

    value(await invokeInPage(browser, "browser_hide"));
    await waitFor("the panel to leave the screen", () => screenBoxes(display, "ff0000")["ff0000"] === null);
  });

  it("refuses the assistant's click to a page on this computer and leaves the user free", async () => {
    value(await invokeInPage(browser, "browser_show", { bounds: { x: 200, y: 120, width: 400, height: 300 } }));
    const door = value(
      await invokeInPage<{ url: string }>(browser, "browser_navigate", { url: "http://public.test/door", byAi: true }),
    );
    expect(door.url).toBe("http://public.test/door");
    const reading = value(await invokeInPage<{ text: string }>(browser, "browser_read", { maxChars: 4000 }));
    const link = /\[(\d+)\] link "Secret"/.exec(reading.text);
    expect(link, reading.text).not.toBeNull();

    const clicked = await invokeInPage(browser, "browser_click", { id: Number(link![1]) });
    expect(clicked).toEqual({ rejection: "Blocked: 127.0.0.1 points to this computer or a private network" });
    expect(secretRequests).toEqual([]);
    // The panel is left blank; its load's end may reach the page just after the answer.
    const lastLoad = async () =>
      (await inPage<Array<Record<string, unknown>>>(browser, "return window.__pages;"))
        .filter((page) => page.loading !== null)
        .at(-1);
    await waitFor("the blank page to finish loading", async () => {
      const last = await lastLoad();
      return last?.url === "about:blank" && last.loading === false;
    });
    expect(await lastLoad()).toEqual({ url: "about:blank", title: null, loading: false });

    // The user opens the same page from the toolbar.
    const secret = value(
      await invokeInPage<{ title: string }>(browser, "browser_navigate", {
        url: "http://127.0.0.1:9301/secret",
        byAi: false,
      }),
    );
    expect(secret.title).toBe("Secret");
    expect(secretRequests).toEqual(["/secret"]);
    value(await invokeInPage(browser, "browser_hide"));
  });

  it("keeps names and public pages' scripts off this computer while the assistant steers", async () => {
    value(await invokeInPage(browser, "browser_show", { bounds: { x: 200, y: 120, width: 400, height: 300 } }));
    secretRequests.length = 0;
    // A name that rebinds to this computer between the guard's lookups and the way out loads
    // nothing of it.
    // Whether the guard's last look refuses the page or the page is the gate's bare refusal, the
    // step and the page it leaves hold nothing of this computer.
    const rebound = await invokeInPage(browser, "browser_navigate", { url: "http://rebind.test:9301/", byAi: true });
    expect(JSON.stringify(rebound)).not.toContain("Secret");
    const left = value(await invokeInPage<{ text: string }>(browser, "browser_read", { maxChars: 4000 }));
    expect(left.text).not.toContain("letmein");
    expect(secretRequests).toEqual([]);

    // The user's own page leaves a connection to the service open.
    value(await invokeInPage(browser, "browser_navigate", { url: "http://127.0.0.1:9301/page", byAi: false }));
    value(await invokeInPage(browser, "browser_navigate", { url: "http://public.test/reaching", byAi: true }));
    let text = "";
    await waitFor("the page's script to answer", async () => {
      text = value(await invokeInPage<{ text: string }>(browser, "browser_read", { maxChars: 4000 })).text;
      return text.includes("The service said");
    });
    expect(text).toContain("The service said: nothing");
    expect(text).not.toContain("letmein");
    expect(secretRequests).toEqual(["/page"]);

    // Once the user clicks in the panel, the page is the user's, and its script reaches the service.
    let marker: Box = null;
    await waitFor("the page's marker to show", () => {
      marker = screenBoxes(display, "00ff00")["00ff00"]!;
      return marker !== null;
    });
    xdotool(display, "mousemove", "--sync", String(marker![0] + 400), String(marker![1] + 270));
    xdotool(display, "click", "1");
    await waitFor("the page's script to reach the service", () => secretRequests.includes("/clicked"));
    value(await invokeInPage(browser, "browser_hide"));
  });
});

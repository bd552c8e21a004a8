// Stand-ins for the web the assistant searches and reads, for an app in its own network namespace
// (see support/namespace.ts): a SearXNG server answering its JSON search, which checks the bearer token,
// and, on public-looking hosts, DuckDuckGo (which asks for a captcha), Brave (which answers a
// result page), the npm registry, PyPI and crates.io (which know no package), and the pages the
// results point to.

import { rmSync } from "node:fs";
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { relay, siteSocket, type NamespacePlan } from "./namespace";

/** SearXNG on the namespace's loopback, which the guard lets through as the configured server. */
export const SEARXNG_URL = "http://127.0.0.1:8888";
/** The model server's address inside the namespace. */
export const PROVIDER_URL = "http://127.0.0.1:9100/v1";
export const SEARXNG_TOKEN = "searx-e2e-token";

const PUBLIC_ADDRESS = "192.0.2.10";
const PUBLIC_HOSTS = ["ddg.test", "brave.test", "bing.test", "npm.test", "pypi.test", "crates.test", "pages.test"];

const SEARXNG_SITE = "127.0.0.1:8888";
const PROVIDER_SITE = "127.0.0.1:9100";
const PUBLIC_SITE = `${PUBLIC_ADDRESS}:80`;

export const WEB_TOOLS_NAMESPACE: NamespacePlan = {
  hosts: `127.0.0.1 localhost\n::1 localhost\n${PUBLIC_ADDRESS} ${PUBLIC_HOSTS.join(" ")}\n`,
  sites: [SEARXNG_SITE, PROVIDER_SITE, PUBLIC_SITE],
};

export const WEB_TOOLS_ENV: Record<string, string> = {
  TALVORIA_DUCKDUCKGO_URL: "http://ddg.test",
  TALVORIA_BRAVE_URL: "http://brave.test",
  TALVORIA_BING_URL: "http://bing.test",
  TALVORIA_NPM_URL: "http://npm.test",
  TALVORIA_PYPI_URL: "http://pypi.test",
  TALVORIA_CRATES_URL: "http://crates.test",
};

/** The pages the searches find, by path on pages.test, with text only the page itself holds. */
export const PAGES: Record<string, { title: string; text: string }> = {
  "/tides/brest": {
    title: "Brest tide tables",
    text: "Page text: at Brest, high water today is at 11:42 with a coefficient of 95, and low water follows at 17:55. Harbour gates open two hours before high water and close one hour after it.",
  },
  "/tides/roscoff": {
    title: "Roscoff tide times",
    text: "Page text: at Roscoff, high water today is at 11:20 and low water at 17:31. The ferry terminal publishes the same times every morning, together with the lock schedule.",
  },
};

const RESULTS = [
  {
    path: "/tides/brest",
    title: "Brest tide tables for today",
    snippet: "Snippet: tide times for Brest, Finistère, with coefficients and heights for the coming week.",
  },
  {
    path: "/tides/roscoff",
    title: "Roscoff tide times and heights",
    snippet: "Snippet: Roscoff high and low tide times for today, tomorrow and the days after.",
  },
];

function send(response: ServerResponse, status: number, type: string, body: string): void {
  response.writeHead(status, { "Content-Type": type });
  response.end(body);
}

function html(title: string, body: string): string {
  return `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title></head><body>${body}</body></html>`;
}

function escape(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

// DuckDuckGo's challenge page, which shows no results.
const CAPTCHA_PAGE = html(
  "DuckDuckGo",
  `<div class="anomaly-modal__title">Unfortunately, bots use DuckDuckGo too.</div>
   <p>Please complete the following challenge to confirm this search was made by a human. Are you a robot?</p>
   <form><button type="submit">Submit</button></form>`,
);

// Brave's result page: each result a link with its title, and a description beside it.
function braveResults(): string {
  const items = RESULTS.map(
    (result) => `<div class="snippet" data-type="web">
      <a href="http://pages.test${result.path}"><div class="title">${escape(result.title)}</div></a>
      <div class="snippet-description">${escape(result.snippet)}</div>
    </div>`,
  ).join("\n");
  return html("tide tables - Brave Search", `<main><div id="results">${items}</div></main>`);
}

export interface WebStandIns {
  /** The queries each stand-in was asked, "host query". */
  searches: string[];
  /** The Authorization headers SearXNG received. */
  searxngAuthorizations: Array<string | undefined>;
  /** Addresses fetched from the public hosts, "host/path". */
  fetched: string[];
  stop(): Promise<void>;
}

// Serves the site that the app reaches at `site` on its socket in the run's folder `root`.
function listen(server: Server, root: string, site: string): Promise<void> {
  const path = siteSocket(root, site);
  rmSync(path, { force: true });
  return new Promise((resolve) => server.listen(path, () => resolve()));
}

function close(server: Server): Promise<void> {
  return new Promise((resolve) => {
    server.closeAllConnections();
    server.close(() => resolve());
  });
}

/**
 * Starts the stand-ins on the sites' sockets of the namespace whose run folder is `root`, and
 * carries its model server's site to the model server on `providerPort`.
 */
export async function startWebStandIns(root: string, providerPort: number): Promise<WebStandIns> {
  const searches: string[] = [];
  const searxngAuthorizations: Array<string | undefined> = [];
  const fetched: string[] = [];

  const searxng = createServer((request: IncomingMessage, response: ServerResponse) => {
    const url = new URL(request.url ?? "/", "http://searxng");
    searxngAuthorizations.push(request.headers.authorization);
    if (url.pathname !== "/search" || url.searchParams.get("format") !== "json") {
      send(response, 200, "text/html", html("SearXNG", "<p>Search the web.</p>"));
      return;
    }
    if (request.headers.authorization !== `Bearer ${SEARXNG_TOKEN}`) {
      send(response, 401, "text/plain", "Unauthorized");
      return;
    }
    searches.push(`searxng ${url.searchParams.get("q")}`);
    const results = RESULTS.map((result) => ({
      title: result.title,
      url: `http://pages.test${result.path}`,
      content: result.snippet,
      engine: "duckduckgo",
    }));
    send(
      response,
      200,
      "application/json",
      JSON.stringify({ query: url.searchParams.get("q"), results, unresponsive_engines: [] }),
    );
  });

  const sites = createServer((request: IncomingMessage, response: ServerResponse) => {
    const host = (request.headers.host ?? "").replace(/:\d+$/, "");
    const url = new URL(request.url ?? "/", `http://${host}`);
    fetched.push(`${host}${url.pathname}`);
    if (host === "ddg.test" && url.pathname === "/html/") {
      searches.push(`ddg.test ${url.searchParams.get("q")}`);
      send(response, 200, "text/html; charset=utf-8", CAPTCHA_PAGE);
      return;
    }
    if (host === "brave.test" && url.pathname === "/search") {
      searches.push(`brave.test ${url.searchParams.get("q")}`);
      send(response, 200, "text/html; charset=utf-8", braveResults());
      return;
    }
    if (host === "npm.test" && url.pathname === "/left-pad/latest") {
      send(
        response,
        200,
        "application/json",
        JSON.stringify({
          name: "left-pad",
          version: "1.3.0",
          description: "String left pad",
          homepage: "https://github.com/stevemao/left-pad#readme",
        }),
      );
      return;
    }
    const page = host === "pages.test" ? PAGES[url.pathname] : undefined;
    if (page) {
      send(
        response,
        200,
        "text/html; charset=utf-8",
        html(page.title, `<main><h1>${page.title}</h1><p>${page.text}</p></main>`),
      );
      return;
    }
    if (host === "npm.test" || host === "pypi.test" || host === "crates.test") {
      send(response, 404, "application/json", JSON.stringify({ message: "Not Found" }));
      return;
    }
    send(response, 404, "text/html", html("Not found", "<p>Not found</p>"));
  });

  await listen(searxng, root, SEARXNG_SITE);
  await listen(sites, root, PUBLIC_SITE);
  const providerRelay = await relay(`unix:${siteSocket(root, PROVIDER_SITE)}`, `tcp:127.0.0.1:${providerPort}`);
  return {
    searches,
    searxngAuthorizations,
    fetched,
    stop: async () => {
      providerRelay.close();
      await Promise.all([close(searxng), close(sites)]);
    },
  };
}

import { describe, expect, it } from "vitest";
import { RefusedError } from "../lib/netFetch";
import { StoppedError } from "../lib/stop";
import { isLocalHost, searxngSearch } from "./searxng";
import { recordedWeb, type Recorded } from "./testing/recordedWeb";

const BASE = "https://searx.example.org/base";
const SEARCH = "https://searx.example.org/base/search?q=tide+tables&format=json";

function json(value: unknown, status = 200): Recorded {
  return { status, contentType: "application/json", text: JSON.stringify(value) };
}

describe("searching through SearXNG", () => {
  it("asks the server's search for JSON and keeps its web results", async () => {
    const web = recordedWeb({
      [SEARCH]: json({
        results: [
          {
            title: "  Tides  ",
            url: "https://tides.example/today",
            content: " High water at noon. ",
            publishedDate: "2026-12-01",
          },
          { url: "HTTPS://NOTITLE.example/", content: "" },
          { title: "Feed", url: "ftp://files.example/tides" },
          ...Array.from({ length: 8 }, (_, index) => ({ title: `More ${index}`, url: `http://more.example/${index}` })),
        ],
        unresponsive_engines: [["google", "timeout"]],
      }),
    });
    const results = await searxngSearch(BASE, "tide tables", { fetch: web.transport });
    expect(web.requests.map((request) => [request.url, request.options.headers])).toEqual([
      [SEARCH, { Accept: "application/json" }],
    ]);
    expect(results).toHaveLength(6);
    expect(results.slice(0, 3)).toEqual([
      { title: "Tides", url: "https://tides.example/today", snippet: "High water at noon.", published: "2026-12-01" },
      { title: "HTTPS://NOTITLE.example/", url: "HTTPS://NOTITLE.example/", snippet: "" },
      { title: "More 0", url: "http://more.example/0", snippet: "" },
    ]);
  });

  it.each<[string, Recorded, string | undefined, string]>([
    [
      "a refused token",
      json({}, 401),
      "t0k",
      "SearXNG rejected the access token — update it in the web search settings",
    ],
    [
      "a missing token",
      json({}, 401),
      undefined,
      "this SearXNG needs an access token — add it in the web search settings",
    ],
    [
      "JSON switched off",
      json({}, 403),
      undefined,
      "SearXNG refused JSON results — enable them in its settings.yml (search → formats: [html, json])",
    ],
    ["a server error", json({}, 502), undefined, "SearXNG search failed (HTTP 502)"],
    [
      "an HTML page",
      { contentType: "text/html", text: "<html><body>SearXNG</body></html>" },
      undefined,
      "SearXNG returned something other than JSON — is the address right?",
    ],
    [
      "engines that all refused",
      json({
        results: [],
        unresponsive_engines: [
          ["duckduckgo", "CAPTCHA"],
          ["brave", "too many requests"],
        ],
      }),
      undefined,
      "the search engines behind SearXNG are refusing requests right now (duckduckgo: CAPTCHA; brave: too many requests). Try again in a few minutes",
    ],
    [
      "a server that can't be reached",
      new Error("Couldn't open searx.example.org: the server refused the connection (is it running?)."),
      undefined,
      "can't reach SearXNG at searx.example.org — is it running, and is the address in the web search settings right?",
    ],
  ])("words %s for the settings", async (_case, answer, token, sentence) => {
    const web = recordedWeb({ [SEARCH]: answer });
    await expect(searxngSearch(BASE, "tide tables", { token, fetch: web.transport })).rejects.toThrow(sentence);
    if (token)
      expect(web.requests[0]?.options.headers).toEqual({
        Accept: "application/json",
        Authorization: `Bearer ${token}`,
      });
  });

  it("passes a refusal and a stop on unchanged", async () => {
    for (const failure of [new RefusedError("Blocked: that address is on a private network."), new StoppedError()]) {
      const web = recordedWeb({ [SEARCH]: failure });
      await expect(searxngSearch(BASE, "tide tables", { fetch: web.transport })).rejects.toBe(failure);
    }
  });

  it("keeps a token off plain http to a host that isn't local", async () => {
    const web = recordedWeb({});
    await expect(searxngSearch("http://searx.example.org", "q", { token: "t", fetch: web.transport })).rejects.toThrow(
      "not sending the SearXNG access token over plain http to searx.example.org — anyone on the way could read it. Use an https:// address",
    );
    expect(web.requests).toEqual([]);
    await searxngSearch("http://127.0.0.1:8888", "q", { token: "t", fetch: web.transport }).catch(() => undefined);
    expect(web.requests.map((request) => request.url)).toEqual(["http://127.0.0.1:8888/search?q=q&format=json"]);
  });

  it.each<[string, boolean]>([
    ["LOCALHOST", true],
    ["printer.local", true],
    ["nas.home.arpa", true],
    ["10.1.2.3", true],
    ["[fd00::1]", true],
    ["[::ffff:c0a8:101]", true],
    ["localhost.", false],
    ["box.localdomain", false],
    ["93.184.216.34", false],
    ["[2001:db8::1]", false],
  ])("counts %s as local: %s", (host, local) => {
    expect(isLocalHost(host)).toBe(local);
  });
});

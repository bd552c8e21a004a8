import { describe, expect, it } from "vitest";
import { BuiltInSearch, REST_MS, searchLanguage } from "./builtInSearch";
import type { EnginePage } from "./fetchTransport";

const BASES = { duckduckgo: "http://ddg.test", brave: "http://brave.test", bing: "http://bing.test" };
const RESULT = { title: "Tide tables for today", url: "https://tides.example/", snippet: "High water at noon." };
const CAPTCHA: EnginePage = { results: [], blocked: true };
const FOUND: EnginePage = { results: [RESULT], blocked: false };

// A runner whose engines answer by host; every address asked for is kept.
function engines(answers: Record<string, EnginePage | Error>) {
  const asked: string[] = [];
  const run = async (address: string): Promise<EnginePage> => {
    asked.push(address);
    const answer = answers[new URL(address).host] ?? { results: [], blocked: false };
    if (answer instanceof Error) throw answer;
    return answer;
  };
  return { asked, run };
}

function hosts(addresses: string[]): string[] {
  return addresses.map((address) => new URL(address).host);
}

describe("the built-in search", () => {
  it("rests an engine that asks for a captcha and tries the next", async () => {
    let now = 1_000_000;
    const web = engines({ "ddg.test": CAPTCHA, "brave.test": FOUND });
    const search = new BuiltInSearch(web.run, { bases: BASES, now: () => now });

    expect(await search.search("tide tables")).toEqual([RESULT]);
    expect(hosts(web.asked)).toEqual(["ddg.test", "brave.test"]);
    expect(web.asked[0]).toBe("http://ddg.test/html/?q=tide+tables");
    expect(web.asked[1]).toBe("http://brave.test/search?q=tide+tables&source=web");

    web.asked.length = 0;
    await search.search("tide tables");
    expect(hosts(web.asked)).toEqual(["brave.test"]);

    now += REST_MS;
    web.asked.length = 0;
    await search.search("tide tables");
    expect(hosts(web.asked)).toEqual(["ddg.test", "brave.test"]);
  });

  it("fails at once with the resting sentence once every engine asked for a captcha", async () => {
    const web = engines({ "ddg.test": CAPTCHA, "brave.test": CAPTCHA, "bing.test": CAPTCHA });
    const search = new BuiltInSearch(web.run, { bases: BASES, now: () => 5 });
    await expect(search.search("tide tables")).rejects.toThrow(
      "Built-in web search didn't get results (DuckDuckGo asked for a captcha; Brave asked for a captcha; Bing asked for a captcha). Try again in a few minutes, or ask with the browser open.",
    );
    web.asked.length = 0;
    await expect(search.search("tide tables")).rejects.toThrow(
      "Built-in web search is resting after several captchas. Try again in a few minutes, or ask with the browser open.",
    );
    expect(web.asked).toEqual([]);
  });

  it("notes failures and empty pages, and asks Bing in the interface's language", async () => {
    const web = engines({ "ddg.test": new Error("Couldn't open ddg.test") });
    const search = new BuiltInSearch(web.run, { bases: BASES, language: "pt-BR" });
    await expect(search.search("maré")).rejects.toThrow(
      "Built-in web search didn't get results (DuckDuckGo: Couldn't open ddg.test; Brave found nothing; Bing found nothing).",
    );
    expect(web.asked[2]).toBe("http://bing.test/search?q=mar%C3%A9&setlang=pt-br");
  });

  it.each<[string, string[]]>([
    ["tide tables", ["ddg.test", "brave.test", "bing.test"]],
    ["Today's HEADLINES", ["brave.test", "bing.test", "ddg.test", "brave.test", "bing.test"]],
    ["local news", ["brave.test", "bing.test", "ddg.test", "brave.test", "bing.test"]],
    ["newsletter ideas", ["ddg.test", "brave.test", "bing.test"]],
  ])("tries the engines for %j in order", async (query, order) => {
    const web = engines({});
    const search = new BuiltInSearch(web.run, { bases: BASES });
    await expect(search.search(query)).rejects.toThrow();
    expect(hosts(web.asked)).toEqual(order);
    if (order[0] === "brave.test") expect(new URL(web.asked[0]!).pathname).toBe("/news");
  });

  it("stops without asking further engines", async () => {
    const controller = new AbortController();
    const web = engines({});
    const search = new BuiltInSearch(
      async (address) => {
        controller.abort();
        return web.run(address);
      },
      { bases: BASES },
    );
    await expect(search.search("tide tables", { signal: controller.signal })).rejects.toThrow("stopped");
    expect(web.asked).toHaveLength(1);
  });

  it.each<[string | undefined, string]>([
    ["en-GB", "en-gb"],
    ["zh-Hant-TW", "zh-hant-tw"],
    ["fil", "fil"],
    ["english", "en"],
    ["de_DE", "en"],
    [undefined, "en"],
  ])("takes the language tag %j as %j", (tag, language) => {
    expect(searchLanguage(tag)).toBe(language);
  });
});

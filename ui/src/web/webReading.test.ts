import { describe, expect, it } from "vitest";
import type { SearchResult } from "./fetchTransport";
import { recordedWeb } from "./testing/recordedWeb";
import { orderResults, searchAndRead, webLookup, type Search } from "./webReading";

const STATES = Array.from(
  { length: 12 },
  (_, index) => `<tr><td>State ${index + 1}</td><td>Capital ${index + 1}</td></tr>`,
);

function page(body: string): string {
  return `<!doctype html><html><head><title>Page</title></head><body><main>${body}</main></body></html>`;
}

describe("searching and reading", () => {
  it("harvests a whole table for a list question, and the first passages of the other pages", async () => {
    const intro = "An introduction to the states of the country and the cities that govern them, for travellers.";
    const web = recordedWeb({
      "https://list.example/": { text: page(`<p>${intro}</p><table>${STATES.join("")}</table>`) },
      "https://other.example/": {
        text: page(`<p>Capitals move rarely; the last change of a state capital was decades ago.</p>`),
      },
    });
    const search: Search = async () => [
      { title: "States", url: "https://list.example/", snippet: "" },
      { title: "Other", url: "https://other.example/", snippet: "" },
    ];
    const read = await searchAndRead(search, "states and capitals", true, { budget: 3000, fetch: web.transport });
    for (let index = 1; index <= 12; index += 1) expect(read.text).toContain(`State ${index} | Capital ${index}`);
    expect(read.text).toContain("[2] “Other” https://other.example/ Capitals move rarely");
    expect(read.sources.map((source) => source.n)).toEqual([1, 2]);
  });

  it("falls back to the snippets in order when no passage is about the question", async () => {
    const search: Search = async () => [
      { title: "A", url: "https://a.example/", snippet: "First snippet." },
      { title: "B", url: "https://b.example/", snippet: "Second snippet." },
    ];
    const read = await searchAndRead(search, "the", false, { fetch: recordedWeb({}).transport });
    expect(read.text).toBe("[1] “A” https://a.example/ First snippet.\n\n[2] “B” https://b.example/ Second snippet.");
  });

  it.each<[string, string[], string[]]>([
    [
      "tides",
      ["https://blog.example/", "ftp://x.example/", "https://www.tides.gov.uk/", "https://en.wikipedia.org/wiki/Tide"],
      ["https://www.tides.gov.uk/", "https://en.wikipedia.org/wiki/Tide", "https://blog.example/"],
    ],
    [
      "storm news",
      ["https://youtube.com/watch", "https://paper.example/", "https://x.com/post"],
      ["https://paper.example/", "https://youtube.com/watch", "https://x.com/post"],
    ],
    [
      "storm videos",
      ["https://youtube.com/watch", "https://paper.example/"],
      ["https://youtube.com/watch", "https://paper.example/"],
    ],
  ])("orders the results for %j", (query, addresses, ordered) => {
    const results: SearchResult[] = addresses.map((url) => ({ title: url, url, snippet: "" }));
    expect(orderResults(results, query).map((result) => result.url)).toEqual(ordered);
  });
});

describe("looking a message up", () => {
  it("reads the links it holds against the rest of the message, and searches otherwise", async () => {
    const long = Array.from(
      { length: 12 },
      (_, index) =>
        `<p>Paragraph ${index} about ${index === 7 ? "harbour gates and locks" : "the weather"}. ${"Filler text. ".repeat(40)}</p>`,
    );
    const web = recordedWeb({ "https://port.example/guide": { text: page(long.join("")) } });
    const searched: string[] = [];
    const search: Search = async (query) => {
      searched.push(query);
      return [];
    };
    const read = await webLookup("when do the harbour gates open? https://port.example/guide", {
      search,
      fetch: web.transport,
      budget: 1000,
    });
    expect(searched).toEqual([]);
    expect(read.text).toContain("Paragraph 7 about harbour gates");
    expect(read.text).not.toContain("Paragraph 0 about");

    await webLookup("harbour gates", { search, fetch: web.transport }).catch(() => undefined);
    expect(searched).toEqual(["harbour gates"]);
  });
});

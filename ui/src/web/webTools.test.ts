import { afterEach, describe, expect, it } from "vitest";
import type { ToolCall, ToolContext } from "../chat";
import { setFetchText, type Renderer, type SearchResult } from "./fetchTransport";
import { htmlPage, recordedWeb, type Recorded } from "./testing/recordedWeb";
import type { Search } from "./webReading";
import { ANSWER_HEADER, NOTHING_FOUND, pageBudgets, WebTools, type WebToolsOptions } from "./webTools";

afterEach(() => setFetchText(undefined));

function call(name: string, args: Record<string, unknown>): ToolCall {
  return { id: "call_1", name, arguments: JSON.stringify(args) };
}

function context(firstSource = 1): ToolContext {
  return {
    signal: new AbortController().signal,
    firstSource,
    progress: () => undefined,
    write: async () => "",
  };
}

function tools(options: Partial<WebToolsOptions> = {}): WebTools {
  return new WebTools({ question: "", earlierLinks: [], preapproved: true, ...options });
}

const searchFor =
  (results: SearchResult[]): Search =>
  async () =>
    results;

const LONG = "The tide rises twice a day along this coast, and the harbour opens two hours before high water.";

describe("what the web tools offer and allow", () => {
  it("offers web_search only with a search", () => {
    expect(tools().specs.map((spec) => spec.name)).toEqual(["fetch_url", "package_info"]);
    expect(tools({ search: searchFor([]) }).specs.map((spec) => spec.name)).toEqual([
      "web_search",
      "fetch_url",
      "package_info",
    ]);
  });

  it.each<[string, ToolCall, Partial<WebToolsOptions>, unknown]>([
    [
      "search without a search",
      call("web_search", { query: "tides" }),
      {},
      { refuse: "Web search is not set up. Answer from your own knowledge and say it may be out of date." },
    ],
    [
      "search without words",
      call("web_search", { query: " " }),
      { search: searchFor([]) },
      { refuse: 'web_search needs a "query".' },
    ],
    [
      "a search, pre-approved",
      call("web_search", { query: "tides" }),
      { search: searchFor([]) },
      { go: "Searched the web for “tides”", doing: "Searching the web for “tides”" },
    ],
    [
      "a search, to be asked",
      call("web_search", { query: "tides" }),
      { search: searchFor([]), preapproved: false },
      {
        ask: "Search the web for “tides”",
        doing: "Searching the web for “tides”",
        remember: { key: "web", label: "Always allow web lookups" },
      },
    ],
    [
      "a page that isn't on the web",
      call("fetch_url", { url: "file:///etc/passwd" }),
      {},
      { refuse: 'fetch_url needs an http(s) "url".' },
    ],
    [
      "a page nobody gave",
      call("fetch_url", { url: "https://elsewhere.example/" }),
      { question: "read https://given.example/page" },
      {
        refuse:
          "Not opened: only links from the user's messages in this chat or from web_search results can be opened (https://elsewhere.example/).",
      },
    ],
    [
      "a page the user gave",
      call("fetch_url", { url: "https://given.example/page/#top" }),
      { question: "read https://given.example/page" },
      { go: "Opened https://given.example/page/#top", doing: "Opening https://given.example/page/#top" },
    ],
    [
      "a bare domain the user named",
      call("fetch_url", { url: "https://jane.dev" }),
      { question: "what's on my site jane.dev?" },
      { go: "Opened https://jane.dev", doing: "Opening https://jane.dev" },
    ],
    [
      "a page an earlier answer cited",
      call("fetch_url", { url: "https://cited.example/a" }),
      { earlierLinks: ["https://cited.example/a/"] },
      { go: "Opened https://cited.example/a", doing: "Opening https://cited.example/a" },
    ],
    ["a package without a name", call("package_info", {}), {}, { refuse: 'package_info needs a "name".' }],
    [
      "a package",
      call("package_info", { name: "left-pad" }),
      {},
      { go: "Looked up the latest version of left-pad", doing: "Looking up the latest version of left-pad" },
    ],
    ["another tool", call("browse", {}), {}, { refuse: 'There is no tool named "browse".' }],
    [
      "a page the user gave that the address guard refuses, without asking",
      call("fetch_url", { url: "http://127.0.0.1:48112/" }),
      {
        question: "what does http://127.0.0.1:48112/ show?",
        preapproved: false,
        check: async (url: string) => `Blocked: ${new URL(url).hostname} points to this computer or a private network`,
      },
      { refuse: "Blocked: 127.0.0.1 points to this computer or a private network" },
    ],
    [
      "a page the user gave that the address guard passes",
      call("fetch_url", { url: "https://given.example/page" }),
      { question: "read https://given.example/page", preapproved: false, check: async () => undefined },
      {
        ask: "Open https://given.example/page",
        doing: "Opening https://given.example/page",
        remember: { key: "web", label: "Always allow web lookups" },
      },
    ],
  ])("decides on %s", async (_case, toolCall, options, decision) => {
    expect(await tools(options).describe(toolCall)).toEqual(decision);
  });

  it("opens the pages a search found, cited or listed, but no others", async () => {
    const results = [1, 2, 3, 4, 5, 6].map((index) => ({
      title: `Result ${index}`,
      url: `https://r${index}.example/`,
      snippet: `${LONG} (${index})`,
    }));
    setFetchText(recordedWeb({}).transport);
    const set = tools({ search: searchFor(results), maxChars: 300 });
    const answer = await set.run(call("web_search", { query: "tide harbour" }), context());
    const listed = answer.content.split("Other results (fetch_url to open one):\n")[1]!.split("\n");
    expect(listed).toHaveLength(3);
    for (const index of [1, 2, 3, 4, 5, 6]) {
      const decision = set.describe(call("fetch_url", { url: `https://r${index}.example` }));
      expect("go" in decision).toBe(
        answer.sources!.some((source) => source.url === `https://r${index}.example/`) ||
          listed.some((line) => line.endsWith(`https://r${index}.example/`)),
      );
    }
    expect("refuse" in set.describe(call("fetch_url", { url: "https://r9.example/" }))).toBe(true);
  });
});

describe("reading with the web tools", () => {
  it("answers a search with numbered passages, preferred sites first", async () => {
    const web = recordedWeb({
      "https://blog.example/tides": { text: htmlPage("Tide blog", LONG, 'const harbour = tides("Brest");') },
      "https://en.wikipedia.org/wiki/Tide": {
        text: htmlPage("Tide - Wikipedia", `${LONG} Wikipedia explains the moon's pull.`),
      },
    });
    setFetchText(web.transport);
    const found: string[] = [];
    const set = tools({
      search: searchFor([
        { title: "Tide blog", url: "https://blog.example/tides", snippet: "A blog about tides." },
        {
          title: "Tide",
          url: "https://en.wikipedia.org/wiki/Tide",
          snippet: "Wikipedia on tides.",
          published: "2026-11-02",
        },
        { title: "Dead link", url: "https://gone.example/", snippet: "The harbour opens before high water." },
      ]),
      onFound: (label, text) => found.push(`${label}|${text}`),
    });
    const answer = await set.run(call("web_search", { query: "harbour tide" }), context());
    expect(web.requests.map((request) => [request.url, request.options.timeoutMs, request.options.maxBytes])).toEqual([
      ["https://en.wikipedia.org/wiki/Tide", 8000, 1048576],
      ["https://blog.example/tides", 8000, 1048576],
      ["https://gone.example/", 8000, 1048576],
    ]);
    expect(answer.content).toBe(
      [
        ANSWER_HEADER,
        `[1] “Tide” (dated 2026-11-02) https://en.wikipedia.org/wiki/Tide ${LONG} Wikipedia explains the moon's pull.`,
        `[2] “Tide blog” https://blog.example/tides ${LONG}\nconst harbour = tides("Brest");`,
        "[3] “Dead link” https://gone.example/ The harbour opens before high water.",
      ].join("\n\n"),
    );
    expect(answer.sources).toEqual([
      { n: 1, title: "Tide", url: "https://en.wikipedia.org/wiki/Tide" },
      { n: 2, title: "Tide blog", url: "https://blog.example/tides" },
      { n: 3, title: "Dead link", url: "https://gone.example/" },
    ]);
    expect(found).toHaveLength(1);
    expect(found[0]).toMatch(/^web: harbour tide\|/);
    expect(found[0]).toContain('\nconst harbour = tides("Brest");');
  });

  it("keeps an address's number across the answers of a chat", async () => {
    const results = (...names: string[]) =>
      names.map((name) => ({ title: name, url: `https://${name}.example/`, snippet: `${LONG} ${name}` }));
    setFetchText(recordedWeb({}).transport);
    const first = tools({ search: searchFor(results("alpha", "beta")) });
    const earlier = await first.run(call("web_search", { query: "tide" }), context());
    expect(earlier.sources!.map((source) => [source.n, source.url])).toEqual([
      [1, "https://alpha.example/"],
      [2, "https://beta.example/"],
    ]);

    const later = tools({
      search: searchFor(results("gamma", "beta")),
      earlierLinks: earlier.sources!.map((source) => source.url!),
    });
    const again = await later.run(call("web_search", { query: "tide" }), context());
    expect(again.sources!.map((source) => [source.n, source.url])).toEqual([
      [3, "https://gamma.example/"],
      [2, "https://beta.example/"],
    ]);
    expect(again.content).toMatch(/^\[3\] “gamma”/m);
    expect(again.content).toMatch(/^\[2\] “beta”/m);

    // A second call in the same answer hands each source to the answer once.
    const repeated = await later.run(call("web_search", { query: "tide" }), context(3));
    expect(repeated.sources).toEqual([]);
    expect(repeated.content).toMatch(/^\[3\] “gamma”/m);
  });

  it.each<[string, string, Awaited<ReturnType<Renderer>>, string]>([
    [
      "replaces a thin page by its rendering",
      "Loading the app…",
      { title: "Harbour app", text: LONG.repeat(50) },
      `“Harbour app” https://app.example/harbour ${LONG}`,
    ],
    [
      "keeps a thin page when rendering gives less",
      "Harbour opening hours: 6 to 22.",
      { title: "", text: "Hours" },
      "Harbour opening hours: 6 to 22.",
    ],
  ])("%s", async (_case, fetched, rendered, expected) => {
    const page = "https://app.example/harbour";
    const web = recordedWeb({ [page]: { text: htmlPage("Harbour", fetched) } });
    setFetchText(web.transport);
    const asked: string[] = [];
    const set = tools({
      question: `open ${page}`,
      render: async (address) => {
        asked.push(address);
        return rendered;
      },
    });
    const answer = await set.run(call("fetch_url", { url: page }), context());
    expect(asked).toEqual([page]);
    expect(answer.content).toContain(expected);
  });

  it("notes a page that can't be opened, or is built with JavaScript and not indexed", async () => {
    const web = recordedWeb({
      "https://down.example/": new Error("Couldn't open down.example: it took too long to answer"),
      "https://js.example/app/": { text: htmlPage("Shell", "") },
      "https://site.example/pdf": { contentType: "application/pdf", text: "%PDF" },
    });
    setFetchText(web.transport);
    const search: Search = async (query) => {
      if (query === "site:js.example/app")
        return [{ title: "Other host", url: "https://other.example/app", snippet: "Not this site." }];
      throw new Error("unexpected search");
    };
    const set = tools({ question: "https://down.example/ https://js.example/app/ https://site.example/pdf", search });
    const notes = await Promise.all(
      [
        "https://down.example/",
        "https://js.example/app/",
        "https://site.example/pdf",
        "https://down.example/missing",
      ].map(async (url) => (await set.run(call("fetch_url", { url }), context())).content),
    );
    for (const note of notes) expect(note.startsWith(NOTHING_FOUND)).toBe(false);
    expect(notes[0]).toContain(
      "(Could not open https://down.example/: Couldn't open down.example: it took too long to answer.)",
    );
    expect(notes[1]).toContain(
      '(https://js.example/app/ is built with JavaScript, so its text isn\'t available without a browser, and search engines have nothing indexed for it. Page title: "Shell".)',
    );
    expect(notes[2]).toContain("(https://site.example/pdf is a PDF, which isn't read here.)");
    expect(notes[3]).toContain("(Opening https://down.example/missing returned HTTP 404.)");
  });

  it("adds what search engines indexed from a thin page", async () => {
    const page = "https://js.example/app";
    setFetchText(recordedWeb({ [page]: { text: htmlPage("App", "Loading") } }).transport);
    const search: Search = async () => [
      { title: "Elsewhere", url: "https://js.example/other", snippet: "The app lists harbour times." },
      { title: "App", url: "https://js.example/app/", snippet: "Harbour times for the whole year." },
      { title: "Mirror", url: "https://mirror.example/app", snippet: "Copied text." },
    ];
    const answer = await tools({ question: page, search }).run(call("fetch_url", { url: page }), context());
    expect(answer.content).toBe(
      [
        ANSWER_HEADER,
        "(https://js.example/app shows little text without JavaScript; passages for it include what search engines indexed from it.)",
        "[1] “App” https://js.example/app Loading",
        "[1] Harbour times for the whole year.",
        "[1] The app lists harbour times.",
      ].join("\n\n"),
    );
  });

  it("answers a package lookup with its own numbers and version lines", async () => {
    const registries = {
      npm: "http://npm.test",
      pypi: "http://pypi.test",
      crates: "http://crates.test",
      github: "http://gh.test",
    };
    const answers: Record<string, Recorded> = {
      "http://npm.test/left-pad/latest": {
        contentType: "application/json",
        text: JSON.stringify({ version: "1.3.0" }),
      },
    };
    setFetchText(recordedWeb(answers).transport);
    const found: string[] = [];
    const set = tools({ registries, onFound: (label, text) => found.push(`${label}\n${text}`) });
    const answer = await set.run(call("package_info", { name: "left-pad" }), context(4));
    expect(answer.content).toBe(`${ANSWER_HEADER}\n\n**left-pad** on npm: latest \`1.3.0\` [4]`);
    expect(answer.sources).toEqual([{ n: 4, title: "left-pad on npm", url: "https://www.npmjs.com/package/left-pad" }]);
    expect(found[0]).toMatch(
      /^web: latest version of left-pad\n\/\/ Latest published versions \(checked \d{4}-\d\d-\d\d\)\n"left-pad": "\^1.3.0"$/,
    );
  });
});

describe("the page budgets", () => {
  it.each<[number, number | undefined, number, number]>([
    [8192, undefined, 3000, 3072],
    [32768, undefined, 3000, 4050],
    [131072, 100, 6000, 6000],
    [131072, 200, 8000, 8000],
    [4096, 10, 1500, 1500],
  ])("for %i tokens read at %s a second: %i and %i characters", (context, speed, maxChars, listChars) => {
    expect(pageBudgets(context, speed)).toEqual({ maxChars, listChars });
  });
});

/** @vitest-environment happy-dom */
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  HUB_DETAILS_KEY_PREFIX,
  HUB_LIST_KEY,
  HubClient,
  hubDetailsUrl,
  hubFileUrl,
  hubListUrl,
  type HubClientOptions,
} from "./hubClient";
import type { WebText, WebTextOptions } from "./hubTransport";

afterEach(() => localStorage.clear());

const HUB = "http://127.0.0.1:7777";
const HOUR = 60 * 60 * 1000;
const START = Date.parse("2026-12-14T12:00:00Z");
const TEMPLATE = "{% if tools %}{{ tools }}{% endif %}";
const DIGEST = "b".repeat(64);
const OFFLINE = "Couldn't reach Hugging Face. Check the internet connection; models you downloaded still work.";

type Answer = unknown | ((address: string) => Promise<WebText> | WebText);

/**
 * A hub that answers by address: a value is sent as JSON with status 200, a function answers
 * itself, and an address without an answer fails as a closed connection does.
 */
class FakeHub {
  readonly asked: { address: string; options: WebTextOptions | undefined }[] = [];
  readonly headers: string[] = [];
  answers = new Map<string, Answer>();
  headerBytes: Uint8Array | undefined;
  now = START;

  options(): HubClientOptions {
    return {
      origin: HUB,
      now: () => this.now,
      transport: async (address, options) => {
        this.asked.push({ address, options });
        const answer = this.answers.get(address) ?? [...this.answers].find(([key]) => address.startsWith(key))?.[1];
        if (answer === undefined) throw new Error("connection refused");
        if (typeof answer === "function") return (answer as (address: string) => WebText)(address);
        return { status: 200, text: typeof answer === "string" ? answer : JSON.stringify(answer), truncated: false };
      },
      header: async (repo, path) => {
        this.headers.push(`${repo}/${path}`);
        if (this.headerBytes === undefined) throw new Error("Hugging Face answered HTTP 404");
        return this.headerBytes.slice().buffer;
      },
      logError: vi.fn(),
    };
  }

  addresses(): string[] {
    return this.asked.map((call) => call.address);
  }
}

function listEntry(id: string, downloads = 10): Record<string, unknown> {
  return { id, gguf: { total: 8e9, chat_template: TEMPLATE }, downloads };
}

function client(hub: FakeHub): { hub: HubClient; changes: () => number } {
  let count = 0;
  const hubClient = new HubClient(() => count++, hub.options());
  return { hub: hubClient, changes: () => count };
}

describe("hub addresses", () => {
  const expand =
    "expand[]=gguf&expand[]=downloads&expand[]=likes&expand[]=createdAt&expand[]=cardData&expand[]=pipeline_tag&expand[]=author&expand[]=library_name&expand[]=tags";

  it.each([
    [{ author: "unsloth" }, `filter=gguf&sort=trendingScore&limit=30&author=unsloth&${expand}`],
    [
      { format: "mlx" as const, search: "qwen coder", limit: 50 },
      `filter=mlx&sort=downloads&limit=50&search=qwen+coder&${expand}`,
    ],
    [{ newest: true, search: "a&b" }, `filter=gguf&sort=createdAt&limit=30&search=a%26b&${expand}`],
  ])("lists %o", (query, expected) => {
    expect(hubListUrl(query, HUB)).toBe(`${HUB}/api/models?${expected}`);
  });

  it("builds the details and file addresses", () => {
    expect(hubDetailsUrl("Qwen/Qwen3-8B-GGUF", HUB)).toBe(
      `${HUB}/api/models/Qwen/Qwen3-8B-GGUF?blobs=true&${expand}&expand[]=siblings`,
    );
    expect(hubFileUrl("a/b", "Q4 K/model#1.gguf", HUB)).toBe(`${HUB}/a/b/resolve/main/Q4%20K/model%231.gguf`);
  });

  it("uses the origin the shell set, else the public hub", () => {
    expect(hubFileUrl("a/b", "c.gguf")).toBe("https://huggingface.co/a/b/resolve/main/c.gguf");
    globalThis.__TALVORIA_HF_URL__ = `${HUB}/`;
    try {
      expect(hubDetailsUrl("a/b")).toMatch(new RegExp(`^${HUB}/api/models/a/b\\?`));
    } finally {
      globalThis.__TALVORIA_HF_URL__ = undefined;
    }
  });
});

describe("fetchJson and fetchText", () => {
  it.each<[string, WebText, string]>([
    ["a status other than 200", { status: 404, text: "{}", truncated: false }, "HTTP 404"],
    ["a cut-off answer", { status: 200, text: "[", truncated: true }, "answer too large"],
  ])("refuses %s", async (_, answer, message) => {
    const fake = new FakeHub();
    fake.answers.set(`${HUB}/x`, () => answer);
    await expect(client(fake).hub.fetchJson(`${HUB}/x`)).rejects.toThrow(message);
  });

  it("asks for JSON within its limits, and for text within the text limit", async () => {
    const fake = new FakeHub();
    fake.answers.set(`${HUB}/x`, () => ({ status: 200, text: '{"a":1}', truncated: false }));
    const { hub } = client(fake);
    await expect(hub.fetchJson(`${HUB}/x`)).resolves.toEqual({ a: 1 });
    await expect(hub.fetchText(`${HUB}/x`)).resolves.toBe('{"a":1}');
    expect(fake.asked.map((call) => call.options)).toEqual([
      { timeoutMs: 20_000, maxBytes: 6_000_000, headers: { Accept: "application/json" } },
      { timeoutMs: 20_000, maxBytes: 4_000_000 },
    ]);
    fake.answers.set(`${HUB}/y`, () => ({ status: 200, text: "x", truncated: true }));
    await expect(hub.fetchText(`${HUB}/y`)).rejects.toThrow("file too large");
  });
});

describe("loadList", () => {
  function onlineHub(): FakeHub {
    const fake = new FakeHub();
    fake.answers.set(hubListUrl({ author: "ggml-org" }, HUB), [listEntry("ggml-org/Qwen3-8B-GGUF", 5)]);
    fake.answers.set(hubListUrl({ author: "unsloth" }, HUB), [
      listEntry("unsloth/Qwen3-8B-GGUF", 7),
      listEntry("unsloth/Embedding-8B-GGUF"),
    ]);
    fake.answers.set(hubListUrl({ format: "mlx", author: "mlx-community" }, HUB), [
      { id: "mlx-community/Qwen3-8B-4bit", library_name: "mlx" },
    ]);
    // Every other author's list fails: the list is built from the answers that arrived.
    return fake;
  }

  it("fetches every curated author at once, merges the answers and keeps them for six hours", async () => {
    const fake = onlineHub();
    localStorage.setItem("talvoria.hf.list.3", "[]");
    localStorage.setItem(`${HUB_LIST_KEY}.mlx`, JSON.stringify({ at: START, repos: [{ id: "x/y", name: "y" }] }));
    const { hub } = client(fake);
    await hub.loadList();

    expect(fake.addresses()).toHaveLength(12);
    expect(fake.addresses().every((address) => address.includes("filter=gguf"))).toBe(true);
    expect(hub.listState).toBe("ready");
    expect(hub.list.map((repo) => [repo.id, repo.downloads])).toEqual([["ggml-org/Qwen3-8B-GGUF", 12]]);
    expect(hub.repo("ggml-org/Qwen3-8B-GGUF")).toBeDefined();
    // The older cache version goes; both current list keys stay.
    expect(localStorage.getItem("talvoria.hf.list.3")).toBeNull();
    expect(localStorage.getItem(`${HUB_LIST_KEY}.mlx`)).not.toBeNull();

    const again = client(fake).hub;
    fake.now = START + 6 * HOUR - 1;
    await again.loadList();
    expect(fake.asked).toHaveLength(12);
    expect(again.list).toEqual(hub.list);

    fake.now = START + 6 * HOUR;
    await again.loadList();
    expect(fake.asked).toHaveLength(24);
    await again.loadList(true);
    expect(fake.asked).toHaveLength(36);
  });

  it("adds the MLX lists under their own key when MLX models are wanted", async () => {
    const fake = onlineHub();
    const { hub } = client(fake);
    hub.mlx = true;
    await hub.loadList();
    expect(fake.addresses().filter((address) => address.includes("filter=mlx"))).toEqual([
      hubListUrl({ format: "mlx", author: "mlx-community" }, HUB),
      hubListUrl({ format: "mlx", author: "lmstudio-community" }, HUB),
    ]);
    expect(hub.list.map((repo) => repo.id)).toContain("mlx-community/Qwen3-8B-4bit");
    expect(localStorage.getItem(`${HUB_LIST_KEY}.mlx`)).not.toBeNull();
    expect(localStorage.getItem(HUB_LIST_KEY)).toBeNull();
  });

  it("shows an old list without an error when the hub cannot be reached", async () => {
    const saved = { at: START - 30 * HOUR, repos: [{ id: "ggml-org/Old-8B-GGUF", name: "Old-8B" }] };
    localStorage.setItem(HUB_LIST_KEY, JSON.stringify(saved));
    const { hub, changes } = client(new FakeHub());
    await hub.loadList();
    expect([hub.listState, hub.listError, hub.listAt]).toEqual(["ready", "", saved.at]);
    expect(hub.list.map((repo) => repo.id)).toEqual(["ggml-org/Old-8B-GGUF"]);
    expect(changes()).toBe(2);
  });

  it("gives the connection sentence without any saved list", async () => {
    localStorage.setItem(HUB_LIST_KEY, "not json");
    const { hub } = client(new FakeHub());
    await hub.loadList();
    expect([hub.listState, hub.listError, hub.list]).toEqual(["error", OFFLINE, []]);
  });
});

describe("search", () => {
  it("shows only the newest search when answers arrive out of order", async () => {
    const fake = new FakeHub();
    const slow: ((answer: WebText) => void)[] = [];
    fake.answers.set(
      hubListUrl({ search: "qw", limit: 50 }, HUB),
      () => new Promise<WebText>((resolve) => slow.push(resolve)),
    );
    fake.answers.set(hubListUrl({ search: "qwen", limit: 50 }, HUB), [
      listEntry("someone/Qwen-8B-GGUF", 900),
      listEntry("unsloth/Qwen3-8B-GGUF", 5),
    ]);
    const { hub } = client(fake);

    const first = hub.search("qw");
    const second = hub.search("  qwen ");
    await second;
    slow[0]!({ status: 200, text: JSON.stringify([listEntry("ggml-org/Other-8B-GGUF")]), truncated: false });
    await first;

    expect(hub.query).toBe("qwen");
    expect(hub.searchState).toBe("ready");
    expect(hub.results?.map((repo) => repo.id)).toEqual(["unsloth/Qwen3-8B-GGUF", "someone/Qwen-8B-GGUF"]);
    expect(hub.repo("ggml-org/Other-8B-GGUF")).toBeUndefined();
  });

  it("words a failure of the newest search and forgets results for an empty one", async () => {
    const fake = new FakeHub();
    fake.answers.set(hubListUrl({ search: "x", limit: 50 }, HUB), () => ({ status: 500, text: "", truncated: false }));
    const { hub } = client(fake);
    await hub.search("x");
    expect([hub.searchState, hub.searchError]).toEqual(["error", "Couldn't search Hugging Face: HTTP 500."]);

    fake.answers.set(hubListUrl({ search: "y", limit: 50 }, HUB), () => {
      throw new Error("Blocked: 127.0.0.1 points to this computer or a private network");
    });
    await hub.search("y");
    expect(hub.searchError).toBe(
      "Couldn't search Hugging Face: blocked: 127.0.0.1 points to this computer or a private network.",
    );

    await hub.search("   ");
    expect([hub.searchState, hub.results, fake.asked.length]).toEqual(["idle", undefined, 2]);
  });
});

/** A GGUF header holding text and 32-bit metadata. */
function ggufBytes(entries: [string, string | number][]): Uint8Array {
  const parts: number[] = [];
  const u32 = (value: number) => parts.push(value & 0xff, (value >> 8) & 0xff, (value >> 16) & 0xff, value >>> 24);
  const u64 = (value: number) => {
    u32(value);
    u32(0);
  };
  const string = (value: string) => {
    const bytes = new TextEncoder().encode(value);
    u64(bytes.length);
    parts.push(...bytes);
  };
  u32(1179993927);
  u32(3);
  u64(0);
  u64(entries.length);
  for (const [key, value] of entries) {
    string(key);
    if (typeof value === "string") {
      u32(8);
      string(value);
    } else {
      u32(4);
      u32(value);
    }
  }
  return Uint8Array.from(parts);
}

describe("loadDetails", () => {
  const GGUF_ID = "unsloth/Qwen3-8B-GGUF";
  const ggufAnswer = {
    id: GGUF_ID,
    gguf: { chat_template: TEMPLATE },
    siblings: [
      { rfilename: "Qwen3-8B-Q8_0.gguf", lfs: { size: 8000, sha256: DIGEST } },
      { rfilename: "Qwen3-8B-Q4_K_M.gguf", lfs: { size: 5000, sha256: DIGEST } },
    ],
  };

  it("reads the smallest version's header and keeps the details for a day", async () => {
    const fake = new FakeHub();
    fake.answers.set(hubDetailsUrl(GGUF_ID, HUB), ggufAnswer);
    fake.headerBytes = ggufBytes([
      ["general.architecture", "qwen3"],
      ["qwen3.context_length", 40960],
    ]);
    const { hub } = client(fake);

    const [first, second] = await Promise.all([hub.loadDetails(GGUF_ID), hub.loadDetails(GGUF_ID)]);
    expect(first).toBe(second);
    expect(fake.asked).toHaveLength(1);
    expect(fake.headers).toEqual([`${GGUF_ID}/Qwen3-8B-Q4_K_M.gguf`]);
    expect(first).toMatchObject({ architecture: "qwen3", contextMax: 40960 });
    expect(hub.isLoadingDetails(GGUF_ID)).toBe(false);
    expect(hub.repo(GGUF_ID)?.name).toBe("Qwen3-8B");

    fake.now = START + 24 * HOUR - 1;
    expect(await client(fake).hub.loadDetails(GGUF_ID)).toEqual(first);
    expect(fake.asked).toHaveLength(1);
    fake.now = START + 24 * HOUR;
    await client(fake).hub.loadDetails(GGUF_ID);
    expect(fake.asked).toHaveLength(2);
  });

  it("shows details without their header but keeps them only in memory", async () => {
    const fake = new FakeHub();
    fake.answers.set(hubDetailsUrl(GGUF_ID, HUB), ggufAnswer);
    const options = fake.options();
    const hub = new HubClient(() => {}, options);
    const details = await hub.loadDetails(GGUF_ID);
    expect(details?.versions).toHaveLength(2);
    expect(localStorage.getItem(HUB_DETAILS_KEY_PREFIX + GGUF_ID)).toBeNull();
    expect(options.logError).toHaveBeenCalledWith(
      "reading a model file header from Hugging Face failed",
      expect.any(Error),
    );
  });

  it("ignores cached details of another version and words a failed load", async () => {
    localStorage.setItem(
      HUB_DETAILS_KEY_PREFIX + GGUF_ID,
      JSON.stringify({ at: START, v: 1, details: { versions: [] } }),
    );
    const { hub } = client(new FakeHub());
    expect(await hub.loadDetails(GGUF_ID)).toBeUndefined();
    expect(hub.detailsError(GGUF_ID)).toBe(
      "Couldn't load this model's files from Hugging Face: the internet couldn't be reached; check the connection and try again.",
    );
  });

  it.each([
    ["with", ["chat_template.jinja", "tokenizer_config.json"], ["config.json", "chat_template.jinja"]],
    ["without", ["tokenizer_config.json"], ["config.json", "tokenizer_config.json"]],
  ])("reads an MLX repository %s a template file", async (_, extra, fetched) => {
    const id = "mlx-community/Qwen3-8B-4bit";
    const fake = new FakeHub();
    const names = ["config.json", "model.safetensors", ...extra];
    fake.answers.set(hubDetailsUrl(id, HUB), {
      id,
      library_name: "mlx",
      siblings: names.map((rfilename) => ({ rfilename, lfs: { size: 10, sha256: DIGEST } })),
    });
    fake.answers.set(hubFileUrl(id, "config.json", HUB), { num_hidden_layers: 2, model_type: "qwen3" });
    fake.answers.set(hubFileUrl(id, "chat_template.jinja", HUB), "{{ tools }}");
    fake.answers.set(hubFileUrl(id, "tokenizer_config.json", HUB), { chat_template: "<think>" });
    const { hub } = client(fake);

    const details = await hub.loadDetails(id);
    expect(fake.addresses().slice(1)).toEqual(fetched.map((name) => hubFileUrl(id, name, HUB)));
    expect(details?.capabilities).toEqual(extra.includes("chat_template.jinja") ? ["tools"] : ["thinking"]);
    expect(details?.architecture).toBe("qwen3");
    expect(fake.headers).toEqual([]);
  });

  it("holds at most 100 details and keeps at most 100 in storage", async () => {
    const fake = new FakeHub();
    fake.answers.set(`${HUB}/api/models/`, (address: string) => {
      const id = /models\/([^?]+)\?/.exec(address)![1]!;
      return { status: 200, text: JSON.stringify({ id, library_name: "mlx", siblings: [] }), truncated: false };
    });
    // One kept entry was stored longest ago; the rest are newer.
    localStorage.setItem(
      `${HUB_DETAILS_KEY_PREFIX}old/one`,
      JSON.stringify({ at: START - HOUR, v: 2, details: { versions: [] } }),
    );
    const { hub } = client(fake);
    await hub.loadDetails("old/one");
    for (let index = 0; index < 100; index++) {
      fake.now += 1;
      await hub.loadDetails(`acme/m${index}`);
    }

    expect(hub.details.size).toBe(100);
    expect(hub.detailsOf("old/one")).toBeUndefined();
    expect(hub.detailsOf("acme/m0")).toBeDefined();
    const keys = Object.keys(localStorage).filter((key) => key.startsWith(HUB_DETAILS_KEY_PREFIX));
    expect(keys).toHaveLength(100);
    expect(keys).not.toContain(`${HUB_DETAILS_KEY_PREFIX}old/one`);
  });
});

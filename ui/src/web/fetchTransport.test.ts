import { afterEach, describe, expect, it } from "vitest";
import { RefusedError } from "../lib/netFetch";
import {
  backendEngineRunner,
  backendFetchText,
  backendRenderer,
  fetchText,
  NO_TRANSPORT,
  setFetchText,
} from "./fetchTransport";
import { webServices } from "./webServices";
import { recordedWeb } from "./testing/recordedWeb";

afterEach(() => setFetchText(undefined));

// The backend's commands as the bridge answers them: each call is kept, and answers come from
// `answer` (a promise that never settles stands for a command still at work).
function backend(answer: (command: string, args: Record<string, unknown> | undefined) => Promise<unknown>) {
  const calls: [string, Record<string, unknown> | undefined][] = [];
  const call = <T>(command: string, args?: Record<string, unknown>): Promise<T> => {
    calls.push([command, args]);
    return answer(command, args) as Promise<T>;
  };
  return { calls, call };
}

const never = () => new Promise<never>(() => undefined);

describe("the backend bindings", () => {
  it("fetches through net_fetch, and tells a refusal from other failures", async () => {
    const page = { url: "https://a.example/", status: 200, contentType: "text/plain", text: "hi", truncated: false };
    const server = backend(async (_command, args) => {
      const url = String(args?.url);
      if (url.includes("private")) throw "Blocked: that address is on a private network.";
      if (url.includes("down")) throw "Couldn't open down.example: the server refused the connection (is it running?).";
      return page;
    });
    const fetch = backendFetchText(server.call);
    expect(
      await fetch("https://a.example/", { timeoutMs: 8000, maxBytes: 10, headers: { Accept: "x" }, allowHosts: ["a"] }),
    ).toEqual(page);
    expect(server.calls[0]).toEqual([
      "net_fetch",
      { url: "https://a.example/", options: { timeoutMs: 8000, maxBytes: 10, headers: { Accept: "x" } } },
    ]);
    await expect(fetch("https://private.example/")).rejects.toBeInstanceOf(RefusedError);
    const other = await fetch("https://down.example/").catch((error: unknown) => error);
    expect(other).not.toBeInstanceOf(RefusedError);
    expect((other as Error).message).toBe(
      "Couldn't open down.example: the server refused the connection (is it running?).",
    );
  });

  it("fails every fetch without a transport", async () => {
    await expect(fetchText("https://a.example/")).rejects.toThrow(NO_TRANSPORT);
  });

  it.each([
    [
      "fetch",
      (call: ReturnType<typeof backend>["call"], signal: AbortSignal) =>
        backendFetchText(call)("https://a.example/", { signal }),
      [],
    ],
    [
      "render",
      (call: ReturnType<typeof backend>["call"], signal: AbortSignal) =>
        backendRenderer(call)("https://a.example/", signal),
      ["rendered_page_stop"],
    ],
    [
      "engine",
      (call: ReturnType<typeof backend>["call"], signal: AbortSignal) =>
        backendEngineRunner(call)("https://a.example/", signal),
      ["rendered_page_stop"],
    ],
  ] as const)('answers a stopped %s with "stopped" at once', async (_name, start, stops) => {
    const server = backend(async (command) => (command === "rendered_page_stop" ? null : never()));
    const controller = new AbortController();
    const running = start(server.call, controller.signal);
    controller.abort();
    await expect(running).rejects.toThrow("stopped");
    expect(server.calls.slice(1).map(([command]) => command)).toEqual(stops);
  });

  it("renders with 20,000 characters, and reads result pages", async () => {
    const server = backend(async (command) =>
      command === "rendered_page"
        ? { url: "u", title: "T", text: "", above: 0, below: 0 }
        : { results: [{ title: "R", url: "https://r.example/" }, { title: "no address" }], blocked: false },
    );
    expect(await backendRenderer(server.call)("https://a.example/")).toBeUndefined();
    expect(server.calls[0]).toEqual(["rendered_page", { url: "https://a.example/", maxChars: 20000 }]);
    expect(await backendEngineRunner(server.call)("https://e.example/?q=x")).toEqual({
      results: [{ title: "R", url: "https://r.example/", snippet: "" }],
      blocked: false,
    });
  });
});

describe("the search of a turn", () => {
  it("is the user's SearXNG server when one is set, else the built-in search", async () => {
    const web = recordedWeb({
      "http://127.0.0.1:8888/search?q=tides&format=json": {
        contentType: "application/json",
        text: JSON.stringify({ results: [{ title: "Own", url: "https://own.example/" }] }),
      },
    });
    setFetchText(web.transport);
    const settings: { current: { searxngUrl?: string; hasToken: boolean } | undefined } = {
      current: { searxngUrl: "http://127.0.0.1:8888", hasToken: true },
    };
    const engines: string[] = [];
    const services = webServices(settings, {
      runEngine: async (address) => {
        engines.push(address);
        return { results: [{ title: "Built-in", url: "https://engine.example/", snippet: "" }], blocked: false };
      },
    });
    expect(await services.search()!("tides")).toEqual([{ title: "Own", url: "https://own.example/", snippet: "" }]);
    settings.current = { hasToken: false };
    expect(await services.search()!("tides")).toEqual([
      { title: "Built-in", url: "https://engine.example/", snippet: "" },
    ]);
    expect(engines).toEqual(["https://html.duckduckgo.com/html/?q=tides"]);
  });
});

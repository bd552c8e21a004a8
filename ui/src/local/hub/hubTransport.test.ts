import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { RefusedError } from "../../lib/netFetch";
import { StoppedError } from "../../lib/stop";
import { hubHeaderBytes, netFetchText } from "./hubTransport";

// Stands in for the shell's ipc scheme, the page's only way to the backend: records each call and
// answers with the given response.
function backend(answer: Response) {
  const calls: { url: string; body: unknown }[] = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit) => {
      calls.push({ url, body: JSON.parse(init.body as string) as unknown });
      return answer;
    }),
  );
  return calls;
}

beforeEach(() => vi.stubGlobal("location", { protocol: "app:" }));
afterEach(() => vi.unstubAllGlobals());

describe("netFetchText", () => {
  it("asks net_fetch with the address and the limits, and answers status, text and cut", async () => {
    const fetched = { url: "https://x/", status: 404, contentType: "text/plain", text: "gone", truncated: true };
    const calls = backend(Response.json(fetched));
    const options = { timeoutMs: 20_000, maxBytes: 6_000_000, headers: { Accept: "application/json" } };
    await expect(netFetchText("https://x/", options)).resolves.toEqual({ status: 404, text: "gone", truncated: true });
    expect(calls).toEqual([{ url: "ipc://localhost/net_fetch", body: { url: "https://x/", options } }]);
  });

  it("throws the backend's sentence as an error, a refusal beginning with Blocked", async () => {
    const refusal = "Blocked: 10.0.0.1 points to this computer or a private network";
    backend(new Response(refusal, { status: 400 }));
    await expect(netFetchText("http://10.0.0.1/")).rejects.toThrow(new RefusedError(refusal));
  });

  it("stops waiting when its caller stops", async () => {
    vi.stubGlobal("fetch", () => new Promise(() => {}));
    const stop = new AbortController();
    const fetching = netFetchText("https://x/", { signal: stop.signal });
    stop.abort();
    await expect(fetching).rejects.toBeInstanceOf(StoppedError);
  });
});

it("reads a model file's first bytes through hf_gguf_header", async () => {
  const bytes = new Uint8Array([71, 71, 85, 70]);
  const calls = backend(new Response(bytes, { headers: { "Content-Type": "application/octet-stream" } }));
  const answer = await hubHeaderBytes("a/b", "c.gguf");
  expect(new Uint8Array(answer)).toEqual(bytes);
  expect(calls).toEqual([{ url: "ipc://localhost/hf_gguf_header", body: { repo: "a/b", path: "c.gguf" } }]);
});

// Searching through the user's own SearXNG server: its JSON search answer, and a sentence for each
// way a server can turn the request down, saying what to change where.

import { messageOf } from "../lib/errors";
import { RefusedError } from "../lib/netFetch";
import { isStopped } from "../lib/stop";
import { fetchText, type FetchTransport, type SearchResult } from "./fetchTransport";

export const SEARCH_LIMIT = 6;

export interface SearxngOptions {
  token?: string | undefined;
  signal?: AbortSignal | undefined;
  limit?: number | undefined;
  fetch?: FetchTransport | undefined;
}

function privateIPv4(parts: number[]): boolean {
  const [a = 0, b = 0] = parts;
  return (
    a === 0 ||
    a === 10 ||
    a === 127 ||
    a >= 224 ||
    (a === 100 && b >= 64 && b <= 127) ||
    (a === 169 && b === 254) ||
    (a === 172 && b >= 16 && b <= 31) ||
    (a === 192 && b === 168)
  );
}

function readIPv4(text: string): number[] | undefined {
  const match = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(text);
  if (!match) return undefined;
  const parts = match.slice(1).map(Number);
  return parts.every((part) => part <= 255) ? parts : undefined;
}

// The URL parser has already written an IPv6 literal in its short form.
function privateIPv6(text: string): boolean | undefined {
  if (!text.includes(":")) return undefined;
  if (text === "::" || text === "::1") return true;
  const embedded = /^(?:::ffff:|64:ff9b::)(\d+\.\d+\.\d+\.\d+)$/.exec(text);
  if (embedded) {
    const parts = readIPv4(embedded[1]!);
    return parts ? privateIPv4(parts) : false;
  }
  const mapped = /^(?:::ffff:|64:ff9b::)([0-9a-f]{1,4}):([0-9a-f]{1,4})$/.exec(text);
  if (mapped) {
    const high = parseInt(mapped[1]!, 16);
    const low = parseInt(mapped[2]!, 16);
    return privateIPv4([high >> 8, high & 255, low >> 8, low & 255]);
  }
  const first = parseInt(text.split(":")[0] || "0", 16);
  return (first & 0xfe00) === 0xfc00 || (first & 0xffc0) === 0xfe80 || (first & 0xff00) === 0xff00;
}

/** Whether a host names this computer or the local network, without a name lookup. */
export function isLocalHost(host: string): boolean {
  const name = host.replace(/^\[/, "").replace(/\]$/, "").toLowerCase();
  if (name === "localhost" || /(^|\.)(local|lan|internal|home\.arpa)$/.test(name)) return true;
  const four = readIPv4(name);
  if (four) return privateIPv4(four);
  return privateIPv6(name) ?? false;
}

function textOf(value: unknown): string {
  return typeof value === "string" ? value.trim() : "";
}

/** Searches the SearXNG server at `base` and answers its first results. */
export async function searxngSearch(
  base: string,
  query: string,
  options: SearxngOptions = {},
): Promise<SearchResult[]> {
  const address = new URL("search", base.endsWith("/") ? base : `${base}/`);
  address.searchParams.set("q", query);
  address.searchParams.set("format", "json");
  const host = address.host;
  const token = options.token;
  if (token && address.protocol === "http:" && !isLocalHost(address.hostname)) {
    throw new Error(
      `not sending the SearXNG access token over plain http to ${host} — anyone on the way could read it. Use an https:// address`,
    );
  }
  const headers: Record<string, string> = { Accept: "application/json" };
  if (token) headers.Authorization = `Bearer ${token}`;
  let answer;
  try {
    answer = await (options.fetch ?? fetchText)(address.href, { headers, signal: options.signal });
  } catch (error) {
    if (error instanceof RefusedError || isStopped(error, options.signal)) throw error;
    throw new Error(
      `can't reach SearXNG at ${host} — is it running, and is the address in the web search settings right?`,
      {
        cause: error,
      },
    );
  }
  if (answer.status === 401) {
    throw new Error(
      token
        ? "SearXNG rejected the access token — update it in the web search settings"
        : "this SearXNG needs an access token — add it in the web search settings",
    );
  }
  if (answer.status === 403) {
    throw new Error("SearXNG refused JSON results — enable them in its settings.yml (search → formats: [html, json])");
  }
  if (answer.status !== 200) throw new Error(`SearXNG search failed (HTTP ${answer.status})`);
  let body: unknown;
  try {
    body = JSON.parse(answer.text);
  } catch {
    body = undefined;
  }
  if (typeof body !== "object" || body === null || Array.isArray(body)) {
    throw new Error("SearXNG returned something other than JSON — is the address right?");
  }
  const record = body as Record<string, unknown>;
  const raw = Array.isArray(record.results) ? record.results : [];
  const results: SearchResult[] = [];
  for (const item of raw) {
    if (typeof item !== "object" || item === null) continue;
    const fields = item as Record<string, unknown>;
    const url = typeof fields.url === "string" ? fields.url : "";
    if (!/^https?:/i.test(url)) continue;
    const published = fields.publishedDate;
    results.push({
      title: textOf(fields.title) || url.trim(),
      url,
      snippet: textOf(fields.content),
      ...(typeof published === "string" && published !== "" ? { published } : {}),
    });
  }
  const unresponsive = Array.isArray(record.unresponsive_engines) ? record.unresponsive_engines : [];
  if (results.length === 0 && unresponsive.length > 0) {
    const reasons = unresponsive
      .map((pair) => (Array.isArray(pair) ? `${messageOf(pair[0])}: ${messageOf(pair[1])}` : messageOf(pair)))
      .join("; ");
    throw new Error(
      `the search engines behind SearXNG are refusing requests right now (${reasons}). Try again in a few minutes`,
    );
  }
  return results.slice(0, options.limit ?? SEARCH_LIMIT);
}

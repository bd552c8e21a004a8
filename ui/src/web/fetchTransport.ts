// How the web tools reach the web. The page may not open outside addresses itself: pages, search
// answers and registry records are read through the backend's guarded fetch, pages built with
// JavaScript through the backend's hidden view, and the built-in search engines' result pages
// through the same view. The bindings are made once at start-up; outside the app there is no
// transport and every fetch fails with a sentence that says so.

import { invoke } from "../bridge";
import { messageOf } from "../lib/errors";
import { netFetch } from "../lib/netFetch";
import { throwIfStopped, untilStopped } from "../lib/stop";
import type { FetchedAnswer, PageText } from "./pageText";

export interface FetchOptions {
  timeoutMs?: number | undefined;
  maxBytes?: number | undefined;
  headers?: Record<string, string> | undefined;
  signal?: AbortSignal | undefined;
  /** Accepted for other transports; the backend decides itself which hosts may be read. */
  allowHosts?: string[] | undefined;
}

export type FetchTransport = (address: string, options?: FetchOptions) => Promise<FetchedAnswer>;

/** A page rendered in the hidden view: its title and text, or nothing when it has no text. */
export type Renderer = (address: string, signal?: AbortSignal) => Promise<PageText | undefined>;

/** One result of a search engine or a SearXNG server. */
export interface SearchResult {
  title: string;
  url: string;
  snippet: string;
  published?: string | undefined;
}

/** A search engine's result page as the page agent reads it. */
export interface EnginePage {
  results: SearchResult[];
  blocked: boolean;
}

export type EngineRunner = (address: string, signal?: AbortSignal) => Promise<EnginePage>;

export const NO_TRANSPORT = "No web transport configured (call setFetchText at startup)";
export const RENDER_MAX_CHARS = 20_000;

let transport: FetchTransport | undefined;

/** Installs the transport every web fetch of the page goes through (none: fetches fail). */
export function setFetchText(next: FetchTransport | undefined): void {
  transport = next;
}

/** Reads an address through the installed transport. */
export function fetchText(address: string, options: FetchOptions = {}): Promise<FetchedAnswer> {
  if (!transport) return Promise.reject(new Error(NO_TRANSPORT));
  return transport(address, options);
}

type Invoke = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

/** The transport over the backend's guarded fetch. */
export function backendFetchText(call: Invoke = invoke): FetchTransport {
  return (address, options = {}) => untilStopped(netFetch(address, options, call), options.signal);
}

// The bridge rejects with the backend's sentence as plain text; the web tools read every failure
// as an Error.
async function backendCall<T>(call: Invoke, command: string, args: Record<string, unknown>): Promise<T> {
  try {
    return await call<T>(command, args);
  } catch (failure) {
    throw failure instanceof Error ? failure : new Error(messageOf(failure));
  }
}

function stopRendering(call: Invoke): void {
  call("rendered_page_stop").catch(() => undefined);
}

/** The renderer over the backend's hidden view. */
export function backendRenderer(call: Invoke = invoke): Renderer {
  return async (address, signal) => {
    throwIfStopped(signal);
    const page = await untilStopped(
      backendCall<{ title?: unknown; text?: unknown }>(call, "rendered_page", {
        url: address,
        maxChars: RENDER_MAX_CHARS,
      }),
      signal,
      () => stopRendering(call),
    );
    const text = typeof page.text === "string" ? page.text : "";
    if (text === "") return undefined;
    return { title: typeof page.title === "string" ? page.title : "", text };
  };
}

function readResults(value: unknown): SearchResult[] {
  if (!Array.isArray(value)) return [];
  const results: SearchResult[] = [];
  for (const item of value) {
    if (typeof item !== "object" || item === null) continue;
    const record = item as Record<string, unknown>;
    if (typeof record.url !== "string") continue;
    results.push({
      title: typeof record.title === "string" ? record.title : record.url,
      url: record.url,
      snippet: typeof record.snippet === "string" ? record.snippet : "",
      ...(typeof record.published === "string" ? { published: record.published } : {}),
    });
  }
  return results;
}

/** The built-in search's engine runner over the backend's hidden view. */
export function backendEngineRunner(call: Invoke = invoke): EngineRunner {
  return async (address, signal) => {
    throwIfStopped(signal);
    const page = await untilStopped(
      backendCall<{ results?: unknown; blocked?: unknown }>(call, "search_engine_page", { url: address }),
      signal,
      () => stopRendering(call),
    );
    return { results: readResults(page.results), blocked: page.blocked === true };
  };
}

// How the page reaches Hugging Face. The page may not open outside addresses itself: it reads web
// text through the backend's guarded fetch (lib/netFetch, which the web tools use too), and the
// first bytes of a model file through the backend's header command. The hub's origin is the public
// hub unless the shell configured another (a stand-in hub on this computer for tests).

import { invoke } from "../../bridge";
import { messageOf } from "../../lib/errors";
import { netFetch } from "../../lib/netFetch";
import { untilStopped } from "../../lib/stop";

declare global {
  // The shell sets this before any page script runs when a hub origin is configured.
  var __TALVORIA_HF_URL__: string | undefined;
}

export const DEFAULT_HUB_ORIGIN = "https://huggingface.co";

/** The hub's origin without a trailing "/": the configured one, else the public hub. */
export function hubOrigin(): string {
  const configured = globalThis.__TALVORIA_HF_URL__;
  const origin = typeof configured === "string" && configured.trim() !== "" ? configured.trim() : DEFAULT_HUB_ORIGIN;
  return origin.replace(/\/+$/, "");
}

export interface WebTextOptions {
  timeoutMs?: number;
  maxBytes?: number;
  headers?: Record<string, string>;
  signal?: AbortSignal;
}

export interface WebText {
  status: number;
  text: string;
  truncated: boolean;
}

/**
 * Reads the text at an address. A refused address throws an error whose message begins
 * "Blocked"; any other failure throws its own message.
 */
export type WebTextTransport = (address: string, options?: WebTextOptions) => Promise<WebText>;

/** The first bytes of a model file in a hub repository (at most 2 MiB). */
export type HeaderReader = (repo: string, path: string) => Promise<ArrayBuffer>;

/** The web-text transport of the desktop app: the backend's guarded fetch. */
export const netFetchText: WebTextTransport = async (address, options = {}) => {
  const { signal, ...fetchOptions } = options;
  const fetched = await untilStopped(netFetch(address, fetchOptions), signal);
  return { status: fetched.status, text: fetched.text, truncated: fetched.truncated };
};

/** The header reader of the desktop app: the backend fetches the file's first 2 MiB. */
export const hubHeaderBytes: HeaderReader = async (repo, path) => {
  try {
    return await invoke<ArrayBuffer>("hf_gguf_header", { repo, path });
  } catch (failure) {
    if (failure instanceof Error) throw failure;
    throw new Error(messageOf(failure), { cause: failure });
  }
};

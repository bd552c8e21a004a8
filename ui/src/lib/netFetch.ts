// The backend's guarded fetch, the page's one way to read an outside address: the page may not
// open one itself. The web tools read pages, search answers and registry records through it, and
// the local models read the Hugging Face hub. The backend decides which addresses may be read; a
// refused one fails with its sentence, which begins "Blocked".

import { invoke } from "../bridge";
import { messageOf } from "./errors";

export interface NetFetchOptions {
  timeoutMs?: number | undefined;
  maxBytes?: number | undefined;
  headers?: Record<string, string> | undefined;
}

/** The answer of `net_fetch`: the final address, the status, the type and the text, perhaps cut. */
export interface NetFetchAnswer {
  url: string;
  status: number;
  contentType: string;
  text: string;
  truncated: boolean;
}

/** The guarded fetch refused the address; callers pass it on unchanged. */
export class RefusedError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "RefusedError";
  }
}

export type NetFetchCall = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

/**
 * Reads an address through the backend. Only the limits that are given go to the backend. The
 * backend's fetch has no stop command and ends on its own deadline: a caller that stops stops
 * waiting.
 */
export async function netFetch(
  address: string,
  options: NetFetchOptions = {},
  call: NetFetchCall = invoke,
): Promise<NetFetchAnswer> {
  const fetchOptions: NetFetchOptions = {};
  if (options.timeoutMs !== undefined) fetchOptions.timeoutMs = options.timeoutMs;
  if (options.maxBytes !== undefined) fetchOptions.maxBytes = options.maxBytes;
  if (options.headers !== undefined) fetchOptions.headers = options.headers;
  try {
    return await call<NetFetchAnswer>("net_fetch", { url: address, options: fetchOptions });
  } catch (failure) {
    // The bridge rejects with the backend's sentence as plain text.
    const message = messageOf(failure);
    if (message.startsWith("Blocked")) throw new RefusedError(message);
    throw failure instanceof Error ? failure : new Error(message, { cause: failure });
  }
}

// The prompt prefixes (system text and tools) last sent to local models, kept so that a freshly
// loaded model can be sent the same prefix before the user's first message: the engine then reads
// it while the user is still typing, and the first answer starts sooner.

import { readStored, readStoredJson, removeStored, writeStored } from "../../lib/storage";
import type { ChatRequest, ToolSpec } from "./types";

export const WARM_PREFIX_KEY = "talvoria.warmPrefix.v3:";
export const WARM_PREFIX_ORDER_KEY = "talvoria.warmPrefixOrder.v3";
/** The first form: one prefix for every chat. */
export const WARM_PREFIX_V1_KEY = "talvoria.warmPrefix.v1";

// Each chat with its own prefix (a project, a knowledge-base scope) keeps one entry; these many
// recently used ones are enough for the chats a user switches between.
const MAX_KEYS = 8;

/** The chat key of the prefix every chat without its own one shares. */
const DEFAULT_KEY = "";

export type WarmPrefix = { system: string; tools?: ToolSpec[] };

function isToolSpec(value: unknown): value is ToolSpec {
  if (typeof value !== "object" || value === null) return false;
  const spec = value as Record<string, unknown>;
  return typeof spec.name === "string" && typeof spec.parameters === "object" && spec.parameters !== null;
}

/** A stored prefix, or undefined when its text is not one. */
export function parseWarmPrefix(text: string | undefined): WarmPrefix | undefined {
  if (text === undefined) return undefined;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return undefined;
  }
  if (typeof value !== "object" || value === null) return undefined;
  const { system, tools } = value as Record<string, unknown>;
  if (typeof system !== "string") return undefined;
  const specs = Array.isArray(tools) ? tools.filter(isToolSpec) : [];
  return specs.length > 0 ? { system, tools: specs } : { system };
}

/** The prefixes in the page's local storage, read once and then kept in memory beside it. */
export class WarmPrefixCache {
  private values: Map<string, string> | undefined;
  // The chat keys, most recently used first; the default key is never among them.
  private order: string[] = [];

  private load(): Map<string, string> {
    if (this.values) return this.values;
    const values = new Map<string, string>();
    const stored = readStoredJson(WARM_PREFIX_ORDER_KEY);
    const keys = Array.isArray(stored)
      ? stored.filter((key): key is string => typeof key === "string" && key !== "")
      : [];
    this.order = [...new Set(keys)].slice(0, MAX_KEYS);
    for (const key of [DEFAULT_KEY, ...this.order]) {
      const text = readStored(WARM_PREFIX_KEY + key);
      if (text !== null) values.set(key, text);
    }
    const older = readStored(WARM_PREFIX_V1_KEY);
    if (older !== null) {
      if (!values.has(DEFAULT_KEY)) {
        values.set(DEFAULT_KEY, older);
        writeStored(WARM_PREFIX_KEY + DEFAULT_KEY, older);
      }
      removeStored(WARM_PREFIX_V1_KEY);
    }
    this.values = values;
    return values;
  }

  /** The stored text of the chat's prefix, else of the default one. */
  lookup(chatId: string): string | undefined {
    const values = this.load();
    return values.get(chatId) ?? values.get(DEFAULT_KEY);
  }

  /** Remembers the prefix of a request that opens with system instructions. */
  store(request: Pick<ChatRequest, "messages" | "tools" | "prefix">): void {
    const first = request.messages[0];
    if (first?.role !== "system" || first.content === "") return;
    const values = this.load();
    const prefix: WarmPrefix = { system: first.content };
    if (request.tools && request.tools.length > 0) prefix.tools = request.tools;
    const text = JSON.stringify(prefix);

    const key = request.prefix?.key ?? DEFAULT_KEY;
    const keys = new Set([key]);
    if (request.prefix?.shared) keys.add(DEFAULT_KEY);
    for (const written of keys) {
      if (values.get(written) === text) continue;
      values.set(written, text);
      writeStored(WARM_PREFIX_KEY + written, text);
    }

    if (key === DEFAULT_KEY || this.order[0] === key) return;
    this.order = [key, ...this.order.filter((other) => other !== key)];
    for (const dropped of this.order.splice(MAX_KEYS)) {
      values.delete(dropped);
      removeStored(WARM_PREFIX_KEY + dropped);
    }
    writeStored(WARM_PREFIX_ORDER_KEY, JSON.stringify(this.order));
  }
}

/** The cache all local models share, as they share the page's storage. */
export const warmPrefixes = new WarmPrefixCache();

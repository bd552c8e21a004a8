// The memory commands of the backend, and the in-memory stand-in with the same operations that
// the page uses outside the app (a plain browser while developing the page).

import { invoke } from "../bridge";
import { codePointLength } from "../lib/text";

export type MemoryOrigin = "user" | "model";

/** One lasting fact about the user, as the backend keeps it. */
export interface Memory {
  id: number;
  text: string;
  origin: MemoryOrigin;
  conversationId: string | null;
  pinned: boolean;
  createdAt: number;
  updatedAt: number;
  lastUsedAt: number | null;
}

export interface MemoryChange {
  text?: string;
  pinned?: boolean;
}

export interface MemoryStorage {
  list(): Promise<Memory[]>;
  add(text: string, origin: MemoryOrigin, conversationId: string | null): Promise<Memory>;
  update(id: number, change: MemoryChange): Promise<Memory>;
  remove(id: number): Promise<void>;
  clear(): Promise<number>;
  search(terms: string[], limit: number): Promise<number[]>;
  markUsed(ids: number[]): Promise<void>;
  enabled(): Promise<boolean>;
  setEnabled(enabled: boolean): Promise<void>;
  withCloud(): Promise<boolean>;
  setWithCloud(on: boolean): Promise<void>;
}

export const backendMemoryCommands: MemoryStorage = {
  list: () => invoke<Memory[]>("memory_list"),
  add: (text, origin, conversationId) => invoke<Memory>("memory_add", { text, origin, conversationId }),
  update: (id, change) =>
    invoke<Memory>("memory_update", { id, text: change.text ?? null, pinned: change.pinned ?? null }),
  remove: async (id) => {
    await invoke("memory_delete", { id });
  },
  clear: () => invoke<number>("memory_clear"),
  search: (terms, limit) => invoke<number[]>("memory_search", { terms, limit }),
  markUsed: async (ids) => {
    await invoke("memory_mark_used", { ids });
  },
  enabled: () => invoke<boolean>("memory_enabled"),
  setEnabled: async (enabled) => {
    await invoke("memory_enabled_set", { enabled });
  },
  withCloud: () => invoke<boolean>("memory_with_cloud"),
  setWithCloud: async (on) => {
    await invoke("memory_with_cloud_set", { on });
  },
};

/** The most characters a memory may hold, as the backend allows. */
export const MAX_MEMORY = 500;

// The backend's rules for a memory's text: whitespace runs become one space, at most 500
// characters.
function cleanText(text: string): string {
  const cleaned = text
    .split(/\s+/u)
    .filter((piece) => piece !== "")
    .join(" ");
  if (cleaned === "") throw "A memory can't be empty";
  if (codePointLength(cleaned) > MAX_MEMORY) throw `A memory can be at most ${MAX_MEMORY} characters`;
  return cleaned;
}

/** Memories kept in this page only, with the backend's checks and order. */
export function inMemoryMemoryCommands(): MemoryStorage {
  let rows: Memory[] = [];
  let lastId = 0;
  let enabled = true;
  let withCloud = false;
  const find = (id: number) => {
    const row = rows.find((memory) => memory.id === id);
    if (!row) throw "storage error: Query returned no rows";
    return row;
  };
  return {
    list: async () => sortMemories(rows.map((row) => ({ ...row }))),
    add: async (text, origin, conversationId) => {
      const cleaned = cleanText(text);
      if (origin !== "user" && origin !== "model") throw "origin must be user or model";
      const now = Date.now();
      lastId += 1;
      const row: Memory = {
        id: lastId,
        text: cleaned,
        origin,
        conversationId,
        pinned: false,
        createdAt: now,
        updatedAt: now,
        lastUsedAt: null,
      };
      rows.push(row);
      return { ...row };
    },
    update: async (id, change) => {
      const cleaned = change.text !== undefined ? cleanText(change.text) : undefined;
      const row = find(id);
      if (cleaned !== undefined) {
        row.text = cleaned;
        row.updatedAt = Date.now();
      }
      if (change.pinned !== undefined) row.pinned = change.pinned;
      return { ...row };
    },
    remove: async (id) => {
      rows = rows.filter((memory) => memory.id !== id);
    },
    clear: async () => {
      const count = rows.length;
      rows = [];
      return count;
    },
    search: async (terms, limit) => {
      const words = terms
        .slice(0, 32)
        .map((term) => term.replace(/[^\p{L}\p{N}]/gu, "").toLowerCase())
        .filter((term) => term !== "");
      if (words.length === 0) return [];
      const max = Math.min(50, Math.max(1, limit));
      return rows
        .filter((memory) => {
          const held = new Set(memory.text.toLowerCase().split(/[^\p{L}\p{N}]+/u));
          return words.some((word) => held.has(word));
        })
        .slice(0, max)
        .map((memory) => memory.id);
    },
    markUsed: async (ids) => {
      const now = Date.now();
      for (const row of rows) if (ids.includes(row.id)) row.lastUsedAt = now;
    },
    enabled: async () => enabled,
    setEnabled: async (on) => {
      enabled = on;
    },
    withCloud: async () => withCloud,
    setWithCloud: async (on) => {
      withCloud = on;
    },
  };
}

/** Pinned first, then the most recently updated, then the highest id. */
export function sortMemories(memories: Memory[]): Memory[] {
  return [...memories].sort((a, b) => Number(b.pinned) - Number(a.pinned) || b.updatedAt - a.updatedAt || b.id - a.id);
}

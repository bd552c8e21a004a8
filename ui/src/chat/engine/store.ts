// Where chats are kept: the backend's conversation commands inside the app, or, in a plain browser
// during development, a stand-in in the page's memory with the same operations and rules.

import { invoke as bridgeInvoke, inShell } from "../../bridge";
import type { ChatEntry, ConversationSummary, StoredMessage } from "./types";

export interface ConversationStore {
  list(): Promise<ConversationSummary[]>;
  messages(id: string): Promise<StoredMessage[]>;
  /** projectId is null for a chat outside any project. */
  saveMessage(id: string, title: string, message: StoredMessage, projectId: string | null): Promise<void>;
  rename(id: string, title: string): Promise<void>;
  remove(id: string): Promise<void>;
}

export type InvokeFunction = (name: string, args?: Record<string, unknown>) => Promise<unknown>;

/** The store over the conversation commands. */
export function commandConversationStore(invoke: InvokeFunction = bridgeInvoke): ConversationStore {
  return {
    list: async () => (await invoke("conversations_list")) as ConversationSummary[],
    messages: async (id) => (await invoke("conversation_messages", { id })) as StoredMessage[],
    saveMessage: async (id, title, message, projectId) => {
      await invoke("conversation_save_message", { id, title, message, projectId });
    },
    rename: async (id, title) => {
      await invoke("conversation_rename", { id, title });
    },
    remove: async (id) => {
      await invoke("conversation_delete", { id });
    },
  };
}

/** Chats kept in this page only. */
export function memoryConversationStore(now: () => number = Date.now): ConversationStore {
  const kept = new Map<string, { summary: ConversationSummary; messages: StoredMessage[] }>();
  return {
    list: async () => [...kept.values()].map((chat) => ({ ...chat.summary })).sort((a, b) => b.updatedAt - a.updatedAt),
    messages: async (id) => [...(kept.get(id)?.messages ?? [])].sort((a, b) => a.seq - b.seq),
    saveMessage: async (id, title, message, projectId) => {
      let chat = kept.get(id);
      if (!chat) {
        chat = { summary: { id, title, updatedAt: now(), ...(projectId ? { projectId } : {}) }, messages: [] };
        kept.set(id, chat);
      }
      chat.messages = [...chat.messages.filter((row) => row.seq !== message.seq), { ...message }];
      chat.summary.updatedAt = now();
    },
    rename: async (id, title) => {
      const chat = kept.get(id);
      if (chat) chat.summary.title = title;
    },
    remove: async (id) => {
      kept.delete(id);
    },
  };
}

/** The store for this page: the commands inside the app, the stand-in elsewhere. */
export function defaultConversationStore(): ConversationStore {
  return inShell() ? commandConversationStore() : memoryConversationStore();
}

// ---- entries as saved messages ------------------------------------------------------------------

// Live progress is never saved; the id is given again when a chat is read back.
const NOT_IN_META = new Set(["id", "role", "display", "content", "progress"]);

export function toStoredMessage(entry: ChatEntry, seq: number): StoredMessage {
  const meta: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(entry)) {
    if (!NOT_IN_META.has(key) && value !== undefined) meta[key] = value;
  }
  return { seq, role: entry.role, display: entry.display, content: entry.content, meta: JSON.stringify(meta) };
}

export function fromStoredMessage(message: StoredMessage, id: number): ChatEntry {
  let meta: Record<string, unknown> = {};
  try {
    const parsed = JSON.parse(message.meta) as unknown;
    if (typeof parsed === "object" && parsed !== null && !Array.isArray(parsed))
      meta = parsed as Record<string, unknown>;
  } catch {
    // Meta that cannot be read counts as empty: the entry keeps its text.
  }
  delete meta.progress;
  return {
    ...meta,
    id,
    role: message.role === "assistant" ? "assistant" : "user",
    display: message.display,
    content: message.content,
  };
}

/**
 * What decides whether an entry must be written again: its id, status, the lengths of its texts
 * and everything the user can change on it afterwards.
 */
export function entryFingerprint(entry: ChatEntry): string {
  const memories = (entry.memoryChanges ?? [])
    .map((change) => `${String(change.id ?? "")}${change.undone ? "u" : ""}${change.text}`)
    .join(",");
  const notes = (entry.dataNotes ?? []).map((note) => `${String(note.id ?? "")}${note.undone ? "u" : ""}`).join(",");
  const set = entry.changeSet;
  const changeSet = set
    ? [
        set.status,
        set.note ?? "",
        set.checkpoint ?? "",
        set.checked ? "c" : "",
        set.then ? `${set.then.commit}>${set.then.done ?? ""}>${set.then.error ?? ""}` : "",
        Object.keys(set.written ?? {}).length,
        set.files.map((file) => `${file.keep === false ? "0" : "1"}${file.conflict ?? ""}`).join(""),
      ].join("/")
    : "";
  return [
    entry.id,
    entry.status ?? "",
    entry.content.length,
    entry.display.length,
    entry.sources?.length ?? 0,
    entry.created?.length ?? 0,
    entry.createdVideos?.length ?? 0,
    entry.createdFiles?.length ?? 0,
    memories,
    entry.dataTables?.length ?? 0,
    entry.charts?.length ?? 0,
    notes,
    changeSet,
    entry.rating ?? "",
  ].join("|");
}

// Where the chats are kept: the backend's conversation commands, or, outside the app, a stand-in
// in the page's memory with the same operations.

import { invoke } from "../bridge";

/** One row of the saved chat list. */
export interface ConversationSummary {
  id: string;
  title: string;
  updatedAt: number;
  projectId?: string;
}

/** One saved chat entry; `meta` is the JSON text of the entry's other fields. */
export interface StoredMessage {
  seq: number;
  role: "user" | "assistant";
  display: string;
  content: string;
  meta: string;
}

export interface ConversationStore {
  /** Every saved chat, most recently updated first. */
  list(): Promise<ConversationSummary[]>;
  /** The chat's messages by ascending seq; none for an unknown chat. */
  messages(id: string): Promise<StoredMessage[]>;
  /** Creates the chat when it is new (an existing one keeps its title) and stores the message. */
  saveMessage(id: string, title: string, message: StoredMessage, projectId: string | null): Promise<void>;
  rename(id: string, title: string): Promise<void>;
  remove(id: string): Promise<void>;
}

export const backendConversationStore: ConversationStore = {
  list: () => invoke<ConversationSummary[]>("conversations_list"),
  messages: (id) => invoke<StoredMessage[]>("conversation_messages", { id }),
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

interface KeptConversation {
  summary: ConversationSummary;
  messages: StoredMessage[];
}

/** Chats kept in this page only, with the backend's rules. */
export function inMemoryConversationStore(): ConversationStore {
  const kept = new Map<string, KeptConversation>();
  return {
    list: async () =>
      [...kept.values()].map((entry) => ({ ...entry.summary })).sort((a, b) => b.updatedAt - a.updatedAt),
    messages: async (id) => [...(kept.get(id)?.messages ?? [])].sort((a, b) => a.seq - b.seq),
    saveMessage: async (id, title, message, projectId) => {
      let entry = kept.get(id);
      if (!entry) {
        entry = { summary: { id, title, updatedAt: Date.now(), ...(projectId ? { projectId } : {}) }, messages: [] };
        kept.set(id, entry);
      }
      entry.messages = [...entry.messages.filter((row) => row.seq !== message.seq), { ...message }];
      entry.summary.updatedAt = Date.now();
    },
    rename: async (id, title) => {
      const entry = kept.get(id);
      if (entry) entry.summary.title = title;
    },
    remove: async (id) => {
      kept.delete(id);
    },
  };
}

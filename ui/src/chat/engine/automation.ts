// A handle on the chat engine for the end-to-end tests, installed only when the shell started the
// page under automation: a chat list over the real conversation commands whose model is scripted,
// so a test can have a chat answered, saved, and read back after the app restarts.

import type { PassageTools } from "./budget";
import { ChatList } from "./chatList";
import { commandConversationStore } from "./store";
import { ScriptedModel } from "./testing/scriptedModel";

export interface AutomationEntry {
  role: string;
  display: string;
  content: string;
  status: string | undefined;
}

export interface AutomationChat {
  id: string;
  title: string;
  saved: boolean;
  loaded: boolean;
}

export interface ChatAutomation {
  /** Starts a chat list whose answers are the given texts, one per request. */
  start(replies: string[]): Promise<AutomationChat[]>;
  send(text: string): Promise<AutomationEntry[]>;
  open(id: string): Promise<AutomationEntry[]>;
  chats(): AutomationChat[];
  /** Requests the scripted model received. */
  requests(): number;
  error(): string | undefined;
}

declare global {
  var __talvoriaChat: ChatAutomation | undefined;
}

function entriesOf(list: ChatList): AutomationEntry[] {
  return (list.active?.session.entries ?? []).map((entry) => ({
    role: entry.role,
    display: entry.display,
    content: entry.content,
    status: entry.status,
  }));
}

function chatsOf(list: ChatList): AutomationChat[] {
  return list.all.map((chat) => ({ id: chat.id, title: chat.title, saved: chat.saved, loaded: chat.loaded }));
}

export function installChatAutomation(passages: PassageTools): void {
  if (globalThis.__TALVORIA_AUTOMATION__ !== true || globalThis.__talvoriaChat !== undefined) return;
  let list: ChatList | undefined;
  let model: ScriptedModel | undefined;
  const current = (): ChatList => {
    if (!list) throw new Error("Start the chat list first.");
    return list;
  };
  globalThis.__talvoriaChat = {
    async start(replies) {
      model = new ScriptedModel(replies.map((text) => ({ text })));
      list = new ChatList(() => model, commandConversationStore(), {}, { passages });
      await list.ready;
      return chatsOf(list);
    },
    async send(text) {
      const chats = current();
      await chats.send(text);
      return entriesOf(chats);
    },
    async open(id) {
      const chats = current();
      await chats.select(id);
      return entriesOf(chats);
    },
    chats: () => chatsOf(current()),
    requests: () => model?.requests.length ?? 0,
    error: () => current().error,
  };
}

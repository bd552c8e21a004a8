// The list of chats: the saved ones from the conversation storage and the new one being written,
// which chat is active, and the operations the sidebar offers on them (select, new, rename,
// delete).

import { errorText } from "../lib/errors";
import { Service } from "../lib/service";
import { cutCodePoints } from "../lib/text";
import type { ConversationStore, StoredMessage } from "./conversationStore";

export const NEW_CHAT_TITLE = "New chat";
const MAX_TITLE = 120;

export interface Chat {
  id: string;
  title: string;
  /** Milliseconds since 1970. */
  updatedAt: number;
  /** Stored at least once. */
  saved: boolean;
  /** Its messages have been read. */
  loaded: boolean;
  projectId?: string;
  messages: StoredMessage[];
}

export class SavedChats extends Service {
  private chats: Chat[] = [];
  activeId: string | null = null;
  /** The last storage failure as a sentence, cleared by the next storage call that succeeds. */
  error: string | null = null;
  /** Called with the id of each chat that was removed. */
  onRemoved: (chatId: string) => void = () => {};

  constructor(private readonly storage: ConversationStore) {
    super();
  }

  /** Unsaved chats first, then saved ones, each newest first. */
  get all(): readonly Chat[] {
    const byTime = (a: Chat, b: Chat) => b.updatedAt - a.updatedAt;
    return [...this.chats.filter((chat) => !chat.saved).sort(byTime), ...this.chats.filter((chat) => chat.saved).sort(byTime)];
  }

  get active(): Chat | null {
    return this.chats.find((chat) => chat.id === this.activeId) ?? null;
  }

  /** Reads the saved chats and starts on a new chat. */
  async init(): Promise<void> {
    if (this.activeId === null) this.create();
    await this.refresh();
  }

  /** Reads the saved chat list again, keeping the chats not yet saved. */
  async refresh(): Promise<void> {
    try {
      const rows = await this.storage.list();
      const known = new Map(this.chats.map((chat) => [chat.id, chat]));
      const saved: Chat[] = rows.map((row) => {
        const chat = known.get(row.id);
        return {
          id: row.id,
          title: row.title,
          updatedAt: row.updatedAt,
          saved: true,
          loaded: chat?.loaded ?? false,
          ...(row.projectId !== undefined ? { projectId: row.projectId } : {}),
          messages: chat?.messages ?? [],
        };
      });
      const savedIds = new Set(saved.map((chat) => chat.id));
      this.chats = [...this.chats.filter((chat) => !chat.saved && !savedIds.has(chat.id)), ...saved];
      this.error = null;
    } catch (failure) {
      this.error = errorText(failure, "Couldn't save or load chats");
    }
    this.changed();
  }

  /**
   * Selects a new chat in `projectId` (or outside any project): an empty unsaved one of the same
   * project when there is one, else a fresh one.
   */
  create(projectId?: string): Chat {
    const reusable = this.chats.find(
      (chat) => !chat.saved && chat.messages.length === 0 && chat.projectId === projectId,
    );
    if (reusable) {
      this.activeId = reusable.id;
      this.changed();
      return reusable;
    }
    const chat: Chat = {
      id: crypto.randomUUID(),
      title: NEW_CHAT_TITLE,
      updatedAt: Date.now(),
      saved: false,
      loaded: true,
      ...(projectId !== undefined ? { projectId } : {}),
      messages: [],
    };
    this.chats.push(chat);
    this.activeId = chat.id;
    this.changed();
    return chat;
  }

  /** Makes the chat active and reads its messages when they have not been read yet. */
  async select(id: string): Promise<void> {
    const chat = this.chats.find((entry) => entry.id === id);
    if (!chat) return;
    this.activeId = id;
    this.changed();
    if (chat.loaded) return;
    try {
      chat.messages = await this.storage.messages(id);
      chat.loaded = true;
      this.error = null;
    } catch (failure) {
      this.error = errorText(failure, "Couldn't save or load chats");
    }
    this.changed();
  }

  /** Trims the title and cuts it to 120 characters; an empty title or unknown chat is ignored. */
  async rename(id: string, title: string): Promise<void> {
    const cleaned = cutCodePoints(title.trim(), MAX_TITLE);
    const chat = this.chats.find((entry) => entry.id === id);
    if (cleaned === "" || !chat) return;
    chat.title = cleaned;
    this.changed();
    if (!chat.saved) return;
    try {
      await this.storage.rename(id, cleaned);
      this.error = null;
    } catch (failure) {
      this.error = errorText(failure, "Couldn't save or load chats");
    }
    this.changed();
  }

  /**
   * Drops the chat; when it was the active one a fresh chat of the same project takes its place.
   * A saved chat is deleted from storage.
   */
  async remove(id: string): Promise<void> {
    const chat = this.chats.find((entry) => entry.id === id);
    if (!chat) return;
    this.chats = this.chats.filter((entry) => entry.id !== id);
    if (this.activeId === id) {
      this.activeId = null;
      this.create(chat.projectId);
    }
    this.changed();
    this.onRemoved(id);
    if (!chat.saved) return;
    try {
      await this.storage.remove(id);
      this.error = null;
    } catch (failure) {
      this.error = errorText(failure, "Couldn't save or load chats");
    }
    this.changed();
  }
}

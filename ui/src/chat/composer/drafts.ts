// Each chat's unsent message: what the user typed and the files attached to it, kept while the app
// runs so that the message box gives them back when the user returns to the chat. The draft is the
// one place a chat's chips live: the message box shows them from here and changes them here, so a
// file that finishes reading after the user left the chat, or after they came back to a new box,
// lands in the draft that every box of that chat shows.

import type { Chip } from "./rules";

export interface Draft {
  text: string;
  chips: readonly Chip[];
}

const EMPTY_DRAFT: Draft = { text: "", chips: [] };

export class MessageDrafts {
  private readonly drafts = new Map<string, Draft>();
  private readonly listeners = new Set<() => void>();

  /** The chat's draft; the same object until it changes, so views can compare it. */
  get(chatId: string): Draft {
    return this.drafts.get(chatId) ?? EMPTY_DRAFT;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  keepText(chatId: string, text: string): void {
    if (this.get(chatId).text !== text) this.set(chatId, { ...this.get(chatId), text });
  }

  addChip(chatId: string, chip: Chip): void {
    const draft = this.get(chatId);
    this.set(chatId, { ...draft, chips: [...draft.chips, chip] });
  }

  /**
   * Changes one chip of a chat's draft: a file still being read when the user left the chat is
   * ready (or failed) when they come back. A chip the user removed stays removed.
   */
  updateChip(chatId: string, chipId: string, change: Partial<Chip>): void {
    const draft = this.get(chatId);
    if (!draft.chips.some((chip) => chip.id === chipId)) return;
    const chips = draft.chips.map((chip) => (chip.id === chipId ? { ...chip, ...change } : chip));
    this.set(chatId, { ...draft, chips });
  }

  removeChip(chatId: string, chipId: string): void {
    const draft = this.get(chatId);
    if (!draft.chips.some((chip) => chip.id === chipId)) return;
    this.set(chatId, { ...draft, chips: draft.chips.filter((chip) => chip.id !== chipId) });
  }

  clearChips(chatId: string): void {
    const draft = this.get(chatId);
    if (draft.chips.length > 0) this.set(chatId, { ...draft, chips: [] });
  }

  /**
   * Drops a deleted chat's draft, with the text and pictures of its files, which would otherwise
   * stay in memory until the app quits. A file still being read lands nowhere.
   */
  drop(chatId: string): void {
    if (this.drafts.has(chatId)) this.set(chatId, EMPTY_DRAFT);
  }

  private set(chatId: string, draft: Draft): void {
    if (draft.text === "" && draft.chips.length === 0) this.drafts.delete(chatId);
    else this.drafts.set(chatId, draft);
    for (const listener of [...this.listeners]) listener();
  }
}

/** Where a message box keeps its draft: the page's drafts, under its chat. */
export interface DraftSlot {
  drafts: MessageDrafts;
  chatId: string;
}

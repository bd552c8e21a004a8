// Each chat's unsent message: what the user typed and the files attached to it, kept while the app
// runs so that the message box gives them back when the user returns to the chat.

import type { Chip } from "./rules";

export interface Draft {
  text: string;
  chips: readonly Chip[];
}

const EMPTY_DRAFT: Draft = { text: "", chips: [] };

export class MessageDrafts {
  private readonly drafts = new Map<string, Draft>();

  get(chatId: string): Draft {
    return this.drafts.get(chatId) ?? EMPTY_DRAFT;
  }

  keep(chatId: string, draft: Draft): void {
    if (draft.text === "" && draft.chips.length === 0) this.drafts.delete(chatId);
    else this.drafts.set(chatId, draft);
  }

  /**
   * Changes one chip of a chat's draft: a file still being read when the user left the chat is
   * ready (or failed) when they come back. A chip the user removed stays removed.
   */
  updateChip(chatId: string, chipId: string, change: Partial<Chip>): void {
    const draft = this.drafts.get(chatId);
    if (!draft?.chips.some((chip) => chip.id === chipId)) return;
    const chips = draft.chips.map((chip) => (chip.id === chipId ? { ...chip, ...change } : chip));
    this.drafts.set(chatId, { ...draft, chips });
  }
}

/** Where a message box keeps its draft: the page's drafts, under its chat. */
export interface DraftSlot {
  drafts: MessageDrafts;
  chatId: string;
}

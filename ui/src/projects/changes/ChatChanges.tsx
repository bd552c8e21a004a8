// The chat view's side of change review that the first screen draws: which set the "Changes" tab
// shows (opened by the user, or by itself when an answer ends with a pending set) and the "Changes"
// toggle of the project bar. The panel and the review come in a chunk of their own.

import { useState } from "react";
import type { ChatRecord } from "../../chat";
import type { ChatChangeSet } from "./ChangesPanel";
// The project bar that holds the toggle is styled here too, so the style sheet stays with the boot chunk.
import "./changes.css";

/** The change sets of a chat, oldest first. */
export function chatChangeSets(chat: ChatRecord | undefined): ChatChangeSet[] {
  if (!chat) return [];
  return chat.session.entries.flatMap((entry) =>
    entry.changeSet ? [{ entryId: entry.id, set: entry.changeSet }] : [],
  );
}

export interface ChangesView {
  /** The entry whose set the tab shows. */
  shown: number | undefined;
  show(entryId: number): void;
  close(): void;
}

/**
 * Which set the changes tab shows in the active chat; `onOpen` brings the tab forward, also when an
 * answer of the chat has just ended with a pending set on its last entry.
 */
export function useChangesView(chat: ChatRecord | undefined, answering: boolean, onOpen: () => void): ChangesView {
  const chatId = chat?.id;
  const [shown, setShown] = useState<{ chatId: string; entryId: number } | undefined>();
  const [seen, setSeen] = useState({ chatId, answering });
  if (seen.chatId !== chatId || seen.answering !== answering) {
    setSeen({ chatId, answering });
    const last = chat?.session.entries.at(-1);
    if (chatId !== undefined && seen.chatId === chatId && seen.answering && !answering) {
      if (last?.changeSet?.status === "pending") {
        setShown({ chatId, entryId: last.id });
        onOpen();
      }
    }
  }
  return {
    shown: shown !== undefined && shown.chatId === chatId ? shown.entryId : undefined,
    show: (entryId) => {
      if (chatId === undefined) return;
      setShown({ chatId, entryId });
      onOpen();
    },
    close: () => setShown(undefined),
  };
}

/** The project bar's "Changes" toggle, with the count of sets waiting for review. */
export function ChangesToggle({ chat, view }: { chat: ChatRecord; view: ChangesView }) {
  const sets = chatChangeSets(chat);
  if (sets.length === 0) return null;
  const pending = sets.filter((item) => item.set.status === "pending").length;
  const open = view.shown !== undefined;
  return (
    <button
      type="button"
      className={open ? "small-btn ghost on" : "small-btn ghost"}
      aria-pressed={open}
      onClick={() => (open ? view.close() : view.show(sets[sets.length - 1]!.entryId))}
    >
      Changes
      {pending > 0 && (
        <span className="badge" aria-label={`${pending} to review`}>
          {pending}
        </span>
      )}
    </button>
  );
}

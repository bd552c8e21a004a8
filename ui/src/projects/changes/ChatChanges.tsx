// The chat view's side of change review: which set the "Changes" tab shows (opened by the user, or
// by itself when an answer ends with a pending set), the panel with the chat list's actions, and the
// "Changes" toggle of the project bar.

import { useState } from "react";
import { CHECK_CHANGES, type ChatList, type ChatRecord } from "../../chat";
import type { ProjectList } from "../store";
import type { ReviewActions } from "./ChangeReview";
import { ChangesPanel, type ChatChangeSet } from "./ChangesPanel";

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

export function ChatChangesPanel(props: {
  chats: ChatList;
  chat: ChatRecord;
  projects: ProjectList;
  view: ChangesView;
  /** Sends a message in the chat with web and thinking off and no attachments. */
  send: (text: string) => void;
}) {
  const { chats, chat, projects, view } = props;
  const projectId = chat.projectId;
  const project = projectId !== undefined ? projects.get(projectId) : undefined;
  const version = projectId !== undefined ? projects.filesVersion(projectId) : 0;
  const actions = (entryId: number): ReviewActions => {
    const set = chat.session.entries.find((entry) => entry.id === entryId)?.changeSet;
    return {
      toggle: (index) => chats.toggleChange(entryId, index),
      apply: (followUp) => chats.applyChanges(entryId, followUp),
      discard: () => chats.discardChanges(entryId),
      undo: (force) => chats.undoChanges(entryId, force),
      running: chats.changeRunning(entryId),
      checks: project?.checks ?? [],
      check: () => props.send(CHECK_CHANGES),
      outside:
        projectId !== undefined && set
          ? { version, check: () => projects.staleFiles(projectId, set.files) }
          : undefined,
    };
  };
  return (
    <ChangesPanel
      sets={chatChangeSets(chat)}
      shown={view.shown}
      onShow={view.show}
      onClose={view.close}
      actions={actions}
    />
  );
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

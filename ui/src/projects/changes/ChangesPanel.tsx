// The change set's bar under its answer, and the side panel's "Changes" tab: the chat's change
// sets, newest first, and the review of the one shown, with the chat list's actions.

import {
  changeSetStats,
  changeSetTitle,
  CHECK_CHANGES,
  countedFiles,
  type ChangeSet,
  type ChatList,
  type ChatRecord,
} from "../../chat";
import { CloseIcon } from "../../components/icons";
import type { ProjectList } from "../store";
import { ChangeReview, Stats, type ReviewActions } from "./ChangeReview";
import { chatChangeSets, type ChangesView } from "./ChatChanges";
import { GONE, STATE_WORDS, fileCount } from "./review";

export function ChangeSetSummary({
  changeSet,
  onReview,
  reviewing,
}: {
  changeSet: unknown;
  onReview: () => void;
  reviewing: boolean;
}) {
  const set = changeSet as ChangeSet;
  return (
    <div className={`change-summary ${set.status}`}>
      {set.status === "applied" && (
        <span className="change-summary-mark" aria-hidden="true">
          ✓
        </span>
      )}
      <span>{changeSetTitle(set)}</span> <Stats stats={changeSetStats(set)} />
      <button type="button" className="small-btn" aria-pressed={reviewing} onClick={onReview}>
        {reviewing ? "Showing" : set.status === "pending" ? "Review" : "Show"}
      </button>
    </div>
  );
}

/** One change set of the chat, by the id of the entry that carries it. */
export interface ChatChangeSet {
  entryId: number;
  set: ChangeSet;
}

export function ChangesPanel(props: {
  /** The chat's sets, oldest first. */
  sets: readonly ChatChangeSet[];
  shown: number | undefined;
  onShow: (entryId: number) => void;
  onClose: () => void;
  actions: (entryId: number) => ReviewActions;
}) {
  const { sets, shown } = props;
  const current = sets.find((item) => item.entryId === shown);
  return (
    <div className="changes-panel">
      <div className="changes-panel-head">
        <h2>Changes</h2>
        <button
          type="button"
          className="icon-btn"
          aria-label="Close the changes"
          title="Close the changes"
          onClick={props.onClose}
        >
          <CloseIcon />
        </button>
      </div>
      {sets.length > 1 && (
        <ul className="changes-list" aria-label="Changes in this chat">
          {[...sets].reverse().map((item, index) => (
            <li key={item.entryId}>
              <button
                type="button"
                className={item.entryId === shown ? "changes-list-item on" : "changes-list-item"}
                aria-current={item.entryId === shown}
                onClick={() => props.onShow(item.entryId)}
              >
                <span>{index === 0 ? "Latest changes" : `Changes ${sets.length - index}`}</span>
                <span className="muted">
                  {fileCount(countedFiles(item.set).length)} · {STATE_WORDS[item.set.status]}
                </span>
                <Stats stats={changeSetStats(item.set)} />
              </button>
            </li>
          ))}
        </ul>
      )}
      {current ? (
        <ChangeReview key={current.entryId} set={current.set} actions={props.actions(current.entryId)} />
      ) : (
        <p className="muted">{GONE}</p>
      )}
    </div>
  );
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

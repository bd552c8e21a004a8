// The change set's bar under its answer, and the side panel's "Changes" tab: the chat's change
// sets, newest first, and the review of the one shown.

import { changeSetTitle, type ChangeSet } from "../../chat";
import { CloseIcon } from "../../components/icons";
import { ChangeReview, Stats, type ReviewActions } from "./ChangeReview";
import { totalStats } from "../../lib/lineDiff";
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
      <span>{changeSetTitle(set)}</span> <Stats stats={totalStats(set.files)} />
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
                  {fileCount(item.set.files.length)} · {STATE_WORDS[item.set.status]}
                </span>
                <Stats stats={totalStats(item.set.files)} />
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

// The review of one change set: its files (by folder for larger sets) with their diffs, the outside
// changes, the check result, the note, the follow-up and the actions.

import { useEffect, useMemo, useState, type ReactNode } from "react";
import { changeSetStats, changeSetTitle, isKept, wasCommitted, type ChangeFile, type ChangeSet } from "../../chat";
import { askConfirm } from "../../components/dialogs";
import "./changes.css";
import {
  diffLines,
  diffTexts,
  fileStats,
  statsLabel,
  totalStats,
  withContext,
  type DiffStats,
} from "../../lib/lineDiff";
import {
  FOLD_ABOVE,
  GROUP_ABOVE,
  KIND_LABELS,
  MAX_DIFF_ROWS,
  NO_CHECKS_HINT,
  REVIEW_LABEL,
  applyLabels,
  checkSentence,
  checkTitle,
  committedUndoQuestion,
  fileCount,
  folderGroups,
  hasDiff,
  pushSentence,
  staleSentence,
  undoQuestion,
  type FolderGroup,
} from "./review";

/** What the review may do with its set; each action runs on the chat's entry. */
export interface ReviewActions {
  toggle(index: number): Promise<void>;
  apply(followUp?: { message: string }): Promise<void>;
  discard(): Promise<void>;
  /** Answers the conflict lines when the undo was refused. */
  undo(force: boolean): Promise<string[] | undefined>;
  /** An action runs on the set. */
  running: boolean;
  /** The project's checks; "Check" is offered only with some. */
  checks: readonly string[];
  check(): void;
  /** The outside-change check: asked again whenever `version` changes. */
  outside?: { version: number; check: () => Promise<string[]> } | undefined;
}

export function Stats({ stats }: { stats: DiffStats }) {
  const label = statsLabel(stats);
  if (label === "") return null;
  return (
    <span className="change-stats">
      <span className="added">+{stats.added}</span> <span className="removed">−{stats.removed}</span>
    </span>
  );
}

export function ChangeReview({ set, actions }: { set: ChangeSet; actions: ReviewActions }) {
  const pending = set.status === "pending";
  const files = set.files;
  const grouped = files.length > GROUP_ABOVE;
  const groups = useMemo(() => (grouped ? folderGroups(files) : []), [files, grouped]);
  const [open, setOpen] = useState<ReadonlySet<number>>(() => new Set(files.length === 1 ? [0] : []));
  const [folded, setFolded] = useState<ReadonlySet<string>>(
    () => new Set(files.length > FOLD_ABOVE ? groups.map((group) => group.folder) : []),
  );
  const stale = useStalePaths(set, actions);
  const [message, setMessage] = useState(set.then?.commit ?? "");
  const [started, setStarted] = useState<"apply" | "undo" | undefined>();

  const running = actions.running;
  const run = async (which: "apply" | "undo", action: () => Promise<void>) => {
    setStarted(which);
    try {
      await action();
    } finally {
      setStarted(undefined);
    }
  };
  const isStale = (file: ChangeFile) =>
    stale.includes(file.kind === "move" && file.from !== undefined ? file.from : file.path);

  const fileRow = (index: number) => {
    const file = files[index]!;
    return (
      <FileRow
        key={index}
        file={file}
        pending={pending}
        open={open.has(index)}
        stale={isStale(file)}
        disabled={running}
        onToggle={() => void actions.toggle(index)}
        onOpen={() => setOpen((now) => toggled(now, index))}
      />
    );
  };

  return (
    <section className="change-review" aria-label={REVIEW_LABEL}>
      <ReviewHead set={set} anyOpen={open.size > 0} onOpen={setOpen} />
      <div className="change-files">
        {grouped
          ? groups.map((group) => (
              <FolderGroupRows
                key={group.folder}
                group={group}
                files={files}
                pending={pending}
                actions={actions}
                folded={folded.has(group.folder)}
                onFold={() => setFolded((now) => toggled(now, group.folder))}
                fileRow={fileRow}
              />
            ))
          : files.map((_, index) => fileRow(index))}
      </div>
      <ReviewNotes set={set} stale={stale} message={message} onMessage={setMessage} />
      {pending && (
        <PendingActions
          set={set}
          actions={actions}
          applying={running && started === "apply"}
          message={message}
          run={run}
        />
      )}
      {set.status === "applied" && (
        <AppliedActions set={set} actions={actions} undoing={running && started === "undo"} run={run} />
      )}
    </section>
  );
}

/** A copy of `items` with `item` taken out when it was in, or put in when it was not. */
function toggled<T>(items: ReadonlySet<T>, item: T): ReadonlySet<T> {
  const next = new Set(items);
  if (next.has(item)) next.delete(item);
  else next.add(item);
  return next;
}

/** The paths of a pending set's files that changed outside since the AI read them. */
function useStalePaths(set: ChangeSet, actions: ReviewActions): string[] {
  const pending = set.status === "pending";
  const [stale, setStale] = useState<string[]>([]);
  const outside = pending ? actions.outside : undefined;
  const version = outside?.version;
  useEffect(() => {
    if (!outside) return;
    let live = true;
    outside.check().then(
      (paths) => live && setStale(paths),
      () => undefined,
    );
    return () => {
      live = false;
    };
    // Asked again when the project's files change, not on every drawing.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [version, pending, set]);
  return stale;
}

interface ReviewHeadProps {
  set: ChangeSet;
  /** Some file shows its diff. */
  anyOpen: boolean;
  onOpen: (open: ReadonlySet<number>) => void;
}

function ReviewHead({ set, anyOpen, onOpen }: ReviewHeadProps) {
  const files = set.files;
  return (
    <div className="change-review-head">
      <strong>{changeSetTitle(set)}</strong> <Stats stats={changeSetStats(set)} />
      {files.length > 1 && (
        <button
          type="button"
          className="link"
          onClick={() =>
            onOpen(anyOpen ? new Set() : new Set(files.map((_, index) => index).filter((i) => hasDiff(files[i]!))))
          }
        >
          {anyOpen ? "Hide diffs" : "Show all diffs"}
        </button>
      )}
    </div>
  );
}

interface FolderGroupRowsProps {
  group: FolderGroup;
  files: ChangeFile[];
  pending: boolean;
  actions: ReviewActions;
  folded: boolean;
  onFold: () => void;
  fileRow: (index: number) => ReactNode;
}

/** One folder of a larger set: a row to keep or drop all its changes and to fold it, then its files. */
function FolderGroupRows({ group, files, pending, actions, folded, onFold, fileRow }: FolderGroupRowsProps) {
  const groupFiles = group.files.map((index) => files[index]!);
  const keptHere = groupFiles.filter(isKept).length;
  return (
    <div className="change-folder">
      <div className="change-folder-row">
        {pending && (
          <input
            type="checkbox"
            aria-label={`Keep the changes in ${group.folder || "Project folder"}`}
            title="Keep every change in this folder"
            checked={keptHere === groupFiles.length}
            ref={(box) => {
              if (box) box.indeterminate = keptHere > 0 && keptHere < groupFiles.length;
            }}
            disabled={actions.running}
            onChange={() => {
              const keep = keptHere < groupFiles.length;
              void (async () => {
                for (const index of group.files) {
                  if (isKept(files[index]!) !== keep) await actions.toggle(index);
                }
              })();
            }}
          />
        )}
        <button type="button" className="link change-folder-name" aria-expanded={!folded} onClick={onFold}>
          {group.folder || "Project folder"}
        </button>
        <span className="muted">
          {fileCount(groupFiles.length)}
          {keptHere < groupFiles.length ? `, ${keptHere} kept` : ""}
        </span>
        <Stats stats={totalStats(groupFiles)} />
      </div>
      {!folded && group.files.map(fileRow)}
    </div>
  );
}

interface ReviewNotesProps {
  set: ChangeSet;
  stale: string[];
  /** The commit message of the follow-up, as the user edits it. */
  message: string;
  onMessage: (message: string) => void;
}

/** What the review says under the files: outside changes, the check result, the note and the follow-up. */
function ReviewNotes({ set, stale, message, onMessage }: ReviewNotesProps) {
  const pending = set.status === "pending";
  return (
    <>
      {pending && stale.length > 0 && (
        <p className="error-text" role="alert">
          {staleSentence(stale)}
        </p>
      )}
      {pending && set.checked && <CheckResult checked={set.checked} />}
      {set.note !== undefined && set.note !== "" && (
        <p className={set.status === "undone" ? "muted change-note" : "error-text change-note"}>{set.note}</p>
      )}
      {pending && set.then && (
        <div className="change-follow-up">
          <label>
            Commit message
            <textarea rows={2} value={message} onChange={(event) => onMessage(event.target.value)} />
          </label>
          {set.then.push && <p className="muted">{pushSentence(set.then.pushTo)}</p>}
        </div>
      )}
      {set.status === "applied" && set.then?.done !== undefined && set.then.done !== "" && (
        <p className="muted">{set.then.done}.</p>
      )}
      {set.status === "applied" && set.then?.error !== undefined && <p className="error-text">{set.then.error}</p>}
    </>
  );
}

/** Runs an apply or an undo, marking which one is under way. */
type RunAction = (which: "apply" | "undo", action: () => Promise<void>) => Promise<void>;

interface PendingActionsProps {
  set: ChangeSet;
  actions: ReviewActions;
  /** An apply started here is under way. */
  applying: boolean;
  message: string;
  run: RunAction;
}

function PendingActions({ set, actions, applying, message, run }: PendingActionsProps) {
  const running = actions.running;
  const kept = set.files.filter(isKept).length;
  const labels = applyLabels(kept, set.files.length, set.then, applying);
  return (
    <div className="change-actions">
      {labels.commit !== undefined && (
        <button
          type="button"
          className="small-btn primary"
          disabled={kept === 0 || running}
          onClick={() => void run("apply", () => actions.apply({ message }))}
        >
          {labels.commit}
        </button>
      )}
      <button
        type="button"
        className={labels.commit === undefined ? "small-btn primary" : "small-btn"}
        disabled={kept === 0 || running}
        onClick={() => void run("apply", () => actions.apply())}
      >
        {labels.apply}
      </button>
      <button type="button" className="small-btn ghost" disabled={running} onClick={() => void actions.discard()}>
        Discard
      </button>
    </div>
  );
}

interface AppliedActionsProps {
  set: ChangeSet;
  actions: ReviewActions;
  undoing: boolean;
  run: RunAction;
}

function AppliedActions({ set, actions, undoing, run }: AppliedActionsProps) {
  const running = actions.running;
  const undo = () =>
    run("undo", async () => {
      if (wasCommitted(set)) {
        const pushed = set.then?.push === true && set.then.error === undefined;
        if (!(await askConfirm(committedUndoQuestion(pushed), "Undo them", "Keep them"))) return;
      }
      const conflicts = await actions.undo(false);
      if (conflicts && (await askConfirm(undoQuestion(conflicts), "Undo anyway", "Keep them"))) {
        await actions.undo(true);
      }
    });
  return (
    <div className="change-actions">
      {actions.checks.length > 0 ? (
        <button
          type="button"
          className="small-btn"
          title={checkTitle(actions.checks)}
          disabled={running}
          onClick={actions.check}
        >
          Check
        </button>
      ) : (
        <span className="muted">{NO_CHECKS_HINT}</span>
      )}
      <button type="button" className="small-btn" disabled={running} onClick={() => void undo()}>
        {undoing ? "Undoing…" : "Undo these changes"}
      </button>
    </div>
  );
}

function CheckResult({ checked }: { checked: NonNullable<ChangeSet["checked"]> }) {
  const { text, problems } = checkSentence(checked);
  return (
    <div className={checked.passed ? "change-check passed" : "change-check failed"}>
      <p>{text}</p>
      {problems.length > 0 && (
        <ul>
          {problems.map((problem, index) => (
            <li key={index}>
              <code>{problem}</code>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function FileRow(props: {
  file: ChangeFile;
  pending: boolean;
  open: boolean;
  stale: boolean;
  disabled: boolean;
  onToggle: () => void;
  onOpen: () => void;
}) {
  const { file, pending } = props;
  const kept = isKept(file);
  const marked = file.conflict !== undefined || (props.stale && kept);
  const classes = ["change-file", kept ? "" : "dropped", marked ? "marked" : ""].filter(Boolean).join(" ");
  return (
    <div className={classes}>
      <div className="change-file-row">
        {pending && (
          <input
            type="checkbox"
            aria-label={`Keep the change to ${file.path}`}
            title="Keep this change"
            checked={kept}
            disabled={props.disabled}
            onChange={props.onToggle}
          />
        )}
        {hasDiff(file) && (
          <button
            type="button"
            className="link change-open"
            aria-expanded={props.open}
            aria-label={`${props.open ? "Hide" : "Show"} the changes to ${file.path}`}
            onClick={props.onOpen}
          >
            {props.open ? "▾" : "▸"}
          </button>
        )}
        <span className={`change-kind ${file.kind}`}>{KIND_LABELS[file.kind]}</span>
        <span className="change-path">{file.kind === "move" ? `${file.from ?? ""} → ${file.path}` : file.path}</span>
        <Stats stats={fileStats(file)} />
      </div>
      {file.conflict !== undefined && <p className="error-text">Not written: {file.conflict}.</p>}
      {props.open && hasDiff(file) && <DiffView file={file} />}
    </div>
  );
}

export function DiffView({ file }: { file: ChangeFile }) {
  const rows = useMemo(() => {
    const { before, after } = diffTexts(file);
    return withContext(diffLines(before, after));
  }, [file]);
  const shown = rows.slice(0, MAX_DIFF_ROWS);
  return (
    <div className="diff" role="table" aria-label={`Changes to ${file.path}`}>
      {shown.map((row, index) =>
        "gap" in row ? (
          <div key={index} className="diff-row gap" role="row">
            <span role="cell">⋯</span>
          </div>
        ) : (
          <div
            key={index}
            className={`diff-row ${row.kind === "+" ? "added" : row.kind === "-" ? "removed" : ""}`}
            role="row"
          >
            <span className="diff-number" role="cell">
              {row.a ?? ""}
            </span>
            <span className="diff-number" role="cell">
              {row.b ?? ""}
            </span>
            <span
              className="diff-sign"
              role="cell"
              {...(row.kind === "+" ? { "aria-label": "added" } : row.kind === "-" ? { "aria-label": "removed" } : {})}
            >
              {row.kind === "+" ? "+" : row.kind === "-" ? "−" : " "}
            </span>
            <span className="diff-text" role="cell">
              {row.text}
            </span>
          </div>
        ),
      )}
      {rows.length > MAX_DIFF_ROWS && <div className="diff-more">… {rows.length - MAX_DIFF_ROWS} more lines</div>}
    </div>
  );
}

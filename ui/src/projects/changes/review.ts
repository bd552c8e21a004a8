// What the change review says and how it lays files out: folder groups, the apply buttons' labels,
// the outside-change and check sentences, and the follow-up's push line.

import type { ChangeCheck, ChangeFile, ChangeSet } from "../../chat";

/** Sets with more files than this are shown by folder. */
export const GROUP_ABOVE = 8;
/** Sets with more files than this start with every folder folded. */
export const FOLD_ABOVE = 20;
/** Rows of one diff drawn at most. */
export const MAX_DIFF_ROWS = 400;
export const MAX_PROBLEMS = 8;

export const REVIEW_LABEL = "The AI's changes to the project";
export const GONE = "These changes aren't in this chat any more.";
export const NO_CHECKS_HINT = "Add checks in the project's Settings to test changes with one click.";
export const UNDO_ASK_HEAD = "These files were changed after the changes were applied:";
export const UNDO_ASK_TAIL = "Undo anyway? Those later edits would be lost.";

export const KIND_LABELS: Record<ChangeFile["kind"], string> = {
  create: "New",
  edit: "Changed",
  delete: "Deleted",
  move: "Moved",
  folder: "New folder",
};

export const STATE_WORDS: Record<ChangeSet["status"], string> = {
  pending: "to review",
  applied: "applied",
  discarded: "discarded",
  undone: "undone",
};

export interface FolderGroup {
  /** The part of the path before its last "/"; empty for the project folder. */
  folder: string;
  /** Indexes of the group's files in set order. */
  files: number[];
}

/** The files grouped by folder, folders in the locale's order. */
export function folderGroups(files: readonly { path: string }[]): FolderGroup[] {
  const groups = new Map<string, number[]>();
  files.forEach((file, index) => {
    const cut = file.path.lastIndexOf("/");
    const folder = cut < 0 ? "" : file.path.slice(0, cut);
    const list = groups.get(folder);
    if (list) list.push(index);
    else groups.set(folder, [index]);
  });
  return [...groups.entries()]
    .sort(([a], [b]) => a.localeCompare(b))
    .map(([folder, indexes]) => ({ folder, files: indexes }));
}

export function fileCount(count: number): string {
  return count === 1 ? "1 file" : `${count} files`;
}

/** The labels of the follow-up button (when there is one) and the plain apply button. */
export function applyLabels(
  kept: number,
  total: number,
  followUp: { push?: boolean | undefined } | undefined,
  running: boolean,
): { commit?: string; apply: string } {
  const part = kept < total ? ` ${kept} of ${total}` : "";
  if (followUp) {
    return {
      commit: running ? "Applying…" : followUp.push ? "Apply, commit and push" : "Apply and commit",
      apply: part === "" ? "Only apply" : `Only apply${part}`,
    };
  }
  return { apply: running ? "Applying…" : part === "" ? "Apply changes" : `Apply${part}` };
}

/** The warning about files changed on disk after the AI read them. */
export function staleSentence(paths: readonly string[]): string {
  const one = paths.length === 1;
  return (
    `Changed outside the app after the AI read ${one ? "it" : "them"}: ${paths.join(", ")}. ` +
    `Applying would stop at ${one ? "this file" : "these files"}: untick ${one ? "it" : "them"}, ` +
    "or ask the AI to prepare the change again."
  );
}

/** The check result's sentence and the problems shown with it. */
export function checkSentence(checked: ChangeCheck): { text: string; problems: string[] } {
  if (checked.passed) {
    const ran = checked.ran.length > 0 ? checked.ran.join(", ") : "syntax";
    return { text: `Checked in a test copy with these changes: ${ran} passed.`, problems: [] };
  }
  return {
    text: "Checked in a test copy: still wrong after the AI's tries. Review with care.",
    problems: checked.problems.slice(0, MAX_PROBLEMS),
  };
}

/** The follow-up's push line, warning when the branch is a shared one. */
export function pushSentence(pushTo: string | undefined): string {
  const target = pushTo ?? "the branch";
  const shared = pushTo !== undefined && /^(main|master|trunk|develop) →/.test(pushTo);
  const branch = shared ? pushTo.slice(0, pushTo.indexOf(" →")) : "";
  return `Then pushes ${target}.${shared ? ` This sends the commit straight to ${branch}, which others may use.` : ""}`;
}

/**
 * The question asked before undoing changes that were committed: undoing writes the old text back
 * as a new change that is not committed, and the commit (and a push) stays.
 */
export function committedUndoQuestion(pushed: boolean): string {
  const where = pushed ? "committed and pushed" : "committed";
  const stays = pushed ? "the commit stays, here and where it was pushed" : "the commit stays";
  return `These changes were ${where}. Undoing them puts the old text back in the files as a new change that is not committed; ${stays}.\n\nUndo them?`;
}

/** The question asked before undoing over later edits. */
export function undoQuestion(conflicts: readonly string[]): string {
  return `${UNDO_ASK_HEAD}\n${conflicts.join("\n")}\n\n${UNDO_ASK_TAIL}`;
}

/** "Runs {checks}; the AI fixes what fails" */
export function checkTitle(checks: readonly string[]): string {
  return `Runs ${checks.join(", ")}; the AI fixes what fails`;
}

/** Whether a file's diff can be opened. */
export function hasDiff(file: ChangeFile): boolean {
  return file.kind === "create" || file.kind === "edit" || (file.kind === "delete" && file.before !== undefined);
}

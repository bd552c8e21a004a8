// What the review cards of the GitHub changes show besides the arguments: the files of a commit,
// and the notes that warn about what a change does.

import type { Args } from "./checks";

/** Characters of file contents a commit's card shows in all. */
export const CARD_CONTENT_LIMIT = 60_000;

const SHARED_BRANCHES = ["main", "master", "trunk", "develop"];
const WORKFLOW_FOLDER = ".github/workflows/";

function lineCount(content: string): number {
  if (content === "") return 0;
  const lines = content.split("\n").length;
  return content.endsWith("\n") ? lines - 1 : lines;
}

function lines(count: number): string {
  return count === 1 ? "1 line" : `${count} lines`;
}

/** The files of a commit as the card shows them, within the card's share of contents. */
export function showCommitFiles(value: unknown): string {
  if (!Array.isArray(value)) return "";
  let room = CARD_CONTENT_LIMIT;
  const parts: string[] = [];
  for (const entry of value) {
    const file = typeof entry === "object" && entry !== null ? (entry as Args) : {};
    const path = typeof file.path === "string" ? file.path : "";
    const content = typeof file.content === "string" ? file.content : "";
    const total = lineCount(content);
    const header = `=== ${path} (${lines(total)}) ===`;
    if (content.length <= room) {
      const body = content.endsWith("\n") ? content.slice(0, -1) : content;
      parts.push(body === "" ? header : `${header}\n${body}`);
      room -= content.length;
    } else if (room > 0) {
      // Whole lines where at least one fits, so the count of lines left out is exact.
      const head = content.slice(0, room);
      const end = head.lastIndexOf("\n");
      const shown = end > 0 ? head.slice(0, end) : head;
      const hidden = Math.max(1, total - shown.split("\n").length);
      parts.push(`${header}\n${shown}\n… (${lines(hidden)} more not shown)`);
      room = 0;
    } else {
      parts.push(`${header}\n(not shown: the card shows 60,000 characters)`);
    }
  }
  return parts.join("\n\n");
}

/** github_write_files: committing straight to a branch, and to which. */
export function commitNote(args: Args): string {
  const branch = String(args.branch ?? "");
  let note = `This commits straight to ${branch}, with no pull request.`;
  if (SHARED_BRANCHES.includes(branch.trim().toLowerCase())) {
    note += " Others may build on this branch: a new branch and a pull request are safer.";
  }
  const files = Array.isArray(args.files) ? args.files : [];
  const touchesWorkflow = files.some((file: unknown) => {
    const path = typeof file === "object" && file !== null ? (file as Args).path : undefined;
    return typeof path === "string" && path.startsWith(WORKFLOW_FOLDER);
  });
  if (touchesWorkflow) {
    note += " It changes a GitHub Actions workflow, which runs on GitHub with the repository's secrets.";
  }
  return note;
}

export const UPDATE_BRANCH_NOTE =
  "GitHub merges the base branch into the pull request's branch (a merge commit there).";

export const MERGE_NOTE =
  "Merging adds the pull request's commits to its base branch and can't be undone here. Only the commit shown is " +
  "merged: it stops if more were pushed, if there are conflicts, and (unless you say so above) if a check fails or " +
  "can't be read.";

/** github_delete_file: where the deletion lands. */
export function deleteNote(args: Args): string {
  return `The file is deleted in a new commit on ${String(args.branch ?? "")}; the history keeps it.`;
}

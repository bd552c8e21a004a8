// A change set turned into what the backend writes: the kept files as write, move, delete and
// folder changes in kind order, texts with their line ends and byte-order mark put back; and the
// paths a commit after applying takes.

import { totalStats, type DiffStats } from "../../lib/lineDiff";
import type { ChangeFile, ChangeKind, ChangeSet } from "./types";

/** A change as `project_apply`, the test copies and the page checks read it. */
export type BackendChange =
  | { kind: "folder"; path: string }
  | { kind: "write"; path: string; text: string; expected: string | null }
  | { kind: "move"; from: string; to: string; expected: string | null }
  | { kind: "delete"; path: string; expected: string | null };

const KIND_ORDER: readonly ChangeKind[] = ["folder", "create", "edit", "move", "delete"];

export function isKept(file: ChangeFile): boolean {
  return file.keep !== false;
}

/** The text written for a file: CRLF line ends and a leading byte-order mark when the file had them. */
export function writtenText(file: ChangeFile): string {
  let text = file.after ?? "";
  if (file.crlf) text = text.replace(/\r?\n/g, "\r\n");
  if (file.bom) text = `\uFEFF${text}`;
  return text;
}

function toBackend(file: ChangeFile): BackendChange {
  switch (file.kind) {
    case "folder":
      return { kind: "folder", path: file.path };
    case "create":
      return { kind: "write", path: file.path, text: writtenText(file), expected: null };
    case "edit":
      return { kind: "write", path: file.path, text: writtenText(file), expected: file.hash ?? null };
    case "move":
      return { kind: "move", from: file.from ?? "", to: file.path, expected: file.hash ?? null };
    case "delete":
      return { kind: "delete", path: file.path, expected: file.hash ?? null };
  }
}

/** The kept files as backend changes: folders, new files, changed files, moves, deletions. */
export function backendChanges(files: readonly ChangeFile[]): BackendChange[] {
  const kept = files.filter(isKept);
  return KIND_ORDER.flatMap((kind) => kept.filter((file) => file.kind === kind).map(toBackend));
}

/** What a commit after applying takes: every kept file but folders, a move with its source. */
export function commitPaths(files: readonly ChangeFile[]): string[] {
  return files
    .filter((file) => isKept(file) && file.kind !== "folder")
    .flatMap((file) => (file.kind === "move" && file.from !== undefined ? [file.from, file.path] : [file.path]));
}

/** The kept files whose written hash is recorded after applying. */
export function writtenPaths(files: readonly ChangeFile[]): string[] {
  return files
    .filter((file) => isKept(file) && file.kind !== "folder" && file.kind !== "delete")
    .map((file) => file.path);
}

const plural = (count: number, one: string, many: string) => (count === 1 ? one : many);

/** The title of a set under its answer and on its review. */
/** Whether the follow-up after applying committed the files (its record of what ran starts with the commit). */
export function wasCommitted(set: Pick<ChangeSet, "status" | "then">): boolean {
  return set.status !== "pending" && set.then?.done !== undefined && set.then.done !== "";
}

export function changeSetTitle(set: Pick<ChangeSet, "status" | "files"> & Partial<Pick<ChangeSet, "then">>): string {
  switch (set.status) {
    case "pending": {
      const count = (kind: ChangeKind) => set.files.filter((file) => file.kind === kind).length;
      const kinds = [
        [count("create"), "new"],
        [count("edit"), "changed"],
        [count("move"), "moved"],
        [count("delete"), "deleted"],
        [count("folder"), "new folders"],
      ]
        .filter(([n]) => (n as number) > 0)
        .map(([n, label]) => `${n} ${label}`)
        .join(", ");
      const files = set.files.length;
      return `Review the changes: ${files} ${plural(files, "file", "files")} (${kinds}), not written yet`;
    }
    case "applied": {
      const kept = set.files.filter(isKept).length;
      return `Applied: ${kept} ${plural(kept, "file", "files")} changed`;
    }
    case "discarded":
      return "Changes discarded: nothing was written";
    case "undone":
      // A committed set's undo writes the old text as a change of its own; the commit stays.
      return wasCommitted({ status: set.status, then: set.then })
        ? "Changes undone: the old text is back as a change not yet committed"
        : "Changes undone: the files are as they were";
  }
}

/**
 * The files a set's figures count: once applied, the files written (an unticked file was not), and
 * after an undo the same files, put back; while pending or after a discard, every file of the set.
 */
export function countedFiles(set: Pick<ChangeSet, "status" | "files">): ChangeFile[] {
  return set.status === "applied" || set.status === "undone" ? set.files.filter(isKept) : set.files;
}

/** The lines added and removed beside a set's title: none after a discard, which wrote nothing. */
export function changeSetStats(set: Pick<ChangeSet, "status" | "files">): DiffStats {
  return set.status === "discarded" ? { added: 0, removed: 0 } : totalStats(countedFiles(set));
}

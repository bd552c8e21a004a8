// What a project chat carries from one answer to the next: the task state (the latest plan, what
// became of the chat's change sets, the model that wrote the earlier answers) and the watch list of
// the files this chat's applied changes wrote.

import { fileStats } from "../../lib/lineDiff";
import { isKept } from "./changeSet";
import type { TaskState } from "./services";
import type { ChangeFile, ChangeSet, ChatEntry } from "./types";

const RECORDED_SETS = 10;
const RECORDED_FILES = 12;

const STATUS_WORDS: Record<Exclude<ChangeSet["status"], "pending">, string> = {
  applied: "Applied",
  discarded: "Discarded (not written)",
  undone: "Applied, then undone",
};

function fileLine(file: ChangeFile): string {
  switch (file.kind) {
    case "folder":
      return `${file.path}/ (new folder)`;
    case "delete":
      return `${file.path} (deleted)`;
    case "move":
      return `${file.from ?? ""} → ${file.path}`;
    default: {
      const stats = fileStats(file);
      return `${file.path} (${file.kind === "create" ? "new, " : ""}+${stats.added} −${stats.removed})`;
    }
  }
}

/** One line of the record: what became of a set and its files. */
export function recordLine(set: ChangeSet): string {
  const label = set.status === "pending" ? "Waiting for the user to apply" : STATUS_WORDS[set.status];
  const files = set.status === "discarded" ? set.files : set.files.filter(isKept);
  const more = files.length > RECORDED_FILES ? ` and ${files.length - RECORDED_FILES} more` : "";
  return `${label}: ${files.slice(0, RECORDED_FILES).map(fileLine).join(", ")}${more}`;
}

function planOf(entry: ChatEntry): unknown[] | undefined {
  return Array.isArray(entry.plan) && entry.plan.length > 0 ? entry.plan : undefined;
}

/** The task state and the watch list of a project chat, for an answer by the model `modelLabel`. */
export function taskState(
  entries: readonly ChatEntry[],
  modelLabel: string,
): { state: TaskState; watch: Record<string, string> } {
  const state: TaskState = {};
  const plan = [...entries]
    .reverse()
    .map(planOf)
    .find((each) => each !== undefined);
  if (plan) state.plan = plan;

  const settled = entries
    .map((entry) => entry.changeSet)
    .filter((set): set is ChangeSet => set !== undefined && set.status !== "pending");
  const record = settled.slice(-RECORDED_SETS).map(recordLine);
  if (record.length > 0) state.record = record;

  const previous = [...entries].reverse().find((entry) => entry.role === "assistant" && entry.modelName)?.modelName;
  if (previous && previous !== modelLabel) state.previousModel = previous;

  const watch: Record<string, string> = {};
  const seen = new Set<string>();
  for (const set of [...settled].reverse()) {
    if (set.status !== "applied") continue;
    for (const [path, hash] of Object.entries(set.written ?? {})) {
      if (!seen.has(path)) watch[path] = hash;
    }
    for (const file of set.files.filter(isKept)) {
      seen.add(file.path);
      if (file.kind === "move" && file.from !== undefined) seen.add(file.from);
    }
  }
  return { state, watch };
}

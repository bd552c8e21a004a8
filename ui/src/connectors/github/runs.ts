// The GitHub tools that take several dependent server calls: walking a repository's folders,
// reading several files at once, and merging a pull request only when it is safe to.

import { binaryBytesTenthsText } from "../../lib/format";
import { codePointLength, cutCodePoints } from "../../lib/text";
import { cutResult, errorText, formatResult } from "../format";
import type { CallResult, RunContext } from "../types";
import { cleanPath, ownerAndRepo, type Args } from "./checks";

type RunAnswer = string | { refused: string };

/** Most folders one tree walk lists, how many at a time, and the entries after which it stops. */
export const TREE_LISTINGS = 40;
export const TREE_BATCH = 4;
export const TREE_ENTRIES = 600;

/** Folders a tree walk names without listing: dependencies, build output and tool caches. */
export const UNLISTED_FOLDERS = new Set([
  "node_modules",
  ".git",
  "dist",
  "build",
  "out",
  "target",
  "vendor",
  ".next",
  ".venv",
  "venv",
  "__pycache__",
  ".cache",
  "coverage",
  ".idea",
  ".vscode",
]);

/** A failed call's text as the model gets it: GitHub's known refusals explained, else the text itself. */
function explainedError(result: CallResult, limit: number): string {
  return cutResult(errorText(result.text, limit), limit);
}

/** The JSON a server answered, from its text or, failing that, its structured content. */
function answerJson(result: CallResult): unknown {
  try {
    return JSON.parse(result.text);
  } catch {
    return result.structured;
  }
}

function record(value: unknown): Record<string, unknown> | undefined {
  return typeof value === "object" && value !== null && !Array.isArray(value)
    ? (value as Record<string, unknown>)
    : undefined;
}

function text(value: unknown): string | undefined {
  return typeof value === "string" && value !== "" ? value : undefined;
}

interface TreeEntry {
  path: string;
  type: string;
  size?: number;
}

/** A folder listing's entries, or nothing when the answer is not a listing. */
function listing(result: CallResult): TreeEntry[] | undefined {
  if (result.isError) return undefined;
  const json = answerJson(result);
  if (!Array.isArray(json)) return undefined;
  const entries: TreeEntry[] = [];
  for (const item of json) {
    const entry = record(item);
    if (entry === undefined || typeof entry.path !== "string" || typeof entry.type !== "string") return undefined;
    entries.push({
      path: entry.path,
      type: entry.type,
      ...(typeof entry.size === "number" ? { size: entry.size } : {}),
    });
  }
  return entries;
}

function refOf(args: Args): Record<string, unknown> {
  return typeof args.ref === "string" && args.ref.trim() !== "" ? { ref: args.ref.trim() } : {};
}

/** github_repo_tree: the files of a repository or folder, walked a few folders at a time. */
export async function walkTree(args: Args, context: RunContext): Promise<string> {
  const repository = ownerAndRepo(args.repo);
  const start = typeof args.path === "string" ? cleanPath(args.path) : "";
  const queue = [start];
  const lines: string[] = [];
  let listed = 0;
  while (queue.length > 0 && listed < TREE_LISTINGS && lines.length < TREE_ENTRIES) {
    const batch = queue.splice(0, Math.min(TREE_BATCH, TREE_LISTINGS - listed));
    listed += batch.length;
    const answers = await Promise.all(
      batch.map((folder) =>
        context.call("get_file_contents", { ...repository, path: folder === "" ? "/" : folder, ...refOf(args) }),
      ),
    );
    answers.forEach((answer, index) => {
      const folder = batch[index] as string;
      const entries = listing(answer);
      if (entries === undefined) {
        lines.push(`${folder}/ (couldn't list: ${explainedError(answer, 160)})`);
        return;
      }
      for (const entry of entries) {
        if (entry.type === "dir") {
          const name = entry.path.split("/").pop() ?? entry.path;
          if (UNLISTED_FOLDERS.has(name)) lines.push(`${entry.path}/ (not listed)`);
          else queue.push(entry.path);
        } else {
          lines.push(entry.size === undefined ? entry.path : `${entry.path} (${binaryBytesTenthsText(entry.size)})`);
        }
      }
    });
  }
  lines.sort();
  let tree = lines.join("\n");
  if (queue.length > 0) {
    const examples = queue.slice(0, 5).join(", ");
    const left = `(${queue.length} more folders not listed, e.g. ${examples}: list one with "path".)`;
    tree = tree === "" ? left : `${tree}\n${left}`;
  }
  if (tree === "") return "(empty)";
  if (codePointLength(tree) > context.budget) {
    tree = `${cutCodePoints(tree, Math.max(0, context.budget - 40))}…\n(list cut: list one folder with "path")`;
  }
  return tree;
}

/** github_read_files: the files read at the same time, each shown within its share of the budget. */
export async function readFiles(args: Args, context: RunContext): Promise<string> {
  const repository = ownerAndRepo(args.repo);
  const paths = (args.paths as string[] | undefined) ?? [];
  const answers = await Promise.all(
    paths.map((path) => context.call("get_file_contents", { ...repository, path, ...refOf(args) })),
  );
  let left = context.budget;
  const parts: string[] = [];
  answers.forEach((answer, index) => {
    const path = paths[index] as string;
    const share = Math.floor(left / (paths.length - index));
    const body = answer.isError
      ? `(couldn't read: ${explainedError(answer, 200)})`
      : formatResult(answer.text, Math.max(300, share - path.length - 10));
    const part = `=== ${path} ===\n${body}`;
    left -= part.length;
    parts.push(part);
  });
  return parts.join("\n\n");
}

/** The reasons a pull request's checks don't allow a merge: failed and unfinished checks by name. */
export function unfinishedChecks(checkRuns: unknown, status: unknown): string[] {
  const found: string[] = [];
  const runs = record(checkRuns)?.check_runs;
  for (const item of Array.isArray(runs) ? runs : []) {
    const run = record(item);
    if (run === undefined) continue;
    const name = text(run.name) ?? "check";
    if (run.status !== "completed") found.push(`${name} (still running)`);
    else if (["failure", "timed_out", "cancelled", "action_required"].includes(String(run.conclusion)))
      found.push(name);
  }
  const combined = record(status);
  const statuses = Array.isArray(combined?.statuses) ? (combined.statuses as unknown[]) : [];
  for (const item of statuses) {
    const entry = record(item);
    if (entry === undefined) continue;
    const context = text(entry.context) ?? "status";
    if (entry.state === "failure" || entry.state === "error") found.push(context);
    else if (entry.state === "pending") found.push(`${context} (still running)`);
  }
  if (statuses.length === 0 && combined !== undefined) {
    const total = typeof combined.total_count === "number" ? combined.total_count : 0;
    if (combined.state === "failure" || combined.state === "error") found.push("commit status");
    else if (combined.state === "pending" && total > 0) found.push("commit status (still running)");
  }
  return found;
}

/** Why the pull request as read can't be merged at `head`, or nothing when it can. */
function mergeBlock(pull: Record<string, unknown>, head: string, base: string): string | undefined {
  if (pull.merged === true || text(pull.merged_at) !== undefined) return "It is already merged.";
  if (String(pull.state).toLowerCase() === "closed") return "It is closed: reopen it first.";
  if (pull.draft === true) return "It is a draft: mark it ready for review first.";
  if (pull.mergeable === false) {
    return `It has conflicts with ${base}: they must be resolved first (github_update_pr_branch when GitHub can, otherwise in the branch).`;
  }
  const sha = text(record(pull.head)?.sha)?.toLowerCase();
  if (sha === undefined) {
    return "GitHub didn't say which commit the pull request is at, so it wasn't merged. Try again.";
  }
  if (!sha.startsWith(head)) {
    return `New commits were pushed since it was read (it is at ${sha.slice(0, 12)} now, not ${head}). Nothing was merged: read it again and show the user what changed.`;
  }
  return undefined;
}

/** github_merge_pr: merge only the commit the user saw, only when it is open, clean and checked. */
export async function mergePullRequest(args: Args, context: RunContext): Promise<RunAnswer> {
  const repository = ownerAndRepo(args.repo);
  const pullNumber = args.number as number;
  const head = String(args.head);
  const method = String(args.method ?? "merge");

  const read = await context.call("pull_request_read", { method: "get", ...repository, pullNumber });
  if (read.isError) return { refused: explainedError(read, 600) };
  const pull = record(answerJson(read)) ?? {};
  const base = text(record(pull.base)?.ref) ?? "its base branch";
  const block = mergeBlock(pull, head, base);
  if (block !== undefined) return { refused: block };
  const sha = (record(pull.head)?.sha as string).toLowerCase();

  const [checkRuns, status] = await Promise.all([
    context.call("pull_request_read", { method: "get_check_runs", ...repository, pullNumber }),
    context.call("pull_request_read", { method: "get_status", ...repository, pullNumber }),
  ]);
  const runsJson = checkRuns.isError ? undefined : record(answerJson(checkRuns));
  const statusJson = status.isError ? undefined : record(answerJson(status));
  let problem: string | undefined;
  if (runsJson === undefined || statusJson === undefined) problem = "The pull request's checks couldn't be read.";
  else {
    const failing = unfinishedChecks(runsJson, statusJson);
    if (failing.length > 0) problem = `These checks failed or are still running: ${failing.join(", ")}.`;
  }
  if (problem !== undefined && args.even_if_checks_fail !== true) {
    return {
      refused:
        `${problem} Nothing was merged. Tell the user; merge only if they say to merge anyway (then call again ` +
        "with even_if_checks_fail: true).",
    };
  }

  const merged = await context.call("merge_pull_request", {
    ...repository,
    pullNumber,
    merge_method: method,
    expectedHeadSha: sha,
    ...(typeof args.title === "string" && args.title.trim() !== "" ? { commit_title: args.title } : {}),
  });
  if (merged.isError) return { refused: explainedError(merged, 600) };
  return `Merged #${pullNumber} into ${base} (${method}). ${formatResult(merged.text, 400)}`;
}

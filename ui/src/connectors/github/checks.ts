// Argument checks of the GitHub tools. Each answers the arguments to send, cleaned up, or the
// sentence the model gets back instead, so that nothing malformed reaches GitHub.

import type { CheckResult } from "../types";

export type Args = Record<string, unknown>;

export const REPO_REFUSAL =
  'Give "repo" as owner/name, e.g. "octocat/hello-world". If you don\'t know it, search for it first.';
export const NUMBER_REFUSAL = 'Give "number": the issue or pull request number, e.g. 12.';
export const QUERY_REFUSAL = 'Give "query": what to search for.';
export const PATHS_REFUSAL =
  'Give "paths": the files to read, e.g. ["README.md", "src/main.py"]. List the files first if you don\'t know them.';
export const TOO_MANY_PATHS = "Read at most 6 files at a time; pick the ones that matter most first.";
export const FILES_REFUSAL = 'Give "files": [{"path": "src/app.py", "content": "the whole file"}].';
export const TOO_MANY_FILES = "Commit at most 20 files at a time; commit the rest next.";
export const FILES_TOO_BIG = "These files are too big for one commit: commit fewer at a time.";
export const DELETE_PATH_REFUSAL = 'Give "path": the file to delete, inside the repository.';
export const ISSUE_CHANGE_REFUSAL = 'Give what changes: "title", "body" or "state".';
export const PR_CHANGE_REFUSAL = 'Give what changes: "title", "body", "base", "draft", "state" or "reviewers".';
export const VERDICT_REFUSAL = 'Give "verdict": "approve", "request changes" or "comment".';
export const REVIEW_BODY_REFUSAL = 'Give "body": what to change, or the comment.';
export const REPO_NAME_REFUSAL = 'Give "name": letters, digits, "-", "_" or ".".';
export const HEAD_REFUSAL = 'Give "head": read the pull request first (github_read_pr) and pass its "Head commit".';

export const MAX_READ_FILES = 6;
export const MAX_COMMIT_FILES = 20;
export const MAX_COMMIT_CHARACTERS = 1_048_576;

export const VERDICTS = ["approve", "request changes", "comment"];
export const MERGE_METHODS = ["merge", "squash", "rebase"];

const REPO_PATTERN = /^(?:https?:\/\/github\.com\/)?([A-Za-z0-9-]{1,39})\/([A-Za-z0-9._-]{1,100}?)(?:\.git)?\/?$/i;

/** "owner/name" from a repository as the model gives it, or nothing when it isn't one. */
export function checkedRepo(value: unknown): string | undefined {
  if (typeof value !== "string") return undefined;
  const match = REPO_PATTERN.exec(value.trim());
  if (match === null) return undefined;
  return `${match[1]}/${match[2]}`;
}

/** An issue or pull request number, also written "#12", or nothing when it isn't one. */
export function checkedNumber(value: unknown): number | undefined {
  let number: number;
  if (typeof value === "number") number = value;
  else if (typeof value === "string" && /^#?\d+$/.test(value.trim())) number = Number(value.trim().replace("#", ""));
  else return undefined;
  return Number.isSafeInteger(number) && number >= 1 ? number : undefined;
}

/** The owner and name parts of a checked "owner/name". */
export function ownerAndRepo(repo: unknown): { owner: string; repo: string } {
  const [owner = "", name = ""] = String(repo).split("/");
  return { owner, repo: name };
}

/** A path inside the repository without "./", leading or trailing "/"; empty when nothing is left. */
export function cleanPath(path: string): string {
  return path
    .trim()
    .replace(/^(?:\.\/|\/)+/, "")
    .replace(/\/+$/, "");
}

function insideRepository(path: string): boolean {
  return path !== "" && !path.split("/").includes("..");
}

function isBlank(value: unknown): boolean {
  return typeof value !== "string" || value.trim() === "";
}

function isGiven(value: unknown): boolean {
  return value !== undefined && value !== null;
}

function isNonEmpty(value: unknown): boolean {
  if (!isGiven(value)) return false;
  if (typeof value === "string") return value.trim() !== "";
  if (Array.isArray(value)) return value.length > 0;
  return true;
}

/** How a tool's arguments are checked before its calls are made. */
export interface CheckRules {
  repo?: boolean;
  number?: boolean;
  /** Texts that can't be blank, in the order they are checked. */
  texts?: string[];
  query?: boolean;
  /** The tool's own checks, given the arguments cleaned so far. */
  own?: (args: Args) => CheckResult;
}

/** The check of one tool: the shared checks first, then its own. */
export function checkWith(rules: CheckRules): (args: Args) => CheckResult {
  return (given) => {
    const args: Args = { ...given };
    if (rules.repo === true) {
      const repo = checkedRepo(args.repo);
      if (repo === undefined) return { refused: REPO_REFUSAL };
      args.repo = repo;
    }
    if (rules.number === true) {
      const number = checkedNumber(args.number);
      if (number === undefined) return { refused: NUMBER_REFUSAL };
      args.number = number;
    }
    for (const field of rules.texts ?? []) {
      if (isBlank(args[field])) return { refused: `"${field}" can't be empty.` };
    }
    if (rules.query === true && isBlank(args.query)) return { refused: QUERY_REFUSAL };
    return rules.own === undefined ? { args } : rules.own(args);
  };
}

/** github_read_files: "paths" as a list, one text or a single "path", cleaned and distinct. */
export function checkReadPaths(args: Args): CheckResult {
  const given = args.paths ?? args.path;
  const list = Array.isArray(given) ? given : [given];
  const paths: string[] = [];
  for (const item of list) {
    if (typeof item !== "string") continue;
    const path = cleanPath(item);
    if (path !== "" && !paths.includes(path)) paths.push(path);
  }
  if (paths.length === 0) return { refused: PATHS_REFUSAL };
  if (paths.length > MAX_READ_FILES) return { refused: TOO_MANY_PATHS };
  const checked: Args = { ...args, paths };
  delete checked.path;
  return { args: checked };
}

/** github_write_files: 1 to 20 whole text files inside the repository, within one commit's size. */
export function checkCommitFiles(args: Args): CheckResult {
  const given = args.files;
  if (!Array.isArray(given) || given.length === 0) return { refused: FILES_REFUSAL };
  if (given.length > MAX_COMMIT_FILES) return { refused: TOO_MANY_FILES };
  const files: { path: string; content: string }[] = [];
  let characters = 0;
  for (const entry of given) {
    const record = typeof entry === "object" && entry !== null ? (entry as Args) : {};
    const path = typeof record.path === "string" ? cleanPath(record.path) : "";
    if (!insideRepository(path) || typeof record.content !== "string") {
      const named = typeof record.path === "string" && record.path.trim() !== "" ? `: ${record.path}` : "";
      return {
        refused: `Each file needs "path" (inside the repository) and "content" (the whole file as text)${named}.`,
      };
    }
    characters += record.content.length;
    files.push({ path, content: record.content });
  }
  if (characters > MAX_COMMIT_CHARACTERS) return { refused: FILES_TOO_BIG };
  return { args: { ...args, files } };
}

/** github_delete_file: the path of one file inside the repository. */
export function checkDeletePath(args: Args): CheckResult {
  const path = typeof args.path === "string" ? cleanPath(args.path) : "";
  if (!insideRepository(path)) return { refused: DELETE_PATH_REFUSAL };
  return { args: { ...args, path } };
}

/** github_edit_issue: at least one change. */
export function checkIssueChange(args: Args): CheckResult {
  if (!["title", "body", "state"].some((field) => isGiven(args[field]))) return { refused: ISSUE_CHANGE_REFUSAL };
  return { args };
}

/** github_edit_pr: at least one change that isn't empty. */
export function checkPullRequestChange(args: Args): CheckResult {
  const fields = ["title", "body", "base", "draft", "state", "reviewers"];
  if (!fields.some((field) => isNonEmpty(args[field]))) return { refused: PR_CHANGE_REFUSAL };
  return { args };
}

/** github_review_pr: a known verdict, and words unless it approves. */
export function checkReview(args: Args): CheckResult {
  const verdict = typeof args.verdict === "string" ? args.verdict.trim().toLowerCase() : "";
  if (!VERDICTS.includes(verdict)) return { refused: VERDICT_REFUSAL };
  if (verdict !== "approve" && isBlank(args.body)) return { refused: REVIEW_BODY_REFUSAL };
  return { args: { ...args, verdict } };
}

/** github_create_repo: a name GitHub takes; private unless asked otherwise. */
export function checkNewRepository(args: Args): CheckResult {
  const name = typeof args.name === "string" ? args.name.trim() : "";
  if (!/^[A-Za-z0-9._-]{1,100}$/.test(name) || name === "." || name === "..") return { refused: REPO_NAME_REFUSAL };
  return { args: { ...args, name, private: args.private !== false } };
}

/** github_merge_pr: the head commit that was read, the merge method, and whether failing checks are accepted. */
export function checkMerge(args: Args): CheckResult {
  const head = typeof args.head === "string" ? args.head.trim().toLowerCase() : "";
  if (!/^[0-9a-f]{7,40}$/.test(head)) return { refused: HEAD_REFUSAL };
  const method = args.method === "squash" || args.method === "rebase" ? args.method : "merge";
  return { args: { ...args, head, method, even_if_checks_fail: args.even_if_checks_fail === true } };
}

// What the assistant reads of a connector's answers: lists become one line per item, a single
// issue or pull request a short report, anything else compact JSON without the fields that only
// cost characters (addresses of the API, ids, avatars). Also the advice for GitHub's common refusals.

import { cutText } from "../chat";
import { binaryBytesTenthsText } from "../lib/format";
import { codePointLength, cutCodePoints } from "../lib/text";

/** The characters one result takes when the caller gives no limit. */
export const RESULT_LIMIT = 2_500;

/** GitHub's page of the OAuth applications a user has authorised. */
export const AUTHORISED_APPS_PAGE = "https://github.com/settings/connections/applications";

const LIST_KEYS = ["issues", "items", "pull_requests", "pullRequests", "repositories", "comments", "commits"];
const NOISE_NAMES = ["url", "id", "node_id", "gravatar_id", "avatar_url", "sha256"];
const NOISE_KEYS = new Set([
  ...NOISE_NAMES,
  "reactions",
  "author_association",
  "pageInfo",
  "issue_dependencies_summary",
  "field_values",
  "permissions",
  "_links",
  "performed_via_github_app",
]);
const NOISE_DEPTH = 6;

type Fields = Record<string, unknown>;

/** Whether a JSON value is an object (not an array). */
export function isFields(value: unknown): value is Fields {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function text(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

function num(value: unknown): number | undefined {
  return typeof value === "number" && Number.isFinite(value) ? value : undefined;
}

/** A text longer than `limit` keeps its first `limit` − 1 characters and ends with "… (cut)". */
export function cutResult(value: string, limit: number): string {
  if (codePointLength(value) <= limit) return value;
  return `${cutCodePoints(value, Math.max(0, limit - 1))}… (cut)`;
}

/** White space collapsed; a text longer than `limit` ends with "…" at the limit. */
export function clip(value: string, limit: number): string {
  const collapsed = cutText(value, limit);
  return collapsed === value.replace(/\s+/g, " ").trim() ? collapsed : `${cutText(value, Math.max(0, limit - 1))}…`;
}

function isNoiseKey(key: string): boolean {
  if (key === "html_url") return false;
  if (NOISE_KEYS.has(key)) return true;
  return NOISE_NAMES.some((name) => key.endsWith(`_${name}`));
}

// Undefined stands for a dropped value.
function cleaned(value: unknown, depth: number): unknown {
  if (value === null) return undefined;
  if (typeof value !== "object") return value;
  if (depth >= NOISE_DEPTH) return undefined;
  if (Array.isArray(value)) {
    const items = value.map((item) => cleaned(item, depth + 1)).filter((item) => item !== undefined);
    return items.length === 0 ? undefined : items;
  }
  const kept: Fields = {};
  for (const [key, member] of Object.entries(value)) {
    if (isNoiseKey(key)) continue;
    const cleanedMember = cleaned(member, depth + 1);
    if (cleanedMember !== undefined) kept[key] = cleanedMember;
  }
  return kept;
}

/** The value without noise, as compact JSON. */
export function withoutNoise(value: unknown): string {
  return JSON.stringify(cleaned(value, 0) ?? null);
}

function date(value: unknown): string | undefined {
  const written = text(value);
  return written && written !== "" ? written.slice(0, 10) : undefined;
}

function login(item: Fields): string | undefined {
  const person = isFields(item.user) ? item.user : isFields(item.author) ? item.author : undefined;
  return person ? text(person.login) : undefined;
}

function labelNames(item: Fields): string[] {
  const labels = Array.isArray(item.labels) ? item.labels : isFields(item.labels) ? item.labels.nodes : undefined;
  if (!Array.isArray(labels)) return [];
  return labels
    .map((label) => (typeof label === "string" ? label : isFields(label) ? text(label.name) : undefined))
    .filter((name): name is string => name !== undefined && name !== "");
}

function isIssue(item: Fields): boolean {
  return num(item.number) !== undefined && typeof item.title === "string";
}

function isPullRequest(item: Fields): boolean {
  return isFields(item.head) || item.pull_request !== undefined;
}

function isMerged(item: Fields): boolean {
  return item.merged === true || (typeof item.merged_at === "string" && item.merged_at !== "");
}

function updated(item: Fields): string | undefined {
  return date(item.updated_at ?? item.updatedAt);
}

function issueLine(item: Fields): string {
  const state = (text(item.state) ?? "").toLowerCase();
  const flags = `${isMerged(item) ? ", merged" : ""}${item.draft === true ? ", draft" : ""}`;
  const parts: string[] = [];
  const author = login(item);
  if (author) parts.push(`@${author}`);
  const labels = labelNames(item);
  if (labels.length > 0) parts.push(labels.join(", "));
  const comments = num(item.comments);
  if (comments) parts.push(`${comments} comments`);
  const when = updated(item);
  if (when) parts.push(`updated ${when}`);
  const head = `${isPullRequest(item) ? "PR " : ""}#${String(item.number)} (${state}${flags}) "${String(item.title)}" ${parts.join(", ")}`;
  const body = clip(text(item.body) ?? "", 160);
  return body === "" ? head.trimEnd() : `${head.trimEnd()} — ${body}`;
}

function commitLine(item: Fields, commit: Fields): string {
  const message = (text(commit.message) ?? "").split("\n")[0] ?? "";
  const author = isFields(commit.author) ? commit.author : {};
  const who = text(author.name) ?? "";
  const when = date(author.date) ?? "";
  return `${String(item.sha).slice(0, 7)} ${clip(message, 120)} — ${who} ${when}`.trim();
}

function repositoryLine(item: Fields): string {
  let line = String(item.full_name);
  if (item.private === true) line += " (private)";
  const description = clip(text(item.description) ?? "", 140);
  line += description === "" ? " (no description)" : `: ${description}`;
  const parts: string[] = [];
  const language = text(item.language);
  if (language) parts.push(language);
  const stars = num(item.stargazers_count ?? item.stars);
  if (stars) parts.push(`${stars}★`);
  if (item.fork === true) parts.push("fork");
  if (item.archived === true) parts.push("archived");
  const when = updated(item);
  if (when) parts.push(`updated ${when}`);
  return parts.length > 0 ? `${line} — ${parts.join(", ")}` : line;
}

/** One line for one item of a list, by the first shape that fits. */
export function itemLine(item: Fields): string {
  if (isIssue(item)) return issueLine(item);
  if (typeof item.sha === "string" && isFields(item.commit)) return commitLine(item, item.commit);
  if (typeof item.body === "string" && isFields(item.user) && item.title === undefined) {
    const when = date(item.created_at ?? item.createdAt) ?? "";
    return `@${text(item.user.login) ?? ""} (${when}): ${clip(item.body, 400)}`;
  }
  if ((item.type === "file" || item.type === "dir") && typeof item.path === "string") {
    if (item.type === "dir") return `${item.path}/`;
    const size = num(item.size);
    return size === undefined ? item.path : `${item.path} (${binaryBytesTenthsText(size)})`;
  }
  if (typeof item.name === "string" && isFields(item.commit) && typeof item.commit.sha === "string") {
    return `${item.name}${item.protected === true ? " (protected)" : ""} — ${item.commit.sha.slice(0, 7)}`;
  }
  if (typeof item.full_name === "string") return repositoryLine(item);
  return withoutNoise(item);
}

/** The detailed text of one issue or pull request. */
export function issueDetail(item: Fields): string {
  const pull = isPullRequest(item);
  const lines = [`${pull ? "Pull request" : "Issue"} #${String(item.number)}: ${String(item.title)}`];
  const state = text(item.state);
  if (state) lines.push(`State: ${state}${isMerged(item) ? " (merged)" : ""}${item.draft === true ? " (draft)" : ""}`);
  const author = login(item);
  if (author) {
    const opened = date(item.created_at ?? item.createdAt);
    const when = updated(item);
    lines.push(`Author: @${author}${opened ? `, opened ${opened}` : ""}${when ? `, updated ${when}` : ""}`);
  }
  const labels = labelNames(item);
  if (labels.length > 0) lines.push(`Labels: ${labels.join(", ")}`);
  if (pull) {
    const head = isFields(item.head) ? item.head : {};
    const base = isFields(item.base) ? item.base : {};
    const from = text(head.ref);
    const into = text(base.ref);
    if (from && into) lines.push(`Branches: ${from} → ${into}`);
    const sha = text(head.sha);
    if (sha) lines.push(`Head commit: ${sha.slice(0, 12)}`);
    if (item.mergeable === true) lines.push("Mergeable: yes");
    if (item.mergeable === false) lines.push("Mergeable: no (conflicts)");
  }
  const comments = num(item.comments);
  if (comments !== undefined) lines.push(`Comments: ${comments}`);
  const link = text(item.html_url);
  if (link) lines.push(`Link: ${link}`);
  const body = (text(item.body) ?? "").trim();
  return `${lines.join("\n")}\n\n${body === "" ? "(no description)" : body}`;
}

function listOf(value: unknown): { list: unknown[]; total: number | undefined } | undefined {
  if (Array.isArray(value)) return { list: value, total: undefined };
  if (!isFields(value)) return undefined;
  const key = LIST_KEYS.find((name) => Array.isArray(value[name]));
  if (key === undefined) return undefined;
  return { list: value[key] as unknown[], total: num(value.totalCount) ?? num(value.total_count) };
}

function parsed(value: string): { value: unknown } | undefined {
  try {
    return { value: JSON.parse(value) as unknown };
  } catch {
    return undefined;
  }
}

/** A server's answer as the assistant reads it, within `limit` characters. */
export function formatResult(answer: string, limit: number = RESULT_LIMIT): string {
  const json = parsed(answer);
  if (!json) return cutResult(answer.replace(/^successfully downloaded[^\n]*(\r?\n)*/i, "").trim(), limit);
  const value = json.value;
  const listed = listOf(value);
  if (listed) {
    const items = listed.list.filter(isFields);
    // A list of plain values (names, numbers) is shown as it is rather than as an empty result.
    if (items.length === 0 && listed.list.some((item) => item !== null)) return cutResult(withoutNoise(value), limit);
    if (items.length === 0) return "Nothing found.";
    let shown = items.map(itemLine).join("\n");
    if (listed.total !== undefined && listed.total > items.length) {
      shown += `\n(${listed.total} in total; showing ${items.length})`;
    }
    return cutResult(shown, limit);
  }
  if (isFields(value) && isIssue(value)) return cutResult(issueDetail(value), limit);
  return cutResult(withoutNoise(value), limit);
}

/** Advice for the refusals that any GitHub call can meet, or nothing. */
export function knownProblem(error: string): string | undefined {
  if (/OAuth App access restrictions/i.test(error)) {
    return `The organisation that owns this repository hasn't approved Talvoria, so its repositories can't be read. Tell the user: an owner of the organisation can approve it, or the user can ask for approval at ${AUTHORISED_APPS_PAGE}.`;
  }
  if (/SAML|single sign-on/i.test(error)) {
    return `This organisation requires its own sign-in (SSO). Tell the user to open ${AUTHORISED_APPS_PAGE}, choose Talvoria and click Authorize next to the organisation, then ask again.`;
  }
  if (/rate limit/i.test(error)) return "GitHub's rate limit was reached. Tell the user to try again in a few minutes.";
  if (/workflow[\s\S]{0,40}scope|scope[\s\S]{0,40}workflow/i.test(error)) {
    return "This GitHub sign-in may not change workflow files (.github/workflows). Tell the user to disconnect and connect GitHub again in Settings → Connectors, then try again.";
  }
  return undefined;
}

/** Advice for a GitHub error text, or nothing when the formatted error says it best. */
export function explain(error: string): string | undefined {
  const known = knownProblem(error);
  if (known !== undefined) return known;
  if (/\b404\b|not found/i.test(error)) {
    return "Not found: the repository, path or number doesn't exist, or the connected account can't see it (another account's private repository, or an organisation that hasn't approved the app). Check the name with github_search_repos.";
  }
  return undefined;
}

/** An error as a tool's own run reports it: the known advice, else the error formatted. */
export function errorText(error: string, limit: number): string {
  return knownProblem(error) ?? formatResult(error, limit);
}

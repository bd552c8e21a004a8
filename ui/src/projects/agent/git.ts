// The git tools: three that look (status, diff, history) and five that change the repository
// (start one, add a remote, commit, new branch, push), each change shown on an editable card
// first. While the answer has staged changes, a commit or push is noted as the change set's
// follow-up and runs when the user applies it. Also the pull-request button after a push and the
// sentence about the repository's state in the git group's hint.

import type { AskDecision, ChatEntry, ToolDecision, ToolResult, ToolSpec } from "../../chat";
import type { ProjectFiles } from "../facade";
import type { GitOp, GitResult } from "../types";
import { normalisePath } from "./paths";

export const EXAMPLE_REPOSITORY = "https://github.com/you/my-app.git";
const GITHUB_HOST = "github.com";
const BITBUCKET_HOST = "bitbucket.org";
const SHARED_BRANCHES = ["main", "master", "trunk", "develop"];
const CHANGING = new Set(["init", "addRemote", "commit", "newBranch", "push"]);

function spec(name: string, description: string, properties: Record<string, unknown>, required: string[]): ToolSpec {
  return { name, description, parameters: { type: "object", properties, required } };
}

export const GIT_SPECS: ToolSpec[] = [
  spec("project_git_status", "The git branch and the files changed since the last commit.", {}, []),
  spec(
    "project_git_diff",
    "What changed since the last commit, as a diff (all files, or one).",
    { path: { type: "string", description: "One file (optional)" } },
    [],
  ),
  spec(
    "project_git_log",
    "The latest commits: hash, date, author, message.",
    { count: { type: "number", description: "How many (default 15)" } },
    [],
  ),
  spec(
    "project_commit",
    "Commit changed files with a message. The user reviews and can edit the message first. Look at the status and diff first; write a short message that says what changed and why.",
    {
      message: { type: "string", description: "The commit message: a short first line, then details if needed" },
      paths: {
        type: "array",
        items: { type: "string" },
        description: "Only these files (optional; all changed files when left out)",
      },
    },
    ["message"],
  ),
  spec(
    "project_branch",
    "Create a new branch from the current one and switch to it (uncommitted changes come along). The user confirms the name first.",
    { name: { type: "string", description: 'e.g. "fix-login"' } },
    ["name"],
  ),
  spec(
    "project_push",
    "Push the current branch to its remote (GitHub…); the user confirms first. Signs in with git's sign-in on this computer, or for GitHub the connected GitHub account. Never forced. Commit first.",
    {},
    [],
  ),
  spec(
    "project_git_init",
    "Make the project folder a git repository (branch main), when it isn't one. The user confirms first.",
    {},
    [],
  ),
  spec(
    "project_remote",
    'Add the remote "origin": where pushes go, e.g. a GitHub repository\'s address. The user confirms first. Only when the repository has no origin yet.',
    { url: { type: "string", description: `e.g. "${EXAMPLE_REPOSITORY}"` } },
    ["url"],
  ),
];

export const GIT_TOOLS = new Set(GIT_SPECS.map((each) => each.name));

type Link = NonNullable<ChatEntry["links"]>[number];

const ADDRESS =
  /^(?:https?:\/\/(?:[^@/]+@)?|ssh:\/\/(?:[^@/]+@)?|[^@/\s]+@)([^/:\s]+)(?::\d+)?[:/](.+?)(?:\.git)?\/?$/i;

/** The button that opens the host's page for a pull or merge request of `branch`; nothing for other hosts. */
export function pullRequestLink(address: string | undefined, branch: string | undefined): Link | undefined {
  if (!address || !branch) return undefined;
  const found = ADDRESS.exec(address.trim());
  if (!found) return undefined;
  const host = (found[1] as string).toLowerCase();
  const path = (found[2] as string).replace(/^\/+/, "");
  if (!path.includes("/")) return undefined;
  if (host === GITHUB_HOST) {
    const parts = branch.split("/").map(encodeURIComponent).join("/");
    return { label: "Open a pull request on GitHub", url: `https://${host}/${path}/compare/${parts}?expand=1` };
  }
  if (host === BITBUCKET_HOST) {
    return {
      label: "Open a pull request on Bitbucket",
      url: `https://${host}/${path}/pull-requests/new?source=${encodeURIComponent(branch)}&t=1`,
    };
  }
  if (/(^|\.)gitlab\./.test(host)) {
    return {
      label: "Open a merge request on GitLab",
      url: `https://${host}/${path}/-/merge_requests/new?merge_request%5Bsource_branch%5D=${encodeURIComponent(branch)}`,
    };
  }
  return undefined;
}

/** "owner/name" when the address is a GitHub repository. */
function githubRepository(address: string | undefined): string | undefined {
  const found = /github\.com[:/]([\w.-]+)\/([\w.-]+?)(?:\.git)?\/?$/i.exec(address?.trim() ?? "");
  return found ? `${found[1] as string}/${found[2] as string}` : undefined;
}

const GITHUB_STEPS = `for GitHub, use_github and github_create_repo (named after the project, private unless the user says otherwise; don't ask first: it is shown on a card), then project_remote with its address (${EXAMPLE_REPOSITORY})`;

/** The sentence about the repository's state; "" when there is nothing to say. */
export function remoteHint(remote: GitResult | undefined): string {
  if (!remote) return "";
  if (!remote.repo) {
    return `This folder isn't a git repository yet. To put it on GitHub (or another host): project_git_init, then ${GITHUB_STEPS}, then project_commit and project_push. Do each step with these tools (each is shown to the user to confirm); never tell the user to run git commands you have a tool for.`;
  }
  if (!remote.branch) return "";
  if (!remote.remote) {
    return `The repository has no remote yet. To put it on GitHub (or another host): ${GITHUB_STEPS}, then project_commit if there are changes, and project_push. Do each step with these tools; never tell the user to run git commands you have a tool for.`;
  }
  const github = githubRepository(remote.remoteUrl);
  let sentence = `The current branch is ${remote.branch}; its remote is ${remote.remote}`;
  sentence += github ? ` on GitHub: ${github}` : ` (${remote.remoteUrl ?? "unknown address"})`;
  sentence += `; ${remote.ahead ?? 0} commit(s) not pushed yet.`;
  if (github) {
    sentence += ` To open a pull request: push the branch first (project_push), then use_github and github_create_pr with repo "${github}", head "${remote.branch}" and the base branch the user names (usually "main").`;
  } else if (pullRequestLink(remote.remoteUrl, remote.branch)) {
    sentence +=
      " To open a merge or pull request: push the branch (project_push); the user then gets a button under your answer that opens the host's page for it, filled in with the branch (there is no tool for the request itself).";
  }
  return sentence;
}

export const GIT_GUIDANCE =
  "Git: project_git_status, project_git_diff and project_git_log show what changed and the history. project_git_init, project_remote, project_commit, project_branch and project_push are shown to the user to confirm (they can edit a message or name): call them with your best draft instead of asking in text. A push is never forced. When the user asks to commit or push the changes you prepare in this answer, call project_commit (with the message) or project_push after preparing them: they run once the user applies the changes.";

/** The git group's hint: the guidance, and on a new line the repository's state when there is one. */
export function gitHint(remote: GitResult | undefined): string {
  const state = remoteHint(remote);
  return state === "" ? GIT_GUIDANCE : `${GIT_GUIDANCE}\n${state}`;
}

/** The commit (and push) to run once the user applies the changes. */
export interface FollowUp {
  message?: string | undefined;
  push: boolean;
  pushTo?: string | undefined;
}

/** What the git tools need of the agent. */
export interface GitHost {
  readonly projectName: string;
  readonly files: ProjectFiles;
  remote(): GitResult | undefined;
  setRemote(remote: GitResult): void;
  followUp(): FollowUp | undefined;
  setFollowUp(then: FollowUp): void;
  /** Whether the answer has staged changes. */
  hasStaged(): boolean;
  resultLimit(): number;
  spend(length: number): void;
  readonly heading: string;
  readAsk(question: string): ToolDecision;
}

const trimmed = (value: unknown): string => (typeof value === "string" ? value.trim() : "");

function pathsOf(args: Record<string, unknown>): string[] {
  const raw = Array.isArray(args.paths) ? args.paths : [];
  return raw.map(normalisePath).filter((path) => path !== "");
}

/** The project_git operation of a tool's arguments. */
export function gitOperation(name: string, args: Record<string, unknown>): GitOp {
  switch (name) {
    case "project_git_status":
      return { op: "status" };
    case "project_git_diff": {
      const path = normalisePath(args.path);
      return path === "" ? { op: "diff" } : { op: "diff", path };
    }
    case "project_git_log":
      return typeof args.count === "number" ? { op: "log", count: args.count } : { op: "log" };
    case "project_commit":
      return { op: "commit", message: trimmed(args.message), paths: pathsOf(args) };
    case "project_branch":
      return { op: "newBranch", name: trimmed(args.name) };
    case "project_push":
      return { op: "push" };
    case "project_git_init":
      return { op: "init" };
    default:
      return { op: "addRemote", url: trimmed(args.url) };
  }
}

/** A card's editable value, or the proposed one when the field was emptied. */
function edited(values: Record<string, unknown> | undefined, key: string, proposed: string): string {
  const value = typeof values?.[key] === "string" ? (values[key] as string).trim() : "";
  return value === "" ? proposed : value;
}

export class GitTools {
  constructor(private readonly host: GitHost) {}

  describe(name: string, args: Record<string, unknown>): ToolDecision {
    const project = this.host.projectName;
    switch (name) {
      case "project_git_status":
        return this.host.readAsk("Look at the git status");
      case "project_git_diff": {
        const path = normalisePath(args.path);
        return this.host.readAsk(
          path === "" ? "Look at what changed since the last commit" : `Look at what changed in ${path}`,
        );
      }
      case "project_git_log":
        return this.host.readAsk("Look at the latest commits");
      case "project_git_init":
        return this.card({
          ask: `Make ${project} a git repository`,
          declined: "The user didn't want a git repository here; nothing was changed.",
          title: `Start a git repository in ${project}`,
          confirm: "Start repository",
          fields: [
            {
              key: "note",
              label: "Note",
              value:
                "Adds a .git folder (branch main) so changes can be committed and pushed. Your files stay as they are.",
              readOnly: true,
            },
          ],
          edit: () => "{}",
        });
      case "project_remote": {
        const url = trimmed(args.url);
        if (url === "") return { refuse: `Give "url": the repository's address, e.g. "${EXAMPLE_REPOSITORY}".` };
        return this.card({
          ask: `Add the remote origin ${url} in ${project}`,
          declined: "The user didn't add the remote; nothing was changed.",
          title: `Where pushes from ${project} go`,
          confirm: "Add remote",
          fields: [{ key: "url", label: "Remote origin", value: url }],
          edit: (values) => JSON.stringify({ url: edited(values, "url", url) }),
        });
      }
      case "project_branch": {
        if (this.host.hasStaged()) {
          return {
            refuse:
              "Your prepared changes aren't applied yet. Finish your answer; once the user applies them, the branch can be made.",
          };
        }
        const branch = trimmed(args.name);
        if (branch === "") return { refuse: 'Give "name": the new branch, e.g. "fix-login".' };
        return this.card({
          ask: `Create the branch ${branch} in ${project}`,
          declined: "The user cancelled; no branch was made.",
          title: `New branch in ${project}`,
          confirm: "Create branch",
          fields: [{ key: "name", label: "Branch name", value: branch }],
          edit: (values) => JSON.stringify({ name: edited(values, "name", branch) }),
        });
      }
      case "project_commit":
        return this.host.hasStaged() ? this.describeFollowUp(false) : this.describeCommit(args);
      default:
        return this.host.hasStaged() ? this.describeFollowUp(true) : this.describePush();
    }
  }

  private card(options: {
    ask: string;
    declined: string;
    title: string;
    confirm: string;
    fields: { key: string; label: string; value: string; readOnly?: boolean; multiline?: boolean }[];
    edit: AskDecision["edit"];
  }): AskDecision {
    return {
      ask: options.ask,
      declined: options.declined,
      review: { title: options.title, confirm: options.confirm, fields: options.fields },
      edit: options.edit,
    };
  }

  private describeCommit(args: Record<string, unknown>): ToolDecision {
    const message = trimmed(args.message);
    if (message === "") return { refuse: 'Give "message": what changed and why.' };
    const paths = pathsOf(args);
    const what =
      paths.length === 1 ? (paths[0] as string) : paths.length > 1 ? `${paths.length} files` : "all changed files";
    const project = this.host.projectName;
    return this.card({
      ask: `Commit in ${project}`,
      declined: "The user cancelled the commit; nothing was committed. Don't try again unless they ask.",
      title: `Commit ${what} in ${project}`,
      confirm: "Commit",
      fields: [
        { key: "message", label: "Message", value: message, multiline: true },
        {
          key: "files",
          label: "Files",
          value: paths.length > 0 ? paths.join(", ") : "All changed files",
          readOnly: true,
        },
      ],
      edit: (values) => JSON.stringify({ ...args, message: edited(values, "message", message) }),
    });
  }

  private describePush(): ToolDecision {
    const remote = this.host.remote();
    if (!remote) {
      return {
        refuse: "Git couldn't be asked where a push would go: look at project_git_status for why (is git installed?).",
      };
    }
    if (!remote.repo) {
      return {
        refuse:
          "This folder isn't a git repository yet: start one with project_git_init, add a remote with project_remote, commit, then push.",
      };
    }
    const branch = remote.branch;
    if (!branch) return { refuse: remote.note ?? "No branch is checked out: nothing to push." };
    const name = remote.remote;
    if (!name) {
      return {
        refuse:
          "There is no remote to push to yet: add one with project_remote (for GitHub, create the repository first with use_github and github_create_repo), then push.",
      };
    }
    if (!remote.upstream && remote.ahead === undefined) {
      return { refuse: `${branch} has no commits yet: commit first (project_commit), then push.` };
    }
    const ahead = remote.ahead ?? 0;
    if (remote.upstream && ahead === 0) {
      return {
        refuse: `${branch} is already up to date on ${name}: nothing to push. Commit first if there are changes.`,
      };
    }
    const shared = SHARED_BRANCHES.includes(branch);
    const fields = [
      {
        key: "branch",
        label: "Branch",
        value: remote.upstream ? `${branch} → ${remote.upstream}` : `${branch} (new on ${name})`,
        readOnly: true,
      },
      { key: "remote", label: "Remote", value: remote.remoteUrl ?? name, readOnly: true },
      { key: "commits", label: "Commits", value: ahead === 1 ? "1 commit" : `${ahead} commits`, readOnly: true },
    ];
    if (shared) {
      fields.push({
        key: "note",
        label: "Note",
        value: `This sends the commits straight to ${branch}, which others may use. A new branch and a pull request are safer.`,
        readOnly: true,
      });
    }
    return this.card({
      ask: `Push ${branch} to ${name} (${this.host.projectName})`,
      declined: "The user cancelled the push; nothing was sent.",
      title: shared ? `Push straight to ${branch} on ${name}` : `Push ${branch} to ${name}`,
      confirm: "Push",
      fields,
      edit: () => "{}",
    });
  }

  private describeFollowUp(isPush: boolean): ToolDecision {
    const remote = this.host.remote();
    if (!remote) {
      return {
        refuse: "Git couldn't be asked about this folder: look at project_git_status for why (is git installed?).",
      };
    }
    if (!remote.repo) {
      return {
        refuse:
          "This folder isn't a git repository yet: start one with project_git_init first; the commit can then follow your changes.",
      };
    }
    const push = isPush || (this.host.followUp()?.push ?? false);
    if (push && !remote.branch) return { refuse: remote.note ?? "No branch is checked out: nothing to push." };
    if (push && !remote.remote) {
      return {
        refuse:
          "There is no remote to push to yet: add one with project_remote (for GitHub, create the repository first with use_github and github_create_repo).",
      };
    }
    return { go: push ? "Commit and push once the changes are applied" : "Commit once the changes are applied" };
  }

  async run(name: string, args: Record<string, unknown>): Promise<ToolResult> {
    if ((name === "project_commit" || name === "project_push") && this.host.hasStaged()) {
      return this.noteFollowUp(name === "project_push", trimmed(args.message));
    }
    const operation = gitOperation(name, args);
    const result = await this.host.files.git(operation);
    if (CHANGING.has(operation.op)) {
      try {
        this.host.setRemote(await this.host.files.git({ op: "remote" }));
      } catch {
        // The state read before stays.
      }
    }
    let content = this.resultText(result);
    const limit = this.host.resultLimit();
    if (content.length > limit) content = `${content.slice(0, limit - 40)}\n… (cut: ask for one file's diff)`;
    if (operation.op === "diff") content = `${this.host.heading}\n${content}`;
    this.host.spend(content.length);
    const output: ToolResult = { content, step: this.step(operation, result) };
    if (operation.op === "push") {
      const branch = result.branch ?? this.host.remote()?.branch;
      const link = pullRequestLink(result.remoteUrl ?? this.host.remote()?.remoteUrl, branch);
      if (link) {
        output.content += `\nThe user has a button under your answer: "${link.label}" (it opens the page filled in with ${branch ?? ""}).`;
        output.links = [link];
      }
    }
    return output;
  }

  private resultText(result: GitResult): string {
    if (!result.repo) return `${result.note ?? "This folder isn't a git repository."} (project_git_init starts one.)`;
    const lines: string[] = [];
    if (result.branch) lines.push(`Branch: ${result.branch}`);
    if (result.changed) {
      if (result.changed.length === 0) lines.push("Nothing changed since the last commit.");
      else lines.push("Changed since the last commit:", ...result.changed);
    }
    if (result.text) lines.push(result.text);
    return lines.length === 0 ? "(nothing)" : lines.join("\n");
  }

  private step(operation: GitOp, result: GitResult): string {
    switch (operation.op) {
      case "commit":
        return `Committed: ${String(operation.message ?? "").split("\n")[0] ?? ""}`;
      case "newBranch":
        return `Created the branch ${String(operation.name ?? "")}`;
      case "init":
        return "Started a git repository";
      case "addRemote":
        return `Added the remote ${String(operation.url ?? "")}`;
      case "push": {
        const text = result.text?.trim() ?? "";
        return text === "" ? "Pushed" : text.replace(/\.$/, "");
      }
      case "status":
        return "Looked at the git status";
      case "diff":
        return typeof operation.path === "string"
          ? `Looked at what changed in ${operation.path}`
          : "Looked at what changed";
      default:
        return "Looked at the latest commits";
    }
  }

  private noteFollowUp(isPush: boolean, message: string): ToolResult {
    const push = isPush || (this.host.followUp()?.push ?? false);
    const remote = this.host.remote();
    const then: FollowUp = { push, message: message === "" ? this.host.followUp()?.message : message };
    if (push && remote?.branch && remote.remote) {
      then.pushTo = `${remote.branch} → ${remote.remote}${remote.remoteUrl ? ` (${remote.remoteUrl})` : ""}`;
    }
    this.host.setFollowUp(then);
    const doing = push ? "commit the applied files and push them" : "commit the applied files";
    const will = push ? "commit and push" : "commit";
    return {
      content: `Noted: the review under your answer lets the user apply your changes and ${doing} in one click (they can edit the message). Don't call it again. Finish your answer: say what you prepared, and that applying it will ${will} it.`,
      step: push ? "Commit and push after Apply" : "Commit after Apply",
    };
  }
}

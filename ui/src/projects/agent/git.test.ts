import { afterEach, describe, expect, it } from "vitest";
import type { ToolResult } from "../../chat";
import type { FakeBackend } from "../../chat/testing/backend";
import { quietContext, testAgent } from "../testing/agent";
import { projectTree, type Tree, type TreeOptions } from "../testing/projectTree";
import type { GitResult } from "../types";
import { ProjectAgent } from "./agent";
import { pullRequestLink, remoteHint } from "./git";

let backend: FakeBackend | undefined;
afterEach(() => backend?.stop());

function agentFor(remote: GitResult | undefined, tree: Tree = {}, options: TreeOptions = {}): ProjectAgent {
  backend = projectTree(tree, options);
  return testAgent({ remote });
}

const call = (name: string, args: unknown) => ({ id: "call", name, arguments: JSON.stringify(args) });
const context = quietContext;
const run = (agent: ProjectAgent, name: string, args: unknown): Promise<ToolResult> =>
  agent.run(call(name, args), context);

const onMain: GitResult = {
  repo: true,
  branch: "main",
  remote: "origin",
  remoteUrl: "https://github.com/ada/shop.git",
  upstream: "origin/main",
  ahead: 2,
};

describe("the git tools' cards", () => {
  const cases: Array<[string, GitResult | undefined, string, unknown, object]> = [
    [
      "a push straight to a shared branch",
      onMain,
      "project_push",
      {},
      {
        ask: "Push main to origin (shop)",
        review: {
          title: "Push straight to main on origin",
          confirm: "Push",
          fields: [
            { key: "branch", label: "Branch", value: "main → origin/main", readOnly: true },
            { key: "remote", label: "Remote", value: "https://github.com/ada/shop.git", readOnly: true },
            { key: "commits", label: "Commits", value: "2 commits", readOnly: true },
            {
              key: "note",
              label: "Note",
              value:
                "This sends the commits straight to main, which others may use. A new branch and a pull request are safer.",
              readOnly: true,
            },
          ],
        },
      },
    ],
    [
      "a branch new on its remote",
      { ...onMain, branch: "fix-login", upstream: undefined, ahead: 1, remoteUrl: undefined },
      "project_push",
      {},
      {
        review: {
          title: "Push fix-login to origin",
          confirm: "Push",
          fields: [
            { key: "branch", label: "Branch", value: "fix-login (new on origin)", readOnly: true },
            { key: "remote", label: "Remote", value: "origin", readOnly: true },
            { key: "commits", label: "Commits", value: "1 commit", readOnly: true },
          ],
        },
      },
    ],
    [
      "a push with nothing ahead",
      { ...onMain, ahead: 0 },
      "project_push",
      {},
      { refuse: "main is already up to date on origin: nothing to push. Commit first if there are changes." },
    ],
    [
      "a push with no remote",
      { repo: true, branch: "main" },
      "project_push",
      {},
      {
        refuse:
          "There is no remote to push to yet: add one with project_remote (for GitHub, create the repository first with use_github and github_create_repo), then push.",
      },
    ],
    [
      "a commit of three files",
      onMain,
      "project_commit",
      { message: " Fix the cart ", paths: ["./a.ts", "b.ts", "src\\c.ts"] },
      {
        ask: "Commit in shop",
        review: {
          title: "Commit 3 files in shop",
          confirm: "Commit",
          fields: [
            { key: "message", label: "Message", value: "Fix the cart", multiline: true },
            { key: "files", label: "Files", value: "a.ts, b.ts, src/c.ts", readOnly: true },
          ],
        },
      },
    ],
    [
      "a blank commit message",
      onMain,
      "project_commit",
      { message: " " },
      { refuse: 'Give "message": what changed and why.' },
    ],
  ];
  it.each(cases)("%s", (_, remote, name, args, decision) => {
    expect(agentFor(remote).describe(call(name, args))).toMatchObject(decision);
  });

  it("commits the message edited on the card, then reads the remote state again", async () => {
    const ops: unknown[] = [];
    const agent = agentFor(
      { ...onMain, ahead: 0 },
      {},
      {
        handlers: {
          project_git: (args) => {
            const { op } = args as { op: { op: string } };
            ops.push(op);
            return op.op === "remote"
              ? { ...onMain, ahead: 3 }
              : { repo: true, text: "[main 1a2b3c4] Fix the cart totals" };
          },
        },
      },
    );
    const decision = agent.describe(call("project_commit", { message: "Fix cart" }));
    const edited = "edit" in decision ? decision.edit?.({ message: "  Fix the cart totals\n\nRounding.  " }) : "";
    const result = await run(agent, "project_commit", JSON.parse(edited ?? "{}"));
    expect(result).toMatchObject({
      content: "[main 1a2b3c4] Fix the cart totals",
      step: "Committed: Fix the cart totals",
    });
    expect(ops).toEqual([{ op: "commit", message: "Fix the cart totals\n\nRounding.", paths: [] }, { op: "remote" }]);
    expect(agent.remote?.ahead).toBe(3);
    expect(agent.hint()).toContain("; 3 commit(s) not pushed yet.");
  });

  it("notes a commit and push while changes are staged, and refuses a branch then", async () => {
    const agent = agentFor(onMain, { "a.ts": "one\n" });
    await run(agent, "project_write", { path: "a.ts", content: "two\n" });
    expect(agent.describe(call("project_branch", { name: "fix" }))).toEqual({
      refuse:
        "Your prepared changes aren't applied yet. Finish your answer; once the user applies them, the branch can be made.",
    });
    expect(agent.describe(call("project_commit", { message: "Two" }))).toEqual({
      go: "Commit once the changes are applied",
    });
    const commit = await run(agent, "project_commit", { message: " Two " });
    expect(commit.step).toBe("Commit after Apply");
    expect(commit.changeSet?.then).toEqual({ commit: "Two", push: false });
    const push = await run(agent, "project_push", {});
    expect(push.content).toBe(
      "Noted: the review under your answer lets the user apply your changes and commit the applied files and push them in one click (they can edit the message). Don't call it again. Finish your answer: say what you prepared, and that applying it will commit and push it.",
    );
    expect(push.changeSet?.then).toEqual({
      commit: "Two",
      push: true,
      pushTo: "main → origin (https://github.com/ada/shop.git)",
    });
    expect(backend?.calls.some((each) => each.name === "project_git")).toBe(false);
  });

  it("offers the pull-request button after a push", async () => {
    const feature = { ...onMain, branch: "fix/login", upstream: undefined, ahead: 1 };
    const agent = agentFor(
      feature,
      {},
      {
        handlers: {
          project_git: (args) =>
            (args as { op: { op: string } }).op.op === "remote"
              ? feature
              : { repo: true, text: "Pushed fix/login to origin." },
        },
      },
    );
    const pushed = await run(agent, "project_push", {});
    expect(pushed.step).toBe("Pushed fix/login to origin");
    expect(pushed.links).toEqual([
      { label: "Open a pull request on GitHub", url: "https://github.com/ada/shop/compare/fix/login?expand=1" },
    ]);
    expect(pushed.content).toContain(
      'The user has a button under your answer: "Open a pull request on GitHub" (it opens the page filled in with fix/login).',
    );
  });
});

describe("pull-request links", () => {
  const cases: Array<[string, string, string | undefined]> = [
    ["git@github.com:ada/shop.git", "feature/a b", "https://github.com/ada/shop/compare/feature/a%20b?expand=1"],
    [
      "https://user@bitbucket.org/team/shop",
      "fix/x",
      "https://bitbucket.org/team/shop/pull-requests/new?source=fix%2Fx&t=1",
    ],
    [
      "ssh://git@gitlab.example.com:2222/group/sub/shop.git",
      "fix",
      "https://gitlab.example.com/group/sub/shop/-/merge_requests/new?merge_request%5Bsource_branch%5D=fix",
    ],
    ["https://GitLab.com/a/b/", "x", "https://gitlab.com/a/b/-/merge_requests/new?merge_request%5Bsource_branch%5D=x"],
    ["https://mygitlab.com/a/b.git", "x", undefined],
    ["https://git.example.org/a/b.git", "x", undefined],
    ["https://github.com/shop.git", "x", undefined],
  ];
  it.each(cases)("%s", (address, branch, url) => {
    expect(pullRequestLink(address, branch)?.url).toBe(url);
  });

  it("tells the model the repository's state", () => {
    expect(remoteHint({ repo: false })).toMatch(/^This folder isn't a git repository yet\./);
    expect(remoteHint({ ...onMain, branch: "dev" })).toBe(
      'The current branch is dev; its remote is origin on GitHub: ada/shop; 2 commit(s) not pushed yet. To open a pull request: push the branch first (project_push), then use_github and github_create_pr with repo "ada/shop", head "dev" and the base branch the user names (usually "main").',
    );
    expect(remoteHint({ repo: true })).toBe("");
  });
});

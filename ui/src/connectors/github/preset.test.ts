import { describe, expect, it } from "vitest";
import type { ReviewCardField, ToolDecision } from "../../chat";
import { connectorTools } from "../toolset";
import type { ServerCall, ToolDefinition } from "../types";
import { githubPreset } from "./preset";

function tool(name: string): ToolDefinition {
  const found = githubPreset.tools.find((candidate) => candidate.name === name);
  if (found === undefined) throw new Error(`no tool ${name}`);
  return found;
}

/** The server calls and step of a tool for arguments as its check answers them. */
function planned(name: string, args: Record<string, unknown>, login?: string): { calls: ServerCall[]; step: string } {
  const definition = tool(name);
  const result = definition.check === undefined ? { args } : definition.check(args);
  if ("refused" in result) throw new Error(result.refused);
  return {
    calls: definition.calls?.(result.args, { account: "mona@git.example.com", login }) ?? [],
    step: definition.describe?.(result.args) ?? "",
  };
}

describe("the GitHub preset", () => {
  it("offers the reading tools first and puts every change on a card", () => {
    const names = githubPreset.tools.map((definition) => definition.name);
    expect(names).toHaveLength(26);
    expect(names.slice(0, 8)).toEqual([
      "github_my_repos",
      "github_repo_tree",
      "github_read_files",
      "github_list_issues",
      "github_read_issue",
      "github_list_prs",
      "github_read_pr",
      "github_create_issue",
    ]);
    const carded = githubPreset.tools.filter((definition) => definition.review !== undefined);
    expect(carded).toHaveLength(13);
    expect(carded.every((definition) => definition.calls !== undefined || definition.run !== undefined)).toBe(true);
    const risky = githubPreset.tools
      .filter((definition) => definition.risky === true)
      .map((definition) => definition.name);
    expect(risky).toEqual(["github_merge_pr", "github_delete_file"]);
    expect(tool("github_merge_pr").uses).toEqual(["pull_request_read", "merge_pull_request"]);
  });

  it.each<[string, Record<string, unknown>, string | undefined, ServerCall[], string]>([
    [
      "github_my_repos",
      {},
      "mona",
      [{ name: "search_repositories", args: { query: "user:mona fork:true", minimal_output: true, perPage: 100 } }],
      "List your GitHub repositories",
    ],
    [
      "github_my_repos",
      {},
      undefined,
      [
        {
          name: "search_repositories",
          args: { query: "user:mona@git.example.com fork:true", minimal_output: true, perPage: 100 },
        },
      ],
      "List your GitHub repositories",
    ],
    [
      "github_list_issues",
      { repo: "https://github.com/acme/api", state: "closed" },
      undefined,
      [{ name: "list_issues", args: { owner: "acme", repo: "api", state: "CLOSED", perPage: 20 } }],
      "List closed issues in acme/api",
    ],
    [
      "github_read_pr",
      { repo: "acme/api", number: "#4", diff: true },
      undefined,
      [
        { name: "pull_request_read", args: { owner: "acme", repo: "api", method: "get", pullNumber: 4 } },
        { name: "pull_request_read", args: { owner: "acme", repo: "api", method: "get_diff", pullNumber: 4 } },
      ],
      "Read pull request #4 in acme/api with its changes",
    ],
    [
      "github_create_pr",
      { repo: "acme/api", head: "fix", base: "main", title: "Fix" },
      undefined,
      [
        {
          name: "create_pull_request",
          args: { owner: "acme", repo: "api", head: "fix", base: "main", title: "Fix", body: "", draft: false },
        },
      ],
      "Open a pull request in acme/api: fix → main",
    ],
    [
      "github_edit_issue",
      { repo: "acme/api", number: 3, state: "closed" },
      undefined,
      [
        {
          name: "issue_write",
          args: { owner: "acme", repo: "api", method: "update", issue_number: 3, state: "closed" },
        },
      ],
      "Close issue #3 in acme/api",
    ],
    [
      "github_edit_pr",
      { repo: "acme/api", number: 3, state: "open", draft: false, reviewers: [], title: "" },
      undefined,
      [
        {
          name: "update_pull_request",
          args: { owner: "acme", repo: "api", pullNumber: 3, draft: false, state: "open" },
        },
      ],
      "Edit pull request #3 in acme/api",
    ],
    [
      "github_review_pr",
      { repo: "acme/api", number: 3, verdict: "request changes", body: "Rename it" },
      undefined,
      [
        {
          name: "pull_request_review_write",
          args: {
            owner: "acme",
            repo: "api",
            pullNumber: 3,
            method: "create",
            event: "REQUEST_CHANGES",
            body: "Rename it",
          },
        },
      ],
      "Request changes on pull request #3 in acme/api",
    ],
    [
      "github_create_branch",
      { repo: "acme/api", branch: "fix", from: "dev" },
      undefined,
      [{ name: "create_branch", args: { owner: "acme", repo: "api", branch: "fix", from_branch: "dev" } }],
      "Create the branch fix in acme/api",
    ],
    [
      "github_create_repo",
      { name: "tools", organization: "acme", description: "" },
      undefined,
      [{ name: "create_repository", args: { name: "tools", private: true, autoInit: true, organization: "acme" } }],
      "Create the repository acme/tools",
    ],
  ])("%s with %j calls the server as planned", (name, args, login, calls, step) => {
    expect(planned(name, args, login)).toEqual({ calls, step });
  });
});

describe("GitHub's changes on review cards", () => {
  it("shows a commit to main with its files and warnings, and keeps the checked files when edited", async () => {
    const sent: ServerCall[] = [];
    const tools = connectorTools(
      "@github",
      [
        {
          preset: githubPreset,
          account: "mona",
          server: {
            call: async (name, args) => {
              sent.push({ name, args });
              return { text: '{"ok":true}', isError: false };
            },
          },
        },
      ],
      { local: false, contextTokens: undefined },
    )!;
    const args = {
      repo: "https://github.com/mona/site.git",
      branch: "main",
      message: "Deploy on tags",
      files: [{ path: "./.github/workflows/deploy.yml", content: "on: push\n" }],
    };
    const call = { id: "call_1", name: "github_write_files", arguments: JSON.stringify(args) };
    const decision = (await tools.describe(call)) as Extract<ToolDecision, { ask: string }>;
    expect(decision.ask).toBe("Commit .github/workflows/deploy.yml to main in mona/site (GitHub, @mona)");
    expect(decision.review?.confirm).toBe("Commit");
    expect(
      (decision.review?.fields as ReviewCardField[]).map((field) => [
        field.label,
        field.value,
        field.readOnly === true,
      ]),
    ).toEqual([
      ["Repository", "mona/site", true],
      ["Branch", "main", true],
      ["Files", "=== .github/workflows/deploy.yml (1 line) ===\non: push", true],
      ["Commit message", "Deploy on tags", false],
      [
        "Note",
        "This commits straight to main, with no pull request. Others may build on this branch: a new branch and a pull request are safer. It changes a GitHub Actions workflow, which runs on GitHub with the repository's secrets.",
        true,
      ],
    ]);

    const edited = decision.edit!({ message: "Deploy on tags only", files: "ignored" });
    const result = await tools.run(
      { ...call, arguments: edited },
      {
        signal: new AbortController().signal,
        firstSource: 1,
        progress: () => undefined,
        write: async () => "",
      },
    );
    expect(sent).toEqual([
      {
        name: "push_files",
        args: {
          owner: "mona",
          repo: "site",
          branch: "main",
          message: "Deploy on tags only",
          files: [{ path: ".github/workflows/deploy.yml", content: "on: push\n" }],
        },
      },
    ]);
    expect(result.content).toBe('Done on GitHub. {"ok":true}');
  });
});

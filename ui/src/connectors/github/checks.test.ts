import { describe, expect, it } from "vitest";
import type { CheckResult, ToolDefinition } from "../types";
import {
  DELETE_PATH_REFUSAL,
  FILES_REFUSAL,
  FILES_TOO_BIG,
  HEAD_REFUSAL,
  ISSUE_CHANGE_REFUSAL,
  NUMBER_REFUSAL,
  PATHS_REFUSAL,
  PR_CHANGE_REFUSAL,
  QUERY_REFUSAL,
  REPO_NAME_REFUSAL,
  REPO_REFUSAL,
  REVIEW_BODY_REFUSAL,
  TOO_MANY_FILES,
  TOO_MANY_PATHS,
  VERDICT_REFUSAL,
} from "./checks";
import { githubPreset } from "./preset";

function tool(name: string): ToolDefinition {
  const found = githubPreset.tools.find((candidate) => candidate.name === name);
  if (found === undefined) throw new Error(`no tool ${name}`);
  return found;
}

function check(name: string, args: Record<string, unknown>): CheckResult {
  const { check: checkArgs } = tool(name);
  return checkArgs === undefined ? { args } : checkArgs(args);
}

function refusal(name: string, args: Record<string, unknown>): string | undefined {
  const result = check(name, args);
  return "refused" in result ? result.refused : undefined;
}

function checked(name: string, args: Record<string, unknown>): Record<string, unknown> {
  const result = check(name, args);
  if ("refused" in result) throw new Error(result.refused);
  return result.args;
}

describe("the repository and number every tool on one checks", () => {
  it.each([
    ["octocat/hello-world", "octocat/hello-world"],
    ["  octocat/hello-world/ ", "octocat/hello-world"],
    ["https://github.com/octocat/hello-world.git", "octocat/hello-world"],
    ["http://github.com/octocat/Spoon-Knife/", "octocat/Spoon-Knife"],
    ["acme/api.v2_x", "acme/api.v2_x"],
  ])("takes %j as %s", (repo, expected) => {
    expect(checked("github_list_branches", { repo }).repo).toBe(expected);
  });

  it.each([
    "octocat",
    "octocat/",
    "octocat/hello world",
    "https://gitlab.com/octocat/hello-world",
    "https://github.com/octocat/hello-world/tree/main",
    `${"a".repeat(40)}/name`,
    "",
    42,
  ])("refuses %j with the repo sentence", (repo) => {
    expect(refusal("github_list_branches", { repo })).toBe(REPO_REFUSAL);
  });

  it.each([
    [12, 12],
    ["#12", 12],
    [" 7 ", 7],
  ])("takes the number %j", (number, expected) => {
    expect(checked("github_read_issue", { repo: "a/b", number }).number).toBe(expected);
  });

  it.each([0, -3, 1.5, "twelve", "#", null, undefined])("refuses the number %j", (number) => {
    expect(refusal("github_read_issue", { repo: "a/b", number })).toBe(NUMBER_REFUSAL);
  });

  it("checks the repository before the number and the texts after both", () => {
    expect(refusal("github_comment", { repo: "nope", number: 0 })).toBe(REPO_REFUSAL);
    expect(refusal("github_comment", { repo: "a/b", number: "x", body: "" })).toBe(NUMBER_REFUSAL);
    expect(refusal("github_comment", { repo: "a/b", number: 3, body: "  " })).toBe('"body" can\'t be empty.');
  });
});

describe("required texts and queries", () => {
  it.each([
    ["github_create_issue", { repo: "a/b" }, '"title" can\'t be empty.'],
    ["github_create_pr", { repo: "a/b", head: "fix" }, '"base" can\'t be empty.'],
    ["github_create_pr", { repo: "a/b", head: "fix", base: "main", title: " " }, '"title" can\'t be empty.'],
    ["github_create_branch", { repo: "a/b", branch: "" }, '"branch" can\'t be empty.'],
    ["github_write_files", { repo: "a/b", branch: "fix" }, '"message" can\'t be empty.'],
    ["github_delete_file", { repo: "a/b", message: "Remove" }, '"branch" can\'t be empty.'],
    ["github_search_code", { query: "  " }, QUERY_REFUSAL],
    ["github_search_issues", {}, QUERY_REFUSAL],
    ["github_search_repos", { query: 5 }, QUERY_REFUSAL],
  ])("%s with %j is refused", (name, args, expected) => {
    expect(refusal(name, args)).toBe(expected);
  });
});

describe("each tool's own checks", () => {
  it("reads one to six distinct files, however the paths are given", () => {
    expect(checked("github_read_files", { repo: "a/b", paths: ["./README.md", "README.md", "/src/", " "] })).toEqual({
      repo: "a/b",
      paths: ["README.md", "src"],
    });
    expect(checked("github_read_files", { repo: "a/b", paths: "docs/intro.md" }).paths).toEqual(["docs/intro.md"]);
    expect(checked("github_read_files", { repo: "a/b", path: "Makefile" })).toEqual({
      repo: "a/b",
      paths: ["Makefile"],
    });
    expect(refusal("github_read_files", { repo: "a/b", paths: [] })).toBe(PATHS_REFUSAL);
    expect(refusal("github_read_files", { repo: "a/b", paths: ["/", "./"] })).toBe(PATHS_REFUSAL);
    const seven = ["a", "b", "c", "d", "e", "f", "g"];
    expect(refusal("github_read_files", { repo: "a/b", paths: seven })).toBe(TOO_MANY_PATHS);
    expect(checked("github_read_files", { repo: "a/b", paths: [...seven.slice(0, 6), "./a"] }).paths).toHaveLength(6);
  });

  it("commits whole text files inside the repository, within limits", () => {
    const base = { repo: "a/b", branch: "fix", message: "Fix" };
    expect(checked("github_write_files", { ...base, files: [{ path: "./src/app.py", content: "" }] }).files).toEqual([
      { path: "src/app.py", content: "" },
    ]);
    expect(refusal("github_write_files", { ...base })).toBe(FILES_REFUSAL);
    expect(refusal("github_write_files", { ...base, files: [] })).toBe(FILES_REFUSAL);
    const many = Array.from({ length: 21 }, (_, index) => ({ path: `f${index}`, content: "x" }));
    expect(refusal("github_write_files", { ...base, files: many })).toBe(TOO_MANY_FILES);
    const entry = 'Each file needs "path" (inside the repository) and "content" (the whole file as text)';
    expect(refusal("github_write_files", { ...base, files: [{ path: "../etc/passwd", content: "x" }] })).toBe(
      `${entry}: ../etc/passwd.`,
    );
    expect(refusal("github_write_files", { ...base, files: [{ path: "a.txt", content: 3 }] })).toBe(`${entry}: a.txt.`);
    expect(refusal("github_write_files", { ...base, files: [{ content: "x" }] })).toBe(`${entry}.`);
    expect(refusal("github_write_files", { ...base, files: ["a.txt"] })).toBe(`${entry}.`);
    const big = [
      { path: "a", content: "x".repeat(600_000) },
      { path: "b", content: "y".repeat(600_000) },
    ];
    expect(refusal("github_write_files", { ...base, files: big })).toBe(FILES_TOO_BIG);
  });

  it("deletes only a path inside the repository", () => {
    const base = { repo: "a/b", branch: "fix", message: "Remove" };
    expect(checked("github_delete_file", { ...base, path: "/old/notes.txt" }).path).toBe("old/notes.txt");
    expect(refusal("github_delete_file", { ...base, path: "docs/../../x" })).toBe(DELETE_PATH_REFUSAL);
    expect(refusal("github_delete_file", { ...base, path: "/" })).toBe(DELETE_PATH_REFUSAL);
  });

  it("edits an issue or pull request only when something changes", () => {
    expect(refusal("github_edit_issue", { repo: "a/b", number: 1 })).toBe(ISSUE_CHANGE_REFUSAL);
    expect(checked("github_edit_issue", { repo: "a/b", number: 1, state: "closed" }).state).toBe("closed");
    expect(refusal("github_edit_pr", { repo: "a/b", number: 1, title: " ", reviewers: [] })).toBe(PR_CHANGE_REFUSAL);
    expect(checked("github_edit_pr", { repo: "a/b", number: 1, draft: false }).draft).toBe(false);
  });

  it("reviews with a known verdict and words unless it approves", () => {
    const base = { repo: "a/b", number: 4 };
    expect(refusal("github_review_pr", { ...base, verdict: "reject" })).toBe(VERDICT_REFUSAL);
    expect(checked("github_review_pr", { ...base, verdict: "Approve" }).verdict).toBe("approve");
    expect(refusal("github_review_pr", { ...base, verdict: "request changes" })).toBe(REVIEW_BODY_REFUSAL);
    expect(checked("github_review_pr", { ...base, verdict: "comment", body: "Nice" }).verdict).toBe("comment");
  });

  it.each([
    [{ name: " tools " }, { name: "tools", private: true }],
    [
      { name: "site.io", private: false },
      { name: "site.io", private: false },
    ],
    [
      { name: "x", private: "no" },
      { name: "x", private: true },
    ],
  ])("creates the repository %j as %j", (args, expected) => {
    expect(checked("github_create_repo", args)).toMatchObject(expected);
  });

  it.each([".", "..", "", "my repo", "a".repeat(101)])("refuses the repository name %j", (name) => {
    expect(refusal("github_create_repo", { name })).toBe(REPO_NAME_REFUSAL);
  });

  it("merges only a head commit that was read, with a known method", () => {
    const base = { repo: "a/b", number: 9 };
    expect(checked("github_merge_pr", { ...base, head: " ABCDEF1 " })).toMatchObject({
      head: "abcdef1",
      method: "merge",
      even_if_checks_fail: false,
    });
    expect(
      checked("github_merge_pr", { ...base, head: "abcdef1", method: "squash", even_if_checks_fail: "true" }),
    ).toMatchObject({ method: "squash", even_if_checks_fail: false });
    expect(
      checked("github_merge_pr", { ...base, head: "abcdef1", method: "fast", even_if_checks_fail: true }),
    ).toMatchObject({ method: "merge", even_if_checks_fail: true });
    for (const head of [undefined, "abc123", "g".repeat(7), "a".repeat(41)]) {
      expect(refusal("github_merge_pr", { ...base, head })).toBe(HEAD_REFUSAL);
    }
  });
});

import { describe, expect, it } from "vitest";
import type { CallResult, RunContext } from "../types";
import { mergePullRequest, readFiles, walkTree } from "./runs";

type Answer = CallResult | string | unknown[] | Record<string, unknown>;
type Script = (name: string, args: Record<string, unknown>) => Answer;

/** A server caller that answers from a script and records what it was asked, and how many at once. */
function server(script: Script, budget = 20_000) {
  const calls: { name: string; args: Record<string, unknown> }[] = [];
  let running = 0;
  let mostAtOnce = 0;
  const context: RunContext = {
    account: "octocat",
    budget,
    call: async (name, args) => {
      calls.push({ name, args });
      running += 1;
      mostAtOnce = Math.max(mostAtOnce, running);
      await new Promise((resolve) => setTimeout(resolve, 1));
      running -= 1;
      const answer = script(name, args);
      if (typeof answer === "object" && answer !== null && "isError" in answer) return answer as CallResult;
      return { text: typeof answer === "string" ? answer : JSON.stringify(answer), isError: false };
    },
  };
  return { context, calls, mostAtOnce: () => mostAtOnce };
}

const failure = (text: string): CallResult => ({ text, isError: true });
const file = (path: string, size?: number) => ({ type: "file", path, name: path.split("/").pop(), size });
const dir = (path: string) => ({ type: "dir", path, name: path.split("/").pop() });

describe("listing a repository's files", () => {
  it("walks the folders, skips bulky ones, and reports folders it couldn't list", async () => {
    const folders: Record<string, Answer> = {
      "/": [file("README.md", 2048), dir("src"), dir("node_modules"), dir("private"), file("a.txt", 12)],
      src: [file("src/main.py", 3_500_000), dir("src/.cache"), file("src/lib.py")],
      private: failure("API rate limit exceeded for user"),
    };
    const { context, calls } = server((_name, args) => folders[String(args.path)] ?? "not a listing");
    const tree = await walkTree({ repo: "octocat/hello", ref: "dev" }, context);
    expect(tree).toBe(
      [
        "README.md (2.0 KB)",
        "a.txt (12 B)",
        "node_modules/ (not listed)",
        "private/ (couldn't list: GitHub's rate limit was reached. Tell the user to try again in a few minutes.)",
        "src/.cache/ (not listed)",
        "src/lib.py",
        "src/main.py (3.3 MB)",
      ].join("\n"),
    );
    expect(calls[0]).toEqual({
      name: "get_file_contents",
      args: { owner: "octocat", repo: "hello", path: "/", ref: "dev" },
    });
  });

  it("lists at most 40 folders, 4 at a time, and names some of those left", async () => {
    // Every folder holds one file and two more folders: the walk never runs out of folders.
    const { context, calls, mostAtOnce } = server((_name, args) => {
      const path = String(args.path) === "/" ? "" : `${String(args.path)}/`;
      return [file(`${path}f`), dir(`${path}a`), dir(`${path}b`)];
    });
    const tree = await walkTree({ repo: "o/r", path: "/top/" }, context);
    expect(calls).toHaveLength(40);
    expect(calls[0]?.args.path).toBe("top");
    expect(mostAtOnce()).toBe(4);
    expect(tree.split("\n").filter((line) => line.endsWith("/f"))).toHaveLength(40);
    expect(tree).toMatch(
      /\n\(41 more folders not listed, e\.g\. top(\/[ab])+, top(\/[ab])+, top(\/[ab])+, top(\/[ab])+, top(\/[ab])+: list one with "path"\.\)$/,
    );
  });

  it("stops listing once 600 entries are collected", async () => {
    const root = [...Array.from({ length: 650 }, (_, index) => file(`f${String(index).padStart(3, "0")}`)), dir("x")];
    const { context, calls } = server(() => root);
    const tree = await walkTree({ repo: "o/r" }, context);
    expect(calls).toHaveLength(1);
    expect(tree.endsWith('\n(1 more folders not listed, e.g. x: list one with "path".)')).toBe(true);
  });

  it("cuts a long list to the budget and says so; an empty one says that", async () => {
    const many = Array.from({ length: 100 }, (_, index) => file(`file-${index}.txt`, 10));
    const long = await walkTree({ repo: "o/r" }, server(() => many, 1_000).context);
    expect(long.length).toBe(1_000 - 40 + 41);
    expect(long.endsWith('…\n(list cut: list one folder with "path")')).toBe(true);
    expect(await walkTree({ repo: "o/r" }, server(() => []).context)).toBe("(empty)");
  });
});

describe("reading several files", () => {
  it("reads them at once and shares the budget among them", async () => {
    const contents: Record<string, Answer> = {
      "README.md": "successfully downloaded text file (SHA: abc)\n\n# Hello\n",
      "big.txt": "y".repeat(5_000),
      "gone.txt": failure("failed to get file contents: 404 Not Found"),
    };
    const { context, calls, mostAtOnce } = server((_name, args) => contents[String(args.path)] ?? "", 2_000);
    const text = await readFiles({ repo: "o/r", paths: ["README.md", "gone.txt", "big.txt"], ref: "v1" }, context);
    expect(mostAtOnce()).toBe(3);
    expect(calls.map((call) => call.args)).toContainEqual({ owner: "o", repo: "r", path: "big.txt", ref: "v1" });
    const [readme, gone, big] = text.split("\n\n");
    expect(readme).toBe("=== README.md ===\n# Hello");
    expect(gone).toBe("=== gone.txt ===\n(couldn't read: failed to get file contents: 404 Not Found)");
    // What is left after the first two, less the path and ten characters, with the formatter's cut mark.
    const left = 2_000 - readme!.length - gone!.length;
    expect(big).toBe(`=== big.txt ===\n${"y".repeat(left - "big.txt".length - 10 - 1)}… (cut)`);
  });
});

describe("merging a pull request", () => {
  const HEAD = "abcdef1234567890abcdef1234567890abcdef12";
  const openPull = {
    number: 7,
    title: "Fix login",
    state: "open",
    merged: false,
    draft: false,
    mergeable: true,
    head: { ref: "fix-login", sha: HEAD },
    base: { ref: "main" },
  };
  const passing = { total_count: 1, check_runs: [{ name: "build", status: "completed", conclusion: "success" }] };
  const green = { state: "success", total_count: 1, statuses: [{ context: "ci/lint", state: "success" }] };

  function merge(
    answers: { pull?: Answer; runs?: Answer; status?: Answer },
    args: Record<string, unknown> = {},
  ): Promise<{ answer: string | { refused: string }; names: string[]; merged: Record<string, unknown> | undefined }> {
    const { context, calls } = server((name, callArgs) => {
      if (name === "merge_pull_request") return { merged: true, message: "Pull Request successfully merged" };
      if (callArgs.method === "get") return answers.pull ?? openPull;
      if (callArgs.method === "get_check_runs") return answers.runs ?? passing;
      return answers.status ?? green;
    });
    return mergePullRequest({ repo: "o/r", number: 7, head: "abcdef1", method: "merge", ...args }, context).then(
      (answer) => ({
        answer,
        names: calls.map((call) => `${call.name}:${String(call.args.method ?? "")}`),
        merged: calls.find((call) => call.name === "merge_pull_request")?.args,
      }),
    );
  }

  const CHECKS_TAIL =
    " Nothing was merged. Tell the user; merge only if they say to merge anyway (then call again with even_if_checks_fail: true).";

  it.each<[string, { pull?: Answer; runs?: Answer; status?: Answer }, string]>([
    ["merged", { pull: { ...openPull, state: "closed", merged: true } }, "It is already merged."],
    ["closed", { pull: { ...openPull, state: "CLOSED" } }, "It is closed: reopen it first."],
    ["a draft", { pull: { ...openPull, draft: true } }, "It is a draft: mark it ready for review first."],
    [
      "conflicting",
      { pull: { ...openPull, mergeable: false } },
      "It has conflicts with main: they must be resolved first (github_update_pr_branch when GitHub can, otherwise in the branch).",
    ],
    [
      "conflicting with an unknown base",
      { pull: { ...openPull, mergeable: false, base: {} } },
      "It has conflicts with its base branch: they must be resolved first (github_update_pr_branch when GitHub can, otherwise in the branch).",
    ],
    [
      "at an unknown commit",
      { pull: { ...openPull, head: { ref: "fix-login" } } },
      "GitHub didn't say which commit the pull request is at, so it wasn't merged. Try again.",
    ],
    [
      "moved on",
      { pull: { ...openPull, head: { ref: "fix-login", sha: "0123456789abcdef0123" } } },
      "New commits were pushed since it was read (it is at 0123456789ab now, not abcdef1). Nothing was merged: read it again and show the user what changed.",
    ],
    [
      "unreadable",
      { pull: failure("API rate limit exceeded") },
      "GitHub's rate limit was reached. Tell the user to try again in a few minutes.",
    ],
    [
      "with checks running and failing",
      {
        runs: {
          check_runs: [
            { name: "build", status: "in_progress", conclusion: null },
            { name: "test", status: "completed", conclusion: "timed_out" },
            { name: "docs", status: "completed", conclusion: "skipped" },
          ],
        },
        status: {
          state: "failure",
          statuses: [
            { context: "ci/lint", state: "error" },
            { context: "deploy", state: "pending" },
          ],
        },
      },
      `These checks failed or are still running: build (still running), test, ci/lint, deploy (still running).${CHECKS_TAIL}`,
    ],
    [
      "with only an overall pending status",
      { status: { state: "pending", total_count: 2, statuses: [] } },
      `These checks failed or are still running: commit status (still running).${CHECKS_TAIL}`,
    ],
    [
      "with unreadable checks",
      { status: failure("Internal error") },
      `The pull request's checks couldn't be read.${CHECKS_TAIL}`,
    ],
  ])("refuses one %s without merging", async (_case, answers, refused) => {
    const { answer, merged } = await merge(answers);
    expect(answer).toEqual({ refused });
    expect(merged).toBeUndefined();
  });

  it("merges the commit that was read once it is open, clean and checked", async () => {
    const { answer, names, merged } = await merge(
      { status: { state: "pending", total_count: 0, statuses: [] } },
      { method: "squash", title: "Fix login (#7)" },
    );
    expect(names).toEqual([
      "pull_request_read:get",
      "pull_request_read:get_check_runs",
      "pull_request_read:get_status",
      "merge_pull_request:",
    ]);
    expect(merged).toEqual({
      owner: "o",
      repo: "r",
      pullNumber: 7,
      merge_method: "squash",
      expectedHeadSha: HEAD,
      commit_title: "Fix login (#7)",
    });
    expect(answer).toBe('Merged #7 into main (squash). {"merged":true,"message":"Pull Request successfully merged"}');
  });

  it("merges despite failing checks only when told to", async () => {
    const failing = { check_runs: [{ name: "build", status: "completed", conclusion: "failure" }] };
    const { answer, merged } = await merge({ runs: failing }, { even_if_checks_fail: true });
    expect(answer).toMatch(/^Merged #7 into main \(merge\)\. /);
    expect(merged?.expectedHeadSha).toBe(HEAD);
  });

  it("explains a refused merge", async () => {
    const { context } = server((name) =>
      name === "merge_pull_request"
        ? failure(
            "Although you appear to have the correct authorization credentials, the organization has enabled OAuth App access restrictions",
          )
        : name === "pull_request_read"
          ? openPull
          : {},
    );
    const answer = await mergePullRequest(
      { repo: "o/r", number: 7, head: "abcdef1", even_if_checks_fail: true },
      context,
    );
    expect(answer).toEqual({
      refused:
        "The organisation that owns this repository hasn't approved Talvoria, so its repositories can't be read. Tell the user: an owner of the organisation can approve it, or the user can ask for approval at https://github.com/settings/connections/applications.",
    });
  });
});

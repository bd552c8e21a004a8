import { describe, expect, it } from "vitest";
import { explain, formatResult, withoutNoise } from "./format";

const issue = (number: number, extra: Record<string, unknown> = {}) => ({
  number,
  title: `Crash on start ${number}`,
  state: "OPEN",
  user: { login: "ada", avatar_url: "https://avatars.example/ada" },
  labels: [{ name: "bug", id: 7 }, { name: "ui" }],
  comments: 3,
  updated_at: "2026-11-02T10:00:00Z",
  ...extra,
});

describe("formatting a server's answer", () => {
  it.each([
    ["plain text is trimmed", "  hello there \n", "hello there"],
    [
      "a download notice is dropped",
      "Successfully downloaded text file (SHA: 1a2b)\n\nline one\nline two",
      "line one\nline two",
    ],
    ["an empty list", JSON.stringify({ items: [], total_count: 0 }), "Nothing found."],
    ["a list of plain values stays readable", JSON.stringify(["main", "dev"]), '["main","dev"]'],
    [
      "a search with a total",
      JSON.stringify({ total_count: 250, items: [issue(1), issue(2, { body: "It  crashes\nwhen opened." })] }),
      [
        '#1 (open) "Crash on start 1" @ada, bug, ui, 3 comments, updated 2026-11-02',
        '#2 (open) "Crash on start 2" @ada, bug, ui, 3 comments, updated 2026-11-02 — It crashes when opened.',
        "(250 in total; showing 2)",
      ].join("\n"),
    ],
    [
      "pull requests, commits, comments, files, branches and repositories",
      JSON.stringify([
        {
          number: 4,
          title: "Fix",
          state: "closed",
          merged_at: "2026-01-01",
          draft: true,
          head: { ref: "fix" },
          comments: 0,
        },
        {
          sha: "0123456789abcdef",
          commit: { message: "Fix the crash\n\nLong story", author: { name: "Ada", date: "2026-10-01T00:00:00Z" } },
        },
        { body: "Looks good", user: { login: "bob" }, created_at: "2026-10-03T08:00:00Z" },
        { type: "dir", path: "src" },
        { type: "file", path: "README.md", size: 1536 },
        { name: "main", protected: true, commit: { sha: "fedcba9876543210" } },
        {
          full_name: "ada/engine",
          private: true,
          description: null,
          language: "C++",
          stargazers_count: 12,
          fork: true,
        },
        { full_name: "ada/site", description: "The site", stargazers_count: 0 },
        { kind: "other", url: "https://api.example/x", value: 1 },
      ]),
      [
        'PR #4 (closed, merged, draft) "Fix"',
        "0123456 Fix the crash — Ada 2026-10-01",
        "@bob (2026-10-03): Looks good",
        "src/",
        "README.md (1.5 KB)",
        "main (protected) — fedcba9",
        "ada/engine (private) (no description) — C++, 12★, fork",
        "ada/site: The site",
        '{"kind":"other","value":1}',
      ].join("\n"),
    ],
  ])("%s", (_name, answer, expected) => {
    expect(formatResult(answer)).toBe(expected);
  });

  it("writes out one pull request in detail", () => {
    const pull = {
      number: 12,
      title: "Add the parser",
      state: "open",
      draft: false,
      user: { login: "ada" },
      created_at: "2026-10-01T09:00:00Z",
      updated_at: "2026-10-05T09:00:00Z",
      labels: [{ name: "feature" }],
      head: { ref: "parser", sha: "0123456789abcdef0123" },
      base: { ref: "main" },
      mergeable: false,
      comments: 2,
      html_url: "https://github.example/ada/engine/pull/12",
      body: "  Adds a parser.  ",
    };
    expect(formatResult(JSON.stringify(pull))).toBe(
      [
        "Pull request #12: Add the parser",
        "State: open",
        "Author: @ada, opened 2026-10-01, updated 2026-10-05",
        "Labels: feature",
        "Branches: parser → main",
        "Head commit: 0123456789ab",
        "Mergeable: no (conflicts)",
        "Comments: 2",
        "Link: https://github.example/ada/engine/pull/12",
        "",
        "Adds a parser.",
      ].join("\n"),
    );
    expect(formatResult(JSON.stringify({ number: 3, title: "Typo", state: "closed" }))).toBe(
      "Issue #3: Typo\nState: closed\n\n(no description)",
    );
  });

  it("removes noise to six levels and keeps the web address", () => {
    const value = {
      id: 1,
      node_id: "x",
      html_url: "https://github.example/a",
      repository_url: "https://api.example/r",
      owner_id: 4,
      sha256: "ab",
      file_sha256: "cd",
      identity: "kept",
      reactions: { "+1": 2 },
      performed_via_github_app: { name: "bot" },
      empty: [],
      nothing: null,
      deep: { a: { b: { c: { d: { e: { f: 1 } } } } } },
      list: [null, 1],
    };
    expect(withoutNoise(value)).toBe(
      '{"html_url":"https://github.example/a","identity":"kept","deep":{"a":{"b":{"c":{"d":{}}}}},"list":[1]}',
    );
  });

  it("cuts long answers and says so", () => {
    expect(formatResult("x".repeat(30), 10)).toBe(`${"x".repeat(9)}… (cut)`);
    expect(formatResult("x".repeat(10), 10)).toBe("x".repeat(10));
    const many = JSON.stringify({ items: Array.from({ length: 50 }, (_, index) => issue(index + 1)) });
    const cut = formatResult(many, 300);
    expect(cut.endsWith("… (cut)")).toBe(true);
    expect(cut.length).toBe(299 + "… (cut)".length);
  });
});

describe("explaining GitHub's refusals", () => {
  it.each([
    [
      "Although you appear to have the correct authorization credentials, the org has enabled OAuth App access restrictions",
      "hasn't approved Talvoria",
    ],
    ["Resource protected by organization SAML enforcement", "requires its own sign-in (SSO)"],
    ["API rate limit exceeded for user", "rate limit was reached"],
    [
      "refusing to allow an OAuth App to create or update workflow `.github/workflows/ci.yml` without `workflow` scope",
      "may not change workflow files",
    ],
    ["404 Not Found", "Not found: the repository"],
  ])("%s", (error, advice) => {
    expect(explain(error)).toContain(advice);
  });

  it("gives nothing for other errors or words far apart", () => {
    expect(explain("Validation failed: title is too long")).toBeUndefined();
    expect(explain(`workflow ${"x".repeat(41)} scope`)).toBeUndefined();
    expect(explain("error 4040 in page")).toBeUndefined();
  });
});

import { describe, expect, it } from "vitest";
import { commitNote, showCommitFiles } from "./cards";

describe("the notes of a commit's card", () => {
  it.each([
    ["fix-login", ["app.py"], "This commits straight to fix-login, with no pull request."],
    [
      "main",
      ["app.py"],
      "This commits straight to main, with no pull request. Others may build on this branch: a new branch and a pull request are safer.",
    ],
    [
      "develop",
      [".github/workflows/ci.yml"],
      "This commits straight to develop, with no pull request. Others may build on this branch: a new branch and a pull request are safer. It changes a GitHub Actions workflow, which runs on GitHub with the repository's secrets.",
    ],
    [
      "main-old",
      ["docs/.github/workflows/ci.yml", ".github/workflows-old/x"],
      "This commits straight to main-old, with no pull request.",
    ],
  ])("on %s with %j", (branch, paths, expected) => {
    const files = paths.map((path) => ({ path, content: "" }));
    expect(commitNote({ branch, files })).toBe(expected);
  });
});

describe("the files a commit's card shows", () => {
  it("counts lines without the final line break", () => {
    expect(
      showCommitFiles([
        { path: "a.txt", content: "one\n" },
        { path: "b.txt", content: "one\ntwo" },
        { path: "empty", content: "" },
      ]),
    ).toBe("=== a.txt (1 line) ===\none\n\n=== b.txt (2 lines) ===\none\ntwo\n\n=== empty (0 lines) ===");
  });

  it("shows at most 60,000 characters of contents, cutting at a line", () => {
    const line = `${"x".repeat(99)}\n`;
    const first = line.repeat(500); // 50,000 characters
    const second = line.repeat(200); // 20,000 characters, 100 of whose lines fit
    const shown = showCommitFiles([
      { path: "first.txt", content: first },
      { path: "second.txt", content: second },
      { path: "third.txt", content: "small\n" },
    ]);
    const parts = shown.split("\n\n");
    expect(parts[1]?.startsWith("=== second.txt (200 lines) ===\n")).toBe(true);
    expect(parts[1]?.endsWith("\n… (100 lines more not shown)")).toBe(true);
    expect(parts[2]).toBe("=== third.txt (1 line) ===\n(not shown: the card shows 60,000 characters)");
    expect(shown.length).toBeLessThan(61_000);
  });
});

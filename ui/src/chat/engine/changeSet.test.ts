import { describe, expect, it } from "vitest";
import { backendChanges, changeSetTitle, commitPaths, writtenText } from "./changeSet";
import type { ChangeFile } from "./types";

describe("the changes sent to the backend", () => {
  it("sends the kept files by kind: folders, new, changed, moved, deleted, each kind in set order", () => {
    const files: ChangeFile[] = [
      { kind: "delete", path: "old.txt", hash: "h1" },
      { kind: "edit", path: "b.ts", after: "b\n", hash: "h2" },
      { kind: "move", from: "c.ts", path: "lib/c.ts", hash: "h3" },
      { kind: "create", path: "lib/new.ts", after: "n\n" },
      { kind: "edit", path: "dropped.ts", after: "x", hash: "h4", keep: false },
      { kind: "folder", path: "lib" },
      { kind: "edit", path: "a.ts", after: "a\n" },
      { kind: "delete", path: "gone.txt" },
    ];
    expect(backendChanges(files)).toEqual([
      { kind: "folder", path: "lib" },
      { kind: "write", path: "lib/new.ts", text: "n\n", expected: null },
      { kind: "write", path: "b.ts", text: "b\n", expected: "h2" },
      { kind: "write", path: "a.ts", text: "a\n", expected: null },
      { kind: "move", from: "c.ts", to: "lib/c.ts", expected: "h3" },
      { kind: "delete", path: "old.txt", expected: "h1" },
      { kind: "delete", path: "gone.txt", expected: null },
    ]);
  });

  it.each([
    ["plain", {}, "a\nb\r\nc", "a\nb\r\nc"],
    ["CRLF everywhere, none doubled", { crlf: true }, "a\nb\r\nc\n", "a\r\nb\r\nc\r\n"],
    ["a byte-order mark put back", { bom: true }, "a\n", "\uFEFFa\n"],
    ["both", { crlf: true, bom: true }, "a\nb", "\uFEFFa\r\nb"],
    ["no new text", { crlf: true, bom: true }, undefined, "\uFEFF"],
  ])("writes the text %s", (_name, flags, after, written) => {
    const file: ChangeFile = { kind: "edit", path: "f.txt", after, ...flags };
    expect(writtenText(file)).toBe(written);
    expect(backendChanges([file])).toEqual([{ kind: "write", path: "f.txt", text: written, expected: null }]);
  });

  it("sends nothing when every file is dropped", () => {
    expect(backendChanges([{ kind: "create", path: "a", after: "", keep: false }])).toEqual([]);
  });

  it("commits every kept file but folders, a move with its source", () => {
    expect(
      commitPaths([
        { kind: "folder", path: "lib" },
        { kind: "move", from: "a.ts", path: "lib/a.ts" },
        { kind: "delete", path: "b.ts" },
        { kind: "edit", path: "c.ts", keep: false },
        { kind: "create", path: "d.ts", keep: true },
      ]),
    ).toEqual(["a.ts", "lib/a.ts", "b.ts", "d.ts"]);
  });
});

describe("the title of a change set", () => {
  const file = (kind: ChangeFile["kind"], keep?: boolean): ChangeFile => ({ kind, path: kind, keep });
  it.each([
    ["pending", [file("edit")], "Review the changes: 1 file (1 changed), not written yet"],
    [
      "pending",
      [file("folder"), file("delete"), file("create"), file("move"), file("create"), file("edit")],
      "Review the changes: 6 files (2 new, 1 changed, 1 moved, 1 deleted, 1 new folders), not written yet",
    ],
    ["applied", [file("edit"), file("create", false)], "Applied: 1 file changed"],
    ["applied", [file("edit"), file("create")], "Applied: 2 files changed"],
    ["discarded", [file("edit")], "Changes discarded: nothing was written"],
    ["undone", [file("edit")], "Changes undone: the files are as they were"],
  ] as const)("%s: %s", (status, files, title) => {
    expect(changeSetTitle({ status, files: [...files] })).toBe(title);
  });
});

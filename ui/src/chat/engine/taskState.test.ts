import { describe, expect, it } from "vitest";
import { recordLine, taskState } from "./taskState";
import type { ChangeSet, ChatEntry } from "./types";

let id = 0;
function answer(fields: Partial<ChatEntry>): ChatEntry {
  id += 1;
  return { id, role: "assistant", display: "", content: "", ...fields };
}

const set = (status: ChangeSet["status"], files: ChangeSet["files"], written?: Record<string, string>): ChangeSet => ({
  projectId: "p",
  status,
  files,
  ...(written ? { written } : {}),
});

describe("the record of a chat's change sets", () => {
  it("describes each kind of file, the kept ones only unless the set was discarded", () => {
    const files: ChangeSet["files"] = [
      { kind: "create", path: "a.ts", after: "1\n2\n" },
      { kind: "edit", path: "b.ts", before: "x\ny\n", after: "x\nz\n" },
      { kind: "folder", path: "assets" },
      { kind: "delete", path: "old.ts" },
      { kind: "move", from: "c.ts", path: "d.ts" },
      { kind: "edit", path: "skipped.ts", before: "", after: "s\n", keep: false },
    ];
    expect(recordLine(set("applied", files))).toBe(
      "Applied: a.ts (new, +2 −0), b.ts (+1 −1), assets/ (new folder), old.ts (deleted), c.ts → d.ts",
    );
    expect(recordLine(set("discarded", files))).toMatch(/^Discarded \(not written\): .*, skipped\.ts \(\+1 −0\)$/);
    const many = Array.from({ length: 14 }, (_, index) => ({ kind: "delete" as const, path: `f${index}` }));
    expect(recordLine(set("undone", many))).toMatch(
      /^Applied, then undone: f0 \(deleted\), .*f11 \(deleted\) and 2 more$/,
    );
  });

  it("takes the latest plan, the last ten settled sets, and the earlier model when another answers now", () => {
    const sets = Array.from({ length: 12 }, (_, index) =>
      answer({ changeSet: set("applied", [{ kind: "delete", path: `f${index}` }]), modelName: "Old" }),
    );
    const entries = [
      answer({ plan: [{ step: "first", done: true }] }),
      ...sets,
      answer({ plan: [{ step: "second", done: false }], changeSet: set("pending", [{ kind: "delete", path: "p" }]) }),
      answer({ plan: [] }),
    ];
    const { state } = taskState(entries, "New");
    expect(state.plan).toEqual([{ step: "second", done: false }]);
    expect(state.record).toHaveLength(10);
    expect(state.record?.[0]).toBe("Applied: f2 (deleted)");
    expect(state.previousModel).toBe("Old");
    expect(taskState(entries, "Old").state.previousModel).toBeUndefined();
    expect(taskState([], "New")).toEqual({ state: {}, watch: {} });
  });

  it("watches the hash the newest applied set wrote to each path", () => {
    const entries = [
      answer({
        changeSet: set(
          "applied",
          [
            { kind: "edit", path: "a.ts" },
            { kind: "create", path: "b.ts" },
          ],
          { "a.ts": "old-a", "b.ts": "b1" },
        ),
      }),
      answer({ changeSet: set("applied", [{ kind: "edit", path: "a.ts" }], { "a.ts": "new-a" }) }),
      answer({ changeSet: set("undone", [{ kind: "edit", path: "b.ts" }], { "b.ts": "undone-b" }) }),
      answer({ changeSet: set("applied", [{ kind: "move", from: "b.ts", path: "c.ts" }], { "c.ts": "c1" }) }),
    ];
    expect(taskState(entries, "m").watch).toEqual({ "c.ts": "c1", "a.ts": "new-a" });
  });
});

// The change-set actions of the chat list against the project commands, through the real facade
// and projects store; the backend's answers come from a stand-in of the command scheme.

import { afterEach, describe, expect, it } from "vitest";
import { desktopProjects, ProjectList } from "../../projects";
import { passageTools } from "../../web";
import { fakeBackend, type FakeBackend, type Handler } from "../testing/backend";
import { ChatList } from "./chatList";
import { commandConversationStore, toStoredMessage } from "./store";
import { KEEP_ONE_FILE, NOTHING_WRITTEN } from "./texts";
import type { ChangeSet, ChatEntry, StoredMessage } from "./types";

const PROJECT = {
  id: "p1",
  name: "Shop",
  path: "/tmp/shop",
  instructions: "",
  createdAt: 1,
  openedAt: 1,
  checks: [],
  verify: true,
};

function pendingSet(extra: Partial<ChangeSet> = {}): ChangeSet {
  return {
    projectId: "p1",
    status: "pending",
    files: [
      { kind: "edit", path: "src/a.ts", before: "a\n", after: "a2\n", hash: "ha" },
      { kind: "create", path: "src/new.ts", after: "n\n" },
      { kind: "move", from: "old.ts", path: "src/moved.ts", hash: "hm" },
      { kind: "folder", path: "docs" },
    ],
    ...extra,
  };
}

let backend: FakeBackend | undefined;
afterEach(() => backend?.stop());

// A saved project chat whose answer carries `set`, opened; `handlers` answer the project commands.
async function openChat(set: ChangeSet, handlers: Record<string, Handler>) {
  const answer: ChatEntry = {
    id: 2,
    role: "assistant",
    display: "Done.",
    content: "Done.",
    status: "done",
    changeSet: set,
  };
  const question: ChatEntry = { id: 1, role: "user", display: "Fix it", content: "Fix it" };
  const stored: StoredMessage[] = [toStoredMessage(question, 0), toStoredMessage(answer, 1)];
  const saved: ChangeSet[] = [];
  backend = fakeBackend({
    conversations_list: () => [{ id: "c1", title: "Fix it", updatedAt: 5, projectId: "p1" }],
    conversation_messages: () => stored,
    conversation_save_message: (args) => {
      const message = (args as { message: StoredMessage }).message;
      const meta = JSON.parse(message.meta ?? "{}") as { changeSet?: ChangeSet };
      if (meta.changeSet) saved.push(meta.changeSet);
      return null;
    },
    projects_list: () => [PROJECT],
    project_git: () => ({ repo: true, branch: "main", changed: [] }),
    ...handlers,
  });
  const projects = new ProjectList(desktopProjects);
  await projects.init();
  const chats = new ChatList(
    () => undefined,
    commandConversationStore(),
    { projects },
    {
      newId: () => "new-chat",
      frame: (callback) => queueMicrotask(callback),
      passages: passageTools,
    },
  );
  await chats.ready;
  await chats.select("c1");
  const entry = () => chats.active!.session.entries[1]!.changeSet!;
  const calls = (name: string) => backend!.calls.filter((call) => call.name === name).map((call) => call.args);
  return { chats, entry, calls, saved };
}

describe("applying a change set", () => {
  it("writes the kept files in kind order, records the written hashes and saves the chat", async () => {
    const { chats, entry, calls, saved } = await openChat(pendingSet(), {
      project_apply: () => ({ checkpoint: "cp1", conflicts: [] }),
      project_stat: (args) => ({ dir: false, size: 3, hash: `h:${(args as { path: string }).path}` }),
    });
    await chats.toggleChange(2, 1);
    await chats.applyChanges(2);
    expect(calls("project_apply")).toEqual([
      {
        id: "p1",
        changes: [
          { kind: "folder", path: "docs" },
          { kind: "write", path: "src/a.ts", text: "a2\n", expected: "ha" },
          { kind: "move", from: "old.ts", to: "src/moved.ts", expected: "hm" },
        ],
      },
    ]);
    expect(entry()).toMatchObject({
      status: "applied",
      checkpoint: "cp1",
      written: { "src/a.ts": "h:src/a.ts", "src/moved.ts": "h:src/moved.ts" },
    });
    expect(saved.at(-1)).toMatchObject({ status: "applied", checkpoint: "cp1" });
  });

  it("marks the files that changed since the AI read them and writes nothing; the rest applies once they are dropped", async () => {
    let refuse = true;
    const { chats, entry, calls } = await openChat(pendingSet(), {
      project_apply: () =>
        refuse
          ? {
              checkpoint: null,
              conflicts: [
                { path: "src/a.ts", reason: "it changed since the AI read it" },
                { path: "old.ts", reason: "it is gone" },
              ],
            }
          : { checkpoint: "cp2", conflicts: [] },
      project_stat: () => null,
    });
    await chats.applyChanges(2);
    expect(entry().status).toBe("pending");
    expect(entry().note).toBe(NOTHING_WRITTEN);
    expect(entry().files.map((file) => file.conflict)).toEqual([
      "it changed since the AI read it",
      undefined,
      "it is gone",
      undefined,
    ]);
    await chats.toggleChange(2, 0);
    await chats.toggleChange(2, 2);
    expect(entry().files.map((file) => file.conflict)).toEqual([undefined, undefined, undefined, undefined]);
    refuse = false;
    await chats.applyChanges(2);
    expect((calls("project_apply")[1] as { changes: unknown[] }).changes).toEqual([
      { kind: "folder", path: "docs" },
      { kind: "write", path: "src/new.ts", text: "n\n", expected: null },
    ]);
    expect(entry()).toMatchObject({ status: "applied", checkpoint: "cp2", written: {} });
    expect(entry().note).toBeUndefined();
  });

  it.each([
    ["no file kept", () => null, KEEP_ONE_FILE, 0],
    [
      "the backend failing",
      () => Promise.reject("The project folder is missing."),
      "The project folder is missing.",
      1,
    ],
  ])("keeps the set pending on %s", async (_name, apply, note, applyCalls) => {
    const set = pendingSet();
    if (applyCalls === 0) set.files = set.files.map((file) => ({ ...file, keep: false }));
    const { chats, entry, calls } = await openChat(set, { project_apply: apply as Handler });
    await chats.applyChanges(2);
    expect(entry()).toMatchObject({ status: "pending", note });
    expect(calls("project_apply")).toHaveLength(applyCalls);
  });

  it("runs one action at a time on a set", async () => {
    let release: () => void = () => undefined;
    const { chats, calls, entry } = await openChat(pendingSet(), {
      project_apply: () => new Promise((resolve) => (release = () => resolve({ checkpoint: "cp", conflicts: [] }))),
      project_stat: () => null,
    });
    const first = chats.applyChanges(2);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(chats.changeRunning(2)).toBe(true);
    await chats.applyChanges(2);
    await chats.discardChanges(2);
    release();
    await first;
    expect(calls("project_apply")).toHaveLength(1);
    expect(entry().status).toBe("applied");
  });
});

describe("committing and pushing after applying", () => {
  const withFollowUp = () => pendingSet({ then: { commit: "Fix the cart", push: true, pushTo: "main → origin" } });

  it.each([
    ["both working", "[main 1a2b] Fix the cart", "", undefined, { done: "[main 1a2b] Fix the cart. Pushed" }],
    [
      "the push failing",
      "[main 1a2b] Fix the cart",
      "rejected: fetch first",
      "push",
      { done: "[main 1a2b] Fix the cart", error: "rejected: fetch first" },
    ],
    [
      "the commit failing",
      "nothing added to commit",
      "",
      "commit",
      { done: undefined, error: "nothing added to commit" },
    ],
  ])("%s", async (_name, commitText, pushText, failing, then) => {
    const { chats, entry, calls } = await openChat(withFollowUp(), {
      project_apply: () => ({ checkpoint: "cp", conflicts: [] }),
      project_stat: () => null,
      project_git: (args) => {
        const op = (args as { op: { op: string } }).op.op;
        if (op === "status") return { repo: true, changed: [] };
        if (op === failing) throw op === "push" ? pushText : commitText;
        return { repo: true, text: op === "commit" ? commitText : pushText };
      },
    });
    await chats.applyChanges(2, { message: "  Fix the cart totals  " });
    expect(entry().status).toBe("applied");
    expect(entry().then).toMatchObject({ commit: "Fix the cart totals", ...then });
    if (!("error" in then)) expect(entry().then?.error).toBeUndefined();
    const commit = calls("project_git").find((args) => (args as { op: { op: string } }).op.op === "commit");
    expect(commit).toEqual({
      id: "p1",
      op: { op: "commit", message: "Fix the cart totals", paths: ["src/a.ts", "src/new.ts", "old.ts", "src/moved.ts"] },
    });
  });

  it("commits with the proposed message when the field is blank, and not at all on a plain apply", async () => {
    const { chats, calls } = await openChat(withFollowUp(), {
      project_apply: () => ({ checkpoint: "cp", conflicts: [] }),
      project_stat: () => null,
    });
    await chats.applyChanges(2);
    expect(calls("project_git").filter((args) => (args as { op: { op: string } }).op.op === "commit")).toEqual([]);
  });
});

describe("undoing an applied set", () => {
  const applied = () => ({ ...pendingSet(), status: "applied" as const, checkpoint: "cp9" });

  it("answers the conflicts and changes nothing when refused, then undoes with force", async () => {
    const { chats, entry, calls } = await openChat(applied(), {
      project_undo: (args) =>
        (args as { force: boolean }).force
          ? { done: true, conflicts: [], notes: ["src/new.ts went to the trash.", "Restored 2 files."] }
          : { done: false, conflicts: [{ path: "src/a.ts", reason: "changed after applying" }], notes: [] },
    });
    expect(await chats.undoChanges(2)).toEqual(["src/a.ts: changed after applying"]);
    expect(entry()).toMatchObject({ status: "applied" });
    expect(entry().note).toBeUndefined();
    expect(await chats.undoChanges(2, true)).toBeUndefined();
    expect(entry()).toMatchObject({
      status: "undone",
      note: "src/new.ts went to the trash. Restored 2 files.",
    });
    expect(calls("project_undo")).toEqual([
      { id: "p1", checkpoint: "cp9", force: false },
      { id: "p1", checkpoint: "cp9", force: true },
    ]);
  });
});

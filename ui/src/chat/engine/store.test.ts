import { describe, expect, it } from "vitest";
import { entryFingerprint, fromStoredMessage, memoryConversationStore, toStoredMessage } from "./store";
import type { ChatEntry } from "./types";

const answer: ChatEntry = {
  id: 4,
  role: "assistant",
  display: "Shown",
  content: "Sent (From the app, not the user: x.)",
  status: "done",
  progress: { note: "live" },
  sources: [{ n: 1, title: "A", url: "https://a.test/" }],
  rating: "up",
};

describe("saved messages", () => {
  it("keep every field but the id and live progress in meta, and read back the same entry", () => {
    const stored = toStoredMessage(answer, 3);
    expect(stored).toMatchObject({ seq: 3, role: "assistant", display: "Shown", content: answer.content });
    expect(JSON.parse(stored.meta)).toEqual({ status: "done", sources: answer.sources, rating: "up" });
    const { progress: _progress, ...kept } = answer;
    expect(fromStoredMessage(stored, 4)).toEqual(kept);
  });

  it.each([
    ["not JSON", "{oops"],
    ["an array", "[1]"],
    ["empty", ""],
  ])("read meta that is %s as empty", (_name, meta) => {
    expect(fromStoredMessage({ seq: 0, role: "user", display: "d", content: "c", meta }, 1)).toEqual({
      id: 1,
      role: "user",
      display: "d",
      content: "c",
    });
  });

  it("lay role, display and content over meta", () => {
    const meta = JSON.stringify({ role: "assistant", content: "old", status: "done" });
    expect(fromStoredMessage({ seq: 0, role: "user", display: "d", content: "c", meta }, 1)).toMatchObject({
      role: "user",
      content: "c",
    });
  });
});

describe("the fingerprint of an entry", () => {
  const base = entryFingerprint(answer);
  it.each<[string, Partial<ChatEntry>]>([
    ["the rating", { rating: "down" }],
    ["a memory undone", { memoryChanges: [{ id: 1, kind: "saved", text: "t", undone: true }] }],
    ["the content", { content: "other" }],
    [
      "a change set file dropped",
      { changeSet: { status: "pending", projectId: "p", files: [{ kind: "edit", path: "a", keep: false }] } },
    ],
    ["a data note", { dataNotes: [{ id: 2 }] }],
  ])("changes with %s", (_name, change) => {
    expect(entryFingerprint({ ...answer, ...change })).not.toBe(base);
  });

  it("does not change with live progress or timings", () => {
    expect(entryFingerprint({ ...answer, progress: { note: "other" }, totalSeconds: 9 })).toBe(base);
  });
});

it("keeps chats in memory outside the app with the backend's rules", async () => {
  let now = 1;
  const store = memoryConversationStore(() => now);
  const message = (seq: number, content: string) => ({
    seq,
    role: "user" as const,
    display: content,
    content,
    meta: "{}",
  });
  await store.saveMessage("a", "A", message(1, "second"), null);
  now = 5;
  await store.saveMessage("b", "B", message(0, "only"), "p1");
  now = 9;
  await store.saveMessage("a", "ignored title", message(0, "first"), null);
  await store.saveMessage("a", "A", message(1, "second again"), null);
  expect((await store.list()).map((row) => [row.id, row.title, row.projectId])).toEqual([
    ["a", "A", undefined],
    ["b", "B", "p1"],
  ]);
  expect((await store.messages("a")).map((row) => row.content)).toEqual(["first", "second again"]);
});

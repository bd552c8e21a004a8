import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { inMemoryConversationStore, type ConversationStore, type StoredMessage } from "./conversationStore";
import { SavedChats } from "./savedChats";

const message = (seq: number, text: string): StoredMessage => ({ seq, role: "user", display: text, content: text, meta: "{}" });

let storage: ConversationStore;
let chats: SavedChats;

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ["Date"] });
  storage = inMemoryConversationStore();
  vi.setSystemTime(1_000);
  await storage.saveMessage("a", "Alpha", message(1, "hello"), null);
  vi.setSystemTime(2_000);
  await storage.saveMessage("b", "Beta", message(1, "hi"), "project-1");
  vi.setSystemTime(3_000);
  chats = new SavedChats(storage);
  await chats.init();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("the chat list", () => {
  it("starts on a new chat, listed first, with the saved chats after it", () => {
    expect(chats.active).toMatchObject({ title: "New chat", saved: false, loaded: true });
    expect(chats.all.map((chat) => chat.title)).toEqual(["New chat", "Beta", "Alpha"]);
    expect(chats.all.find((chat) => chat.id === "b")?.projectId).toBe("project-1");
  });

  it("reads a chat's messages when it is selected", async () => {
    await chats.select("a");
    expect(chats.activeId).toBe("a");
    expect(chats.active?.messages.map((entry) => entry.display)).toEqual(["hello"]);
  });

  it("reuses an empty new chat instead of making another", () => {
    const first = chats.activeId;
    chats.create();
    expect(chats.activeId).toBe(first);
    chats.create("project-1");
    expect(chats.activeId).not.toBe(first);
    expect(chats.all.filter((chat) => !chat.saved)).toHaveLength(2);
  });
});

describe("renaming", () => {
  it.each([
    ["trims the title", "  Renamed  ", "Renamed"],
    ["cuts to 120 code points without splitting a pair", "x" + "😀".repeat(130), "x" + "😀".repeat(119)],
    ["ignores a blank title", "   ", "Alpha"],
  ])("%s", async (_name, title, expected) => {
    await chats.rename("a", title);
    expect(chats.all.find((chat) => chat.id === "a")?.title).toBe(expected);
    expect((await storage.list()).find((row) => row.id === "a")?.title).toBe(expected);
  });

  it("keeps an unsaved chat's title in the page only", async () => {
    await chats.rename(chats.activeId!, "Draft");
    expect(chats.active?.title).toBe("Draft");
    expect(await storage.list()).toHaveLength(2);
  });

  it("says why when the storage fails, and clears it on the next success", async () => {
    const failing: ConversationStore = { ...storage, rename: async () => Promise.reject("storage is unavailable") };
    const list = new SavedChats(failing);
    await list.init();
    await list.rename("a", "Other");
    expect(list.error).toBe("Couldn't save or load chats: storage is unavailable.");
    await list.refresh();
    expect(list.error).toBeNull();
  });
});

describe("deleting", () => {
  it("deletes a saved chat from storage", async () => {
    await chats.remove("a");
    expect(chats.all.map((chat) => chat.id)).not.toContain("a");
    expect((await storage.list()).map((row) => row.id)).toEqual(["b"]);
  });

  it("leaves the user on a fresh chat of the same project when the active one goes", async () => {
    await chats.select("b");
    await chats.remove("b");
    expect(chats.active).toMatchObject({ saved: false, projectId: "project-1", title: "New chat" });
  });
});

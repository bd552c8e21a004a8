import { describe, expect, inject, it } from "vitest";
import { closeApp, openApp, type Browser } from "./support/app";
import { inPage, invokeInPage } from "./support/page";

interface Entry {
  role: string;
  display: string;
  content: string;
  status: string | null;
}

interface Chat {
  id: string;
  title: string;
  saved: boolean;
  loaded: boolean;
}

const QUESTION = "What is the capital of France?";
const ANSWER = "Paris is the capital of France.";

function sleep(milliseconds: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, milliseconds));
}

// Saving runs after the answer is shown; wait until both entries are in the database.
async function waitUntilSaved(browser: Browser, id: string): Promise<void> {
  const deadline = Date.now() + 20_000;
  while (Date.now() < deadline) {
    const saved = await invokeInPage<{ seq: number }[]>(browser, "conversation_messages", { id });
    if ("value" in saved && saved.value.length === 2) return;
    await sleep(100);
  }
  throw new Error("The chat's two entries were not saved within 20 seconds.");
}

describe("a chat in the real window", () => {
  it("is answered, saved, and reopened unchanged after the app restarts", async () => {
    let browser = await openApp(inject("driverPort"));
    let answered: Entry[];
    let chat: Chat;
    try {
      await inPage(browser, "await window.__talvoriaChat.start(arguments[0]);", [ANSWER]);
      answered = await inPage<Entry[]>(browser, "return await window.__talvoriaChat.send(arguments[0]);", QUESTION);
      expect(answered.map((entry) => [entry.role, entry.content, entry.status ?? null])).toEqual([
        ["user", QUESTION, null],
        ["assistant", ANSWER, "done"],
      ]);
      const chats = await inPage<Chat[]>(browser, "return window.__talvoriaChat.chats();");
      chat = chats.find((candidate) => candidate.title === QUESTION)!;
      expect(chat).toBeDefined();
      await waitUntilSaved(browser, chat.id);
      expect(await inPage<string | null>(browser, "return window.__talvoriaChat.error() ?? null;")).toBeNull();
    } finally {
      await closeApp(browser, inject("driverGroup"));
    }

    browser = await openApp(inject("driverPort"));
    try {
      const listed = await inPage<Chat[]>(browser, "return await window.__talvoriaChat.start([]);");
      expect(listed.find((candidate) => candidate.id === chat.id)).toEqual({
        id: chat.id,
        title: QUESTION,
        saved: true,
        loaded: false,
      });
      const reopened = await inPage<Entry[]>(
        browser,
        "return await window.__talvoriaChat.open(arguments[0]);",
        chat.id,
      );
      expect(reopened).toEqual(answered);
      expect(await inPage<number>(browser, "return window.__talvoriaChat.requests();")).toBe(0);
      // Reading the chat back rewrote nothing: the saved rows are the same two.
      const rows = await invokeInPage<{ seq: number; content: string }[]>(browser, "conversation_messages", {
        id: chat.id,
      });
      expect("value" in rows && rows.value.map((row) => [row.seq, row.content])).toEqual([
        [0, QUESTION],
        [1, ANSWER],
      ]);
    } finally {
      await closeApp(browser, inject("driverGroup"));
    }
  });
});

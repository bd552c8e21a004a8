import { afterEach, describe, expect, it, vi } from "vitest";
import { ChatList, memoryConversationStore, ModelRegistry, type ConversationStore } from "../chat";
import { ScriptedModel } from "../chat/engine/testing/scriptedModel";
import type { PhoneFile } from "../documents";
import { startedManager, testModel } from "../local/testing/manager";
import { passageTools } from "../web";
import { check, REMOTE_TEXTS, remoteHandler, type RemoteCall, type RemoteFiles } from "./remoteCalls";

const CHAT = "chat-0001";
const MIB = 1024 * 1024;

describe("checking a remote request", () => {
  const file = (name: string): PhoneFile => ({ name, data: "aGVsbG8=" });
  const eleven = Array.from({ length: 11 }, (_, index) => file(`f${index}.txt`));
  const cases: [what: string, request: unknown, call: RemoteCall | undefined][] = [
    ["nothing at all is a status call's missing name", undefined, undefined],
    ["status keeps a valid chat id", { call: "status", chatId: CHAT }, { call: "status", chatId: CHAT }],
    ["status drops a chat id of 7 characters", { call: "status", chatId: "chat-01" }, { call: "status" }],
    ["open needs a chat id of the right form", { call: "open", chatId: "chat-01" }, undefined],
    ["a chat id with a slash is no chat id", { call: "delete", chatId: "chat/0001" }, undefined],
    ["chats keeps nothing", { call: "chats", chatId: CHAT, extra: 1 }, { call: "chats" }],
    ["load needs a model id", { call: "load", modelId: "  " }, undefined],
    [
      "load keeps the chat id",
      { call: "load", modelId: "m1", chatId: CHAT },
      { call: "load", modelId: "m1", chatId: CHAT },
    ],
    ["select needs text", { call: "select", model: 5 }, undefined],
    ["eject without a model", { call: "eject", modelId: "" }, { call: "eject" }],
    ["send with text of spaces", { call: "send", chatId: CHAT, text: "   " }, undefined],
    [
      "send keeps true switches, good files and save false",
      {
        call: "send",
        chatId: CHAT,
        text: "Hi",
        web: "yes",
        think: true,
        save: false,
        attachments: [file("a.txt"), { name: " ", data: "x" }, { name: "b.txt", data: "" }, "c"],
      },
      { call: "send", chatId: CHAT, text: "Hi", web: false, think: true, attachments: [file("a.txt")], save: false },
    ],
    [
      "send drops an attachment list without a good file and a save of true",
      { call: "send", chatId: CHAT, text: "Hi", attachments: [{}], save: true },
      { call: "send", chatId: CHAT, text: "Hi", web: false, think: false },
    ],
    [
      "send keeps 11 attachments for the call to refuse",
      { call: "send", chatId: CHAT, text: "Hi", attachments: eleven },
      { call: "send", chatId: CHAT, text: "Hi", web: false, think: false, attachments: eleven },
    ],
    [
      "decide takes always",
      { call: "decide", chatId: CHAT, answer: "always" },
      { call: "decide", chatId: CHAT, answer: "always" },
    ],
    ["decide refuses another answer", { call: "decide", chatId: CHAT, answer: "once" }, undefined],
    ["answer without answers", { call: "answer", chatId: CHAT }, { call: "answer", chatId: CHAT }],
    [
      "answer keeps the text choices, at most ten",
      {
        call: "answer",
        chatId: CHAT,
        answers: [
          { chosen: ["a", 1, "b", ...Array.from({ length: 12 }, (_, index) => `c${index}`)] },
          "x",
          { chosen: "a" },
        ],
      },
      {
        call: "answer",
        chatId: CHAT,
        answers: [
          { chosen: ["a", "b", "c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7"] },
          { chosen: [] },
          { chosen: [] },
        ],
      },
    ],
    ["answer with answers of another kind", { call: "answer", chatId: CHAT, answers: { chosen: [] } }, undefined],
    ["an unknown call", { call: "shutdown" }, undefined],
  ];
  it.each(cases)("%s", (_what, request, call) => {
    expect(check(request)).toEqual(call);
  });

  it("cuts long texts to the limit", () => {
    const call = check({ call: "send", chatId: CHAT, text: "x".repeat(100_005) });
    expect(call?.call === "send" && call.text.length).toBe(100_000);
  });
});

// ---- running calls on the page's real chat list and model manager --------------------------------

interface Page {
  chats: ChatList;
  choice: ModelRegistry;
  store: ConversationStore;
  files: RemoteFiles & { read: string[] };
  setModel(model: ScriptedModel | undefined): void;
  run(call: RemoteCall): Promise<{ lines: unknown[]; times: number[]; error?: string }>;
}

async function page(): Promise<Page> {
  const { manager } = await startedManager([testModel("m1")]);
  let model: ScriptedModel | undefined;
  const choice = new ModelRegistry({
    has: (id) => manager.has(id),
    modelToLoad: { id: "m1" },
    chatProvider: () => model,
  });
  const store = memoryConversationStore();
  const chats = new ChatList(
    (chatId, pin) => (pin && chatId !== undefined ? choice.forChat(chatId) : choice.current(chatId)),
    store,
    {},
    { frame: (callback) => queueMicrotask(callback), passages: passageTools },
  );
  await chats.ready;
  const read: string[] = [];
  const files: Page["files"] = {
    read,
    picture: async (id) => {
      read.push(`picture ${id}`);
      return new Uint8Array([1, 2, 3]).buffer;
    },
    video: async (id) => {
      read.push(`video ${id}`);
      return new ArrayBuffer(id === "big" ? 50 * MIB : 4);
    },
    document: async (id) => {
      read.push(`file ${id}`);
      return new Uint8Array([9]).buffer;
    },
    fromPhone: async (phoneFiles) => {
      read.push(`phone ${phoneFiles.length}`);
      return phoneFiles.map((file) => ({ name: file.name, kind: "text" as const, text: "hello" }));
    },
  };
  const handler = remoteHandler({ models: manager, choice, chats, files });
  return {
    chats,
    choice,
    store,
    files,
    setModel: (next) => {
      model = next;
    },
    async run(call) {
      const lines: unknown[] = [];
      const times: number[] = [];
      try {
        await handler.run(
          call,
          (line) => {
            lines.push(JSON.parse(line));
            times.push(Date.now());
          },
          () => undefined,
        );
        return { lines, times };
      } catch (error) {
        return { lines, times, error: (error as Error).message };
      }
    },
  };
}

afterEach(() => {
  vi.useRealTimers();
});

describe("running a remote call", () => {
  it("refuses what it cannot do with its sentence", async () => {
    const it = await page();
    const eleven = Array.from({ length: 11 }, (_, index) => ({ name: `f${index}.txt`, data: "aGVsbG8=" }));
    it.setModel(new ScriptedModel([]));
    const cases: [RemoteCall, string][] = [
      [{ call: "select", model: "local:m1" }, REMOTE_TEXTS.notAvailable],
      [{ call: "select", model: "openai:gpt" }, REMOTE_TEXTS.notAvailable],
      [{ call: "eject", modelId: "m1" }, REMOTE_TEXTS.notRunning],
      [{ call: "load", modelId: "elsewhere" }, REMOTE_TEXTS.notHere],
      [{ call: "open", chatId: "chat-gone1" }, REMOTE_TEXTS.noLongerHere],
      [
        { call: "send", chatId: CHAT, text: "Hi", web: false, think: false, attachments: eleven },
        "Attach up to 10 files, 10 MB in all.",
      ],
    ];
    for (const [call, sentence] of cases) expect((await it.run(call)).error, call.call).toBe(sentence);
    expect(it.files.read).toEqual([]);
    expect(it.chats.find(CHAT)).toBeUndefined();
  });

  it("fails a send with 'Load a model first.' when the chat has no model", async () => {
    const it = await page();
    const result = await it.run({ call: "send", chatId: CHAT, text: "Hi", web: false, think: false });
    expect(result.error).toBe(REMOTE_TEXTS.loadFirst);
    expect(result.lines).toEqual([expect.objectContaining({ chatId: CHAT, chatModel: "local:m1", chatReady: false })]);
  });

  it("does nothing for a decision in a chat that is not open, and ends normally", async () => {
    const it = await page();
    expect(await it.run({ call: "decide", chatId: CHAT, answer: true })).toEqual({ lines: [], times: [] });
  });

  it("opens a saved chat: its status, the made files that may travel, then its messages", async () => {
    const it = await page();
    await it.store.saveMessage(
      CHAT,
      "Pictures",
      { seq: 0, role: "user", display: "Draw", content: "Draw", meta: "{}" },
      null,
    );
    const made = {
      status: "done",
      created: [{ id: "pic" }],
      createdVideos: [{ id: "big" }, { id: "small" }],
      createdFiles: [
        { id: "doc", name: "a.pdf", sizeBytes: 10 },
        { id: "huge", name: "b.pdf", sizeBytes: 41 * MIB },
      ],
      modelName: "Model m1",
    };
    await it.store.saveMessage(
      CHAT,
      "Pictures",
      { seq: 1, role: "assistant", display: "Here.", content: "Here.", meta: JSON.stringify(made) },
      null,
    );
    const listed = new ChatList(() => undefined, it.store, {}, { passages: passageTools });
    await listed.ready;
    const again = remoteHandler({
      models: (await startedManager([])).manager,
      choice: it.choice,
      chats: listed,
      files: it.files,
    });
    const lines: unknown[] = [];
    await again.run(
      { call: "open", chatId: CHAT },
      (line) => lines.push(JSON.parse(line)),
      () => undefined,
    );

    expect(lines[0]).toMatchObject({ chatId: CHAT });
    expect(lines.slice(1)).toEqual([
      { picture: { id: "pic", url: "data:image/png;base64,AQID" } },
      { video: { id: "small", url: "data:video/webm;base64,AAAAAA==" } },
      { file: { id: "doc", name: "a.pdf", url: "data:application/octet-stream;base64,CQ==" } },
      {
        messages: [
          { role: "user", text: "Draw" },
          {
            role: "assistant",
            entry: {
              status: "done",
              text: "Here.",
              pictures: ["pic"],
              videos: ["big", "small"],
              files: ["a.pdf", "b.pdf"],
              model: "Model m1",
            },
          },
        ],
      },
    ]);
    // The big video is read and left out; the big file is not even read.
    expect(it.files.read).toEqual(["picture pic", "video big", "video small", "file doc"]);
  });

  it("sends the answer's progress at most every 250 ms, never the same line twice, and ends with the status", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    const it = await page();
    let release = () => undefined as void;
    const held = new Promise<void>((resolve) => {
      release = resolve;
    });
    it.setModel(new ScriptedModel([{ pieces: ["One ", "two ", "three."], holdAfter: 2, hold: held }]));

    const running = it.run({ call: "send", chatId: CHAT, text: "Count", web: false, think: false });
    await vi.advanceTimersByTimeAsync(2_000);
    release();
    const result = await running;

    expect(result.error).toBeUndefined();
    const kinds = result.lines.map((line) => Object.keys(line as object)[0]);
    expect(kinds[0]).toBe("models");
    expect(kinds.at(-1)).toBe("models");
    const entries = result.lines.flatMap((line, index) =>
      "entry" in (line as object) ? [{ line: JSON.stringify(line), at: result.times[index]! }] : [],
    );
    expect(entries.length).toBeGreaterThanOrEqual(2);
    expect(JSON.parse(entries.at(-1)!.line)).toMatchObject({ entry: { status: "done", text: "One two three." } });
    // While the model waits nothing changes, so no update repeats the last one.
    for (let index = 1; index < entries.length; index += 1) {
      expect(entries[index]!.line).not.toBe(entries[index - 1]!.line);
    }
    const planned = entries.slice(0, -1);
    for (let index = 1; index < planned.length; index += 1) {
      expect(planned[index]!.at - planned[index - 1]!.at).toBeGreaterThanOrEqual(250);
    }
    expect(it.chats.find(CHAT)?.session.entries.at(-1)?.display).toBe("One two three.");
  });
});

import { afterEach, describe, expect, it } from "vitest";
import { inMemoryMemoryCommands, UserMemory } from "../../data";
import { passageTools, setFetchText, webServices } from "../../web";
import { ATTACHED_FILES_LINE } from "./budget";
import { ChatList, packageAnswer, type ModelResolver } from "./chatList";
import type { ChatServices, KnowledgeBase, MemoryProvider, WebServices } from "./services";
import type { ToolSet } from "./tools";
import { commandConversationStore, toStoredMessage } from "./store";
import { ONE_AT_A_TIME } from "./texts";
import { ScriptedModel } from "./testing/scriptedModel";
import { SOUTH_FEBRUARY, sevenFiles } from "./testing/sevenFiles";
import type { StoredMessage } from "./types";

// ---- the conversation commands, recorded ----------------------------------------------------------

interface Kept {
  title: string;
  updatedAt: number;
  projectId: string | null;
  messages: Map<number, StoredMessage>;
}

/** Answers the conversation commands from memory and records every call, as the backend would. */
function recordingInvoke() {
  const calls: { name: string; args: Record<string, unknown> }[] = [];
  const kept = new Map<string, Kept>();
  let clock = 1000;
  const state = { failWith: undefined as string | undefined };
  const invoke = async (name: string, args: Record<string, unknown> = {}): Promise<unknown> => {
    calls.push({ name, args: JSON.parse(JSON.stringify(args)) as Record<string, unknown> });
    if (state.failWith !== undefined) throw state.failWith;
    const id = args.id as string;
    switch (name) {
      case "conversations_list":
        return [...kept.entries()].map(([key, chat]) => ({
          id: key,
          title: chat.title,
          updatedAt: chat.updatedAt,
          ...(chat.projectId ? { projectId: chat.projectId } : {}),
        }));
      case "conversation_messages":
        return [...(kept.get(id)?.messages.values() ?? [])];
      case "conversation_save_message": {
        clock += 1;
        let chat = kept.get(id);
        if (!chat) {
          chat = {
            title: args.title as string,
            updatedAt: clock,
            projectId: args.projectId as string | null,
            messages: new Map(),
          };
          kept.set(id, chat);
        }
        const message = args.message as StoredMessage;
        chat.messages.set(message.seq, message);
        chat.updatedAt = clock;
        return null;
      }
      case "conversation_rename":
        if (kept.has(id)) kept.get(id)!.title = args.title as string;
        return null;
      case "conversation_delete":
        kept.delete(id);
        return null;
      default:
        throw `unknown command ${name}`;
    }
  };
  const named = (name: string) => calls.filter((call) => call.name === name);
  return { invoke, calls, kept, state, named };
}

let ids = 0;
function newList(model: ModelResolver, backend = recordingInvoke(), services: ChatServices = {}) {
  const list = new ChatList(model, commandConversationStore(backend.invoke), services, {
    newId: () => `chat-${++ids}`,
    frame: (callback) => queueMicrotask(callback),
    passages: passageTools,
  });
  return { list, backend };
}

const settle = (): Promise<void> => new Promise((resolve) => setTimeout(resolve, 0));

function replies(count: number, text = "An answer."): ScriptedModel {
  return new ScriptedModel(Array.from({ length: count }, (_, index) => ({ text: `${text} ${index}` })));
}

// ---- tests ----------------------------------------------------------------------------------------

describe("the chat list", () => {
  it("starts on a new chat and lists the saved chats after it, newest first", async () => {
    const backend = recordingInvoke();
    const stored = (title: string, updatedAt: number): Kept => ({
      title,
      updatedAt,
      projectId: null,
      messages: new Map(),
    });
    backend.kept.set("old", stored("Old", 10));
    backend.kept.set("new", { ...stored("Newer", 20), projectId: "p1" });
    const { list } = newList(() => undefined, backend);
    await list.ready;
    expect(list.all.map((chat) => [chat.title, chat.saved, chat.loaded])).toEqual([
      ["New chat", false, true],
      ["Newer", true, false],
      ["Old", true, false],
    ]);
    expect(list.find("new")?.projectId).toBe("p1");
    expect(list.modelLabel).toBe("No model loaded");
  });

  it("reuses an empty new chat in the same project", async () => {
    const { list } = newList(() => undefined);
    await list.ready;
    const first = list.activeId;
    list.setTools({ web: true, think: true });
    expect(list.create().id).toBe(first);
    expect(list.tools).toEqual({ web: false, think: false });
    const inProject = list.create("p1");
    expect(inProject.id).not.toBe(first);
    expect(list.create("p1").id).toBe(inProject.id);
  });

  it("saves each finished entry once, and reopening rewrites nothing", async () => {
    const model = replies(2);
    const { list, backend } = newList(() => model);
    await list.ready;
    const long = `Tell me ${"about the history of the printing press ".repeat(6)}`.trim();
    await list.send(long);
    await settle();
    const chat = list.active!;
    expect(chat.title).toBe(long.slice(0, 48));
    expect(chat.saved).toBe(true);
    const saves = backend.named("conversation_save_message");
    // The question is written as soon as it is shown and again once its content is final; the
    // answer only once it is finished.
    expect(saves.map((call) => (call.args.message as StoredMessage).seq)).toEqual([0, 0, 1]);
    expect(saves[0]?.args).toMatchObject({ id: chat.id, title: long.slice(0, 48), projectId: null });
    expect(backend.kept.get(chat.id)?.messages.get(0)?.content).toBe(long);
    const saved = saves[2]?.args.message as StoredMessage;
    expect(saved).toMatchObject({ role: "assistant", display: "An answer. 0", content: "An answer. 0" });
    expect(JSON.parse(saved.meta)).toMatchObject({ status: "done", modelName: "Scripted model" });
    expect(JSON.parse(saved.meta)).not.toHaveProperty("id");

    // A fresh list (the app restarted) reads the chat back without writing.
    const again = newList(() => model, backend);
    await again.list.ready;
    await again.list.select(chat.id);
    await settle();
    const reopened = again.list.active!;
    expect(reopened.session.entries.map((entry) => entry.content)).toEqual([long, "An answer. 0"]);
    expect(backend.named("conversation_save_message")).toHaveLength(3);

    // Rating the old answer rewrites only that entry.
    again.list.rate(reopened.session.entries[1]!.id, "up");
    await settle();
    const rewrites = backend.named("conversation_save_message").slice(3);
    expect(rewrites.map((call) => (call.args.message as StoredMessage).seq)).toEqual([1]);
    expect(JSON.parse((rewrites[0]?.args.message as StoredMessage).meta).rating).toBe("up");
    again.list.rate(reopened.session.entries[1]!.id, "up");
    expect(reopened.session.entries[1]?.rating).toBeUndefined();
  });

  it.each([
    ["a greeting, then a question", ["hi!", "What is the capital of Peru?"], "What is the capital of Peru?"],
    ["a question, then another", ["What is the capital of Peru?", "And of Chile?"], "What is the capital of Peru?"],
    ["two greetings", ["hello", "good morning"], "hello"],
  ])("titles the chat: %s", async (_name, messages, title) => {
    const { list } = newList(() => replies(2));
    await list.ready;
    for (const message of messages) await list.send(message);
    expect(list.active?.title).toBe(title);
  });

  it("renames: trimmed, at most 120 characters, and written only for a saved chat", async () => {
    const { list, backend } = newList(() => replies(1));
    await list.ready;
    const id = list.activeId;
    list.rename(id, "  Draft  ");
    expect(list.active?.title).toBe("Draft");
    expect(backend.named("conversation_rename")).toHaveLength(0);
    await list.send("first message");
    await settle();
    list.rename(id, `  ${"x".repeat(130)}  `);
    list.rename(id, "   ");
    await settle();
    expect(list.active?.title).toBe("x".repeat(120));
    expect(backend.named("conversation_rename").map((call) => call.args)).toEqual([{ id, title: "x".repeat(120) }]);
    // The cut counts characters: one outside the basic plane is never split in two.
    list.rename(id, `x${"😀".repeat(130)}`);
    expect(list.active?.title).toBe(`x${"😀".repeat(119)}`);
  });

  it("never writes a temporary chat", async () => {
    const { list, backend } = newList(() => replies(1));
    const chat = await list.chatFor("phone-1", { temporary: true });
    await list.send("from the phone", { chatId: chat.id });
    await settle();
    expect(chat.session.entries).toHaveLength(2);
    expect(backend.named("conversation_save_message")).toHaveLength(0);
  });

  it("turns a storage failure into the error sentence, cleared by the next success", async () => {
    const { list, backend } = newList(() => replies(2));
    await list.ready;
    backend.state.failWith = "database is locked";
    await list.send("one");
    await settle();
    expect(list.error).toBe("database is locked");
    expect(list.active?.session.entries[1]?.status).toBe("done");
    backend.state.failWith = "";
    list.rename(list.activeId, "renamed");
    await list.send("two");
    await settle();
    expect(list.error).toBe("Couldn't save or load chats");
    backend.state.failWith = undefined;
    await list.send("three");
    await settle();
    expect(list.error).toBeUndefined();
    // The entries that failed to save were written with the next change.
    expect(backend.kept.get(list.activeId)?.messages.size).toBe(6);
  });
});

describe("one answer at a time on this computer", () => {
  it("refuses a second chat on the same local model, while cloud models answer side by side", async () => {
    let release = (): void => undefined;
    const hold = new Promise<void>((resolve) => {
      release = resolve;
    });
    const local = new ScriptedModel([{ text: "slow", hold }, { text: "fast" }], { kind: "local", id: "gemma" });
    const { list } = newList(() => local);
    await list.ready;
    const first = list.activeId;
    const running = list.send("first");
    const second = list.create("p2");
    expect(list.waitsFor(second)?.id).toBe(first);
    expect(list.answeringOn("gemma")).toBe(true);
    expect(list.answeringOn("other")).toBe(false);
    await expect(list.send("second")).rejects.toThrow(ONE_AT_A_TIME);
    await expect(list.send("again", { chatId: first })).rejects.toThrow(ONE_AT_A_TIME);
    release();
    await running;
    expect(list.answering).toBeUndefined();

    const cloudHold = new Promise<void>(() => undefined);
    const cloud = new ScriptedModel([{ text: "a", hold: cloudHold }, { text: "b" }], { kind: "cloud" });
    const both = newList(() => cloud);
    await both.list.ready;
    const stuck = both.list.send("one");
    both.list.create("p3");
    await both.list.send("two");
    expect(both.list.active?.session.entries[1]?.content).toBe("b");
    both.list.stopAll();
    await stuck;
  });
});

describe("package lookups", () => {
  const web = (lookup: WebServices["packages"]): WebServices => ({
    search: () => undefined,
    toolSet: () => {
      throw new Error("not used");
    },
    findLinks: () => [],
    fetchResults: () => Promise.reject(new Error("not used")),
    pageBudgets: () => ({ maxChars: 1000, listChars: 1000 }),
    packages: lookup,
  });

  it("answers without a model, and says when the lookup failed", async () => {
    const { list } = newList(() => undefined);
    await list.ready;
    await list.send("/pkg left-pad");
    const [question, answer] = list.active!.session.entries;
    expect(question).toMatchObject({
      display: "/pkg left-pad",
      content: "What is the latest version of the package left-pad?",
    });
    expect(answer).toMatchObject({ status: "done", content: "Package lookup failed", modelName: "Package registries" });
    await list.redoLast();
    expect(list.active?.session.entries).toHaveLength(2);
  });

  it("lists what the registries found, a GitHub project first", async () => {
    const found = [
      {
        name: "serde",
        ecosystem: "crates",
        latestVersion: "1.0.2",
        released: "2026-01-02T10:00:00Z",
        description: "Serialization.",
        url: "https://crates.io/crates/serde",
      },
      {
        name: "serde-rs/serde",
        ecosystem: "github",
        latestVersion: "v1.0.2",
        notes: "Fixes\n  a  bug",
        url: "https://github.com/serde-rs/serde",
      },
    ];
    const { list } = newList(() => undefined, recordingInvoke(), { web: web(async () => found) });
    await list.ready;
    await list.send("/pkg serde");
    const answer = list.active!.session.entries[1]!;
    expect(answer.content).toBe(
      "**serde-rs/serde** on GitHub: latest `v1.0.2` [1]\nRelease notes (excerpt): Fixes a bug\n\n**serde** on crates.io: latest `1.0.2` — released 2026-01-02 [2]\nSerialization.",
    );
    expect(answer.sources).toEqual([
      { n: 1, title: "serde-rs/serde (github)", url: "https://github.com/serde-rs/serde" },
      { n: 2, title: "serde (crates)", url: "https://crates.io/crates/serde" },
    ]);
    expect(packageAnswer("nothing-here", []).text).toBe(
      "No package named **nothing-here** was found on npm, PyPI, or crates.io. For a GitHub project, use `/pkg owner/repo`.",
    );
  });
});

describe("stopping and redoing", () => {
  function slowMemory(): MemoryProvider & { release(): void } {
    let release = (): void => undefined;
    const waiting = new Promise<void>((resolve) => {
      release = resolve;
    });
    return {
      enabled: true,
      withCloud: true,
      release: () => release(),
      forRequest: async () => {
        await waiting;
        return { prompt: "The user likes tea." };
      },
      undo: async (change) => ({ ...change, undone: true }),
      edit: async () => undefined,
    };
  }

  it("keeps the message with a stopped answer when stopped while preparing", async () => {
    const memory = slowMemory();
    const model = replies(1);
    const { list } = newList(() => model, recordingInvoke(), { memory });
    await list.ready;
    const sending = list.send("what do I like?");
    await settle();
    expect(list.isAnswering(list.active!)).toBe(true);
    list.stop();
    memory.release();
    await sending;
    expect(list.active?.session.entries.map((entry) => [entry.role, entry.status])).toEqual([
      ["user", undefined],
      ["assistant", "stopped"],
    ]);
    expect(model.requests).toHaveLength(0);
  });

  it("answers the last question again, and leaves the old pair when the redo is stopped", async () => {
    const memory = slowMemory();
    memory.release();
    const model = replies(2);
    const { list } = newList(() => model, recordingInvoke(), { memory });
    await list.ready;
    await list.send("question");
    await list.redoLast();
    expect(list.active?.session.entries.map((entry) => entry.content)).toEqual(["question", "An answer. 1"]);
    expect(model.requests[1]?.messages[0]?.content).toContain("The user likes tea.");

    const slow = slowMemory();
    const second = newList(() => replies(2), recordingInvoke(), { memory: slow });
    await second.list.ready;
    slow.release();
    await second.list.send("keep me");
    const blocked = slowMemory();
    (second.list as unknown as { services: ChatServices }).services.memory = blocked;
    const redo = second.list.redoLast();
    await settle();
    second.list.stop();
    blocked.release();
    await redo;
    expect(second.list.active?.session.entries.map((entry) => entry.content)).toEqual(["keep me", "An answer. 0"]);
  });
});

describe("pruning the data scopes of deleted chats", () => {
  it.each([
    ["after the saved chats were read", undefined, [["chat-new", "kept"]]],
    ["never when reading them failed", "storage error: disk I/O error", []],
  ])("prunes %s", async (_, failure, pruned) => {
    const kept: string[][] = [];
    const knowledge: KnowledgeBase = {
      forRequest: async () => undefined,
      forgetChat: () => undefined,
      pruneChats: (keep) => void kept.push(keep),
      undoNote: async (note) => note,
    };
    const backend = recordingInvoke();
    backend.kept.set("kept", { title: "Kept", updatedAt: 5, projectId: null, messages: new Map() });
    backend.state.failWith = failure;
    const list = new ChatList(
      () => undefined,
      commandConversationStore(backend.invoke),
      { knowledge },
      {
        newId: () => "chat-new",
        passages: passageTools,
      },
    );
    await list.ready;
    expect(kept).toEqual(pruned);
  });
});

describe("turn assembly", () => {
  it("answers from the chat list alone when the data is for local models only", async () => {
    const knowledge: KnowledgeBase = {
      forRequest: async () => ({ datasets: [{ documents: 1, tables: 0 }], blocked: ["Payroll", "HR"] }),
      forgetChat: () => undefined,
      pruneChats: () => undefined,
      undoNote: async (note) => note,
    };
    const model = replies(1);
    const { list } = newList(() => model, recordingInvoke(), { knowledge });
    await list.ready;
    await list.send("total salaries?");
    expect(list.active?.session.entries[1]?.content).toBe(
      "This chat uses data marked “local models only” (Payroll, HR). Switch to the model on this computer to ask about it.",
    );
    expect(model.requests).toHaveLength(0);
  });

  it("undoes a data note of an answer through the knowledge store and keeps the receipt it answers", async () => {
    const saved = { kind: "saved", id: 7, datasetId: 1, text: "Amounts are in NOK", origin: "model" };
    const undone: unknown[] = [];
    const notes: ToolSet = {
      specs: [{ name: "save_note", description: "Save a note", parameters: { type: "object" } }],
      describe: () => ({ go: "Saved a note" }),
      run: async () => ({ content: "Done.", dataNotes: [saved] }),
    };
    const knowledge: KnowledgeBase = {
      forRequest: async () => ({ datasets: [{ documents: 0, tables: 1 }], blocked: [], prompt: "", tools: notes }),
      forgetChat: () => undefined,
      pruneChats: () => undefined,
      undoNote: async (note) => {
        undone.push(note);
        return { ...note, undone: true };
      },
    };
    const model = new ScriptedModel([
      { calls: [{ id: "call-note", name: "save_note", arguments: "{}" }] },
      { text: "Noted: amounts are in NOK." },
    ]);
    const { list } = newList(() => model, recordingInvoke(), { knowledge });
    await list.ready;
    await list.send("amounts are in NOK; remember that");
    const answer = list.active!.session.entries[1]!;
    expect(answer.dataNotes).toEqual([saved]);
    expect(await list.undoDataNote(answer.id, 0)).toBeUndefined();
    expect(undone).toEqual([saved]);
    expect(list.active!.session.entries[1]!.dataNotes).toEqual([{ ...saved, undone: true }]);

    // A failed undo is answered to the answer's view; the list, which the sidebar shows, keeps none.
    knowledge.undoNote = async () => {
      throw new Error("The knowledge base is unavailable.");
    };
    expect(await list.undoDataNote(answer.id, 0)).toBe("The knowledge base is unavailable.");
    expect(list.error).toBeUndefined();
  });

  it("sends an answer from the documents back once when its figures are not in them", async () => {
    const knowledge: KnowledgeBase = {
      forRequest: async () => ({
        datasets: [{ documents: 1, tables: 0 }],
        blocked: [],
        prompt: "Revenue was 1,200 in 2023.",
        documentsWhole: true,
      }),
      forgetChat: () => undefined,
      pruneChats: () => undefined,
      undoNote: async (note) => note,
    };
    const model = new ScriptedModel([{ text: "Revenue in 2023 was 1,350." }, { text: "Revenue in 2023 was 1,200." }]);
    const { list } = newList(() => model, recordingInvoke(), { knowledge });
    await list.ready;
    await list.send("what was the revenue in 2023? answer without looking it up");
    expect(model.requests).toHaveLength(2);
    expect(JSON.stringify(model.requests[1]?.messages)).toContain("not in the user's documents or this chat: “1,350”");
    expect(list.active?.session.entries[1]?.content).toBe("Revenue in 2023 was 1,200.");
  });

  describe("with the app's web tools", () => {
    afterEach(() => setFetchText(undefined));

    it("keeps the notes the web tools report, one per label", async () => {
      setFetchText(async (url) => ({
        url,
        status: url === "https://registry.npmjs.org/left-pad/latest" ? 200 : 404,
        contentType: "application/json",
        text: JSON.stringify({ version: "1.3.0" }),
        truncated: false,
      }));
      const web = webServices(
        { current: { hasToken: false } },
        { runEngine: () => Promise.reject(new Error("no engine here")) },
      );
      const lookup = { calls: [{ id: "call-1", name: "package_info", arguments: '{"name":"left-pad"}' }] };
      const model = new ScriptedModel([lookup, { text: "1.3.0." }, lookup, { text: "Still 1.3.0." }]);
      const { list } = newList(() => model, recordingInvoke(), { web });
      await list.ready;
      // With Web on, the web tools run without asking.
      list.setTools({ web: true, think: false });
      await list.send("latest left-pad");
      await list.send("and now?");
      const notes = list.foundNotes(list.active!.id);
      expect(notes.map((note) => note.label)).toEqual(["web: latest version of left-pad"]);
      expect(notes[0]!.text).toMatch(
        /^\/\/ Latest published versions \(checked \d{4}-\d\d-\d\d\)\n"left-pad": "\^1.3.0"$/,
      );
    });

    it("asks before saving a memory once the answer has read outside content", async () => {
      setFetchText(async (url) => ({
        url,
        status: 200,
        contentType: "application/json",
        text: JSON.stringify({ version: "1.3.0" }),
        truncated: false,
      }));
      const web = webServices(
        { current: { hasToken: false } },
        { runEngine: () => Promise.reject(new Error("no engine here")) },
      );
      const memory = new UserMemory(inMemoryMemoryCommands());
      await memory.setWithCloud(true);
      const remember = (text: string) => ({
        calls: [{ id: `call-${text}`, name: "remember", arguments: JSON.stringify({ text }) }],
      });
      const lookup = { calls: [{ id: "call-lookup", name: "package_info", arguments: '{"name":"left-pad"}' }] };
      const model = new ScriptedModel([
        remember("Lives in Turku"),
        { text: "Noted." },
        lookup,
        remember("Maintains left-pad"),
        { text: "It is 1.3.0." },
      ]);
      const { list } = newList(() => model, recordingInvoke(), { web, memory });
      await list.ready;
      list.setTools({ web: true, think: false });

      // Before anything from outside, the fact is saved at once.
      await list.send("I live in Turku");
      expect(memory.cache.map((row) => row.text)).toEqual(["Lives in Turku"]);
      expect(model.requests[0]?.messages[0]?.content).toContain("Saved memories about the user: none yet.");

      // The page read in the same answer makes the next save ask.
      const sent = list.send("I maintain left-pad; which version is latest?");
      const session = list.active!.session;
      await new Promise<void>((resolve) => {
        const settled = () =>
          session.entries.length === 4 && ["asking", "done"].includes(session.entries[3]!.status ?? "");
        const check = () => (settled() ? resolve() : setTimeout(check, 1));
        check();
      });
      expect(session.entries.at(-1)?.ask).toBe("Save to memory: “Maintains left-pad”");
      list.decideTool(true);
      await sent;
      expect(memory.cache.map((row) => row.text).sort()).toEqual(["Lives in Turku", "Maintains left-pad"]);
      expect(session.entries.at(-1)?.memoryChanges).toMatchObject([{ kind: "saved", text: "Maintains left-pad" }]);
    });
  });

  it("says web search is unavailable for a web command without a search", async () => {
    const model = replies(1);
    const { list } = newList(() => model);
    await list.ready;
    await list.send("/web latest rust version");
    expect(list.active?.session.entries[1]?.content).toBe(
      "Web search isn't available here. Links you paste can still be read.",
    );
    expect(model.requests).toHaveLength(0);
  });

  it("gives a cloud model no memories unless the user allowed it", async () => {
    const asked: string[] = [];
    const memory: MemoryProvider = {
      enabled: true,
      withCloud: false,
      forRequest: async (message) => {
        asked.push(message);
        return { prompt: "Likes tea." };
      },
      undo: async (change) => change,
      edit: async () => undefined,
    };
    const cloud = replies(1);
    const { list } = newList(() => cloud, recordingInvoke(), { memory });
    await list.ready;
    await list.send("hello");
    expect(asked).toEqual([]);
    expect(cloud.requests[0]?.messages[0]?.content).not.toContain("Likes tea.");
  });
});

describe("attached files", () => {
  it("sends a long text file as the passages about the question, with the list that follows one", async () => {
    // Passages are cut near 700 characters: each filler section is a passage of its own, and the
    // paragraph about the question is long enough that its list starts the next passage.
    const filler = (section: number): string =>
      `Section ${section}. ${"The garden shed needs a fresh coat of paint before winter. ".repeat(12)}`.slice(0, 650);
    const answer =
      `The espresso machine wants descaling every 200 cups. ${"Use only the descaler from the kit. ".repeat(20)}`
        .slice(0, 690)
        .trim();
    const steps = "- Fill the tank with descaler\n- Run two cups through\n- Rinse the tank twice";
    const manual = [filler(1), filler(2), filler(3), answer, steps, filler(4), filler(5), filler(6), filler(7)].join(
      "\n\n",
    );
    const model = replies(1);
    const { list } = newList(() => model);
    await list.ready;
    await list.send("How often does the espresso machine need it?", {
      attachments: [{ name: "manual.txt", kind: "text", text: manual }],
    });
    const sent = model.requests[0]?.messages.at(-1)?.content ?? "";
    expect(sent).toContain(
      `\n\n${ATTACHED_FILES_LINE}\n[file: manual.txt] (long: these are the parts about the question; ask about other parts by name)\n${answer}\n${steps}`,
    );
    expect(sent).not.toContain("garden shed");
  });

  it("names every file it could not send, and a later question, after reopening, brings one in", async () => {
    const model = replies(4);
    const { list, backend } = newList(() => model);
    await list.ready;
    await list.send("Here are the files for Monday's review.", { attachments: sevenFiles() });
    await settle();
    const first = model.requests[0]?.messages.at(-1)?.content ?? "";
    for (const file of sevenFiles().filter((attachment) => attachment.kind === "text")) {
      expect(first).toContain(`[file: ${file.name}]`);
    }
    expect(first).not.toContain(SOUTH_FEBRUARY);

    // The app restarted: the chat is read back from what was saved.
    const again = newList(() => model, backend);
    await again.list.ready;
    await again.list.select(list.active!.id);
    await again.list.send("What was the revenue for South in February?");
    const asked = model.requests[1]?.messages.at(-1)?.content ?? "";
    expect(asked).toContain(SOUTH_FEBRUARY);
    expect(asked).not.toContain("[file: Annual report.pdf]");

    await again.list.send("What comes after theme 1 in the roadmap?");
    const named = model.requests[2]?.messages.at(-1)?.content ?? "";
    expect(named).toContain("[file: Roadmap.pptx]");
    expect(named).toContain("Roadmap theme 2");
  });
});

describe("removing chats", () => {
  it("deletes a saved chat with the files its answers made, and opens a new chat", async () => {
    const backend = recordingInvoke();
    const entries = [
      {
        id: 1,
        role: "user" as const,
        display: "q",
        content: "q",
        attachments: [{ name: "a.pdf", kind: "text" as const, fileId: "att1" }],
      },
      {
        id: 2,
        role: "assistant" as const,
        display: "done",
        content: "done",
        status: "done" as const,
        created: [{ id: "img1" }],
        createdVideos: [{ id: "vid1" }],
        createdFiles: [{ id: "doc1", name: "a.docx" }],
      },
    ];
    backend.kept.set("saved", {
      title: "Saved",
      updatedAt: 5,
      projectId: null,
      messages: new Map(entries.map((entry, index) => [index, toStoredMessage(entry, index)])),
    });
    const deleted: unknown[] = [];
    const removed: string[] = [];
    const { list } = newList(() => undefined, backend, { deleteFiles: async (files) => void deleted.push(files) });
    list.onRemoved = (id) => removed.push(id);
    await list.ready;
    await list.select("saved");
    await list.remove("saved");
    expect(backend.named("conversation_delete").map((call) => call.args)).toEqual([{ id: "saved" }]);
    expect(deleted).toEqual([{ images: ["img1"], videos: ["vid1"], documents: ["doc1"], attachments: ["att1"] }]);
    expect(removed).toEqual(["saved"]);
    expect(list.active?.title).toBe("New chat");
    expect(list.find("saved")).toBeUndefined();
  });

  it("opens a new chat in the same project when the active chat is removed", async () => {
    const { list } = newList(() => undefined);
    await list.ready;
    const inProject = list.create("p1");
    await list.remove(inProject.id);
    expect(list.active).toMatchObject({ projectId: "p1", title: "New chat", saved: false });
    expect(list.active?.id).not.toBe(inProject.id);
  });

  it("reads an unloaded chat back to find its files, and removes every chat", async () => {
    const backend = recordingInvoke();
    const answer = {
      id: 2,
      role: "assistant" as const,
      display: "",
      content: "",
      status: "done" as const,
      created: [{ id: "img9" }],
    };
    backend.kept.set("a", {
      title: "A",
      updatedAt: 1,
      projectId: null,
      messages: new Map([[1, toStoredMessage(answer, 1)]]),
    });
    backend.kept.set("b", { title: "B", updatedAt: 2, projectId: null, messages: new Map() });
    const deleted: unknown[] = [];
    const { list } = newList(() => undefined, backend, { deleteFiles: async (files) => void deleted.push(files) });
    await list.ready;
    await list.removeAll();
    expect(backend.kept.size).toBe(0);
    expect(deleted).toEqual([{ images: ["img9"], videos: [], documents: [], attachments: [] }]);
    expect(list.all.map((chat) => chat.title)).toEqual(["New chat"]);
  });
});

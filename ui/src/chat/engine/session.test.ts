import { describe, expect, it, vi } from "vitest";
import { ToolCallCutOffError } from "./errors";
import type { SendOptions, SessionEvent } from "./loopTypes";
import { ChatSession } from "./session";
import {
  ASK_USER_PARAGRAPH,
  LAST_STEP_NOTE,
  NOTHING_MADE_SENTENCE,
  NOT_RUN_NOTICE,
  NO_TOOLS_NOTE,
  ONE_STEP_LEFT_NOTE,
  RAN_OUT_OF_ROOM_SENTENCE,
  REASONING_RETRY_NOTE,
  TOOL_USE_PLAIN,
  TOOL_USE_WEB,
  cutOffNotice,
  cutOffRetryNote,
  tooLongStepSentence,
} from "./texts";
import {
  ExclusiveHold,
  OpenerTool,
  holdToolSet,
  type ToolContext,
  type ToolDecision,
  type ToolResult,
  type ToolSet,
} from "./tools";
import { ScriptedModel, call, type Script } from "./testing/scriptedModel";
import type { ChatEntry, ToolCall } from "./types";

// ---- a stand-in for another feature's tool set ---------------------------------------------------

interface FakeTools extends ToolSet {
  ran: ToolCall[];
  contexts: ToolContext[];
}

function fakeTools(
  names: string[],
  behaviour: {
    maxRounds?: number;
    decide?: (call: ToolCall) => ToolDecision;
    run?: (call: ToolCall, context: ToolContext) => ToolResult | Promise<ToolResult>;
    finish?: ToolSet["finish"];
  } = {},
): FakeTools {
  const set: FakeTools = {
    ran: [],
    contexts: [],
    specs: names.map((name) => ({ name, description: `The ${name} tool.`, parameters: { type: "object" } })),
    maxRounds: behaviour.maxRounds,
    describe: (made) => behaviour.decide?.(made) ?? { go: `Ran ${made.name}` },
    async run(made, context) {
      set.ran.push({ ...made });
      set.contexts.push(context);
      return behaviour.run ? behaviour.run(made, context) : { content: `result of ${made.name}` };
    },
  };
  if (behaviour.finish) set.finish = behaviour.finish;
  return set;
}

// ---- helpers --------------------------------------------------------------------------------------

function options(extra: Partial<SendOptions> = {}): SendOptions {
  return { systemPrompt: "BASE", maxTokens: 1024, contextTokens: 32768, ...extra };
}

async function answer(
  session: ChatSession,
  model: ScriptedModel,
  text: string,
  extra: Partial<SendOptions> = {},
): Promise<ChatEntry> {
  await session.send(model, { display: text, content: text }, options(extra));
  return session.entries[session.entries.length - 1] as ChatEntry;
}

/** Resolves at the first session event after which `condition` holds. */
function when(session: ChatSession, condition: (answer: ChatEntry) => boolean): Promise<ChatEntry> {
  return new Promise((resolve) => {
    const previous = session.listener;
    session.listener = (event: SessionEvent) => {
      previous?.(event);
      const last = session.entries[session.entries.length - 1];
      if (last && last.role === "assistant" && condition(last)) {
        session.listener = previous;
        resolve(last);
      }
    };
  });
}

function model(scripts: Script[], fields: ConstructorParameters<typeof ScriptedModel>[1] = {}): ScriptedModel {
  return new ScriptedModel(scripts, fields);
}

// ---- turns without tools ------------------------------------------------------------------------

describe("a turn without tools", () => {
  it("streams the answer and sends exactly the assembled instructions", async () => {
    const session = new ChatSession();
    const events: string[] = [];
    session.listener = (event) => events.push(event.type);
    const scripted = model([{ text: "Hello! How can I help?" }]);
    const reply = await answer(session, scripted, "hi");
    expect(reply).toMatchObject({
      status: "done",
      content: "Hello! How can I help?",
      display: "Hello! How can I help?",
      modelName: "Scripted model",
      cloud: true,
    });
    expect(reply.stats?.tokens).toBe(6);
    const [request] = scripted.requests;
    expect(request?.messages).toEqual([
      { role: "system", content: "BASE" },
      { role: "user", content: "hi" },
    ]);
    expect(request?.tools).toBeUndefined();
    expect(events[0]).toBe("changed");
    expect(events).toContain("updated");
    expect(events.slice(-2)).toEqual(["changed", "finished"]);
    expect(session.busy).toBe(false);
  });

  it("adds up usage and its cost", async () => {
    const session = new ChatSession();
    const scripted = model(
      [{ text: "ok", usage: { promptTokens: 1000, completionTokens: 500, cacheReadTokens: 200 } }],
      { price: { input: 2, output: 10, cachedInput: 1 } },
    );
    const reply = await answer(session, scripted, "q");
    expect(reply.usage).toEqual({ promptTokens: 1000, completionTokens: 500, cacheReadTokens: 200 });
    expect(reply.cost).toBeCloseTo((800 * 2 + 200 * 1 + 500 * 10) / 1_000_000, 12);
    expect(reply.contextUsed).toBe(1500);
    expect(reply.requests).toEqual([{ readTokens: 800, cachedTokens: 200, writeTokens: 500 }]);
  });

  it("refuses a second turn while one runs, and keeps what was written when stopped", async () => {
    const session = new ChatSession();
    let release = (): void => undefined;
    const hold = new Promise<void>((resolve) => {
      release = resolve;
    });
    const scripted = model([{ pieces: ["Part one. ", "Part two."], hold, holdAfter: 1 }]);
    const running = answer(session, scripted, "q");
    await when(session, (entry) => entry.content === "Part one. ");
    await expect(session.send(scripted, { display: "again", content: "again" }, options())).rejects.toThrow(
      "A reply is still being written",
    );
    session.stop();
    const reply = await running;
    release();
    expect(reply).toMatchObject({ status: "stopped", content: "Part one. " });
  });

  it.each([
    ["a network failure", { error: new Error("The connection was lost.") }, "The connection was lost."],
    ["a second cut-off call", { error: new ToolCallCutOffError() }, undefined],
  ])("ends with the failure's sentence: %s", async (_name, script, sentence) => {
    const session = new ChatSession();
    const scripted = model([script, { error: new ToolCallCutOffError() }]);
    const reply = await answer(session, scripted, "q");
    expect(reply.status).toBe("error");
    expect(reply.error).toBe(sentence ?? tooLongStepSentence(1024));
  });

  it("shows a failed or stopped preparation on the answer", async () => {
    const session = new ChatSession();
    const scripted = model([]);
    await session.sendPrepared(
      scripted,
      "read https://x.test",
      "Opening the link…",
      () => Promise.reject(new Error("Blocked address")),
      options(),
    );
    expect(session.entries[1]).toMatchObject({ status: "error", error: "Blocked address" });

    const stopping = session.sendPrepared(
      scripted,
      "again",
      "Opening the link…",
      (signal) =>
        new Promise((_resolve, reject) => signal.addEventListener("abort", () => reject(new Error("aborted")))),
      options(),
    );
    expect(session.entries[3]).toMatchObject({ status: "preparing", note: "Opening the link…" });
    session.stop();
    await stopping;
    expect(session.entries[3]?.status).toBe("stopped");
    expect(scripted.requests).toHaveLength(0);
  });

  it("tells the model what its last answer read and did", async () => {
    const session = new ChatSession();
    const search = fakeTools(["web_search"], {
      run: () => ({ content: "found", sources: [{ n: 1, title: "News", url: "https://news.test/" }] }),
    });
    const scripted = model([
      { calls: [call("web_search", { query: "q" })] },
      { text: "Answer [1]" },
      { text: "Sure." },
    ]);
    await answer(session, scripted, "first", { tools: search });
    await answer(session, scripted, "second");
    const user = scripted.requests[2]?.messages.at(-1);
    expect(user?.content).toBe(
      "second\n\n(From the app, not the user: About your last answer: Pages you read for it: News https://news.test/. Steps you took: Ran web_search.)",
    );
    expect(session.entries[2]?.content).toBe(user?.content);
  });

  it.each([
    ["a complete app note", "(From the app, not the user: nothing to say.)", NOTHING_MADE_SENTENCE],
    ["a note among words", "Here. (From the app, not the user: x.) Done.", "Here. Done."],
    ["a picture this answer did not make", "Look: ![cat](picture:abc) nice", "Look: nice"],
  ])("cleans the finished answer: %s", async (_name, text, content) => {
    const session = new ChatSession();
    const reply = await answer(session, model([{ text }]), "q");
    expect(reply.content).toBe(content);
    expect(reply.display).toBe(content);
  });

  it("fails a message too long for the context without asking the model", async () => {
    const session = new ChatSession();
    const scripted = model([]);
    const reply = await answer(session, scripted, "x".repeat(30000), { contextTokens: 4096 });
    expect(reply).toMatchObject({
      status: "error",
      error:
        "This message is too long for the model's context (4096 tokens). Attach less, or choose a larger context in Settings → Model settings.",
    });
    expect(scripted.requests).toHaveLength(0);
  });

  it("leaves old turns out when they do not fit, and says so in the instructions", async () => {
    const session = new ChatSession();
    // Words that never repeat, so that the repetition guard stays quiet.
    const words = (from: number): string => Array.from({ length: 400 }, (_, index) => `w${from + index}`).join(" ");
    const scripted = model(Array.from({ length: 9 }, (_, index) => ({ text: words(index * 1000) })));
    for (let index = 0; index < 8; index += 1)
      await answer(session, scripted, `question ${index} ${words(index * 1000 + 500)}`, { contextTokens: 8192 });
    const reply = await answer(session, scripted, "and now?", { contextTokens: 8192 });
    const request = scripted.requests.at(-1);
    expect(reply.historyLeftOut).toBeGreaterThan(0);
    expect(request?.messages.length).toBe(2 + 16 - (reply.historyLeftOut ?? 0));
    expect(request?.messages[0]?.content).toMatch(/earlier messages are not shown to you/);
  });
});

// ---- tool rounds ----------------------------------------------------------------------------------

describe("tool rounds", () => {
  it("runs a call, feeds its result back and drops the words before it", async () => {
    const session = new ChatSession();
    const tools = fakeTools(["lookup"], {
      run: (made, context) => ({
        content: `looked up ${made.arguments}`,
        sources: [{ n: context.firstSource, title: "Doc", url: "https://doc.test/" }],
        step: "Looked it up",
      }),
    });
    const scripted = model([
      { text: "Let me check.", calls: [call("lookup", { term: "x" })] },
      { text: "It is x [1]." },
    ]);
    const reply = await answer(session, scripted, "what is x?", { tools });
    expect(reply).toMatchObject({ status: "done", content: "It is x [1].", steps: ["Looked it up"] });
    expect(reply.sources).toEqual([{ n: 1, title: "Doc", url: "https://doc.test/" }]);
    const second = scripted.requests[1];
    expect(second?.messages.slice(2)).toEqual([
      { role: "assistant", content: "Let me check.", toolCalls: [call("lookup", { term: "x" })] },
      { role: "tool", content: 'looked up {"term":"x"}', toolCallId: "call_lookup" },
    ]);
    expect(second?.messages[0]?.content).toBe(`BASE ${TOOL_USE_PLAIN}`);
    expect(session.hasExternalContent).toBe(true);
  });

  it("takes a tool call written as JSON text", async () => {
    const session = new ChatSession();
    const tools = fakeTools(["web_search"]);
    const scripted = model([{ text: '{"name": "web_search", "arguments": {"query": "weather"}}' }, { text: "Sunny." }]);
    const reply = await answer(session, scripted, "weather?", { tools });
    expect(tools.ran).toEqual([{ id: "text_0", name: "web_search", arguments: '{"query":"weather"}' }]);
    expect(reply.content).toBe("Sunny.");
    expect(scripted.requests[0]?.messages[0]?.content).toBe(`BASE ${TOOL_USE_WEB}`);
  });

  it("notes the last steps, nudges a model that keeps calling tools twice, then stops it", async () => {
    const session = new ChatSession();
    const tools = fakeTools(["lookup"]);
    const again = (n: number): Script => ({ calls: [call("lookup", { n }, `c${n}`)] });
    const scripted = model([
      again(1),
      again(2),
      again(3),
      again(4),
      again(5),
      { text: '{"name": "lookup", "arguments": {"n": 6}}' },
    ]);
    const reply = await answer(session, scripted, "dig", { tools });
    expect(tools.ran).toHaveLength(3);
    const messages = scripted.requests[3]?.messages ?? [];
    const toolMessages = messages.filter((message) => message.role === "tool").map((message) => message.content);
    expect(toolMessages).toEqual([
      "result of lookup",
      `result of lookup\n\n${ONE_STEP_LEFT_NOTE}`,
      `result of lookup\n\n${LAST_STEP_NOTE}`,
    ]);
    // First nudge: the dropped call answered as not run; second: a user note; then no tools at all.
    expect(scripted.requests[4]?.messages.at(-1)).toEqual({ role: "tool", content: NOT_RUN_NOTICE, toolCallId: "c4" });
    expect(scripted.requests[5]?.messages.at(-1)).toEqual({ role: "user", content: NO_TOOLS_NOTE });
    expect(scripted.requests[4]?.tools).toBeDefined();
    expect(scripted.requests[5]?.tools).toBeUndefined();
    expect(reply).toMatchObject({
      status: "done",
      outOfSteps: true,
      content:
        "I used all 3 steps without writing the answer. Ask again with a narrower question, or tell me which part to answer first.",
    });
  });

  it("does not run the same search twice in one answer", async () => {
    const session = new ChatSession();
    const tools = fakeTools(["web_search"]);
    const scripted = model([
      { calls: [call("web_search", { query: "Rust release" }, "a")] },
      { calls: [call("web_search", { query: "  rust RELEASE " }, "b")] },
      { text: "Done." },
    ]);
    await answer(session, scripted, "q", { tools });
    expect(tools.ran).toHaveLength(1);
    expect(scripted.requests[2]?.messages.at(-1)?.content).toMatch(/^You already ran this exact call in this answer/);
  });

  it.each([
    [
      "a failing tool",
      { run: () => Promise.reject(new Error("boom")) },
      "The tool failed: boom. Answer without it and say so.",
      "Failed: Ran lookup (boom)",
    ],
    [
      "a result marked failed",
      { run: () => ({ content: "nothing", failed: true }) },
      "nothing",
      "Didn't work: Ran lookup",
    ],
    ["a refusal", { decide: () => ({ refuse: "Not here." }) }, "Not here.", undefined],
    [
      "garbled arguments",
      { decide: () => ({ go: "never" }) },
      'This lookup call was cut off: its arguments contain tool-call markup ("<tool_call>"), so nothing was done. Call lookup again with the complete arguments in one call.',
      "Asked for the lookup request again (it came out garbled)",
    ],
  ])("answers the model with a tool message for %s", async (name, behaviour, message, step) => {
    const session = new ChatSession();
    const tools = fakeTools(["lookup"], behaviour);
    const args = name === "garbled arguments" ? '{"q": "<tool_call>x"}' : { q: 1 };
    const scripted = model([{ calls: [call("lookup", args)] }, { text: "Answer." }]);
    const reply = await answer(session, scripted, "q", { tools });
    expect(scripted.requests[1]?.messages.at(-1)?.content).toBe(message);
    expect(reply.status).toBe("done");
    expect(reply.steps?.[0]).toBe(step);
  });

  it("makes a refusal that answers part of the answer, without another request", async () => {
    const session = new ChatSession();
    const tools = fakeTools(["make_video"], {
      decide: () => ({ refuse: "Videos need the image engine.", answer: true }),
    });
    const scripted = model([{ text: "Sure, making it.", calls: [call("make_video", {})] }]);
    const reply = await answer(session, scripted, "video please", { tools });
    expect(reply.content).toBe("Videos need the image engine.");
    expect(scripted.requests).toHaveLength(1);
  });

  it("repairs arguments, keeps a tool's brief in the history and stops after a final result", async () => {
    const session = new ChatSession();
    const tools = fakeTools(["write"], { run: () => ({ content: "written", brief: '{"file":"a.md"}', final: true }) });
    const scripted = model([{ calls: [call("write", '{"file": "a.md", "text": "long",}')] }]);
    await answer(session, scripted, "write it", { tools });
    expect(tools.ran[0]?.arguments).toBe('{"file":"a.md","text":"long"}');
    expect(scripted.requests).toHaveLength(1);
  });

  it("refuses a tool that no set offers", async () => {
    const session = new ChatSession();
    const tools = fakeTools(["lookup"]);
    const scripted = model([{ calls: [call("teleport", {})] }, { text: "ok" }]);
    await answer(session, scripted, "q", { tools, canAsk: true });
    expect(scripted.requests[1]?.messages.at(-1)?.content).toBe('There is no tool named "teleport".');
  });

  it("hides a set behind its opener until the model asks for it", async () => {
    const session = new ChatSession();
    const documents = fakeTools(["create_document"], { maxRounds: 5 });
    const opener = new OpenerTool(
      {
        opener: "use_documents",
        about: "make a file",
        step: "Opened the document tools",
        hint: "Use create_document.",
        writesNext: true,
      },
      documents,
    );
    const scripted = model([
      { calls: [call("create_document", {}, "early")] },
      { calls: [call("use_documents", {}, "open")] },
      { calls: [call("create_document", { title: "T" }, "make")] },
      { text: "Made it." },
    ]);
    await answer(session, scripted, "make a pdf", { tools: opener, thinking: true });
    expect(scripted.requests[0]?.tools?.map((spec) => spec.name)).toEqual(["use_documents"]);
    expect(scripted.requests[1]?.messages.at(-1)?.content).toBe("Call use_documents first.");
    expect(scripted.requests[2]?.messages.at(-1)?.content).toBe(
      "The tools are ready: create_document.\nUse create_document.",
    );
    expect(scripted.requests[2]?.thinking).toBe(false);
    expect(scripted.requests[2]?.tools?.map((spec) => spec.name)).toEqual(["create_document"]);
    // The document set's own limit of 5 steps applies once it is open: no last-step note at step 3.
    expect(scripted.requests[3]?.messages.at(-1)?.content).toBe("result of create_document");
    expect(documents.ran).toHaveLength(1);
  });
});

// ---- recoveries -----------------------------------------------------------------------------------

describe("recoveries", () => {
  it("asks again for a shorter step once a tool call was cut off", async () => {
    const session = new ChatSession();
    const tools = fakeTools(["create_document"]);
    const scripted = model([{ text: "Writing", error: new ToolCallCutOffError() }, { text: "Shorter answer." }]);
    const reply = await answer(session, scripted, "long doc", { tools });
    expect(reply).toMatchObject({
      content: "Shorter answer.",
      steps: ["A step was too long to finish; asked for a shorter one"],
    });
    expect(scripted.requests[1]?.messages.slice(-2)).toEqual([
      { role: "assistant", content: "Writing" },
      { role: "user", content: cutOffRetryNote(1024) },
    ]);
  });

  it("completes a cut-off document in parts and runs the call with the whole text", async () => {
    const session = new ChatSession();
    const tools = fakeTools(["create_document"]);
    const cut = '{"title": "Plan", "formats": ["pdf"], "content": "# Plan\\n## Intro\\nFirst part.\\nHalf a li';
    const scripted = model([
      { calls: [call("create_document", cut, "doc")], usage: { completionTokens: 1024 } },
      { text: `First part.\n## Middle\n${"More text. ".repeat(200).trim()}` },
      { text: "## Middle\nrepeated\n## End\nLast words." },
      { text: "Thanks, that was all." },
    ]);
    const reply = await answer(session, scripted, "write the plan", { tools });
    expect(tools.ran[0]?.name).toBe("create_document");
    const args = JSON.parse(tools.ran[0]?.arguments ?? "{}") as { title: string; content: string; formats: string[] };
    expect(args.title).toBe("Plan");
    expect(args.formats).toEqual(["pdf"]);
    expect(args.content).toBe(
      `# Plan\n## Intro\nFirst part.\n\n## Middle\n${"More text. ".repeat(200).trim()}\n\n## End\nLast words.`,
    );
    expect(reply.steps?.[0]).toBe("create_document was longer than one step; wrote the rest in parts");
    const writer = scripted.requests[1];
    expect(writer?.toolChoice).toBe("none");
    expect(writer?.maxTokens).toBe(1024);
    expect(writer?.messages.at(-1)?.content).toMatch(
      /The sections already written: "Intro"\. It ends with:\n"""\n# Plan\n## Intro\nFirst part\.\n"""/,
    );
    expect(scripted.requests[1]?.messages.at(-2)?.toolCalls?.[0]?.arguments).toBe("{}");
  });

  it("asks for a tool's write step in a turn without tools, the prompt as the app's message", async () => {
    const session = new ChatSession();
    const written: string[] = [];
    const tools = fakeTools(["lookup", "create_document"], {
      run: async (made, context) => {
        if (made.name === "lookup") return { content: "Costs rose by a third." };
        written.push(await context.write("(From the app, not the user: now write section 1 of 1.)"));
        return { content: "Made Review.docx.", final: true };
      },
    });
    const scripted = model([
      { text: "Looking.", calls: [call("lookup", { term: "costs" })] },
      { calls: [call("create_document", { title: "Review", outline: [{ title: "Costs" }] })] },
      { text: "## Costs\nThey rose." },
    ]);
    await answer(session, scripted, "write the review", { tools });
    expect(written).toEqual(["## Costs\nThey rose."]);
    const writer = scripted.requests[2];
    expect(writer?.tools).toBeUndefined();
    expect(writer?.toolChoice).toBeUndefined();
    // Providers refuse tool calls and results in a request that offers no tools; what they found stays.
    expect(writer?.messages.slice(1)).toEqual([
      { role: "user", content: "write the review" },
      { role: "assistant", content: "Looking." },
      { role: "user", content: "(From the app, not the user: Costs rose by a third.)" },
      { role: "user", content: "(From the app, not the user: now write section 1 of 1.)" },
    ]);
  });

  it("tells the model to make another cut-off call smaller", async () => {
    const session = new ChatSession();
    const tools = fakeTools(["write_file"]);
    const scripted = model([
      { calls: [call("write_file", '{"path": "a.txt", "text": "abc', "w")], usage: { completionTokens: 1024 } },
      { text: "I'll split it." },
    ]);
    const reply = await answer(session, scripted, "write", { tools });
    expect(tools.ran).toHaveLength(0);
    expect(scripted.requests[1]?.messages.at(-1)?.content).toBe(cutOffNotice("write_file", 1024));
    expect(reply.steps).toEqual(["write_file was too long for one step; asked for smaller parts"]);
  });

  it("asks a model that only reasoned for the answer, once, without thinking", async () => {
    const session = new ChatSession();
    const scripted = model([{ reasoning: ["Let me think", " about it."] }, { text: "42." }]);
    const reply = await answer(session, scripted, "meaning?", { thinking: true });
    expect(reply).toMatchObject({ content: "42.", thinking: "Let me think about it." });
    expect(scripted.requests[0]?.thinking).toBe(true);
    expect(scripted.requests[1]?.thinking).toBe(false);
    expect(scripted.requests[1]?.messages.slice(-2)).toEqual([
      { role: "assistant", content: "Let me think about it." },
      { role: "user", content: REASONING_RETRY_NOTE },
    ]);
  });

  it("says it ran out of room when only reasoning fitted", async () => {
    const session = new ChatSession();
    const scripted = model([
      { reasoning: ["long thoughts"], usage: { completionTokens: 1024 } },
      { usage: { completionTokens: 1024 } },
    ]);
    const reply = await answer(session, scripted, "hard", { thinking: true });
    expect(reply.content).toBe(RAN_OUT_OF_ROOM_SENTENCE);
  });

  it("marks an answer cut short by the length limit", async () => {
    const session = new ChatSession();
    const reply = await answer(
      session,
      model([{ text: "A long answer that", usage: { completionTokens: 1024 } }]),
      "q",
    );
    expect(reply).toMatchObject({ status: "done", cutShort: true });
  });

  it("insists once on a tool when the reply only claims a file", async () => {
    const session = new ChatSession();
    const tools = fakeTools(["create_document"]);
    const scripted = model([
      { text: "I have created the PDF file for you." },
      { calls: [call("create_document", { title: "x" })] },
      { text: "Here it is." },
    ]);
    const reply = await answer(session, scripted, "make a pdf", {
      tools,
      insistOnTool: (text) => text.includes("created"),
    });
    expect(scripted.requests[1]?.toolChoice).toBe("required");
    expect(scripted.requests[1]?.messages).toHaveLength(2);
    expect(reply.content).toBe("Here it is.");
  });

  it("makes the required first call itself when the model writes instead", async () => {
    const session = new ChatSession();
    const tools = fakeTools(["web_search", "fetch_url"]);
    const fallback = (): ToolCall => call("web_search", { query: "rust latest" }, "app_search");
    const scripted = model([{ text: "x".repeat(800) }, { text: "Rust 9 is out." }]);
    const reply = await answer(session, scripted, "/web rust latest", {
      tools,
      requireTool: { fallback, only: ["web_search"] },
    });
    expect(scripted.requests[0]?.toolChoice).toBe("required");
    expect(scripted.requests[0]?.tools?.map((spec) => spec.name)).toEqual(["web_search"]);
    expect(scripted.aborted[0]).toBe(true);
    expect(tools.ran).toEqual([fallback()]);
    expect(scripted.requests[1]?.messages.at(-2)).toMatchObject({ role: "assistant", content: "" });
    expect(reply.content).toBe("Rust 9 is out.");
  });

  it("stops a model that repeats itself and keeps the text before the loop", async () => {
    const session = new ChatSession();
    const line = "- The same long line of text again\n";
    // Pieces of 7 characters: the guard's first look (16 pieces) sees exactly three whole lines.
    const scripted = model([{ text: `Intro.\n${line.repeat(40)}`, pieceSize: 7 }]);
    const reply = await answer(session, scripted, "q");
    expect(reply).toMatchObject({
      status: "error",
      error: "The model kept repeating itself, so it was stopped. Try again, or choose a larger model.",
      content: `Intro.\n${line}`.trimEnd(),
    });
    expect(scripted.aborted[0]).toBe(true);
  });

  it("lets a finishing check send the model back once more", async () => {
    const session = new ChatSession();
    let checks = 0;
    const tools = fakeTools(["edit_file"], {
      finish: async () => {
        checks += 1;
        return checks === 1
          ? { again: "the tests fail: fix them.", step: "Checked: 1 failure" }
          : { step: "Checked: all pass" };
      },
    });
    const scripted = model([{ text: "Done editing." }, { text: "Fixed the tests." }]);
    const reply = await answer(session, scripted, "fix", { tools });
    expect(scripted.requests[1]?.messages.slice(-2)).toEqual([
      { role: "assistant", content: "Done editing." },
      { role: "user", content: "(From the app, not the user: the tests fail: fix them.)" },
    ]);
    expect(reply).toMatchObject({ content: "Fixed the tests.", steps: ["Checked: 1 failure", "Checked: all pass"] });
  });

  it("sends an answer back once when the answer check finds a fault", async () => {
    const session = new ChatSession();
    const answerCheck = vi.fn(() => ({ note: "write it in C.", step: "Wrote the code again", doing: "Rewriting…" }));
    const scripted = model([{ text: "```python\nprint(1)\n```" }, { text: '```c\nputs("1");\n```' }]);
    const reply = await answer(session, scripted, "in C please", { answerCheck });
    expect(answerCheck).toHaveBeenCalledTimes(1);
    expect(answerCheck.mock.calls[0]).toEqual(["```python\nprint(1)\n```", "BASE\nin C please"]);
    expect(reply).toMatchObject({ content: '```c\nputs("1");\n```', steps: ["Wrote the code again"] });
  });

  it("reports an answer that only ran tools as unfinished", async () => {
    const session = new ChatSession();
    const tools = fakeTools(["lookup"]);
    const reply = await answer(session, model([{ calls: [call("lookup", {})] }, { text: "" }]), "q", { tools });
    expect(reply.content).toBe("I didn't finish this. What I did: Ran lookup. Tell me how to continue.");
  });
});

// ---- approvals and questions ---------------------------------------------------------------------

describe("approvals and questions", () => {
  const webAsk = (): ToolDecision => ({
    ask: "Search the web",
    doing: "Searching",
    remember: { key: "web", label: "Always allow web lookups" },
  });

  it("shows a card and runs the call once allowed", async () => {
    const session = new ChatSession();
    const onAllow = vi.fn();
    const tools = fakeTools(["web_search"], { decide: () => ({ ...webAsk(), onAllow }) });
    const scripted = model([{ calls: [call("web_search", { query: "q" })] }, { text: "Found." }]);
    const running = answer(session, scripted, "q", { tools });
    const card = await when(session, (entry) => entry.status === "asking");
    expect(card).toMatchObject({
      ask: "Search the web",
      askAlways: "Always allow web lookups",
      askAllowLabel: "Allow once",
    });
    session.decideTool(true);
    const reply = await running;
    expect(onAllow).toHaveBeenCalledTimes(1);
    expect(tools.ran).toHaveLength(1);
    expect(reply.ask).toBeUndefined();
    expect(reply.steps).toEqual(["Search the web"]);
  });

  it("tells the model when the user declines", async () => {
    const session = new ChatSession();
    const tools = fakeTools(["web_search"], { decide: webAsk });
    const scripted = model([{ calls: [call("web_search", { query: "q" })] }, { text: "From memory." }]);
    const running = answer(session, scripted, "q", { tools });
    await when(session, (entry) => entry.status === "asking");
    session.decideTool(false);
    const reply = await running;
    expect(tools.ran).toHaveLength(0);
    expect(reply.steps).toEqual(["Declined: Search the web"]);
    expect(scripted.requests[1]?.messages.at(-1)?.content).toMatch(
      /^The user declined this tool call, so there are no results\./,
    );
  });

  it("remembers “Always allow” and asks no more for that kind", async () => {
    const session = new ChatSession();
    const kept = new Set<string>();
    const permissions = { allows: (key: string) => kept.has(key), allowAlways: (key: string) => void kept.add(key) };
    const tools = fakeTools(["web_search"], { decide: webAsk });
    const scripted = model([
      { calls: [call("web_search", { query: "a" })] },
      { text: "A." },
      { calls: [call("web_search", { query: "b" })] },
      { text: "B." },
    ]);
    const first = answer(session, scripted, "a", { tools, permissions });
    await when(session, (entry) => entry.status === "asking");
    session.decideTool("always");
    await first;
    expect([...kept]).toEqual(["web"]);
    const asked = vi.fn();
    session.listener = () => {
      if (session.entries.at(-1)?.status === "asking") asked();
    };
    await answer(session, scripted, "b", { tools, permissions });
    expect(asked).not.toHaveBeenCalled();
    expect(tools.ran).toHaveLength(2);
  });

  it("runs a reviewed call with the user's edits and tells the model", async () => {
    const session = new ChatSession();
    const tools = fakeTools(["send_mail"], {
      decide: () => ({
        ask: "Send the mail",
        review: { title: "Mail", fields: ["to"] },
        remember: { key: "mail", label: "Always allow mail" },
        edit: (values) => JSON.stringify({ to: values?.to ?? "bob@x.test" }),
      }),
    });
    const scripted = model([{ calls: [call("send_mail", { to: "bob@x.test" })] }, { text: "Sent." }]);
    const running = answer(session, scripted, "mail bob", { tools });
    const card = await when(session, (entry) => entry.status === "asking");
    expect(card.askAlways).toBeUndefined();
    expect(card.review).toEqual({ title: "Mail", fields: ["to"] });
    session.decideTool("always", { to: "alice@x.test" });
    await running;
    expect(tools.ran[0]?.arguments).toBe('{"to":"alice@x.test"}');
    expect(tools.contexts[0]?.choices).toEqual({ to: "alice@x.test" });
    expect(scripted.requests[1]?.messages.at(-1)?.content).toBe(
      'The user edited your draft before it ran; what ran: {"to":"alice@x.test"}\n\nresult of send_mail',
    );
  });

  it("leaves the answer stopped, with the call not run, when stopped at the card", async () => {
    const session = new ChatSession();
    const tools = fakeTools(["web_search"], { decide: webAsk });
    const running = answer(session, model([{ calls: [call("web_search", {})] }]), "q", { tools });
    await when(session, (entry) => entry.status === "asking");
    session.stop();
    const reply = await running;
    expect(reply.status).toBe("stopped");
    expect(tools.ran).toHaveLength(0);
  });

  const questions = {
    questions: [
      {
        question: "Which format?",
        header: "Format",
        options: ["PDF", { label: "Word", description: "A .docx file" }, "pdf"],
      },
      { question: "Only one option?", options: ["Yes"] },
    ],
  };

  it("asks the user, passes the answers on and refuses a second question", async () => {
    const session = new ChatSession();
    const scripted = model([
      { text: "Before I start:", calls: [call("ask_user", questions, "ask1")] },
      { calls: [call("ask_user", questions, "ask2")] },
      { text: "Making a Word file." },
    ]);
    const running = answer(session, scripted, "make my resume", { canAsk: true });
    const asking = await when(session, (entry) => entry.status === "question");
    expect(asking.questions).toEqual([
      {
        question: "Which format?",
        header: "Format",
        options: [{ label: "PDF" }, { label: "Word", description: "A .docx file" }],
      },
    ]);
    expect(asking.questionsIntro).toBe("Before I start:");
    session.answerQuestions([{ chosen: ["Word"], other: "two pages" }]);
    const reply = await running;
    expect(scripted.requests[0]?.messages[0]?.content).toBe(`BASE ${TOOL_USE_PLAIN} ${ASK_USER_PARAGRAPH}`);
    expect(scripted.requests[1]?.messages.at(-1)?.content).toBe(
      "The user answered:\n- Which format? → Word; two pages\nGo ahead with these answers; do not ask again.",
    );
    expect(scripted.requests[2]?.messages.at(-1)?.content).toBe(
      `You already asked the user in this answer. Go ahead with what you know.\n\n${ONE_STEP_LEFT_NOTE}`,
    );
    expect(reply).toMatchObject({ content: "Making a Word file.", steps: ["Asked “Which format?” → Word; two pages"] });
    expect(reply.questionsIntro).toBeUndefined();
  });

  it("puts the words before the question back when the user stops", async () => {
    const session = new ChatSession();
    const running = answer(session, model([{ text: "Before I start:", calls: [call("ask_user", questions)] }]), "q", {
      canAsk: true,
    });
    await when(session, (entry) => entry.status === "question");
    session.stop();
    const reply = await running;
    expect(reply).toMatchObject({ status: "stopped", content: "Before I start:" });
  });

  it("refuses ask_user with the turn's refusal", async () => {
    const session = new ChatSession();
    const scripted = model([{ calls: [call("ask_user", questions)] }, { text: "Here it is in 50 words." }]);
    await answer(session, scripted, "in 50 words", { canAsk: true, askRefusal: "Just write it." });
    expect(scripted.requests[1]?.messages.at(-1)?.content).toBe("Just write it.");
  });
});

// ---- exclusive holds ------------------------------------------------------------------------------

describe("exclusive holds", () => {
  it("makes a second chat wait for the browser until the first chat's turn ends", async () => {
    const hold = new ExclusiveHold();
    const first = new ChatSession();
    const second = new ChatSession();
    const browser = fakeTools(["browser_open"]);
    let release = (): void => undefined;
    const firstDone = new Promise<void>((resolve) => {
      release = resolve;
    });
    const firstModel = model([{ calls: [call("browser_open", {})] }, { text: "Opened.", hold: firstDone }]);
    const secondModel = model([{ calls: [call("browser_open", {})] }, { text: "Mine too." }]);
    const running = answer(first, firstModel, "open", {
      tools: holdToolSet(browser, hold, "one", "Waiting for the other chat to finish with the browser…"),
    });
    await when(first, (entry) => entry.status === "waiting" && entry.note === "Reading what it found…");
    const waiting = answer(second, secondModel, "open", {
      tools: holdToolSet(browser, hold, "two", "Waiting for the other chat to finish with the browser…"),
    });
    const note = await when(second, (entry) => entry.note === "Waiting for the other chat to finish with the browser…");
    expect(note.status).toBe("preparing");
    expect(browser.ran).toHaveLength(1);
    release();
    await running;
    hold.release("one");
    const reply = await waiting;
    expect(reply.content).toBe("Mine too.");
    expect(browser.ran).toHaveLength(2);
  });
});

// ---- entries without a model ---------------------------------------------------------------------

describe("entries without a model", () => {
  it("adds a finished local answer, replacing the last pair only while it is still last", () => {
    const session = new ChatSession();
    expect(session.addLocalAnswer("/pkg a", "q", "answer a", "Package registries")).toBe(true);
    const [question, reply] = session.entries;
    expect(reply).toMatchObject({ status: "done", byApp: true, modelName: "Package registries", content: "answer a" });
    expect(
      session.addLocalAnswer("/pkg b", "q", "answer b", "Package registries", [], {
        question: question!,
        answer: reply!,
      }),
    ).toBe(true);
    expect(session.entries.map((entry) => entry.display)).toEqual(["/pkg b", "answer b"]);
    expect(
      session.addLocalAnswer("/pkg c", "q", "answer c", "Package registries", [], {
        question: question!,
        answer: reply!,
      }),
    ).toBe(false);
  });

  it("restores saved entries and starts the history again from the beginning", () => {
    const session = new ChatSession();
    session.historyFrom = 6;
    expect(
      session.restore([
        { id: 9, role: "user", display: "a", content: "a" },
        { id: 9, role: "assistant", display: "A", content: "A", status: "done" },
        { id: 9, role: "user", display: "b", content: "b" },
      ]),
    ).toBe(true);
    expect(session.entries.map((entry) => entry.id)).toEqual([1, 2, 3, 4]);
    expect(session.entries[3]?.error).toBe("Not answered: the app was closed before the reply finished.");
    expect(session.historyFrom).toBe(0);
    expect(session.nextId).toBe(5);
  });
});

/** @vitest-environment happy-dom */
import { afterEach, describe, expect, it } from "vitest";
import { isToolCallCutOff } from "../engine/errors";
import type { ModelAdapter as EngineModelAdapter } from "../engine/types";
import {
  LocalModelAdapter,
  type LocalAdapterOptions,
  type LocalChatRequest,
  type MeasuredTiming,
} from "./localAdapter";
import { fakeShell, gate, type CommandHandler, type FakeShell } from "./testing/shell";
import type { ChatRequest, ToolSpec, Usage } from "./types";
import {
  WARM_PREFIX_KEY,
  WARM_PREFIX_ORDER_KEY,
  WARM_PREFIX_V1_KEY,
  WarmPrefixCache,
  parseWarmPrefix,
} from "./warmPrefix";

let shell: FakeShell | undefined;

afterEach(() => {
  shell?.stop();
  shell = undefined;
  localStorage.clear();
});

const sse = (...values: unknown[]) => values.map((value) => `data: ${JSON.stringify(value)}\n\n`).join("");
const chunk = (delta: Record<string, unknown>, finish: string | null = null) => ({
  choices: [{ index: 0, delta, finish_reason: finish }],
});
const DONE = "data: [DONE]\n\n";
const reply = (...texts: string[]) => sse(...texts.map((text) => chunk({ content: text })), chunk({}, "stop")) + DONE;

// A local_chat that relays each text as one channel message (as the backend's relay passes on the
// engine's writes), then answers null or fails with the backend's sentence.
function relay(texts: string[], error?: string): CommandHandler {
  return (args, send) => {
    for (const text of texts) send(args.onChunk, text);
    if (error !== undefined) throw error;
    return null;
  };
}

const QWEN = {
  id: "qwen3-8b",
  name: "Qwen3 8B",
  family: "qwen3",
  capabilities: ["tools", "thinking"],
  files: ["Qwen3-8B-Q4_K_M.gguf"],
  quant: "Q4_K_M",
  sizeGB: 5,
  sha256: "ab".repeat(32),
};

type Made = { adapter: LocalModelAdapter; stopped: string[]; measured: MeasuredTiming[]; setTime(ms: number): void };

function made(fields: Partial<LocalAdapterOptions> = {}): Made {
  const stopped: string[] = [];
  const measured: MeasuredTiming[] = [];
  let now = 0;
  const adapter = new LocalModelAdapter({
    id: "qwen3-8b",
    label: "Qwen3 8B",
    contextTokens: 8192,
    temperature: () => undefined,
    onStopped: (text) => stopped.push(text),
    onMeasured: (timing) => measured.push(timing),
    sharing: () => false,
    entry: QWEN,
    prefixes: new WarmPrefixCache(),
    clock: () => now,
    ...fields,
  });
  return { adapter, stopped, measured, setTime: (ms) => (now = ms) };
}

type Answer = { text: string; usage: Usage[]; reasoning: string; error?: unknown };

async function answer(adapter: LocalModelAdapter, request: LocalChatRequest): Promise<Answer> {
  const result: Answer = { text: "", usage: [], reasoning: "" };
  const callbacks = {
    onUsage: (usage: Usage) => result.usage.push(usage),
    onReasoning: (text: string) => (result.reasoning += text),
  };
  try {
    for await (const piece of adapter.chat({ ...request, ...callbacks }, new AbortController().signal)) {
      result.text += piece;
    }
  } catch (error) {
    result.error = error;
  }
  return result;
}

const bodies = () => (shell?.calls ?? []).filter((call) => call.name === "local_chat").map((call) => call.args.body);

const WEATHER: ToolSpec = { name: "get_weather", description: "Weather", parameters: { type: "object" } };
const SYSTEM = "You are helpful. Today is Monday, 2026-01-05.";
const hello: ChatRequest = { messages: [{ role: "user", content: "Hello" }], maxTokens: 500 };
const withTools: ChatRequest = {
  messages: [
    { role: "system", content: SYSTEM },
    { role: "user", content: "Weather?" },
  ],
  tools: [WEATHER],
  toolChoice: "required",
  maxTokens: 500,
};

describe("LocalModelAdapter", () => {
  it("is a model the agent loop can use", () => {
    const { adapter } = made();
    const asEngine: EngineModelAdapter = adapter;
    expect(asEngine).toMatchObject({
      kind: "local",
      id: "qwen3-8b",
      label: "Qwen3 8B",
      contextTokens: 8192,
      capabilities: { fim: false, chat: true, costPer1kTokens: 0 },
      thinks: true,
    });
    expect(adapter.available()).toBe(true);
    expect(adapter.runInfo(true, undefined)).toEqual({
      sampling: { temperature: 1, topP: 0.95, topK: 20, minP: 0.05, repeatPenalty: 1.05 },
      model: { file: "Qwen3-8B-Q4_K_M.gguf", quant: "Q4_K_M", sizeGB: 5, sha256: "ab".repeat(32) },
    });
    const mlx = made({ entry: { id: "gemma-mlx", format: "mlx", files: ["config.json", "model.safetensors"] } });
    expect(mlx.adapter.runInfo(false, 0.3)).toMatchObject({ model: { file: "model.safetensors" } });
    expect(mlx.adapter.thinks).toBe(false);
  });

  it("streams through local_chat on the model's role, with the engine's own fields", async () => {
    shell = fakeShell({ local_chat: relay([reply("Hei ", "på deg")]) });
    const { adapter } = made();
    const result = await answer(adapter, { ...withTools, thinking: false });
    expect(result.text).toBe("Hei på deg");
    const [call] = shell.calls;
    expect(call!.args.role).toBe("chat-qwen3-8b");
    expect(call!.args.requestId).toMatch(/^[0-9a-f-]{36}$/);
    expect(call!.args.body).toEqual({
      messages: [
        { role: "system", content: SYSTEM },
        { role: "user", content: "Weather?" },
      ],
      tools: [{ type: "function", function: WEATHER }],
      tool_choice: "required",
      max_tokens: 500,
      temperature: 0.2,
      top_p: 0.95,
      top_k: 40,
      min_p: 0.05,
      repeat_penalty: 1.05,
      dry_multiplier: 0.8,
      repetition_penalty: 1.05,
      stream: true,
      stream_options: { include_usage: true },
      cache_prompt: true,
      chat_template_kwargs: { enable_thinking: false },
      reasoning_effort: "low",
      thinking_budget_tokens: 0,
    });
  });

  it.each<[string, Partial<LocalChatRequest>, number | undefined, Record<string, unknown>]>([
    [
      "thinking with the model's preset",
      { thinking: true },
      undefined,
      { temperature: 1, top_k: 20, chat_template_kwargs: { enable_thinking: true }, reasoning_effort: "medium" },
    ],
    ["the user's temperature", { thinking: true }, 0.7, { temperature: 0.7, top_k: 20 }],
    ["the request's temperature before the user's", { temperature: 0.1 }, 0.7, { temperature: 0.1, top_k: 40 }],
    [
      "the request's own sampling",
      { sampling: { temperature: 0.3, topP: 0.5, topK: 5, minP: 0, repeatPenalty: 1 } },
      0.7,
      { temperature: 0.3, top_p: 0.5, top_k: 5, min_p: 0, repeat_penalty: 1, repetition_penalty: 1 },
    ],
  ])("samples with %s", async (_name, fields, userTemperature, expected) => {
    shell = fakeShell({ local_chat: relay([reply("ok")]) });
    await answer(made({ temperature: () => userTemperature }).adapter, { ...hello, ...fields });
    const [body] = bodies() as Record<string, unknown>[];
    expect(body).toMatchObject(expected);
    expect("thinking_budget_tokens" in body!).toBe(fields.thinking !== true);
  });

  it("hands reasoning on from either form, and counts it towards the live speed", async () => {
    shell = fakeShell({
      local_chat: relay([sse(chunk({ reasoning_content: "Hmm" }), chunk({ content: "<think>more</think>Yes" }))]),
    });
    const result = await answer(made().adapter, hello);
    expect(result).toMatchObject({ text: "Yes", reasoning: "Hmmmore" });

    const thoughts = Array.from({ length: 16 }, (_, index) => chunk({ reasoning_content: `t${index} ` }));
    shell.stop();
    shell = fakeShell({ local_chat: relay([sse(...thoughts, chunk({}, "stop")) + DONE]) });
    const { adapter, setTime } = made();
    let time = 0;
    const thinking = { ...hello, onReasoning: () => setTime((time += 100)) };
    for await (const _piece of adapter.chat(thinking, new AbortController().signal)) continue;
    expect(adapter.liveTokPerSec).toBe(10);
  });

  describe("after a failure", () => {
    const REFUSED = "Chat request failed (HTTP 400): tools param requires --jinja flag";
    it.each<[string, ChatRequest, string[], string | undefined, number, string, string | undefined]>([
      ["retries once without tools when the tools were refused", withTools, [], REFUSED, 2, "Again", undefined],
      [
        "retries when the template does not match",
        withTools,
        [],
        "Chat request failed (HTTP 500): Value does not match the expected output format",
        2,
        "Again",
        undefined,
      ],
      ["does not retry once text was shown", withTools, [sse(chunk({ content: "Sta" }))], REFUSED, 1, "Sta", REFUSED],
      ["does not retry a request without tools", hello, [], REFUSED, 1, "", REFUSED],
      [
        "does not retry another failure",
        withTools,
        [],
        "The model isn't responding. Try again, or load it again on the Running page.",
        1,
        "",
        "The model isn't responding. Try again, or load it again on the Running page.",
      ],
    ])("%s", async (_name, request, firstPieces, firstError, calls, text, error) => {
      let count = 0;
      shell = fakeShell({
        local_chat: (args, send) => {
          count += 1;
          return count === 1 ? relay(firstPieces, firstError)(args, send) : relay([reply("Again")])(args, send);
        },
      });
      const result = await answer(made().adapter, request);
      expect(result.text).toBe(text);
      expect(result.error === undefined ? undefined : (result.error as Error).message).toBe(error);
      const sent = bodies() as Record<string, unknown>[];
      expect(sent).toHaveLength(calls);
      if (calls === 2) {
        expect(sent[0]).toHaveProperty("tools");
        expect(sent[1]).not.toHaveProperty("tools");
        expect(sent[1]).not.toHaveProperty("tool_choice");
      }
    });

    it("turns a cut-off tool call into its own error and never retries it", async () => {
      shell = fakeShell({
        local_chat: relay([sse({ error: { message: "Failed to parse tool call arguments as JSON" } })]),
      });
      const result = await answer(made().adapter, withTools);
      expect(isToolCallCutOff(result.error)).toBe(true);
      expect(bodies()).toHaveLength(1);
    });

    it("tells the manager when the server died while answering", async () => {
      const died = "The model server stopped while answering (it was killed). Load the model again to continue.";
      shell = fakeShell({ local_chat: relay([sse(chunk({ content: "Half" }))], died) });
      const { adapter, stopped } = made();
      const result = await answer(adapter, hello);
      expect((result.error as Error).message).toBe(died);
      expect(stopped).toEqual([died]);
    });
  });

  describe("speeds", () => {
    it.each([
      [16, 100, 10],
      [15, 150, undefined],
      [16, 90, undefined],
    ])("%i pieces %i ms apart give a live speed of %s", async (count, gap, expected) => {
      shell = fakeShell({ local_chat: relay([reply(...Array.from({ length: count }, (_, index) => `w${index} `))]) });
      const { adapter, setTime } = made();
      let time = 0;
      for await (const _piece of adapter.chat(hello, new AbortController().signal)) setTime((time += gap));
      expect(adapter.liveTokPerSec).toBe(expected);
      setTime(time + 5000);
      expect(adapter.liveTokPerSec).toBeUndefined();
    });

    const timed = (promptPerSecond: number, predictedMs: number) =>
      sse(chunk({ content: "Done" }, "stop"), {
        choices: [],
        usage: { prompt_tokens: 512, completion_tokens: 64 },
        timings: {
          prompt_n: 512,
          cache_n: 0,
          prompt_ms: 256,
          prompt_per_second: promptPerSecond,
          predicted_n: 64,
          predicted_ms: predictedMs,
        },
      }) + DONE;

    it("smooths the measured speeds over answers and reports each answer's timing", async () => {
      let count = 0;
      shell = fakeShell({
        local_chat: (args, send) => relay([(count += 1) === 1 ? timed(2000, 1000) : timed(1000, 2000)])(args, send),
      });
      const { adapter, measured } = made();
      const first = await answer(adapter, hello);
      expect(first.usage[0]).toMatchObject({ promptTokens: 512, completionTokens: 64, promptTokPerSec: 2000 });
      expect([adapter.readTokPerSec, adapter.writeTokPerSec]).toEqual([2000, 64]);
      await answer(adapter, hello);
      expect(adapter.readTokPerSec).toBeCloseTo(1600);
      expect(adapter.writeTokPerSec).toBeCloseTo(51.2);
      expect(measured).toEqual([
        { read: { tokens: 512, ms: 256 }, write: { tokens: 64, ms: 1000 } },
        { read: { tokens: 512, ms: 256 }, write: { tokens: 64, ms: 2000 } },
      ]);
    });

    it("keeps no speed measured while another model answered too", async () => {
      shell = fakeShell({ local_chat: relay([timed(2000, 1000)]) });
      const { adapter, measured } = made({ sharing: () => true });
      const result = await answer(adapter, hello);
      expect(result.usage).toHaveLength(1);
      expect([adapter.readTokPerSec, adapter.writeTokPerSec, measured]).toEqual([undefined, undefined, []]);
    });
  });
});

describe("warm prefixes", () => {
  const request = (key: string, shared = false, tools?: ToolSpec[]): ChatRequest => ({
    messages: [
      { role: "system", content: `System of ${key}` },
      { role: "user", content: "Hi" },
    ],
    tools,
    prefix: { key, shared },
  });

  it("keeps the eight most recently used chats, in memory and in storage", () => {
    const cache = new WarmPrefixCache();
    for (let index = 1; index <= 8; index += 1) cache.store(request(`chat-${index}`));
    cache.store(request("chat-1"));
    cache.store(request("chat-9"));
    expect(JSON.parse(localStorage.getItem(WARM_PREFIX_ORDER_KEY)!)).toEqual([
      "chat-9",
      "chat-1",
      "chat-8",
      "chat-7",
      "chat-6",
      "chat-5",
      "chat-4",
      "chat-3",
    ]);
    expect(localStorage.getItem(`${WARM_PREFIX_KEY}chat-2`)).toBeNull();
    expect(parseWarmPrefix(localStorage.getItem(`${WARM_PREFIX_KEY}chat-1`)!)).toEqual({ system: "System of chat-1" });
    expect(cache.lookup("chat-2")).toBeUndefined();
    // A second reader of the same storage sees what the first one left.
    expect(parseWarmPrefix(new WarmPrefixCache().lookup("chat-3"))).toEqual({ system: "System of chat-3" });
  });

  it("writes the default prefix for shared and unkeyed requests, and skips requests without system text", () => {
    const cache = new WarmPrefixCache();
    cache.store(request("chat-1", true, [WEATHER]));
    expect(parseWarmPrefix(cache.lookup("any other chat"))).toEqual({ system: "System of chat-1", tools: [WEATHER] });
    cache.store({ messages: [{ role: "system", content: "Plain" }] });
    expect(parseWarmPrefix(cache.lookup("any other chat"))).toEqual({ system: "Plain" });
    expect(JSON.parse(localStorage.getItem(WARM_PREFIX_ORDER_KEY)!)).toEqual(["chat-1"]);
    cache.store({ messages: [{ role: "user", content: "No system" }] });
    cache.store({ messages: [{ role: "system", content: "" }] });
    expect(parseWarmPrefix(cache.lookup(""))).toEqual({ system: "Plain" });
  });

  it("moves the first form's prefix to the default entry unless one exists", () => {
    localStorage.setItem(WARM_PREFIX_V1_KEY, JSON.stringify({ system: "Older" }));
    expect(parseWarmPrefix(new WarmPrefixCache().lookup("chat-1"))).toEqual({ system: "Older" });
    expect(localStorage.getItem(WARM_PREFIX_V1_KEY)).toBeNull();
    expect(localStorage.getItem(WARM_PREFIX_KEY)).toBe(JSON.stringify({ system: "Older" }));

    localStorage.setItem(WARM_PREFIX_V1_KEY, JSON.stringify({ system: "Oldest" }));
    expect(parseWarmPrefix(new WarmPrefixCache().lookup("chat-1"))).toEqual({ system: "Older" });
    expect(localStorage.getItem(WARM_PREFIX_V1_KEY)).toBeNull();
  });

  it("warms a model with the chat's prefix, dated today, and a one-token answer", async () => {
    shell = fakeShell({ local_chat: relay([reply("A")]) });
    const { adapter } = made();
    await answer(adapter, request("chat-1", false, [WEATHER]));
    await adapter.warmUp("chat-1");
    await adapter.warmUp("chat-2");
    const [, warm, bare] = bodies() as Record<string, unknown>[];
    expect(warm).toMatchObject({ tools: [{ type: "function", function: WEATHER }], max_tokens: 1 });
    expect(warm!.messages).toEqual([
      { role: "system", content: "System of chat-1" },
      { role: "user", content: "Hi" },
    ]);
    expect(bare).toMatchObject({ messages: [{ role: "user", content: "Hi" }], max_tokens: 1 });
    expect(bare).not.toHaveProperty("tools");
  });

  it("fills in today's date and ignores every failure", async () => {
    shell = fakeShell({ local_chat: relay([], "No local model is running for chat") });
    const cache = new WarmPrefixCache();
    cache.store({ messages: [{ role: "system", content: SYSTEM }] });
    await expect(made({ prefixes: cache }).adapter.warmUp("chat-1")).resolves.toBeUndefined();
    const [body] = bodies() as { messages: { content: string }[] }[];
    expect(body!.messages[0]!.content).not.toContain("2026-01-05");
    expect(body!.messages[0]!.content).toMatch(/^You are helpful\. Today is [A-Z][a-z]+, \d{4}-\d{2}-\d{2}\.$/);
  });

  it("stops a running warm-up when the user's answer starts", async () => {
    const cancelled = gate();
    let count = 0;
    shell = fakeShell({
      local_chat: async (args, send) => {
        count += 1;
        if (count === 1) {
          await cancelled.promise;
          return null;
        }
        return relay([reply("Answer")])(args, send);
      },
      local_chat_cancel: () => {
        cancelled.open();
        return null;
      },
    });
    const { adapter } = made();
    const warming = adapter.warmUp("chat-1");
    const result = await answer(adapter, hello);
    await warming;
    expect(result.text).toBe("Answer");
    const names = shell.calls.map((call) => call.name);
    expect(names.filter((name) => name === "local_chat_cancel")).toHaveLength(1);
    expect(shell.calls.find((call) => call.name === "local_chat_cancel")!.args.requestId).toBe(
      shell.calls[0]!.args.requestId,
    );
  });
});

import { describe, expect, it } from "vitest";
import { ANSWER_CUT_OFF, readChatCompletions, readConverse, readMessages, readOllama } from "./readers";
import { everySplit, streamOf } from "./testing/streams";
import type { StreamCallbacks, ToolCall, Usage } from "./types";

type Reader = (
  stream: ReadableStream<Uint8Array>,
  signal: AbortSignal,
  callbacks: StreamCallbacks,
) => AsyncIterable<string>;

interface Outcome {
  text: string;
  reasoning: string;
  calls: ToolCall[][];
  usage: Usage[];
  callText: string[];
  error?: string;
}

// Runs a reader over a stream and records everything it reports.
async function run(
  reader: Reader,
  chunks: Array<string | Uint8Array>,
  options: { signal?: AbortSignal; failure?: Error } = {},
): Promise<Outcome> {
  const outcome: Outcome = { text: "", reasoning: "", calls: [], usage: [], callText: [] };
  const callbacks: StreamCallbacks = {
    onUsage: (usage) => outcome.usage.push(usage),
    onToolCalls: (calls) => outcome.calls.push(calls),
    onToolCallText: (name, text) => outcome.callText.push(`${name}:${text}`),
    onReasoning: (text) => (outcome.reasoning += text),
  };
  try {
    for await (const piece of reader(
      streamOf(chunks, options.failure),
      options.signal ?? new AbortController().signal,
      callbacks,
    )) {
      outcome.text += piece;
    }
  } catch (error) {
    outcome.error = error instanceof Error ? error.message : String(error);
  }
  return outcome;
}

const sse = (...values: unknown[]) => values.map((value) => `data: ${JSON.stringify(value)}\n\n`).join("");
const lines = (...values: unknown[]) => values.map((value) => JSON.stringify(value)).join("\n");

// Every cut of the bytes in two, and byte by byte, gives what the whole stream gives.
async function expectSplitProof(reader: Reader, text: string, expected: Outcome): Promise<void> {
  expect(await run(reader, [text])).toEqual(expected);
  for (const chunks of everySplit(text)) expect(await run(reader, chunks)).toEqual(expected);
}

// ---- Chat Completions ---------------------------------------------------------------------------

const chunk = (delta: Record<string, unknown>, finish: string | null = null) => ({
  id: "chatcmpl-1",
  object: "chat.completion.chunk",
  choices: [{ index: 0, delta, finish_reason: finish }],
  usage: null,
});

const OPENAI_TOOL_REPLY =
  sse(
    chunk({ role: "assistant", content: "" }),
    chunk({ content: "Grüße 😀, " }),
    chunk({ content: "let me check." }),
    chunk({ tool_calls: [{ index: 0, id: "call_abc", type: "function", function: { name: "get_", arguments: "" } }] }),
    chunk({ tool_calls: [{ index: 0, function: { name: "weather", arguments: '{"ci' } }] }),
    chunk({ tool_calls: [{ index: 0, function: { arguments: 'ty":"Oslo"}' } }] }),
    chunk({ tool_calls: [{ index: 1, id: "call_def", function: { name: "web_search", arguments: '{"q":"rain"}' } }] }),
    chunk({}, "tool_calls"),
    {
      id: "chatcmpl-1",
      choices: [],
      usage: { prompt_tokens: 120, completion_tokens: 30, prompt_tokens_details: { cached_tokens: 100 } },
    },
  ) + "data: [DONE]\n\n";

const LOCAL_ENGINE_REPLY =
  sse(
    chunk({ reasoning_content: "Thinking in the field. " }),
    chunk({ content: "<thi" }),
    chunk({ content: "nk>Thinking in tags.</think>" }),
    chunk({ content: "The answer is 42." }),
    {
      choices: [{ index: 0, delta: {}, finish_reason: "stop" }],
      usage: { prompt_tokens: 300, completion_tokens: 8 },
      timings: {
        prompt_n: 300,
        cache_n: 12,
        prompt_ms: 150.4,
        prompt_per_second: 2000,
        predicted_n: 8,
        predicted_ms: 99.6,
      },
    },
  ) + "data: [DONE]";

describe("readChatCompletions", () => {
  it("reads an OpenAI reply with text, two tool calls and usage, however it is cut", async () => {
    await expectSplitProof(readChatCompletions, OPENAI_TOOL_REPLY, {
      text: "Grüße 😀, let me check.",
      reasoning: "",
      calls: [
        [
          { id: "call_abc", name: "get_weather", arguments: '{"city":"Oslo"}' },
          { id: "call_def", name: "web_search", arguments: '{"q":"rain"}' },
        ],
      ],
      usage: [{ promptTokens: 120, completionTokens: 30, cacheReadTokens: 100 }],
      callText: ['get_weather:{"ci', 'get_weather:{"city":"Oslo"}', 'web_search:{"q":"rain"}'],
    });
  });

  it("reads the local engine's reasoning, think tags and timings", async () => {
    await expectSplitProof(readChatCompletions, LOCAL_ENGINE_REPLY, {
      text: "The answer is 42.",
      reasoning: "Thinking in the field. Thinking in tags.",
      calls: [],
      usage: [
        {
          promptTokens: 300,
          completionTokens: 8,
          promptTokPerSec: 2000,
          timing: { readTokens: 300, cachedTokens: 12, readMs: 150, writeTokens: 8, writeMs: 100 },
        },
      ],
      callText: [],
    });
  });

  it("keeps no reading speed for a short prompt and fills missing timings with 0", async () => {
    const outcome = await run(readChatCompletions, [
      sse({
        choices: [{ delta: { content: "hi" }, finish_reason: "stop" }],
        usage: { prompt_tokens: 40 },
        timings: { prompt_n: 40, prompt_per_second: 900 },
      }),
    ]);
    expect(outcome.usage).toEqual([
      {
        promptTokens: 40,
        completionTokens: 0,
        timing: { readTokens: 40, cachedTokens: 0, readMs: 0, writeTokens: 0, writeMs: 0 },
      },
    ]);
  });

  it("names a call without an id by its position and carries Gemini's extra content", async () => {
    const outcome = await run(readChatCompletions, [
      sse(
        chunk({
          tool_calls: [
            {
              function: { name: "web_search", arguments: "{}" },
              extra_content: { google: { thought_signature: "c2ln" } },
            },
          ],
        }),
        chunk({}, "tool_calls"),
      ),
    ]);
    expect(outcome.calls).toEqual([
      [{ id: "call_0", name: "web_search", arguments: "{}", extra: { google: { thought_signature: "c2ln" } } }],
    ]);
    expect(outcome.error).toBeUndefined();
  });

  it("reports an error line and still hands over the calls gathered before it", async () => {
    const outcome = await run(readChatCompletions, [
      sse(
        chunk({ tool_calls: [{ index: 0, id: "c1", function: { name: "fetch_url", arguments: '{"url":' } }] }),
        { error: { message: "Provider returned error", code: 502 } },
        chunk({ content: "never read" }),
      ),
    ]);
    expect(outcome.error).toBe("Provider returned error");
    expect(outcome.text).toBe("");
    expect(outcome.calls).toEqual([[{ id: "c1", name: "fetch_url", arguments: '{"url":' }]]);
  });

  it.each([
    ["a text error", { error: "model not loaded" }, "model not loaded"],
    ["an error without a message", { error: { code: 500 } }, "The model stopped with an error."],
    [
      "the local engine out of memory",
      { error: { message: "Compute error." } },
      "Compute error. The model most likely ran out of memory: choose a smaller context in Settings → Model, or a smaller model.",
    ],
  ])("words %s", async (_name, value, expected) => {
    expect((await run(readChatCompletions, [sse(value)])).error).toBe(expected);
  });

  it("ends at [DONE] even when bytes follow", async () => {
    const outcome = await run(readChatCompletions, [
      sse(chunk({ content: "a" })) + "data: [DONE]\n\n" + sse(chunk({ content: "b" })),
    ]);
    expect(outcome.text).toBe("a");
    expect(outcome.error).toBeUndefined();
  });

  it.each([
    ["a finish reason without [DONE]", sse(chunk({ content: "done" }), chunk({}, "stop")), undefined],
    ["[DONE] without a finish reason", sse(chunk({ content: "done" })) + "data: [DONE]\n\n", undefined],
    ["only usage, no choice", sse({ choices: [], usage: { prompt_tokens: 1, completion_tokens: 0 } }), undefined],
    ["an empty stream", "", undefined],
    ["neither a finish reason nor [DONE]", sse(chunk({ content: "half an ans" })), ANSWER_CUT_OFF],
    [
      "a finish reason followed by an unfinished choice",
      sse(chunk({}, "stop"), chunk({ content: "more" })),
      ANSWER_CUT_OFF,
    ],
  ])("a reply with %s ends with error %s", async (_name, text, error) => {
    expect((await run(readChatCompletions, [text])).error).toBe(error);
  });

  it("reads a last event that has no line break after it", async () => {
    const last = `data: ${JSON.stringify(chunk({ content: " there" }, "stop"))}`;
    const outcome = await run(readChatCompletions, [sse(chunk({ content: "Hello" })) + last]);
    expect(outcome).toEqual({ text: "Hello there", reasoning: "", calls: [], usage: [], callText: [] });
  });

  it("keeps the text and the calls of a cut-off reply", async () => {
    const outcome = await run(readChatCompletions, [
      sse(
        chunk({ content: "Looking" }),
        chunk({ tool_calls: [{ index: 0, id: "x", function: { name: "web_search", arguments: '{"q"' } }] }),
      ),
    ]);
    expect(outcome).toMatchObject({
      text: "Looking",
      error: ANSWER_CUT_OFF,
      calls: [[{ id: "x", name: "web_search", arguments: '{"q"' }]],
    });
  });

  it("passes on the failure of the stream itself", async () => {
    const outcome = await run(readChatCompletions, [sse(chunk({ content: "Hel" }))], {
      failure: new Error("Couldn't reach the provider: connection reset"),
    });
    expect(outcome.text).toBe("Hel");
    expect(outcome.error).toBe("Couldn't reach the provider: connection reset");
  });

  it("stops quietly when aborted and hands over no calls", async () => {
    const controller = new AbortController();
    const stream = streamOf([
      sse(chunk({ content: "first" })),
      sse(chunk({ tool_calls: [{ index: 0, id: "x", function: { name: "web_search", arguments: "{}" } }] })),
    ]);
    const calls: ToolCall[][] = [];
    const pieces: string[] = [];
    for await (const piece of readChatCompletions(stream, controller.signal, {
      onToolCalls: (found) => calls.push(found),
    })) {
      pieces.push(piece);
      controller.abort();
    }
    expect(pieces).toEqual(["first"]);
    expect(calls).toEqual([]);
  });
});

// ---- Messages -----------------------------------------------------------------------------------

const event = (type: string, fields: Record<string, unknown> = {}) =>
  `event: ${type}\ndata: ${JSON.stringify({ type, ...fields })}\n\n`;

const ANTHROPIC_REPLY = [
  event("message_start", {
    message: {
      id: "msg_1",
      role: "assistant",
      usage: { input_tokens: 20, cache_read_input_tokens: 800, cache_creation_input_tokens: 180, output_tokens: 1 },
    },
  }),
  event("content_block_start", { index: 0, content_block: { type: "thinking", thinking: "" } }),
  event("content_block_delta", { index: 0, delta: { type: "thinking_delta", thinking: "hmm" } }),
  event("content_block_stop", { index: 0 }),
  event("content_block_start", { index: 1, content_block: { type: "text", text: "" } }),
  event("ping"),
  event("content_block_delta", { index: 1, delta: { type: "text_delta", text: "Prüfe das Wetter… " } }),
  event("content_block_delta", { index: 1, delta: { type: "text_delta", text: "🌧" } }),
  event("content_block_stop", { index: 1 }),
  event("content_block_start", {
    index: 2,
    content_block: { type: "tool_use", id: "toolu_01", name: "get_weather", input: {} },
  }),
  event("content_block_delta", { index: 2, delta: { type: "input_json_delta", partial_json: "" } }),
  event("content_block_delta", { index: 2, delta: { type: "input_json_delta", partial_json: '{"city": ' } }),
  event("content_block_delta", { index: 2, delta: { type: "input_json_delta", partial_json: '"Oslo"}' } }),
  event("content_block_stop", { index: 2 }),
  event("content_block_start", {
    index: 3,
    content_block: { type: "tool_use", id: "", name: "list_files", input: {} },
  }),
  event("content_block_stop", { index: 3 }),
  event("message_delta", { delta: { stop_reason: "tool_use" }, usage: { output_tokens: 57 } }),
  event("message_stop"),
].join("");

describe("readMessages", () => {
  it("reads a reply with text, tool calls and cache usage, however it is cut", async () => {
    await expectSplitProof(readMessages, ANTHROPIC_REPLY, {
      text: "Prüfe das Wetter… 🌧",
      reasoning: "",
      calls: [
        [
          { id: "toolu_01", name: "get_weather", arguments: '{"city": "Oslo"}' },
          { id: "call_1", name: "list_files", arguments: "{}" },
        ],
      ],
      usage: [{ promptTokens: 1000, completionTokens: 57, cacheReadTokens: 800, cacheWriteTokens: 180 }],
      callText: ['get_weather:{"city": ', 'get_weather:{"city": "Oslo"}'],
    });
  });

  it("reports a cut-off reply without usage when message_stop never came", async () => {
    const cut = ANTHROPIC_REPLY.slice(0, ANTHROPIC_REPLY.indexOf("event: message_delta"));
    const outcome = await run(readMessages, [cut]);
    expect(outcome.error).toBe(ANSWER_CUT_OFF);
    expect(outcome.usage).toEqual([]);
    expect(outcome.text).toBe("Prüfe das Wetter… 🌧");
    expect(outcome.calls).toHaveLength(1);
  });

  it.each([
    ["with a message", { message: "Overloaded" }, "Anthropic: Overloaded"],
    ["without a message", {}, "Anthropic: the request failed"],
  ])("words an error event %s", async (_name, error, expected) => {
    const outcome = await run(readMessages, [
      event("message_start", { message: { usage: {} } }) + event("error", { error }),
    ]);
    expect(outcome.error).toBe(expected);
  });

  it("reads nothing from an empty stream without calling it cut off", async () => {
    expect(await run(readMessages, [""])).toEqual({ text: "", reasoning: "", calls: [], usage: [], callText: [] });
  });
});

// ---- Converse -----------------------------------------------------------------------------------

const BEDROCK_REPLY = sse(
  { type: "messageStart", role: "assistant" },
  { type: "contentBlockDelta", contentBlockIndex: 0, delta: { text: "Ich sehe nach – " } },
  { type: "contentBlockDelta", contentBlockIndex: 0, delta: { text: "einen Moment." } },
  { type: "contentBlockStop", contentBlockIndex: 0 },
  {
    type: "contentBlockStart",
    contentBlockIndex: 1,
    start: { toolUse: { toolUseId: "tooluse_Ab1", name: "get_weather" } },
  },
  { type: "contentBlockDelta", contentBlockIndex: 1, delta: { toolUse: { input: '{"city":' } } },
  { type: "contentBlockDelta", contentBlockIndex: 1, delta: { toolUse: { input: '"Oslo"}' } } },
  { type: "contentBlockStop", contentBlockIndex: 1 },
  { type: "messageStop", stopReason: "tool_use" },
  {
    type: "metadata",
    usage: { inputTokens: 50, outputTokens: 20, totalTokens: 70, cacheReadInputTokens: 900, cacheWriteInputTokens: 0 },
    metrics: { latencyMs: 800 },
  },
);

describe("readConverse", () => {
  it("reads a reply with text, a tool call and usage, however it is cut", async () => {
    await expectSplitProof(readConverse, BEDROCK_REPLY, {
      text: "Ich sehe nach – einen Moment.",
      reasoning: "",
      calls: [[{ id: "tooluse_Ab1", name: "get_weather", arguments: '{"city":"Oslo"}' }]],
      usage: [{ promptTokens: 950, completionTokens: 20, cacheReadTokens: 900 }],
      callText: ['get_weather:{"city":', 'get_weather:{"city":"Oslo"}'],
    });
  });

  it.each([
    [
      "with a message",
      { type: "exception", name: "throttlingException", message: "Too many requests" },
      "Bedrock: Too many requests",
    ],
    ["with only a name", { type: "exception", name: "validationException" }, "Bedrock: validationException"],
    ["with nothing", { type: "exception" }, "Bedrock: the request failed"],
  ])("words an exception %s", async (_name, value, expected) => {
    expect((await run(readConverse, [sse(value)])).error).toBe(expected);
  });

  it("reports a reply cut off before messageStop", async () => {
    const cut = BEDROCK_REPLY.slice(0, BEDROCK_REPLY.indexOf('data: {"type":"messageStop"'));
    const outcome = await run(readConverse, [cut]);
    expect(outcome.error).toBe(ANSWER_CUT_OFF);
    expect(outcome.calls).toEqual([[{ id: "tooluse_Ab1", name: "get_weather", arguments: '{"city":"Oslo"}' }]]);
  });
});

// ---- Ollama -------------------------------------------------------------------------------------

const OLLAMA_REPLY = lines(
  { model: "qwen3", message: { role: "assistant", content: "", thinking: "Let me think. " }, done: false },
  { model: "qwen3", message: { role: "assistant", content: "<think>More thought.</think>Hei på " }, done: false },
  { model: "qwen3", message: { role: "assistant", content: "deg 👋" }, done: false },
  {
    model: "qwen3",
    message: {
      role: "assistant",
      content: "",
      tool_calls: [
        { function: { name: "get_weather", arguments: { city: "Oslo" } } },
        { function: { name: "list_files" } },
        { function: { name: "raw", arguments: '{"a":1}' } },
        { function: { arguments: {} } },
      ],
    },
    done: false,
  },
  {
    model: "qwen3",
    message: { role: "assistant", content: "" },
    done: true,
    done_reason: "stop",
    prompt_eval_count: 512,
    prompt_eval_duration: 250_400_000,
    eval_count: 40,
    eval_duration: 1_999_600_000,
  },
);

describe("readOllama", () => {
  it("reads a reply with thinking, text, tool calls and timings, the last line without a break", async () => {
    await expectSplitProof(readOllama, OLLAMA_REPLY, {
      text: "Hei på deg 👋",
      reasoning: "Let me think. More thought.",
      calls: [
        [
          { id: "call_0", name: "get_weather", arguments: '{"city":"Oslo"}' },
          { id: "call_1", name: "list_files", arguments: "{}" },
          { id: "call_2", name: "raw", arguments: '{"a":1}' },
        ],
      ],
      usage: [
        {
          promptTokens: 512,
          completionTokens: 40,
          timing: { readTokens: 512, cachedTokens: 0, readMs: 250, writeTokens: 40, writeMs: 2000 },
        },
      ],
      callText: [],
    });
  });

  it("gives usage without timing when the server leaves out the prompt duration", async () => {
    const outcome = await run(readOllama, [
      lines({ message: { content: "x" }, done: true, prompt_eval_count: 5, eval_count: 1 }),
    ]);
    expect(outcome.usage).toEqual([{ promptTokens: 5, completionTokens: 1 }]);
  });

  it("words an error line", async () => {
    expect((await run(readOllama, [lines({ error: "model 'x' not found" })])).error).toBe(
      "Ollama: model 'x' not found",
    );
  });

  it("reports a reply cut off before its done line", async () => {
    const outcome = await run(readOllama, [lines({ message: { content: "Hei" }, done: false }) + "\n"]);
    expect(outcome).toMatchObject({ text: "Hei", error: ANSWER_CUT_OFF, usage: [] });
  });
});

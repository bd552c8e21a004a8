import { afterEach, describe, expect, it } from "vitest";
import { CloudModelAdapter, mayRetryWithoutTools } from "./adapter";
import { fakeShell, gate, type CommandHandler, type FakeShell } from "./testing/shell";
import type { ChatRequest, CloudModel, ConnectionKind, StreamCallbacks, ToolCall, Usage } from "./types";

let shell: FakeShell | undefined;

afterEach(() => {
  shell?.stop();
  shell = undefined;
});

const sse = (...values: unknown[]) => values.map((value) => `data: ${JSON.stringify(value)}\n\n`).join("");
const chunk = (delta: Record<string, unknown>, finish: string | null = null) => ({
  choices: [{ index: 0, delta, finish_reason: finish }],
});

// A cloud_chat that relays `reply` in pieces of `size` characters, as the backend's relay does,
// or answers with an error sentence after them.
function relay(reply: string, options: { size?: number; error?: string } = {}): CommandHandler {
  return (args, send) => {
    const size = options.size ?? 7;
    for (let start = 0; start < reply.length; start += size) send(args.onChunk, reply.slice(start, start + size));
    if (options.error !== undefined) throw options.error;
    return null;
  };
}

type Answer = { text: string; usage: Usage[]; calls: ToolCall[][]; error?: string };

async function answer(
  adapter: CloudModelAdapter,
  request: ChatRequest,
  signal = new AbortController().signal,
): Promise<Answer> {
  const result: Answer = { text: "", usage: [], calls: [] };
  const callbacks: StreamCallbacks = {
    onUsage: (usage) => result.usage.push(usage),
    onToolCalls: (calls) => result.calls.push(calls),
  };
  try {
    for await (const piece of adapter.chat({ ...request, ...callbacks }, signal)) result.text += piece;
  } catch (error) {
    result.error = error instanceof Error ? error.message : String(error);
  }
  return result;
}

function adapter(kind: ConnectionKind, model: CloudModel, name = "Provider"): CloudModelAdapter {
  return new CloudModelAdapter({ id: kind === "custom" ? "custom-1a2b3c4d" : kind, kind, name }, model);
}

const hello: ChatRequest = { messages: [{ role: "user", content: "Hello" }], maxTokens: 500 };
const WEATHER = { name: "get_weather", description: "Weather", parameters: { type: "object" } };

describe("CloudModelAdapter", () => {
  it("describes the model", () => {
    const model = adapter("openai", { id: "gpt-4o-mini", name: "GPT-4o mini" }, "OpenAI");
    expect(model).toMatchObject({
      kind: "cloud",
      id: "openai:gpt-4o-mini",
      label: "GPT-4o mini (OpenAI)",
      connectionId: "openai",
      connectionKind: "openai",
      contextTokens: 128_000,
      capabilities: {
        fim: false,
        chat: true,
        costPer1kTokens: 0,
        price: { input: 0.15, cachedInput: 0.075, output: 0.6 },
      },
    });
    expect(model.available()).toBe(true);
  });

  it.each<[string, ConnectionKind, CloudModel, number, unknown]>([
    [
      "a listed context above the cap",
      "openrouter",
      { id: "x/long", name: "Long", context: 1_000_000 },
      200_000,
      undefined,
    ],
    [
      "the table's context",
      "anthropic",
      { id: "claude-haiku-4-5", name: "Haiku" },
      200_000,
      { input: 1, cachedInput: 0.1, cacheWrite: 1.25, output: 5 },
    ],
    ["a model without context or price", "custom", { id: "mystery", name: "Mystery" }, 128_000, undefined],
    [
      "the listed price before the table's",
      "openrouter",
      { id: "openai/gpt-4o", name: "4o", context: 128_000, price: { input: 3, output: 11 } },
      128_000,
      { input: 3, output: 11 },
    ],
    [
      "an Ollama model above its cap",
      "custom",
      { id: "qwen3:8b", name: "qwen3:8b", context: 32_768, server: "ollama" },
      16_384,
      undefined,
    ],
    [
      "an Ollama model without context",
      "custom",
      { id: "llama3.2", name: "llama3.2", server: "ollama" },
      8192,
      undefined,
    ],
  ])("counts %s", (_name, kind, model, context, price) => {
    const made = adapter(kind, model);
    expect(made.contextTokens).toBe(context);
    expect(made.capabilities.price).toEqual(price);
  });

  it("streams an OpenAI answer through cloud_chat and reads it", async () => {
    shell = fakeShell({
      cloud_chat: relay(
        sse(chunk({ content: "Hei på deg 👋" }), chunk({}, "stop"), {
          choices: [],
          usage: { prompt_tokens: 9, completion_tokens: 4 },
        }) + "data: [DONE]\n\n",
      ),
    });
    const result = await answer(adapter("openai", { id: "gpt-5", name: "GPT-5" }), hello);
    expect(result).toEqual({ text: "Hei på deg 👋", usage: [{ promptTokens: 9, completionTokens: 4 }], calls: [] });
    const [call] = shell.calls;
    expect(call!.name).toBe("cloud_chat");
    expect(call!.args).toMatchObject({
      connectionId: "openai",
      model: "gpt-5",
      ollama: false,
      body: { model: "gpt-5", max_completion_tokens: 500, stream: true },
      onChunk: { __channel: expect.any(Number) },
    });
    expect(call!.args.requestId).toMatch(/^[0-9a-f-]{36}$/);
  });

  it.each<[string, ConnectionKind, CloudModel, string, Record<string, unknown>, boolean]>([
    [
      "Anthropic's events",
      "anthropic",
      { id: "claude-sonnet-4-5", name: "Sonnet" },
      sse(
        { type: "message_start", message: { usage: { input_tokens: 3, output_tokens: 1 } } },
        { type: "content_block_delta", index: 0, delta: { type: "text_delta", text: "Hi" } },
        { type: "message_stop" },
      ),
      { model: "claude-sonnet-4-5", max_tokens: 500 },
      false,
    ],
    [
      "Bedrock's events",
      "bedrock",
      { id: "amazon.nova-pro-v1:0", name: "Nova" },
      sse(
        { type: "messageStart" },
        { type: "contentBlockDelta", contentBlockIndex: 0, delta: { text: "Hi" } },
        { type: "messageStop" },
        { type: "metadata", usage: { inputTokens: 3, outputTokens: 1 } },
      ),
      { inferenceConfig: { maxTokens: 500 } },
      false,
    ],
    [
      "Claude on Vertex",
      "vertex",
      { id: "claude-sonnet-4-6", name: "Sonnet" },
      sse(
        { type: "message_start", message: { usage: { input_tokens: 3, output_tokens: 1 } } },
        { type: "content_block_delta", index: 0, delta: { type: "text_delta", text: "Hi" } },
        { type: "message_stop" },
      ),
      { anthropic_version: "vertex-2023-10-16" },
      false,
    ],
    [
      "an Ollama server's lines",
      "custom",
      { id: "llama3.2", name: "llama3.2", context: 4096, server: "ollama" },
      '{"message":{"content":"Hi"},"done":false}\n{"message":{"content":""},"done":true,"prompt_eval_count":3,"eval_count":1}',
      { model: "llama3.2", options: { num_ctx: 4096, num_predict: 500 }, keep_alive: "30m" },
      true,
    ],
  ])("reads %s", async (_name, kind, model, reply, body, ollama) => {
    shell = fakeShell({ cloud_chat: relay(reply, { size: 5 }) });
    const result = await answer(adapter(kind, model), hello);
    expect(result).toEqual({ text: "Hi", usage: [{ promptTokens: 3, completionTokens: 1 }], calls: [] });
    expect(shell.calls[0]!.args).toMatchObject({ model: model.id, ollama, body });
  });

  it("fails with the command's error sentence, keeping what streamed before it", async () => {
    shell = fakeShell({
      cloud_chat: relay(sse(chunk({ content: "Partial" })), { error: "The answer was cut off. Try again." }),
    });
    const result = await answer(adapter("openai", { id: "gpt-5", name: "GPT-5" }), hello);
    expect(result.text).toBe("Partial");
    expect(result.error).toBe("The answer was cut off. Try again.");
  });

  it("fails before any request for a JSON schema on Bedrock", async () => {
    shell = fakeShell({});
    const nova = adapter("bedrock", { id: "amazon.nova-pro-v1:0", name: "Nova" });
    const result = await answer(nova, { ...hello, responseSchema: { type: "object" } });
    expect(result.error).toBe("JSON in a set shape is not available for Bedrock models yet.");
    expect(shell.calls).toEqual([]);
  });

  it("asks again without tools when the provider refuses them on the first step", async () => {
    const bodies: Record<string, unknown>[] = [];
    shell = fakeShell({
      cloud_chat: (args, send) => {
        bodies.push(args.body as Record<string, unknown>);
        if (bodies.length === 1)
          throw "The provider refused the request (HTTP 404): No endpoints found that support tool use.";
        return relay(sse(chunk({ content: "Answer without tools" }, "stop")))(args, send);
      },
    });
    const result = await answer(adapter("openrouter", { id: "some/model", name: "Model" }), {
      ...hello,
      tools: [WEATHER],
      toolChoice: "required",
    });
    expect(result).toEqual({ text: "Answer without tools", usage: [], calls: [] });
    expect(bodies[0]).toHaveProperty("tools");
    expect(bodies[0]).toHaveProperty("tool_choice");
    expect(bodies[1]).not.toHaveProperty("tools");
    expect(bodies[1]).not.toHaveProperty("tool_choice");
  });

  it("passes the refusal on once the chat holds tool results", async () => {
    shell = fakeShell({
      cloud_chat: () => {
        throw "registry.ollama.ai/library/gemma:2b does not support tools";
      },
    });
    const result = await answer(adapter("openai", { id: "gpt-5", name: "GPT-5" }), {
      messages: [
        { role: "user", content: "Go" },
        { role: "assistant", content: "", toolCalls: [{ id: "1", name: "get_weather", arguments: "{}" }] },
        { role: "tool", toolCallId: "1", content: "Rain" },
      ],
      tools: [WEATHER],
    });
    expect(result.error).toBe("registry.ollama.ai/library/gemma:2b does not support tools");
    expect(shell.calls).toHaveLength(1);
  });

  it("does not ask again once text was shown", async () => {
    shell = fakeShell({
      cloud_chat: relay(sse(chunk({ content: "Start" }), { error: { message: "Tool use is not supported" } })),
    });
    const result = await answer(adapter("openai", { id: "gpt-5", name: "GPT-5" }), { ...hello, tools: [WEATHER] });
    expect(result).toMatchObject({ text: "Start", error: "Tool use is not supported" });
    expect(shell.calls).toHaveLength(1);
  });

  it("sends the cancel once when stopped, and ends as the stream closes", async () => {
    const cancelled = gate<string>();
    shell = fakeShell({
      cloud_chat: async (args, send) => {
        send(args.onChunk, sse(chunk({ content: "First words" })));
        // The backend stops relaying once the cancel arrives and answers null.
        await cancelled.promise;
        return null;
      },
      cloud_chat_cancel: (args) => {
        cancelled.open(args.requestId as string);
        return null;
      },
    });
    const controller = new AbortController();
    const pieces: string[] = [];
    for await (const piece of adapter("openai", { id: "gpt-5", name: "GPT-5" }).chat(hello, controller.signal)) {
      pieces.push(piece);
      controller.abort();
      controller.abort();
    }
    expect(pieces).toEqual(["First words"]);
    const cancels = shell.calls.filter((call) => call.name === "cloud_chat_cancel");
    expect(cancels).toHaveLength(1);
    expect(cancels[0]!.args.requestId).toBe(shell.calls[0]!.args.requestId);
  });

  // A provider that never stops sending: only the cancel ends its command.
  function endless(first: string, next: () => string) {
    const cancelled = gate<string>();
    let stopped = false;
    void cancelled.promise.then(() => (stopped = true));
    return {
      cloud_chat: async (args: Record<string, unknown>, send: (channel: unknown, text: string) => void) => {
        send(args.onChunk, first);
        while (!stopped) {
          send(args.onChunk, next());
          await new Promise((resolve) => setTimeout(resolve, 0));
        }
        return null;
      },
      cloud_chat_cancel: (args: Record<string, unknown>) => {
        cancelled.open(args.requestId as string);
        return null;
      },
    };
  }

  it.each<[string, string, () => string, string, string | undefined]>([
    [
      "an end marker the provider keeps writing after",
      sse(chunk({ content: "Done" })) + "data: [DONE]\n\n",
      () => sse(chunk({ content: " more" })),
      "Done",
      undefined,
    ],
    [
      "a line past the longest a reader takes",
      sse(chunk({ content: "Start" })) + "data: ",
      () => "x".repeat(4 * 1024 * 1024),
      "Start",
      "The server's answer is too large.",
    ],
  ])(
    "stops the provider's command once at %s",
    async (_name, first, next, text, error) => {
      shell = fakeShell(endless(first, next));
      const result = await answer(adapter("openai", { id: "gpt-5", name: "GPT-5" }), hello);
      expect(result.text).toBe(text);
      expect(result.error).toBe(error);
      const cancels = shell.calls.filter((call) => call.name === "cloud_chat_cancel");
      expect(cancels).toHaveLength(1);
      expect(cancels[0]!.args.requestId).toBe(shell.calls[0]!.args.requestId);
    },
    30_000,
  );

  it("stops the provider's command once when the caller stops reading", async () => {
    shell = fakeShell(endless(sse(chunk({ content: "One" })), () => sse(chunk({ content: " more" }))));
    for await (const piece of adapter("openai", { id: "gpt-5", name: "GPT-5" }).chat(
      hello,
      new AbortController().signal,
    )) {
      expect(piece).toBe("One");
      break;
    }
    expect(shell.calls.map((call) => call.name)).toEqual(["cloud_chat", "cloud_chat_cancel"]);
  });

  it("cancels at once when the signal is already stopped", async () => {
    shell = fakeShell({ cloud_chat: () => null, cloud_chat_cancel: () => null });
    const controller = new AbortController();
    controller.abort();
    const result = await answer(adapter("openai", { id: "gpt-5", name: "GPT-5" }), hello, controller.signal);
    expect(result).toEqual({ text: "", usage: [], calls: [] });
    expect(shell.calls.map((call) => call.name).sort()).toEqual(["cloud_chat", "cloud_chat_cancel"]);
  });
});

describe("mayRetryWithoutTools", () => {
  const withTools: ChatRequest = { ...hello, tools: [WEATHER] };
  it.each([
    ["This model doesn't support tools.", true],
    ["model does not support tool calls", true],
    ["Tools are not supported for this model", true],
    ["tool calling is unsupported", true],
    ["No endpoints found that support tool use", true],
    ["Tool use with this model is not supported", true],
    ["This endpoint does not support tool_choice", true],
    ["The provider refused the key (HTTP 401).", false],
    ["The answer was cut off. Try again.", false],
  ])("%s: %s", (text, expected) => {
    expect(mayRetryWithoutTools(withTools, text)).toBe(expected);
    expect(mayRetryWithoutTools(withTools, new Error(text))).toBe(expected);
  });

  it("never retries a request without tools", () => {
    expect(mayRetryWithoutTools(hello, "does not support tools")).toBe(false);
    expect(mayRetryWithoutTools({ ...hello, tools: [] }, "does not support tools")).toBe(false);
  });
});

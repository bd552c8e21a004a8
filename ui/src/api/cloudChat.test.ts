// The answer lines of a cloud chat, each whole sequence compared as the text a client receives: the
// heads and the streamed pieces of both formats, from a scripted cloud model that reasons, writes
// and calls a tool as the real adapters report it.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "./apiError";
import type { ChatFormat } from "./chatFormat";
import { cloudChat, type CloudChatModel, type CloudChatRequest } from "./cloudChat";
import type { AnswerLine } from "./lines";

type Step =
  | { reasoning: string }
  | { text: string }
  | { tools: Array<{ id: string; name: string; arguments: string }> }
  | { usage: [number, number] }
  | { fail: string };

function scripted(steps: Step[], seen: CloudChatRequest[] = []): CloudChatModel {
  return {
    async *chat(request) {
      seen.push(request);
      for (const step of steps) {
        if ("reasoning" in step) request.onReasoning(step.reasoning);
        else if ("text" in step) yield step.text;
        else if ("tools" in step) request.onToolCalls(step.tools);
        else if ("usage" in step) request.onUsage({ promptTokens: step.usage[0], completionTokens: step.usage[1] });
        else throw new Error(step.fail);
      }
    },
  };
}

// The lines as one text: a head as its own line, every piece as the client would read it.
async function transcript(format: ChatFormat, stream: boolean, steps: Step[]): Promise<string> {
  const lines: AnswerLine[] = [];
  await cloudChat(scripted(steps), {
    format,
    body: { model: "cloud/acme/fast", stream, messages: [{ role: "user", content: "Hi" }] },
    send: (line) => lines.push(line),
    signal: new AbortController().signal,
    errorText: (failure) => `Sorry: ${(failure as Error).message}.`,
  });
  return lines
    .map((line) =>
      "head" in line ? `HEAD ${line.head.status} ${line.head.type}\n` : "data" in line ? `DATA ${line.data}` : "?",
    )
    .join("")
    .replace(/chatcmpl-[0-9a-z]{12}|msg_[0-9a-z]{12}/g, "ID");
}

const full: Step[] = [
  { reasoning: "Hmm" },
  { reasoning: "" },
  { text: "Hel" },
  { text: "lo" },
  { tools: [{ id: "call_1", name: "look", arguments: '{"at":1}' }] },
  { usage: [12, 3] },
];

const C = `"created":1765000000,"model":"cloud/acme/fast"`;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(1_765_000_000_500);
});

afterEach(() => {
  vi.useRealTimers();
});

describe("a cloud chat's answer", () => {
  it.each<[string, ChatFormat, boolean, Step[], string]>([
    [
      "OpenAI, streamed: reasoning, text, a tool call",
      "openai",
      true,
      full,
      `HEAD 200 text/event-stream
DATA data: {"id":"ID","object":"chat.completion.chunk",${C},"choices":[{"index":0,"delta":{"reasoning_content":"Hmm"},"finish_reason":null}]}

DATA data: {"id":"ID","object":"chat.completion.chunk",${C},"choices":[{"index":0,"delta":{"content":"Hel"},"finish_reason":null}]}

DATA data: {"id":"ID","object":"chat.completion.chunk",${C},"choices":[{"index":0,"delta":{"content":"lo"},"finish_reason":null}]}

DATA data: {"id":"ID","object":"chat.completion.chunk",${C},"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"look","arguments":"{\\"at\\":1}"}}]},"finish_reason":null}]}

data: {"id":"ID","object":"chat.completion.chunk",${C},"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15}}

data: [DONE]

`,
    ],
    [
      "OpenAI, whole: reasoning, text, a tool call",
      "openai",
      false,
      full,
      `HEAD 200 application/json
DATA {"id":"ID","object":"chat.completion",${C},"choices":[{"index":0,"message":{"role":"assistant","content":"Hello","reasoning_content":"Hmm","tool_calls":[{"id":"call_1","type":"function","function":{"name":"look","arguments":"{\\"at\\":1}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15}}`,
    ],
    [
      "Anthropic, streamed: reasoning, text, a tool call at the next index, the prompt's tokens at the end",
      "anthropic",
      true,
      full,
      `HEAD 200 text/event-stream
DATA event: message_start
data: {"type":"message_start","message":{"id":"ID","type":"message","role":"assistant","model":"cloud/acme/fast","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}}}

event: content_block_start
data: {"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}}

event: content_block_delta
data: {"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Hmm"}}

DATA event: content_block_stop
data: {"type":"content_block_stop","index":0}

event: content_block_start
data: {"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}}

event: content_block_delta
data: {"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Hel"}}

DATA event: content_block_delta
data: {"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"lo"}}

DATA event: content_block_stop
data: {"type":"content_block_stop","index":1}

event: content_block_start
data: {"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"call_1","name":"look","input":{}}}

event: content_block_delta
data: {"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\\"at\\":1}"}}

event: content_block_stop
data: {"type":"content_block_stop","index":2}

event: message_delta
data: {"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"input_tokens":12,"output_tokens":3}}

event: message_stop
data: {"type":"message_stop"}

`,
    ],
    [
      "Anthropic, whole: reasoning, text, a tool call",
      "anthropic",
      false,
      full,
      `HEAD 200 application/json
DATA {"id":"ID","type":"message","role":"assistant","model":"cloud/acme/fast","content":[{"type":"thinking","thinking":"Hmm"},{"type":"text","text":"Hello"},{"type":"tool_use","id":"call_1","name":"look","input":{"at":1}}],"stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":12,"output_tokens":3}}`,
    ],
    [
      "OpenAI, streamed: only a tool call, so the head comes at the end with one line",
      "openai",
      true,
      [{ tools: [{ id: "c", name: "look", arguments: "{}" }] }],
      `HEAD 200 text/event-stream
DATA data: {"id":"ID","object":"chat.completion.chunk",${C},"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c","type":"function","function":{"name":"look","arguments":"{}"}}]},"finish_reason":null}]}

data: {"id":"ID","object":"chat.completion.chunk",${C},"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]}

data: [DONE]

`,
    ],
    [
      "OpenAI, whole: only a tool call, so no content",
      "openai",
      false,
      [{ tools: [{ id: "c", name: "look", arguments: "{}" }] }],
      `HEAD 200 application/json
DATA {"id":"ID","object":"chat.completion",${C},"choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"look","arguments":"{}"}}]},"finish_reason":"tool_calls"}]}`,
    ],
    [
      "Anthropic, streamed: only a tool call whose arguments are not an object, no usage reported",
      "anthropic",
      true,
      [{ tools: [{ id: "c", name: "look", arguments: "[1]" }] }],
      `HEAD 200 text/event-stream
DATA event: message_start
data: {"type":"message_start","message":{"id":"ID","type":"message","role":"assistant","model":"cloud/acme/fast","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}}}

event: content_block_start
data: {"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"c","name":"look","input":{}}}

event: content_block_delta
data: {"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{}"}}

event: content_block_stop
data: {"type":"content_block_stop","index":0}

event: message_delta
data: {"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":0}}

event: message_stop
data: {"type":"message_stop"}

`,
    ],
    [
      "Anthropic, whole: an empty answer",
      "anthropic",
      false,
      [],
      `HEAD 200 application/json
DATA {"id":"ID","type":"message","role":"assistant","model":"cloud/acme/fast","content":[],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}}`,
    ],
    [
      "OpenAI, streamed: a failure after the head ends the stream with an error event",
      "openai",
      true,
      [{ text: "Hel" }, { fail: "the provider hung up" }],
      `HEAD 200 text/event-stream
DATA data: {"id":"ID","object":"chat.completion.chunk",${C},"choices":[{"index":0,"delta":{"content":"Hel"},"finish_reason":null}]}

DATA data: {"error":{"message":"Sorry: the provider hung up.","type":"api_error"}}

`,
    ],
    [
      "Anthropic, streamed: a failure after the head ends the stream with an error event",
      "anthropic",
      true,
      [{ reasoning: "Hmm" }, { fail: "the provider hung up" }],
      `HEAD 200 text/event-stream
DATA event: message_start
data: {"type":"message_start","message":{"id":"ID","type":"message","role":"assistant","model":"cloud/acme/fast","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}}}

event: content_block_start
data: {"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}}

event: content_block_delta
data: {"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Hmm"}}

DATA event: error
data: {"type":"error","error":{"type":"api_error","message":"Sorry: the provider hung up."}}

`,
    ],
  ])("%s", async (_name, format, stream, steps, expected) => {
    expect(await transcript(format, stream, steps)).toBe(expected);
  });

  it.each([true, false])("throws a failure before the head, streamed %s, and sends nothing", async (stream) => {
    const lines: AnswerLine[] = [];
    const run = cloudChat(scripted([{ reasoning: "" }, { fail: "Invalid API key" }]), {
      format: "openai",
      body: { model: "cloud/acme/fast", stream, messages: [{ role: "user", content: "Hi" }] },
      send: (line) => lines.push(line),
      signal: new AbortController().signal,
      errorText: String,
    });
    await expect(run).rejects.toThrow("Invalid API key");
    expect(lines).toEqual([]);
  });

  it("refuses a malformed body before the model is asked", async () => {
    const seen: CloudChatRequest[] = [];
    const run = cloudChat(scripted([], seen), {
      format: "anthropic",
      body: { model: "cloud/acme/fast", messages: [] },
      send: () => undefined,
      signal: new AbortController().signal,
      errorText: String,
    });
    await expect(run).rejects.toBeInstanceOf(ApiError);
    expect(seen).toEqual([]);
  });

  it("hands the adapter the neutral request without the stream flag, and no word for an automatic tool choice", async () => {
    const seen: CloudChatRequest[] = [];
    await cloudChat(scripted([{ text: "ok" }], seen), {
      format: "openai",
      body: { model: "m", stream: true, tool_choice: "auto", messages: [{ role: "user", content: "Hi" }] },
      send: () => undefined,
      signal: new AbortController().signal,
      errorText: String,
    });
    const { onReasoning: _r, onToolCalls: _t, onUsage: _u, ...request } = seen[0]!;
    expect(request).toEqual({ messages: [{ role: "user", content: "Hi" }], thinking: false });
  });
});

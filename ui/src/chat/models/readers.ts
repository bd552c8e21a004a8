// The readers of the four reply formats: Chat Completions (also the local engine's replies),
// Anthropic's Messages, Bedrock's Converse (its events re-encoded as server-sent events by the
// backend) and Ollama's chat. Each yields the visible answer piece by piece and reports usage,
// complete tool calls, growing tool-call arguments and reasoning through the request's callbacks.

import { isObject, numberAt, textAt, valueAt } from "./json";
import { readJsonLines, readSse, thinkSplitter } from "./streams";
import type { StreamCallbacks, ToolCall, Usage } from "./types";

// Sorts streamed text into the visible answer, which it returns, and "<think>" sections, which go
// to onReasoning; the call with `last` set gives what was held back for a tag split over pieces.
function visibleText(callbacks: StreamCallbacks): (piece: string, last?: boolean) => string {
  const split = thinkSplitter();
  return (piece, last) => {
    const { text, thought } = split(piece, last);
    if (thought) callbacks.onReasoning?.(thought);
    return text;
  };
}

/** A reply that ended before its format's end marker, in the words the backend uses. */
export const ANSWER_CUT_OFF = "The answer was cut off. Try again.";

const MODEL_ERROR = "The model stopped with an error.";
const OUT_OF_MEMORY =
  " The model most likely ran out of memory: choose a smaller context in Settings → Model, or a smaller model.";

type ByteStream = ReadableStream<Uint8Array>;

// Tool calls gathered piece by piece, keyed by the position the provider gives them.
class CallGatherer {
  private readonly calls = new Map<number, ToolCall>();

  constructor(private readonly callbacks: StreamCallbacks) {}

  get size(): number {
    return this.calls.size;
  }

  at(index: number): ToolCall {
    let call = this.calls.get(index);
    if (!call) {
      call = { id: "", name: "", arguments: "" };
      this.calls.set(index, call);
    }
    return call;
  }

  /** Starts a call; one without an id is named after the number of calls before it. */
  start(index: number, id: string | undefined, name: string, args = ""): void {
    this.calls.set(index, { id: id || `call_${this.calls.size}`, name, arguments: args });
  }

  appendArguments(index: number, text: string): void {
    const call = this.calls.get(index);
    if (!call || text === "") return;
    call.arguments += text;
    if (call.name !== "") this.callbacks.onToolCallText?.(call.name, call.arguments);
  }

  /** Hands the named calls to onToolCalls, in the provider's order; none after a stop. */
  finish(signal: AbortSignal, emptyArguments: string): void {
    if (signal.aborted || !this.callbacks.onToolCalls) return;
    const named = [...this.calls.entries()]
      .sort(([a], [b]) => a - b)
      .map(([, call]) => call)
      .filter((call) => call.name !== "");
    if (named.length === 0) return;
    this.callbacks.onToolCalls(
      named.map((call, position) => ({
        ...call,
        id: call.id !== "" ? call.id : `call_${position}`,
        arguments: call.arguments !== "" ? call.arguments : emptyArguments,
      })),
    );
  }
}

function indexOf(value: unknown, key: string): number {
  const index = numberAt(value, key);
  return index !== undefined && Number.isInteger(index) && index >= 0 ? index : 0;
}

function cacheUsage(input: number, read: number, write: number, output: number): Usage {
  const usage: Usage = { promptTokens: input + read + write, completionTokens: output };
  if (read !== 0) usage.cacheReadTokens = read;
  if (write !== 0) usage.cacheWriteTokens = write;
  return usage;
}

// ---- Chat Completions ---------------------------------------------------------------------------

function chatCompletionsError(error: unknown): string {
  const text = typeof error === "string" ? error : (textAt(error, "message") ?? MODEL_ERROR);
  // The local engine reports running out of memory as a compute error.
  return /compute error/i.test(text) ? text + OUT_OF_MEMORY : text;
}

function chatCompletionsUsage(value: Record<string, unknown>): Usage {
  const usage = value.usage;
  const result: Usage = {
    promptTokens: numberAt(usage, "prompt_tokens") ?? 0,
    completionTokens: numberAt(usage, "completion_tokens") ?? 0,
  };
  const cached = numberAt(usage, "prompt_tokens_details", "cached_tokens") ?? 0;
  if (cached !== 0) result.cacheReadTokens = cached;
  const timings = value.timings;
  if (isObject(timings)) {
    const count = (key: string) => numberAt(timings, key) ?? 0;
    result.timing = {
      readTokens: count("prompt_n"),
      cachedTokens: count("cache_n"),
      readMs: Math.round(count("prompt_ms")),
      writeTokens: count("predicted_n"),
      writeMs: Math.round(count("predicted_ms")),
    };
    const speed = count("prompt_per_second");
    // A short prompt is read too fast to say anything about the reading speed.
    if (count("prompt_n") >= 256 && speed > 0) result.promptTokPerSec = speed;
  }
  return result;
}

/**
 * Reads a Chat Completions stream. A reply whose last choice has no finish reason and that has no
 * "[DONE]" line was cut off on the way and fails with the cut-off sentence.
 */
export async function* readChatCompletions(
  stream: ByteStream,
  signal: AbortSignal,
  callbacks: StreamCallbacks = {},
): AsyncGenerator<string> {
  const calls = new CallGatherer(callbacks);
  const visible = visibleText(callbacks);
  // The last chunk with usage; it is read once the reply ends.
  let usageChunk: Record<string, unknown> | undefined;
  let sawDone = false;
  let sawChoice = false;
  let finished = false;
  try {
    for await (const value of readSse(stream, signal, () => (sawDone = true))) {
      if (!isObject(value)) continue;
      if (value.error !== undefined && value.error !== null) throw new Error(chatCompletionsError(value.error));

      const choices = value.choices;
      const choice = Array.isArray(choices) && isObject(choices[0]) ? choices[0] : undefined;
      if (choice) {
        sawChoice = true;
        const reason = choice.finish_reason;
        finished = typeof reason === "string" && reason !== "";
      }
      const delta = valueAt(choice, "delta");

      const toolCalls = valueAt(delta, "tool_calls");
      for (const entry of Array.isArray(toolCalls) ? toolCalls : []) {
        if (!isObject(entry)) continue;
        const index = indexOf(entry, "index");
        const call = calls.at(index);
        const id = textAt(entry, "id");
        if (id !== undefined && id !== "") call.id = id;
        call.name += textAt(entry, "function", "name") ?? "";
        if (isObject(entry.extra_content)) call.extra = { ...call.extra, ...entry.extra_content };
        calls.appendArguments(index, textAt(entry, "function", "arguments") ?? "");
      }

      // Some servers repeat the running totals on several chunks; the last one counts, once.
      if (isObject(value.usage)) usageChunk = value;

      const reasoning = textAt(delta, "reasoning_content") ?? textAt(delta, "reasoning");
      if (reasoning) callbacks.onReasoning?.(reasoning);

      const content = textAt(delta, "content");
      const text = content ? visible(content) : "";
      if (text) yield text;
    }
    const rest = visible("", true);
    if (rest) yield rest;
    if (!signal.aborted && !sawDone && sawChoice && !finished) throw new Error(ANSWER_CUT_OFF);
  } finally {
    if (usageChunk) callbacks.onUsage?.(chatCompletionsUsage(usageChunk));
    calls.finish(signal, "");
  }
}

// ---- Messages -----------------------------------------------------------------------------------

/**
 * Reads Anthropic's Messages events. A message that began but never reached "message_stop" was
 * cut off on the way and fails with the cut-off sentence.
 */
export async function* readMessages(
  stream: ByteStream,
  signal: AbortSignal,
  callbacks: StreamCallbacks = {},
): AsyncGenerator<string> {
  const calls = new CallGatherer(callbacks);
  let input = 0;
  let read = 0;
  let write = 0;
  let output = 0;
  let started = false;
  try {
    for await (const value of readSse(stream, signal)) {
      if (!isObject(value)) continue;
      switch (value.type) {
        case "message_start": {
          started = true;
          const count = (key: string) => numberAt(value, "message", "usage", key) ?? 0;
          input = count("input_tokens");
          read = count("cache_read_input_tokens");
          write = count("cache_creation_input_tokens");
          output = count("output_tokens");
          break;
        }
        case "content_block_start": {
          started = true;
          const block = value.content_block;
          if (isObject(block) && block.type === "tool_use") {
            calls.start(indexOf(value, "index"), textAt(block, "id"), textAt(block, "name") ?? "");
          }
          break;
        }
        case "content_block_delta": {
          started = true;
          const delta = value.delta;
          if (!isObject(delta)) break;
          if (delta.type === "text_delta") {
            const text = textAt(delta, "text");
            if (text) yield text;
          } else if (delta.type === "input_json_delta") {
            calls.appendArguments(indexOf(value, "index"), textAt(delta, "partial_json") ?? "");
          }
          break;
        }
        case "message_delta":
          output = numberAt(value, "usage", "output_tokens") ?? output;
          break;
        case "error":
          throw new Error(`Anthropic: ${textAt(value, "error", "message") ?? "the request failed"}`);
        case "message_stop":
          callbacks.onUsage?.(cacheUsage(input, read, write, output));
          return;
      }
    }
    if (started && !signal.aborted) throw new Error(ANSWER_CUT_OFF);
  } finally {
    calls.finish(signal, "{}");
  }
}

// ---- Converse -----------------------------------------------------------------------------------

/**
 * Reads Bedrock's Converse events. A message that began but never reached "messageStop" was cut
 * off on the way and fails with the cut-off sentence.
 */
export async function* readConverse(
  stream: ByteStream,
  signal: AbortSignal,
  callbacks: StreamCallbacks = {},
): AsyncGenerator<string> {
  const calls = new CallGatherer(callbacks);
  let started = false;
  let stopped = false;
  try {
    for await (const value of readSse(stream, signal)) {
      if (!isObject(value)) continue;
      switch (value.type) {
        case "messageStart":
          started = true;
          break;
        case "contentBlockStart": {
          started = true;
          const toolUse = valueAt(value, "start", "toolUse");
          if (isObject(toolUse)) {
            const index = indexOf(value, "contentBlockIndex");
            calls.start(index, textAt(toolUse, "toolUseId"), textAt(toolUse, "name") ?? "");
          }
          break;
        }
        case "contentBlockDelta": {
          started = true;
          const text = textAt(value, "delta", "text");
          if (text) yield text;
          calls.appendArguments(indexOf(value, "contentBlockIndex"), textAt(value, "delta", "toolUse", "input") ?? "");
          break;
        }
        case "messageStop":
          stopped = true;
          break;
        case "metadata": {
          const usage = value.usage;
          if (!isObject(usage)) break;
          const count = (key: string) => numberAt(usage, key) ?? 0;
          const read = count("cacheReadInputTokens");
          const write = count("cacheWriteInputTokens");
          callbacks.onUsage?.(cacheUsage(count("inputTokens"), read, write, count("outputTokens")));
          break;
        }
        case "exception":
          throw new Error(`Bedrock: ${textAt(value, "message") || textAt(value, "name") || "the request failed"}`);
      }
    }
    if (started && !stopped && !signal.aborted) throw new Error(ANSWER_CUT_OFF);
  } finally {
    calls.finish(signal, "{}");
  }
}

// ---- Ollama -------------------------------------------------------------------------------------

const NANOS_PER_MS = 1_000_000;

function ollamaError(error: unknown): string {
  if (typeof error === "string") return error;
  return textAt(error, "message") ?? JSON.stringify(error);
}

/**
 * Reads Ollama's chat stream (one JSON value a line). A reply that began but never reached the
 * value with "done" true was cut off on the way and fails with the cut-off sentence.
 */
export async function* readOllama(
  stream: ByteStream,
  signal: AbortSignal,
  callbacks: StreamCallbacks = {},
): AsyncGenerator<string> {
  const calls = new CallGatherer(callbacks);
  const visible = visibleText(callbacks);
  let started = false;
  let done = false;
  try {
    for await (const value of readJsonLines(stream, signal)) {
      if (!isObject(value)) continue;
      if (value.error !== undefined && value.error !== null) throw new Error(`Ollama: ${ollamaError(value.error)}`);
      const message = value.message;
      if (isObject(message)) {
        started = true;
        const thinking = textAt(message, "thinking");
        if (thinking) callbacks.onReasoning?.(thinking);
        const toolCalls = message.tool_calls;
        for (const entry of Array.isArray(toolCalls) ? toolCalls : []) {
          const name = textAt(entry, "function", "name");
          if (name === undefined) continue;
          const args = valueAt(entry, "function", "arguments");
          const text = typeof args === "string" ? args : JSON.stringify(args ?? {});
          calls.start(calls.size, undefined, name, text);
        }
        const content = textAt(message, "content");
        const text = content ? visible(content) : "";
        if (text) yield text;
      }
      if (value.done === true) {
        done = true;
        const usage: Usage = {
          promptTokens: numberAt(value, "prompt_eval_count") ?? 0,
          completionTokens: numberAt(value, "eval_count") ?? 0,
        };
        const readNanos = numberAt(value, "prompt_eval_duration");
        if (numberAt(value, "prompt_eval_count") !== undefined && readNanos !== undefined) {
          usage.timing = {
            readTokens: usage.promptTokens,
            cachedTokens: 0,
            readMs: Math.round(readNanos / NANOS_PER_MS),
            writeTokens: usage.completionTokens,
            writeMs: Math.round((numberAt(value, "eval_duration") ?? 0) / NANOS_PER_MS),
          };
        }
        callbacks.onUsage?.(usage);
        break;
      }
    }
    const rest = visible("", true);
    if (rest) yield rest;
    if (started && !done && !signal.aborted) throw new Error(ANSWER_CUT_OFF);
  } finally {
    calls.finish(signal, "{}");
  }
}

// The request bodies of the four wire formats the models speak: OpenAI's Chat Completions (also
// Gemini's compatible endpoint, OpenRouter, Azure, Vertex, hosted and custom servers), Anthropic's
// Messages (also Claude on Vertex), Bedrock's Converse and Ollama's own chat. The backend posts a
// body unchanged and only adds the address and the credentials.

import { isObject, readLenient, tryJson } from "./json";
import type { ChatMessage, ChatRequest, ConnectionKind, ToolCall, ToolSpec } from "./types";

export type WireFormat = "openai" | "anthropic" | "converse";

type Json = Record<string, unknown>;

const DEFAULT_MAX_TOKENS = 4096;
const EPHEMERAL = { type: "ephemeral" } as const;

// Gemini checks that every earlier tool call carries the thought signature it made. Calls made by
// another model have none; this documented placeholder tells Gemini to skip the check for them.
const GEMINI_SIGNATURE_BYPASS = { google: { thought_signature: "skip_thought_signature_validator" } };

export const CONVERSE_SCHEMA_REFUSED = "JSON in a set shape is not available for Bedrock models yet.";

export function wireFormat(kind: ConnectionKind | string, modelId: string): WireFormat {
  if (kind === "anthropic") return "anthropic";
  if (kind === "bedrock") return "converse";
  if (kind === "vertex" && modelId.startsWith("claude")) return "anthropic";
  return "openai";
}

/** The body of the kind's wire format; throws the refusal sentence for what a format cannot do. */
export function buildRequestBody(kind: ConnectionKind | string, modelId: string, request: ChatRequest): Json {
  switch (wireFormat(kind, modelId)) {
    case "anthropic":
      return messagesBody(modelId, request, kind === "vertex");
    case "converse":
      return converseBody(modelId, request);
    case "openai":
      return chatCompletionsBody(kind, modelId, request);
  }
}

// ---- helpers ------------------------------------------------------------------------------------

const DATA_URL = /^data:([a-z]+\/[a-z0-9.+-]+);base64,(.+)$/i;

export function splitDataUrl(address: string): { mediaType: string; data: string } | undefined {
  const match = DATA_URL.exec(address);
  if (!match) return undefined;
  return { mediaType: (match[1] as string).toLowerCase(), data: match[2] as string };
}

/** Tool arguments as an object; anything that is not a JSON object gives an empty one. */
export function parseArguments(text: string): Json {
  const value = tryJson(text === "" ? "{}" : text);
  return isObject(value) ? value : {};
}

/** Tool arguments as JSON object text for Chat Completions; unreadable ones become "{}". */
export function argumentsText(text: string): string {
  const trimmed = text.trim();
  if (trimmed === "") return "{}";
  if (trimmed.startsWith("{") && tryJson(trimmed) !== undefined) return trimmed;
  try {
    const value = readLenient(trimmed);
    return isObject(value) ? JSON.stringify(value) : "{}";
  } catch {
    return "{}";
  }
}

/** A tool call id in the characters Anthropic and Bedrock accept. */
export function safeToolId(id: string): string {
  return (id === "" ? "call" : id).replace(/[^A-Za-z0-9_-]/gu, "_").slice(0, 64);
}

export type Turn<Block> = { role: "user" | "assistant"; content: Block[] };

/**
 * Drops turns without blocks, merges neighbours of the same role and drops assistant turns before
 * the first user turn: Messages and Converse want alternating turns that start with the user.
 */
export function mergeTurns<Block>(turns: Turn<Block>[]): Turn<Block>[] {
  const merged: Turn<Block>[] = [];
  for (const turn of turns) {
    if (turn.content.length === 0) continue;
    if (merged.length === 0 && turn.role === "assistant") continue;
    const last = merged[merged.length - 1];
    if (last && last.role === turn.role) last.content.push(...turn.content);
    else merged.push({ role: turn.role, content: [...turn.content] });
  }
  return merged;
}

function offeredTools(request: ChatRequest): ToolSpec[] | undefined {
  return request.tools && request.tools.length > 0 ? request.tools : undefined;
}

function systemText(messages: ChatMessage[]): string {
  return messages
    .filter((message) => message.role === "system")
    .map((message) => message.content)
    .join("\n\n");
}

function isBlank(text: string): boolean {
  return text.trim() === "";
}

function hasCalls(message: ChatMessage): message is ChatMessage & { toolCalls: ToolCall[] } {
  return (message.toolCalls?.length ?? 0) > 0;
}

// ---- Chat Completions ---------------------------------------------------------------------------

export function toChatMessage(message: ChatMessage): Json {
  if (message.role === "tool") {
    return { role: "tool", tool_call_id: message.toolCallId, content: message.content };
  }
  if (hasCalls(message)) {
    return {
      role: "assistant",
      content: message.content,
      tool_calls: message.toolCalls.map((call) => ({
        id: call.id,
        type: "function",
        function: { name: call.name, arguments: argumentsText(call.arguments) },
        ...(call.extra !== undefined ? { extra_content: call.extra } : {}),
      })),
    };
  }
  if (message.images && message.images.length > 0) {
    return {
      role: message.role,
      content: [
        { type: "text", text: message.content },
        ...message.images.map((url) => ({ type: "image_url", image_url: { url } })),
      ],
    };
  }
  return { role: message.role, content: message.content };
}

// An assistant message whose calls came from another model gets Gemini's bypass on its first call.
function withGeminiSignature(message: ChatMessage): ChatMessage {
  if (!hasCalls(message) || message.toolCalls.some((call) => call.extra !== undefined)) return message;
  const [first, ...rest] = message.toolCalls as [ToolCall, ...ToolCall[]];
  return { ...message, toolCalls: [{ ...first, extra: GEMINI_SIGNATURE_BYPASS }, ...rest] };
}

export function chatCompletionsBody(kind: ConnectionKind | string, modelId: string, request: ChatRequest): Json {
  const gemini = kind === "gemini" || (kind === "vertex" && modelId.includes("gemini"));
  const tools = offeredTools(request);
  const body: Json = {
    model: kind === "vertex" ? `google/${modelId}` : modelId,
    messages: request.messages.map((message) => toChatMessage(gemini ? withGeminiSignature(message) : message)),
  };
  if (tools) {
    body.tools = tools.map((spec) => ({ type: "function", function: spec }));
    if (request.toolChoice === "required" || request.toolChoice === "none") body.tool_choice = request.toolChoice;
  }
  if (request.responseSchema !== undefined) {
    body.response_format = { type: "json_schema", json_schema: { name: "response", schema: request.responseSchema } };
  }
  if (request.maxTokens !== undefined) {
    // OpenAI's reasoning models refuse "max_tokens"; most other servers know only that name.
    if (kind === "openai" || kind === "azure") body.max_completion_tokens = request.maxTokens;
    else body.max_tokens = request.maxTokens;
  }
  body.stream = true;
  body.stream_options = { include_usage: true };
  return body;
}

// ---- Messages -----------------------------------------------------------------------------------

export function toMessagesTurn(message: ChatMessage): Turn<Json> {
  if (message.role === "tool") {
    return {
      role: "user",
      content: [
        {
          type: "tool_result",
          tool_use_id: safeToolId(message.toolCallId ?? ""),
          // Anthropic refuses a tool result without text.
          content: isBlank(message.content) ? "(empty)" : message.content,
        },
      ],
    };
  }
  const content: Json[] = [];
  for (const image of message.images ?? []) {
    const split = splitDataUrl(image);
    if (!split) continue;
    content.push({ type: "image", source: { type: "base64", media_type: split.mediaType, data: split.data } });
  }
  if (!isBlank(message.content)) content.push({ type: "text", text: message.content });
  for (const call of message.toolCalls ?? []) {
    content.push({ type: "tool_use", id: safeToolId(call.id), name: call.name, input: parseArguments(call.arguments) });
  }
  return { role: message.role === "assistant" ? "assistant" : "user", content };
}

export function messagesBody(modelId: string, request: ChatRequest, onVertex: boolean): Json {
  const system = systemText(request.messages);
  const turns = mergeTurns(request.messages.filter((message) => message.role !== "system").map(toMessagesTurn));
  const tools = offeredTools(request);

  // Three cache breakpoints: the conversation so far, the tool list and the system text, so that
  // the next step of the same answer reads all of them from the cache.
  const lastTurn = turns[turns.length - 1];
  const lastBlock = lastTurn?.content[lastTurn.content.length - 1];
  if (lastTurn && lastBlock) lastTurn.content[lastTurn.content.length - 1] = { ...lastBlock, cache_control: EPHEMERAL };

  const body: Json = onVertex ? { anthropic_version: "vertex-2023-10-16" } : { model: modelId };
  body.max_tokens = request.maxTokens ?? DEFAULT_MAX_TOKENS;
  if (system !== "") body.system = [{ type: "text", text: system, cache_control: EPHEMERAL }];
  body.messages = turns;
  if (tools) {
    body.tools = tools.map((spec, index) => ({
      name: spec.name,
      description: spec.description,
      input_schema: spec.parameters,
      ...(index === tools.length - 1 ? { cache_control: EPHEMERAL } : {}),
    }));
    if (request.toolChoice === "required") body.tool_choice = { type: "any" };
    else if (request.toolChoice === "none") body.tool_choice = { type: "none" };
  }
  if (request.responseSchema !== undefined) {
    body.output_config = { format: { type: "json_schema", schema: request.responseSchema } };
  }
  body.stream = true;
  return body;
}

// ---- Converse -----------------------------------------------------------------------------------

const CONVERSE_IMAGE_FORMATS = new Set(["png", "jpeg", "gif", "webp"]);
const CACHE_POINT = { cachePoint: { type: "default" } } as const;

// Only Claude and Nova models (also behind inference-profile prefixes) accept cache points.
const CONVERSE_CACHING = /anthropic\.claude|amazon\.nova/;

export function toConverseTurn(message: ChatMessage): Turn<Json> {
  if (message.role === "tool") {
    return {
      role: "user",
      content: [
        {
          toolResult: {
            toolUseId: safeToolId(message.toolCallId ?? ""),
            content: [{ text: isBlank(message.content) ? "(empty)" : message.content }],
          },
        },
      ],
    };
  }
  const content: Json[] = [];
  for (const image of message.images ?? []) {
    const split = splitDataUrl(image);
    if (!split) continue;
    const subtype = split.mediaType.slice(split.mediaType.indexOf("/") + 1);
    const format = subtype === "jpg" ? "jpeg" : subtype;
    if (CONVERSE_IMAGE_FORMATS.has(format)) content.push({ image: { format, source: { bytes: split.data } } });
  }
  if (!isBlank(message.content)) content.push({ text: message.content });
  for (const call of message.toolCalls ?? []) {
    const input = parseArguments(call.arguments);
    content.push({ toolUse: { toolUseId: safeToolId(call.id), name: call.name, input } });
  }
  return { role: message.role === "assistant" ? "assistant" : "user", content };
}

/** The Converse body (the model is in the address); throws when a schema is asked for. */
export function converseBody(modelId: string, request: ChatRequest): Json {
  if (request.responseSchema !== undefined) throw new Error(CONVERSE_SCHEMA_REFUSED);
  const caching = CONVERSE_CACHING.test(modelId);
  const system = systemText(request.messages);
  const turns = mergeTurns(request.messages.filter((message) => message.role !== "system").map(toConverseTurn));
  const lastTurn = turns[turns.length - 1];
  if (caching && lastTurn) lastTurn.content.push(CACHE_POINT);

  const body: Json = { messages: turns };
  if (system !== "") body.system = caching ? [{ text: system }, CACHE_POINT] : [{ text: system }];
  body.inferenceConfig = { maxTokens: request.maxTokens ?? DEFAULT_MAX_TOKENS };
  const tools = offeredTools(request);
  if (tools) {
    body.toolConfig = {
      tools: tools.map((spec) => ({
        toolSpec: { name: spec.name, description: spec.description, inputSchema: { json: spec.parameters } },
      })),
      toolChoice: request.toolChoice === "required" ? { any: {} } : { auto: {} },
    };
  }
  return body;
}

// ---- Ollama -------------------------------------------------------------------------------------

export function ollamaBody(modelId: string, request: ChatRequest, contextTokens: number): Json {
  // Ollama answers a tool result by the tool's name, not by a call id.
  const callNames = new Map<string, string>();
  for (const message of request.messages) {
    for (const call of message.toolCalls ?? []) callNames.set(call.id, call.name);
  }
  const messages = request.messages.map((message): Json => {
    if (message.role === "tool") {
      const name = callNames.get(message.toolCallId ?? "");
      return { role: "tool", content: message.content, ...(name !== undefined ? { tool_name: name } : {}) };
    }
    const out: Json = { role: message.role, content: message.content };
    const images = (message.images ?? []).flatMap((image) => splitDataUrl(image)?.data ?? []);
    if (images.length > 0) out.images = images;
    if (hasCalls(message)) {
      out.tool_calls = message.toolCalls.map((call) => ({
        function: { name: call.name, arguments: parseArguments(call.arguments) },
      }));
    }
    return out;
  });

  const body: Json = { model: modelId, messages };
  const tools = offeredTools(request);
  if (tools) body.tools = tools.map((spec) => ({ type: "function", function: spec }));
  if (request.thinking === true) body.think = true;
  if (request.responseSchema !== undefined) body.format = request.responseSchema;
  body.options = {
    num_ctx: contextTokens,
    ...(request.maxTokens !== undefined ? { num_predict: request.maxTokens } : {}),
  };
  body.keep_alive = "30m";
  body.stream = true;
  return body;
}

// A client's chat body, in the OpenAI Chat Completions or the Anthropic Messages format, read into
// the one neutral request that the cloud adapters take; and the thinking switch that a body gets
// before it goes to an engine on this computer, which reads the client's format itself.

import { badRequest } from "./apiError";
import { isObject } from "../lib/json";

export type ChatFormat = "openai" | "anthropic";

type Json = Record<string, unknown>;

export interface NeutralToolCall {
  id: string;
  name: string;
  /** JSON text. */
  arguments: string;
}

export interface NeutralMessage {
  role: "system" | "user" | "assistant" | "tool";
  content: string;
  /** Pictures as data addresses; user messages only. */
  images?: string[];
  toolCalls?: NeutralToolCall[];
  toolCallId?: string;
}

export interface NeutralTool {
  name: string;
  description: string;
  parameters: Json;
}

export type ToolChoice = "auto" | "none" | "required";

export interface NeutralRequest {
  messages: NeutralMessage[];
  stream?: true;
  thinking: boolean;
  maxTokens?: number;
  temperature?: number;
  tools?: NeutralTool[];
  toolChoice?: ToolChoice;
  responseSchema?: Json;
}

export const CHAT_TEXTS = {
  noMessages: "`messages` must be a list with at least one message.",
  schemaNeeded:
    'Structured output needs a JSON Schema: response_format { type: "json_schema", json_schema: { schema } }.',
  messageObject: "Each message must be an object.",
  openaiContent: "A message `content` must be text or a list of parts.",
  dataUrls: "Pictures must be sent as data: URLs.",
  unknownRole: (role: string) => `Unknown message role: ${role}.`,
  anthropicRole: 'Each message needs a role of "user" or "assistant".',
  anthropicContent: "A message `content` must be text or a list of blocks.",
  base64: "Pictures must be sent as base64.",
} as const;

const EMPTY_SCHEMA = (): Json => ({ type: "object", properties: {} });

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function finite(value: unknown): number | undefined {
  return typeof value === "number" && Number.isFinite(value) ? value : undefined;
}

/** The `text` members of the objects of a list, joined with line feeds. */
function joinedTexts(list: unknown[]): string {
  return list
    .filter(isObject)
    .map((item) => item["text"])
    .filter((value): value is string => typeof value === "string")
    .join("\n");
}

/** Whether the client asked the model to think before it answers. */
export function thinking(format: ChatFormat, body: Json): boolean {
  if (format === "anthropic") {
    const asked = body["thinking"];
    return isObject(asked) && asked["type"] === "enabled";
  }
  const effort = body["reasoning_effort"];
  return typeof effort === "string" && effort !== "none";
}

/**
 * The body as it goes to an engine on this computer: the chat template learns whether to think,
 * unless the client already told it.
 */
export function thinkingSwitch(format: ChatFormat, body: Json): Json {
  const kwargs = body["chat_template_kwargs"];
  if (isObject(kwargs) && "enable_thinking" in kwargs) return body;
  return {
    ...body,
    chat_template_kwargs: { ...(isObject(kwargs) ? kwargs : {}), enable_thinking: thinking(format, body) },
  };
}

function responseSchema(format: ChatFormat, body: Json): Json | undefined {
  let shape: unknown;
  if (format === "openai") shape = body["response_format"];
  else {
    const config = body["output_config"];
    shape = isObject(config) ? config["format"] : undefined;
  }
  if (!isObject(shape) || shape["type"] === "text") return undefined;
  if (shape["type"] === "json_object") return { type: "object" };
  if (shape["type"] === "json_schema") {
    const holder = format === "openai" ? shape["json_schema"] : shape;
    const schema = isObject(holder) ? holder["schema"] : undefined;
    if (isObject(schema)) return schema;
  }
  throw badRequest(CHAT_TEXTS.schemaNeeded);
}

// ---- OpenAI -------------------------------------------------------------------------------------

function openaiContent(content: unknown): { text: string; images: string[] } {
  if (typeof content === "string") return { text: content, images: [] };
  if (content === undefined || content === null) return { text: "", images: [] };
  if (!Array.isArray(content)) throw badRequest(CHAT_TEXTS.openaiContent);
  const texts: string[] = [];
  const images: string[] = [];
  for (const part of content) {
    if (!isObject(part)) continue;
    if (part["type"] === "text" && typeof part["text"] === "string") texts.push(part["text"]);
    else if (part["type"] === "image_url") {
      const image = part["image_url"];
      const url = isObject(image) ? image["url"] : image;
      if (typeof url !== "string" || !url.startsWith("data:")) throw badRequest(CHAT_TEXTS.dataUrls);
      images.push(url);
    }
  }
  return { text: texts.join("\n"), images };
}

/** A tool call's arguments as JSON text; missing or null arguments are an empty object. */
function argumentsText(args: unknown): string {
  if (typeof args === "string") return args;
  return args === undefined || args === null ? "{}" : JSON.stringify(args);
}

function openaiToolCall(call: Json): NeutralToolCall {
  const fn = isObject(call["function"]) ? call["function"] : {};
  return { id: text(call["id"]), name: text(fn["name"]), arguments: argumentsText(fn["arguments"]) };
}

function openaiMessages(messages: unknown[]): NeutralMessage[] {
  return messages.map((message) => {
    if (!isObject(message)) throw badRequest(CHAT_TEXTS.messageObject);
    const { text: content, images } = openaiContent(message["content"]);
    const role = message["role"];
    switch (role) {
      case "system":
      case "developer":
        return { role: "system", content };
      case "user":
        return images.length > 0 ? { role: "user", content, images } : { role: "user", content };
      case "assistant": {
        const calls = Array.isArray(message["tool_calls"]) ? message["tool_calls"].filter(isObject) : [];
        return calls.length > 0
          ? { role: "assistant", content, toolCalls: calls.map(openaiToolCall) }
          : { role: "assistant", content };
      }
      case "tool":
        return { role: "tool", content, toolCallId: text(message["tool_call_id"]) };
      default:
        throw badRequest(CHAT_TEXTS.unknownRole(String(role)));
    }
  });
}

/** A client's tool as a neutral one (none without a name); its schema is under `schemaKey`. */
function namedTool(tool: unknown, schemaKey: string): NeutralTool[] {
  if (!isObject(tool) || typeof tool["name"] !== "string") return [];
  const schema = tool[schemaKey];
  return [
    {
      name: tool["name"],
      description: text(tool["description"]),
      parameters: isObject(schema) ? schema : EMPTY_SCHEMA(),
    },
  ];
}

function openaiTools(tools: unknown): NeutralTool[] {
  if (!Array.isArray(tools)) return [];
  return tools.filter(isObject).flatMap((tool) => namedTool(tool["function"], "parameters"));
}

function openaiToolChoice(choice: unknown): ToolChoice | undefined {
  if (choice === "auto" || choice === "none" || choice === "required") return choice;
  return isObject(choice) ? "required" : undefined;
}

// ---- Anthropic ----------------------------------------------------------------------------------

function anthropicMessages(body: Json, messages: unknown[]): NeutralMessage[] {
  const out: NeutralMessage[] = [];
  const system = body["system"];
  const systemText = typeof system === "string" ? system : Array.isArray(system) ? joinedTexts(system) : "";
  if (systemText !== "") out.push({ role: "system", content: systemText });

  for (const message of messages) {
    const role = isObject(message) ? message["role"] : undefined;
    if (!isObject(message) || (role !== "user" && role !== "assistant")) throw badRequest(CHAT_TEXTS.anthropicRole);
    const content = message["content"];
    if (typeof content === "string") {
      out.push({ role, content });
      continue;
    }
    if (!Array.isArray(content)) throw badRequest(CHAT_TEXTS.anthropicContent);
    const texts: string[] = [];
    const images: string[] = [];
    const toolCalls: NeutralToolCall[] = [];
    for (const block of content) {
      if (!isObject(block)) continue;
      switch (block["type"]) {
        case "text":
          if (typeof block["text"] === "string") texts.push(block["text"]);
          break;
        case "image": {
          const source = block["source"];
          if (!isObject(source)) break;
          if (source["type"] !== "base64") throw badRequest(CHAT_TEXTS.base64);
          images.push(`data:${text(source["media_type"])};base64,${text(source["data"])}`);
          break;
        }
        case "tool_use":
          toolCalls.push({
            id: text(block["id"]),
            name: text(block["name"]),
            arguments: block["input"] === undefined || block["input"] === null ? "{}" : JSON.stringify(block["input"]),
          });
          break;
        case "tool_result": {
          const result = block["content"];
          out.push({
            role: "tool",
            content: typeof result === "string" ? result : Array.isArray(result) ? joinedTexts(result) : "",
            toolCallId: text(block["tool_use_id"]),
          });
          break;
        }
      }
    }
    const joined = texts.join("\n");
    if (role === "assistant") {
      out.push(toolCalls.length > 0 ? { role, content: joined, toolCalls } : { role, content: joined });
    } else if (texts.length > 0 || images.length > 0) {
      out.push(images.length > 0 ? { role, content: joined, images } : { role, content: joined });
    }
  }
  return out;
}

function anthropicTools(tools: unknown): NeutralTool[] {
  return Array.isArray(tools) ? tools.flatMap((tool) => namedTool(tool, "input_schema")) : [];
}

function anthropicToolChoice(choice: unknown): ToolChoice | undefined {
  if (!isObject(choice)) return undefined;
  const type = choice["type"];
  if (type === "auto" || type === "none") return type;
  return type === "any" || type === "tool" ? "required" : undefined;
}

// ---- the neutral request ------------------------------------------------------------------------

/** The client's body as one neutral request; a malformed body throws a 400 `ApiError`. */
export function neutralRequest(format: ChatFormat, body: Json): NeutralRequest {
  const messages = body["messages"];
  if (!Array.isArray(messages) || messages.length === 0) throw badRequest(CHAT_TEXTS.noMessages);
  const schema = responseSchema(format, body);
  const request: NeutralRequest = {
    messages: format === "openai" ? openaiMessages(messages) : anthropicMessages(body, messages),
    thinking: thinking(format, body),
  };
  if (body["stream"] === true) request.stream = true;
  const tools = format === "openai" ? openaiTools(body["tools"]) : anthropicTools(body["tools"]);
  if (tools.length > 0) request.tools = tools;
  const maxTokens = finite(body["max_completion_tokens"]) ?? finite(body["max_tokens"]);
  if (maxTokens !== undefined) request.maxTokens = maxTokens;
  const temperature = finite(body["temperature"]);
  if (temperature !== undefined) request.temperature = temperature;
  const choice = format === "openai" ? openaiToolChoice(body["tool_choice"]) : anthropicToolChoice(body["tool_choice"]);
  if (choice !== undefined) request.toolChoice = choice;
  if (schema !== undefined) request.responseSchema = schema;
  return request;
}

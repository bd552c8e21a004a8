// The shapes the model adapters share with the agent loop: one chat request, its messages and tool
// calls, the usage a request reports, and the cloud connections and models the registry keeps.
// The chat engine builds its own request and adapter types on these.

export type MessageRole = "system" | "user" | "assistant" | "tool";

/** One tool call; `arguments` is JSON text. `extra` travels back to Chat Completions providers. */
export type ToolCall = {
  id: string;
  name: string;
  arguments: string;
  extra?: Record<string, unknown> | undefined;
};

export type ChatMessage = {
  role: MessageRole;
  content: string;
  /** Pictures as data addresses "data:{type};base64,{data}". */
  images?: string[] | undefined;
  toolCalls?: ToolCall[] | undefined;
  toolCallId?: string | undefined;
};

export type ToolSpec = {
  name: string;
  description: string;
  /** A JSON Schema object. */
  parameters: Record<string, unknown>;
};

/** How one request spent its time, as a server measured it. */
export type RequestTiming = {
  readTokens: number;
  cachedTokens: number;
  readMs: number;
  writeTokens: number;
  writeMs: number;
};

export type Usage = {
  promptTokens: number;
  completionTokens: number;
  cacheReadTokens?: number | undefined;
  cacheWriteTokens?: number | undefined;
  promptTokPerSec?: number | undefined;
  timing?: RequestTiming | undefined;
};

/** US dollars per million tokens; absent cache prices fall back to the input price. */
export type Price = {
  input: number;
  output: number;
  cachedInput?: number | undefined;
  cacheWrite?: number | undefined;
};

/** The callbacks through which a reply reports more than its visible text. */
export type StreamCallbacks = {
  onUsage?: ((usage: Usage) => void) | undefined;
  onToolCalls?: ((calls: ToolCall[]) => void) | undefined;
  onToolCallText?: ((name: string, argumentsSoFar: string) => void) | undefined;
  onReasoning?: ((text: string) => void) | undefined;
};

export type ChatRequest = StreamCallbacks & {
  messages: ChatMessage[];
  maxTokens?: number | undefined;
  tools?: ToolSpec[] | undefined;
  toolChoice?: "required" | "none" | undefined;
  thinking?: boolean | undefined;
  temperature?: number | undefined;
  prefix?: { key: string; shared: boolean } | undefined;
  /** A JSON schema the answer must follow. */
  responseSchema?: Record<string, unknown> | undefined;
};

export type ModelCapabilities = {
  fim: boolean;
  chat: boolean;
  costPer1kTokens: number;
  price?: Price | undefined;
};

/** One model the agent loop can talk to; `chat` yields the pieces of the visible answer. */
export interface ModelAdapter {
  kind: "local" | "cloud";
  id: string;
  label: string;
  contextTokens?: number | undefined;
  capabilities: { price?: Price | undefined; [key: string]: unknown };
  connectionKind?: string | undefined;
  chat(request: ChatRequest, signal: AbortSignal): AsyncIterable<string>;
}

// ---- cloud connections --------------------------------------------------------------------------

export type ConnectionKind =
  "openai" | "anthropic" | "gemini" | "openrouter" | "custom" | "azure" | "bedrock" | "hosted" | "vertex";

export type ConnectionSettings = {
  baseUrl: string;
  region: string;
  bedrockAuth: string;
  accessKeyId: string;
  projectId: string;
  clientEmail: string;
  privateKeyId: string;
  models: string[];
};

/** A connection as the backend lists it. */
export type Connection = {
  id: string;
  kind: ConnectionKind;
  name: string;
  settings: ConnectionSettings;
  hasKey: boolean;
};

/** One model of a connection's list. */
export type CloudModel = {
  id: string;
  name: string;
  context?: number | undefined;
  price?: Price | undefined;
  /** "ollama" for the models of an Ollama server. */
  server?: string | undefined;
};

export function emptySettings(): ConnectionSettings {
  return {
    baseUrl: "",
    region: "",
    bedrockAuth: "",
    accessKeyId: "",
    projectId: "",
    clientEmail: "",
    privateKeyId: "",
    models: [],
  };
}

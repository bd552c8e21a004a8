// The adapter through which the agent loop talks to one cloud model: it builds the body in the
// connection's wire format, streams it through the backend's cloud_chat and reads the reply.

import { messageOf } from "../../lib/errors";
import { buildRequestBody, ollamaBody, wireFormat } from "./bodies";
import { commandStream } from "./bridge";
import { cloudApi, type CloudApi } from "./cloudApi";
import { priceFor } from "./prices";
import { readChatCompletions, readConverse, readMessages, readOllama } from "./readers";
import type { ChatRequest, CloudModel, Connection, ModelAdapter, ModelCapabilities } from "./types";

// Ollama keeps the whole context in memory; a smaller one keeps answers quick on ordinary machines.
const OLLAMA_CONTEXT_DEFAULT = 8192;
const OLLAMA_CONTEXT_CAP = 16_384;
const CLOUD_CONTEXT_DEFAULT = 128_000;
// Long contexts cost much and answer slowly; the history budget never plans beyond this.
const CLOUD_CONTEXT_CAP = 200_000;

// How providers word that a model cannot use tools.
const TOOLS_UNSUPPORTED = new RegExp(
  [
    "(does ?n[o'’]t|does not|do not) support tool",
    "tools? (use |calling |calls )?(is |are )?(not ?|un)supported",
    "no endpoints found that support tool",
    "tool use.{0,40}not supported",
    "not support(ed)? (for )?tool",
  ].join("|"),
  "i",
);

/**
 * Whether a failed first attempt may be repeated without tools: the provider refused tools, and
 * the chat has not used any yet (later on, dropping them would lose the conversation's thread).
 */
export function mayRetryWithoutTools(request: ChatRequest, error: unknown): boolean {
  if (!request.tools || request.tools.length === 0) return false;
  const usedTools = request.messages.some((message) => message.role === "tool" || (message.toolCalls?.length ?? 0) > 0);
  return !usedTools && TOOLS_UNSUPPORTED.test(messageOf(error));
}

export type CloudConnectionRef = Pick<Connection, "id" | "kind" | "name">;

export class CloudModelAdapter implements ModelAdapter {
  readonly kind = "cloud" as const;
  readonly id: string;
  readonly label: string;
  readonly connectionId: string;
  readonly connectionKind: Connection["kind"];
  readonly model: CloudModel;
  readonly capabilities: ModelCapabilities;
  readonly contextTokens: number;

  constructor(
    connection: CloudConnectionRef,
    model: CloudModel,
    private readonly api: CloudApi = cloudApi,
  ) {
    this.connectionId = connection.id;
    this.connectionKind = connection.kind;
    this.model = model;
    this.id = `${connection.id}:${model.id}`;
    this.label = `${model.name} (${connection.name})`;
    const listed = priceFor(model.id);
    const price = model.price ?? listed?.price;
    this.capabilities = { fim: false, chat: true, costPer1kTokens: 0, ...(price ? { price } : {}) };
    this.contextTokens = this.isOllama
      ? Math.min(model.context ?? OLLAMA_CONTEXT_DEFAULT, OLLAMA_CONTEXT_CAP)
      : Math.min(model.context ?? listed?.context ?? CLOUD_CONTEXT_DEFAULT, CLOUD_CONTEXT_CAP);
  }

  private get isOllama(): boolean {
    return this.model.server === "ollama";
  }

  available(): boolean {
    return true;
  }

  /** Cloud models offer no fill-in-the-middle completion. */
  complete(): Promise<string> {
    return Promise.resolve("");
  }

  async *chat(request: ChatRequest, signal: AbortSignal): AsyncGenerator<string> {
    let yielded = false;
    try {
      for await (const piece of this.stream(request, signal)) {
        yielded = true;
        yield piece;
      }
    } catch (error) {
      if (yielded || !mayRetryWithoutTools(request, error)) throw error;
      yield* this.stream({ ...request, tools: undefined, toolChoice: undefined }, signal);
    }
  }

  private async *stream(request: ChatRequest, signal: AbortSignal): AsyncGenerator<string> {
    const body = this.isOllama
      ? ollamaBody(this.model.id, request, this.contextTokens)
      : buildRequestBody(this.connectionKind, this.model.id, request);
    const command = commandStream(
      (requestId, onMessage) =>
        this.api.chat(requestId, this.connectionId, this.model.id, body, onMessage, this.isOllama),
      (requestId) => this.api.cancelChat(requestId),
      signal,
    );
    try {
      yield* this.read(command.stream, signal, request);
    } finally {
      await command.finish();
    }
  }

  private read(stream: ReadableStream<Uint8Array>, signal: AbortSignal, request: ChatRequest): AsyncGenerator<string> {
    if (this.isOllama) return readOllama(stream, signal, request);
    switch (wireFormat(this.connectionKind, this.model.id)) {
      case "anthropic":
        return readMessages(stream, signal, request);
      case "converse":
        return readConverse(stream, signal, request);
      case "openai":
        return readChatCompletions(stream, signal, request);
    }
  }
}

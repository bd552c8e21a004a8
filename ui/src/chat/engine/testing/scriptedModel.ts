// A stand-in for an outside model that speaks the adapter contract: each request gets the next
// scripted reply. Used by the engine's tests and by the end-to-end test of the real window.

import type { ChatRequest, ModelAdapter, Price, ToolCall, Usage } from "../types";

export interface ScriptedReply {
  /** The visible answer, streamed as these pieces. */
  pieces?: string[];
  /** The visible answer, streamed in pieces of `pieceSize` characters (default 4). */
  text?: string;
  pieceSize?: number;
  reasoning?: string[];
  calls?: ToolCall[];
  /** Streamed tool-call arguments, as onToolCallText reports them. */
  callText?: [name: string, argumentsSoFar: string][];
  usage?: Partial<Usage>;
  /** Thrown after the pieces (a ToolCallCutOffError, a network failure). */
  error?: Error;
  /** The stream waits here until this settles or the request is aborted. */
  hold?: Promise<void>;
  /** The stream waits after this many pieces. */
  holdAfter?: number;
}

export type Script = ScriptedReply | ((request: ChatRequest) => ScriptedReply);

function abortError(): Error {
  const error = new Error("The request was aborted.");
  error.name = "AbortError";
  return error;
}

function waitOrAbort(hold: Promise<void>, signal: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal.aborted) {
      reject(abortError());
      return;
    }
    signal.addEventListener("abort", () => reject(abortError()), { once: true });
    hold.then(resolve, reject);
  });
}

export interface ScriptedModelFields {
  kind?: "local" | "cloud";
  id?: string;
  label?: string;
  contextTokens?: number;
  price?: Price;
  thinks?: boolean;
  writeTokPerSec?: number;
  readTokPerSec?: number;
}

export class ScriptedModel implements ModelAdapter {
  kind: "local" | "cloud";
  id: string;
  label: string;
  contextTokens: number | undefined;
  capabilities: { price?: Price | undefined };
  thinks: boolean | undefined;
  writeTokPerSec: number | undefined;
  readTokPerSec: number | undefined;
  readonly requests: ChatRequest[] = [];
  readonly aborted: boolean[] = [];
  private readonly scripts: Script[];

  constructor(scripts: Script[], fields: ScriptedModelFields = {}) {
    this.scripts = [...scripts];
    this.kind = fields.kind ?? "cloud";
    this.id = fields.id ?? "scripted";
    this.label = fields.label ?? "Scripted model";
    this.contextTokens = fields.contextTokens ?? 32768;
    this.capabilities = fields.price ? { price: fields.price } : {};
    this.thinks = fields.thinks;
    this.writeTokPerSec = fields.writeTokPerSec;
    this.readTokPerSec = fields.readTokPerSec;
  }

  /** Adds replies for later requests. */
  script(...scripts: Script[]): void {
    this.scripts.push(...scripts);
  }

  get remaining(): number {
    return this.scripts.length;
  }

  async *chat(request: ChatRequest, signal: AbortSignal): AsyncGenerator<string> {
    this.requests.push(request);
    const index = this.aborted.length;
    this.aborted.push(false);
    signal.addEventListener("abort", () => {
      this.aborted[index] = true;
    });
    const next = this.scripts.shift();
    if (!next) throw new Error("The scripted model has no reply left.");
    const reply = typeof next === "function" ? next(request) : next;

    for (const piece of reply.reasoning ?? []) request.onReasoning?.(piece);
    for (const [name, text] of reply.callText ?? []) request.onToolCallText?.(name, text);
    const size = reply.pieceSize ?? 4;
    const pieces = reply.pieces ?? [];
    if (reply.text !== undefined) {
      for (let start = 0; start < reply.text.length; start += size) pieces.push(reply.text.slice(start, start + size));
    }
    let sent = 0;
    for (const piece of pieces) {
      if (reply.hold && reply.holdAfter === sent) await waitOrAbort(reply.hold, signal);
      if (signal.aborted) throw abortError();
      await Promise.resolve();
      yield piece;
      sent += 1;
    }
    if (reply.hold && (reply.holdAfter === undefined || reply.holdAfter >= sent)) await waitOrAbort(reply.hold, signal);
    if (signal.aborted) throw abortError();
    if (reply.calls) request.onToolCalls?.(reply.calls);
    const visible = pieces.join("").length;
    request.onUsage?.({
      promptTokens: reply.usage?.promptTokens ?? 100,
      completionTokens: reply.usage?.completionTokens ?? Math.max(1, Math.ceil(visible / 4)),
      ...(reply.usage?.cacheReadTokens !== undefined ? { cacheReadTokens: reply.usage.cacheReadTokens } : {}),
      ...(reply.usage?.cacheWriteTokens !== undefined ? { cacheWriteTokens: reply.usage.cacheWriteTokens } : {}),
    });
    if (reply.error) throw reply.error;
  }
}

/** A tool call as a model makes one. */
export function call(name: string, args: Record<string, unknown> | string, id = `call_${name}`): ToolCall {
  return { id, name, arguments: typeof args === "string" ? args : JSON.stringify(args) };
}

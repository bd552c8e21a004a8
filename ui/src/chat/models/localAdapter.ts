// The adapter through which the agent loop talks to a model loaded on this computer: it builds a
// Chat Completions body with the llama.cpp server's own fields, streams it through the backend's
// local_chat and reads the reply. It also keeps the model's live and measured speeds and can warm
// a freshly loaded model with the prompt prefix last used.

import { messageOf } from "../../lib/errors";
import { ToolCallCutOffError } from "../engine/errors";
import { refreshDate } from "../engine/instructions";
import { canThink, samplingFor, type LocalModelTraits, type Sampling } from "../engine/modelSettings";
import { toChatMessage } from "./bodies";
import { commandStream } from "./bridge";
import { localChatApi, type LocalChatApi } from "./localApi";
import { readChatCompletions } from "./readers";
import type { ChatRequest, ModelCapabilities, ModelAdapter, Usage } from "./types";
import { parseWarmPrefix, warmPrefixes, type WarmPrefixCache } from "./warmPrefix";

type Json = Record<string, unknown>;

/** What the adapter reads of the model's catalogue entry; a model missing from it has only an id. */
export type LocalModelEntry = LocalModelTraits & {
  id: string;
  format?: "gguf" | "mlx" | undefined;
  files?: readonly string[] | undefined;
  quant?: string | undefined;
  sizeGB?: number | undefined;
  sha256?: string | null | undefined;
};

export interface TokenCount {
  tokens: number;
  ms: number;
}

/** One answer's timing as the engine measured it: reading the prompt, then writing. */
export interface MeasuredTiming {
  read: TokenCount;
  write: TokenCount;
}

/** A request as the agent loop makes it; a request may bring the sampling it must run with. */
export type LocalChatRequest = ChatRequest & { sampling?: Sampling | undefined };

/** The model file an answer ran with, as its run record shows it. */
export type LocalModelFile = {
  file?: string | undefined;
  quant?: string | undefined;
  sizeGB?: number | undefined;
  sha256?: string | undefined;
};

export type LocalRunInfo = {
  sampling: { [Key in keyof Sampling]: Sampling[Key] };
  model: LocalModelFile;
};

export interface LocalAdapterOptions {
  id: string;
  label: string;
  contextTokens: number;
  /** The user's temperature, or undefined when the model's own preset applies. */
  temperature: () => number | undefined;
  /** The server died while answering; `text` says why. */
  onStopped: (text: string) => void;
  onMeasured: (timing: MeasuredTiming) => void;
  /** Whether another local model is answering at this moment. */
  sharing: () => boolean;
  entry: LocalModelEntry;
  api?: LocalChatApi | undefined;
  prefixes?: WarmPrefixCache | undefined;
  /** Milliseconds on a steady clock. */
  clock?: (() => number) | undefined;
}

// The live speed looks at the pieces of the last few seconds only, and needs enough of them over a
// long enough time not to jump about.
const LIVE_WINDOW_MS = 4000;
const LIVE_MIN_PIECES = 16;
const LIVE_MIN_SPAN_MS = 1500;
// How often, in pieces, the adapter looks whether another model answers at the same time.
const SHARING_CHECK_PIECES = 16;
// Fewer written tokens are dominated by the start of the answer and say little about the speed.
const MIN_MEASURED_WRITE_TOKENS = 32;
const KEPT_SHARE = 0.6;
const NEW_SHARE = 0.4;
// Repeated words and phrases are damped gently: small models loop otherwise, and a stronger
// penalty spoils code, where repetition is normal.
const DRY_MULTIPLIER = 0.8;

const TOOL_CALL_CUT_OFF = /parse tool call arguments/i;
// The engine's words for a chat template or a model that cannot take the tools it was given.
const TOOLS_REFUSED = /tool/i;
const TEMPLATE_MISMATCH = /does not match the expected[\s\S]*format/;
const SERVER_STOPPED = "stopped while answering";

const WARM_UP_MESSAGE = "Hi";

function smoothed(previous: number | undefined, latest: number): number {
  return previous === undefined ? latest : previous * KEPT_SHARE + latest * NEW_SHARE;
}

function hasTools(request: ChatRequest): boolean {
  return (request.tools?.length ?? 0) > 0;
}

/** The body local_chat sends to the engine: Chat Completions with llama.cpp's own fields. */
export function localChatBody(request: ChatRequest, sampling: Sampling, withTools: boolean): Json {
  const body: Json = { messages: request.messages.map(toChatMessage) };
  if (withTools && request.tools && request.tools.length > 0) {
    body.tools = request.tools.map((spec) => ({ type: "function", function: spec }));
    if (request.toolChoice === "required" || request.toolChoice === "none") body.tool_choice = request.toolChoice;
  }
  if (request.maxTokens !== undefined) body.max_tokens = request.maxTokens;
  const thinking = request.thinking ?? false;
  Object.assign(body, {
    temperature: request.temperature ?? sampling.temperature,
    top_p: sampling.topP,
    top_k: sampling.topK,
    min_p: sampling.minP,
    repeat_penalty: sampling.repeatPenalty,
    dry_multiplier: DRY_MULTIPLIER,
    // The MLX server knows the penalty by this name.
    repetition_penalty: sampling.repeatPenalty,
    stream: true,
    stream_options: { include_usage: true },
    cache_prompt: true,
    chat_template_kwargs: { enable_thinking: thinking },
    reasoning_effort: thinking ? "medium" : "low",
  });
  // Some templates think anyway unless their thinking budget is zero.
  if (!thinking) body.thinking_budget_tokens = 0;
  return body;
}

type Purpose = "answer" | "warm-up";

export class LocalModelAdapter implements ModelAdapter {
  readonly kind = "local" as const;
  readonly id: string;
  readonly label: string;
  readonly contextTokens: number;
  readonly capabilities: ModelCapabilities = { fim: false, chat: true, costPer1kTokens: 0 };
  readonly entry: LocalModelEntry;
  readTokPerSec: number | undefined;
  writeTokPerSec: number | undefined;

  private readonly options: LocalAdapterOptions;
  private readonly api: LocalChatApi;
  private readonly prefixes: WarmPrefixCache;
  private readonly clock: () => number;
  // When the pieces of the current answer arrived, for the last few seconds only.
  private arrived: number[] = [];
  private pieces = 0;
  // Whether the current answer overlapped with another model's: its speeds then say little.
  private shared = false;
  private warming: AbortController | undefined;

  constructor(options: LocalAdapterOptions) {
    this.options = options;
    this.id = options.id;
    this.label = options.label;
    this.contextTokens = options.contextTokens;
    this.entry = options.entry;
    this.api = options.api ?? localChatApi;
    this.prefixes = options.prefixes ?? warmPrefixes;
    this.clock = options.clock ?? (() => performance.now());
  }

  private get role(): string {
    return `chat-${this.id}`;
  }

  get thinks(): boolean {
    return canThink(this.entry);
  }

  available(): boolean {
    return true;
  }

  /** Local models offer no fill-in-the-middle completion. */
  complete(): Promise<string> {
    return Promise.resolve("");
  }

  /** The writing speed over the last few seconds, in tokens a second. */
  get liveTokPerSec(): number | undefined {
    const since = this.clock() - LIVE_WINDOW_MS;
    const recent = this.arrived.filter((time) => time >= since);
    const first = recent[0];
    const last = recent[recent.length - 1];
    if (recent.length < LIVE_MIN_PIECES || first === undefined || last === undefined) return undefined;
    const span = last - first;
    return span >= LIVE_MIN_SPAN_MS ? ((recent.length - 1) * 1000) / span : undefined;
  }

  runInfo(thinking: boolean, temperature: number | undefined): LocalRunInfo {
    const files = this.entry.files ?? [];
    const file = this.entry.format === "mlx" ? files[files.length - 1] : files[0];
    const model: LocalModelFile = {};
    if (file !== undefined) model.file = file;
    if (this.entry.quant !== undefined) model.quant = this.entry.quant;
    if (this.entry.sizeGB !== undefined) model.sizeGB = this.entry.sizeGB;
    if (typeof this.entry.sha256 === "string") model.sha256 = this.entry.sha256;
    return { sampling: this.sampling(thinking, temperature), model };
  }

  chat(request: LocalChatRequest, signal: AbortSignal): AsyncGenerator<string> {
    return this.answer(request, signal, "answer");
  }

  /**
   * Sends the chat's cached prefix (or the default one) with a one-token answer, so that the
   * engine has read it before the user's first message. Never fails.
   */
  async warmUp(chatId: string): Promise<void> {
    this.warming?.abort();
    const controller = new AbortController();
    this.warming = controller;
    const cached = parseWarmPrefix(this.prefixes.lookup(chatId));
    const request: LocalChatRequest = {
      messages: [
        ...(cached ? [{ role: "system" as const, content: refreshDate(cached.system) }] : []),
        { role: "user", content: WARM_UP_MESSAGE },
      ],
      tools: cached?.tools,
      maxTokens: 1,
    };
    try {
      for await (const _piece of this.answer(request, controller.signal, "warm-up")) {
        // The answer itself is of no use; only the engine's reading of the prompt is.
      }
    } catch {
      // A warm-up only saves time; the user's own message will meet any fault itself.
    } finally {
      if (this.warming === controller) this.warming = undefined;
    }
  }

  private sampling(thinking: boolean, temperature: number | undefined): Sampling {
    return samplingFor(this.entry, thinking, this.options.temperature() ?? "model", temperature);
  }

  private async *answer(request: LocalChatRequest, signal: AbortSignal, purpose: Purpose): AsyncGenerator<string> {
    if (purpose === "answer") {
      this.warming?.abort();
      this.warming = undefined;
      this.prefixes.store(request);
    }
    this.arrived = [];
    this.shared = this.options.sharing();

    let shown = false;
    try {
      for await (const piece of this.stream(request, signal, true)) {
        shown = true;
        yield piece;
      }
      return;
    } catch (error) {
      const text = this.failed(error);
      const cutOff = TOOL_CALL_CUT_OFF.test(text);
      const refused = !cutOff && (TOOLS_REFUSED.test(text) || TEMPLATE_MISMATCH.test(text));
      if (!hasTools(request) || !refused || shown) {
        if (cutOff) throw new ToolCallCutOffError();
        throw error;
      }
    }
    // The model or its chat template refused the tools before writing anything: ask once more
    // without them, so that the user gets an answer at all.
    if (purpose === "answer") this.prefixes.store({ ...request, tools: undefined });
    try {
      yield* this.stream(request, signal, false);
    } catch (error) {
      this.failed(error);
      throw error;
    }
  }

  // Tells the manager when the server died; answers the failure's text.
  private failed(error: unknown): string {
    const text = messageOf(error);
    if (text.includes(SERVER_STOPPED)) this.options.onStopped(text);
    return text;
  }

  private async *stream(request: LocalChatRequest, signal: AbortSignal, withTools: boolean): AsyncGenerator<string> {
    const thinking = request.thinking ?? false;
    const sampling = request.sampling ?? this.sampling(thinking, request.temperature);
    const body = localChatBody(request, sampling, withTools);
    const command = commandStream(
      (requestId, onMessage) => this.api.chat(requestId, this.role, body, onMessage),
      (requestId) => this.api.cancelChat(requestId),
      signal,
    );
    try {
      const pieces = readChatCompletions(command.stream, signal, {
        onUsage: (usage) => this.measured(usage, request),
        onToolCalls: request.onToolCalls,
        onToolCallText: request.onToolCallText,
        onReasoning: (text) => {
          this.arrive();
          request.onReasoning?.(text);
        },
      });
      for await (const piece of pieces) {
        this.arrive();
        yield piece;
      }
    } finally {
      await command.finish();
    }
  }

  private arrive(): void {
    const now = this.clock();
    this.arrived.push(now);
    const since = now - LIVE_WINDOW_MS;
    while ((this.arrived[0] ?? now) < since) this.arrived.shift();
    this.pieces += 1;
    if (this.pieces % SHARING_CHECK_PIECES === 0 && this.options.sharing()) this.shared = true;
  }

  private measured(usage: Usage, request: ChatRequest): void {
    request.onUsage?.(usage);
    // Two models answering at once share the computer; what either measures is not its speed.
    if (this.shared) return;
    if (usage.promptTokPerSec !== undefined) this.readTokPerSec = smoothed(this.readTokPerSec, usage.promptTokPerSec);
    const timing = usage.timing;
    if (!timing) return;
    if (timing.writeTokens >= MIN_MEASURED_WRITE_TOKENS && timing.writeMs > 0) {
      this.writeTokPerSec = smoothed(this.writeTokPerSec, (timing.writeTokens * 1000) / timing.writeMs);
    }
    this.options.onMeasured({
      read: { tokens: timing.readTokens, ms: timing.readMs },
      write: { tokens: timing.writeTokens, ms: timing.writeMs },
    });
  }
}

// The shapes of one turn as the agent loop takes it: the prompt, the options the turn's assembly
// fills in, the standing permissions, what the loop needs of the chat whose turn it runs, and what a
// step's stream and its tool calls need of the turn.

import type { AnswerCheck } from "./heuristics";
import type { BrowserPanel } from "./services";
import type { ToolSet } from "./tools";
import type {
  Attachment,
  ChatEntry,
  ChatMessage,
  ModelAdapter,
  QuestionAnswer,
  Source,
  ToolCall,
  ToolSpec,
  Usage,
} from "./types";

export interface Prompt {
  display: string;
  /** The text sent to the model (with the attachment block and app notes). */
  content: string;
  images?: string[] | undefined;
  attachments?: Attachment[] | undefined;
}

export interface Prepared {
  prompt: Prompt;
  sources?: Source[] | undefined;
}

/** The standing "Always allow" permissions, as the loop uses them. */
export interface Permissions {
  allows(key: string): boolean;
  allowAlways(key: string): void;
  /**
   * The browser whose sites these permissions approve and take back. The browser's tools are
   * offered only when it is the chat's browser: a site approval the user removes must reach it.
   */
  readonly browser?: BrowserPanel | undefined;
}

export interface RequireTool {
  /** The call made by the app when the model makes none. */
  fallback?: (() => ToolCall) | undefined;
  /** On the first step, only these tools are offered. */
  only?: string[] | undefined;
}

export interface SendOptions {
  systemPrompt: string;
  tools?: ToolSet | undefined;
  maxTokens: number;
  contextTokens?: number | undefined;
  thinking?: boolean | undefined;
  temperature?: number | undefined;
  prefix?: { key: string; shared: boolean } | undefined;
  permissions?: Permissions | undefined;
  canAsk?: boolean | undefined;
  askRefusal?: string | undefined;
  modelName?: string | undefined;
  hosted?: boolean | undefined;
  memoriesUsed?: unknown[] | undefined;
  run?: Record<string, unknown> | undefined;
  readingNote?: string | undefined;
  hasExternalContent?: boolean | undefined;
  replaces?: { question: ChatEntry; answer: ChatEntry } | undefined;
  filesLeftOut?: ((files: Attachment[]) => string | Promise<string>) | undefined;
  answerCheck?:
    ((answer: string, context: string) => AnswerCheck | undefined | Promise<AnswerCheck | undefined>) | undefined;
  insistOnTool?: ((reply: string) => boolean) | undefined;
  requireTool?: RequireTool | undefined;
}

export type SessionEvent =
  { type: "changed" } | { type: "updated"; entry: ChatEntry } | { type: "finished"; entry: ChatEntry };

/** The user's answer on an approval card: false declines, "always" allows and remembers. */
export type ToolDecisionAnswer = boolean | "always" | "once";

export interface SessionClock {
  now(): number;
}

/** What the loop needs of the chat whose turn it runs. */
export interface LoopSession {
  readonly entries: ChatEntry[];
  historyFrom: number;
  hasExternalContent: boolean;
  emit(event: SessionEvent): void;
  waitForDecision(
    signal: AbortSignal,
  ): Promise<{ answer: ToolDecisionAnswer; values: Record<string, unknown> | undefined }>;
  waitForAnswers(signal: AbortSignal): Promise<(QuestionAnswer | undefined)[] | undefined>;
}

/** A writer of the model's text for one call: a prompt in, the text the model wrote out. */
export type Writer = (prompt: string, signal?: AbortSignal) => Promise<string>;

/** How many pieces the turn streamed, over how long: the answer's speed figures. */
export interface StreamStats {
  streamed: boolean;
  pieces: number;
  seconds: number;
}

/**
 * The turn as a step's stream and a tool call work on it: the answer they fill in, the request
 * messages so far and the settings the steps share.
 */
export interface LoopTurn {
  readonly session: LoopSession;
  readonly model: ModelAdapter;
  readonly options: SendOptions;
  readonly answer: ChatEntry;
  readonly signal: AbortSignal;
  readonly clock: SessionClock;
  readonly tools: ToolSet | undefined;
  readonly messages: readonly ChatMessage[];
  readonly maxTokens: number;
  thinking: boolean;
  /** Whether the step's own request hit the length limit. */
  lengthHit: boolean;
  readonly stats: StreamStats;
  /** The tools whose garbled calls already have a step. */
  readonly garbledNamed: Set<string>;
  changed(): void;
  updated(): void;
  setContent(text: string): void;
  addStep(step: string): void;
  /** Seconds since the turn started. */
  seconds(): number;
  addUsage(usage: Usage, step: boolean): void;
  showPreview(name: string, argumentsSoFar: string): void;
  makeWriter(call: ToolCall, offered: ToolSpec[], form?: WriterForm): Writer;
}

/**
 * How a writer asks the model: a continuation answers the open call with a tool message and keeps
 * the tools offered (with none to be chosen); a write step is a turn without tools.
 */
export type WriterForm = "continuation" | "write step";

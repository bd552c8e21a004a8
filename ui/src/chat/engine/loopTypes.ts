// The shapes of one turn as the agent loop takes it: the prompt, the options the turn's assembly
// fills in, the standing permissions, and what the loop needs of the chat whose turn it runs.

import type { AnswerCheck } from "./heuristics";
import type { BrowserPanel } from "./services";
import type { ToolSet } from "./tools";
import type { Attachment, ChatEntry, QuestionAnswer, Source, ToolCall } from "./types";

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

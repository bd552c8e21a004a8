// How long an answer may be (its maxTokens), from the user's answer-length setting, the model's
// context and how fast it writes here.

export type AnswerLengthSetting = "auto" | number;

export interface AnswerLengthInput {
  setting: AnswerLengthSetting;
  contextTokens: number;
  /** Tokens a second the model writes on this computer; absent until measured. */
  writeTokPerSec?: number | undefined;
  thinking: boolean;
  /** The least the answer gets (turns that write files need room). */
  floor?: number | undefined;
  cloud: boolean;
}

/** The automatic length: what the model writes in about two minutes, between 1K and 8K tokens. */
export function automaticAnswerTokens(contextTokens: number, writeTokPerSec: number | undefined): number {
  const quarter = Math.max(1024, Math.floor(contextTokens / 4));
  const twoMinutes = writeTokPerSec === undefined ? 4096 : Math.round(writeTokPerSec * 120);
  return Math.min(quarter, Math.max(1024, Math.min(8192, twoMinutes)));
}

export function answerTokens(input: AnswerLengthInput): number {
  const chosen =
    input.setting === "auto" ? automaticAnswerTokens(input.contextTokens, input.writeTokPerSec) : input.setting;
  const base = Math.max(chosen, input.floor ?? 0);
  // Thinking gets the same room again, at least 2048 tokens of it.
  const total = input.thinking ? base + Math.max(2048, base) : base;
  const half = Math.max(1024, Math.floor(input.contextTokens / 2));
  return Math.min(total, half, input.cloud ? 8192 : Number.POSITIVE_INFINITY);
}

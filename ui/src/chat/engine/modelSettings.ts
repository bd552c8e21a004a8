// The user's settings for answering — a context size per local model, the temperature, the answer
// length and whether thinking may switch on by itself — with the rules that read them: which
// models think automatically and which sampling values a local model answers with.

import { readStoredJson, writeStored } from "../../lib/storage";
import { automaticAnswerTokens, type AnswerLengthSetting } from "./answerLength";

export const MODEL_SETTINGS_KEY = "vl.model.settings";

export type TemperatureSetting = number | "model";
export type ThinkingSetting = "auto" | "off";

export interface ModelSettings {
  /** Chosen context size in tokens per local model id. */
  contexts: Record<string, number>;
  temperature: TemperatureSetting;
  answerLength: AnswerLengthSetting;
  thinking: ThinkingSetting;
}

export const DEFAULT_MODEL_SETTINGS: ModelSettings = {
  contexts: {},
  temperature: "model",
  answerLength: "auto",
  thinking: "auto",
};

const STORED_VERSION = 2;

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function isNumber(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

/** Settings from their stored JSON value; anything unreadable falls back to its default. */
export function parseModelSettings(stored: unknown): ModelSettings {
  if (!isRecord(stored)) return { ...DEFAULT_MODEL_SETTINGS, contexts: {} };
  const contexts: Record<string, number> = {};
  if (isRecord(stored.contexts)) {
    for (const [id, size] of Object.entries(stored.contexts)) if (isNumber(size) && size >= 1024) contexts[id] = size;
  }
  let temperature: TemperatureSetting = "model";
  const storedTemperature = stored.temperature;
  // The first stored form wrote 0.2 for "automatic"; only the current form means 0.2 by it.
  const olderAutomatic = storedTemperature === 0.2 && stored.v !== STORED_VERSION;
  if (isNumber(storedTemperature) && storedTemperature >= 0 && storedTemperature <= 1.5 && !olderAutomatic)
    temperature = storedTemperature;
  const answerLength: AnswerLengthSetting =
    isNumber(stored.answerLength) && stored.answerLength >= 256 ? stored.answerLength : "auto";
  const thinking: ThinkingSetting = stored.thinking === "off" ? "off" : "auto";
  return { contexts, temperature, answerLength, thinking };
}

export function readModelSettings(): ModelSettings {
  return parseModelSettings(readStoredJson(MODEL_SETTINGS_KEY));
}

/** Stores the settings in their current form; a storage failure leaves them for this run only. */
export function writeModelSettings(settings: ModelSettings): void {
  writeStored(MODEL_SETTINGS_KEY, JSON.stringify({ ...settings, v: STORED_VERSION }));
}

// ---- answer length --------------------------------------------------------------------------------

const ANSWER_LENGTH_CHOICES: AnswerLengthSetting[] = ["auto", 1024, 2048, 4096, 8192, 16384];

/** The answer lengths offered, with a stored length of another size kept among them. */
export function answerLengthChoices(current: AnswerLengthSetting): AnswerLengthSetting[] {
  if (ANSWER_LENGTH_CHOICES.includes(current)) return ANSWER_LENGTH_CHOICES;
  const numbers = [...ANSWER_LENGTH_CHOICES.filter(isNumber), current as number].sort((a, b) => a - b);
  return ["auto", ...numbers];
}

/** "about {words} words", with the minutes it takes here when the write speed is known. */
export function answerLengthLabel(tokens: number, writeTokPerSec: number | undefined): string {
  const words = Math.round((tokens * 0.75) / 50) * 50;
  const label = `about ${words.toLocaleString("en-US")} words`;
  if (writeTokPerSec === undefined || writeTokPerSec <= 0) return label;
  const minutes = Math.max(1, Math.round(tokens / writeTokPerSec / 60));
  return `${label}, up to ${minutes} min here`;
}

/** The tokens the automatic choice stands for: the loaded model's, or an 8K context's. */
export function automaticChoiceTokens(contextTokens: number | undefined, writeTokPerSec: number | undefined): number {
  return automaticAnswerTokens(contextTokens ?? 8192, writeTokPerSec);
}

// ---- thinking -------------------------------------------------------------------------------------

/** What the rules need to know of a local model. */
export interface LocalModelTraits {
  id?: string | undefined;
  name?: string | undefined;
  family?: string | undefined;
  architecture?: string | undefined;
  capabilities?: readonly string[] | undefined;
  purpose?: string | undefined;
}

/** Thinking models, except agents (they work in tool rounds where thinking only slows them). */
export function canThink(model: LocalModelTraits): boolean {
  return (model.capabilities ?? []).includes("thinking") && model.purpose !== "agent";
}

/** The write speed, in tokens a second, from which a model that can think does so by itself. */
export const AUTOMATIC_THINKING_SPEED = 30;

/** Whether a local model thinks with the Think toggle off. */
export function thinksAutomatically(
  model: LocalModelTraits,
  setting: ThinkingSetting,
  writeTokPerSec: number | undefined,
): boolean {
  return (
    setting === "auto" && canThink(model) && writeTokPerSec !== undefined && writeTokPerSec >= AUTOMATIC_THINKING_SPEED
  );
}

// ---- sampling -------------------------------------------------------------------------------------

export interface Sampling {
  temperature: number;
  topP: number;
  topK: number;
  minP: number;
  repeatPenalty: number;
}

export type ModelFamily = "gemma" | "qwen" | "gpt-oss";

export const DEFAULT_SAMPLING: Sampling = { temperature: 0.2, topP: 0.95, topK: 40, minP: 0.05, repeatPenalty: 1.05 };

const THINKING_SAMPLING: Record<ModelFamily, Sampling> = {
  gemma: { temperature: 1, topP: 0.95, topK: 64, minP: 0.05, repeatPenalty: 1.05 },
  qwen: { temperature: 1, topP: 0.95, topK: 20, minP: 0.05, repeatPenalty: 1.05 },
  "gpt-oss": { temperature: 1, topP: 1, topK: 0, minP: 0.05, repeatPenalty: 1.05 },
};

const CODING = /coder|codegemma|devstral/i;
const GEMMA = /\bgemma[-_ ]?[34]n?\b|\bgemma[34]/i;
const QWEN3 = /\bqwen[-_ ]?3/i;
const GPT_OSS = /gpt[-_ ]?oss/i;

function describe(model: LocalModelTraits): string {
  return [model.architecture, model.family, model.id, model.name]
    .filter((part): part is string => typeof part === "string")
    .join(" ")
    .toLowerCase();
}

/** The family whose thinking preset a model uses; coding models keep the default. */
export function modelFamily(model: LocalModelTraits): ModelFamily | undefined {
  const text = describe(model);
  if (model.purpose === "coding" || CODING.test(text)) return undefined;
  if (GEMMA.test(text)) return "gemma";
  if (QWEN3.test(text)) return "qwen";
  if (GPT_OSS.test(text)) return "gpt-oss";
  return undefined;
}

/** Whether a model is a Qwen 3 model, coding models included. */
export function isQwen3(model: LocalModelTraits): boolean {
  return QWEN3.test(describe(model));
}

/**
 * The sampling a local model answers with. A project chat passes its own temperature (it keeps
 * code changes exact); otherwise a number the user set replaces the preset's temperature.
 */
export function samplingFor(
  model: LocalModelTraits,
  thinking: boolean,
  setting: TemperatureSetting,
  override?: number,
): Sampling {
  const family = thinking ? modelFamily(model) : undefined;
  const preset = family ? THINKING_SAMPLING[family] : DEFAULT_SAMPLING;
  const temperature = override ?? (setting === "model" ? preset.temperature : setting);
  return { ...preset, temperature };
}

// ---- the settings page's explanations -------------------------------------------------------------

const APPLIES_NEXT = "Applies from your next message.";

/** The hint under "Thinking", for the loaded model and how fast it writes here. */
export function thinkingHint(modelName: string, thinks: boolean, writeTokPerSec: number | undefined): string {
  if (!thinks) return `${modelName} doesn't think before answering, so this changes nothing for it. ${APPLIES_NEXT}`;
  if (writeTokPerSec === undefined) {
    return `Automatic thinks when the model writes 30+ tokens a second here; it is measured on the first answer. ${APPLIES_NEXT}`;
  }
  const speed = Math.round(writeTokPerSec);
  return writeTokPerSec >= AUTOMATIC_THINKING_SPEED
    ? `It writes ${speed} tokens a second here, so Automatic thinks on every message. ${APPLIES_NEXT}`
    : `It writes ${speed} tokens a second here, so Automatic answers at once (it thinks from 30); turn on Think for hard questions. ${APPLIES_NEXT}`;
}

/** The hint under "Temperature": the user's number, or what Automatic uses for the model. */
export function temperatureHint(setting: TemperatureSetting, model: LocalModelTraits, modelName: string): string {
  const tail = "Project chats keep a low temperature for exact code changes. Applies from your next message.";
  if (setting !== "model") return `Your setting, for every model. ${tail}`;
  const answering = samplingFor(model, false, "model").temperature;
  const thinking = samplingFor(model, true, "model").temperature;
  // Written as plain numbers ("0.2", "1"); only the slider shows two decimals.
  const format = (value: number) => String(value);
  return answering === thinking
    ? `Automatic: ${format(answering)}. ${tail}`
    : `Automatic: ${format(answering)} answering at once, ${format(thinking)} while ${modelName} thinks. ${tail}`;
}

export const ANSWER_LENGTH_HINT =
  "Automatic picks what this model writes in about two minutes here (1K–8K). With Think on, thinking gets the same room again on top. A reply never takes more than half of what the model can hold, so on a small context thinking and the answer share that. Applies from your next message.";

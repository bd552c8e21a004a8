// The system instructions of an answer, the date sentence, and the app notes through which the
// application (not the user) steers the model. App notes must never reach the user's eyes, so
// every text shown or saved passes through stripAppNotes.

import {
  APP_NOTE_OPEN,
  ASK_USER_PARAGRAPH,
  CANT_SEARCH_LINE,
  LEFT_OUT_SENTENCE,
  PRODUCT_NAME,
  SEARCH_GUIDANCE,
  TOOL_USE_PLAIN,
  TOOL_USE_WEB,
  WEB_ON_LINE,
  appNote,
  generalInstructions,
} from "./texts";
import type { ChatEntry, Source } from "./types";

const WEEKDAYS = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];

function twoDigits(value: number): string {
  return String(value).padStart(2, "0");
}

/** "Today is {weekday}, {YYYY-MM-DD}." in the computer's own time zone. */
export function dateSentence(now: Date = new Date()): string {
  const day = `${now.getFullYear()}-${twoDigits(now.getMonth() + 1)}-${twoDigits(now.getDate())}`;
  return `Today is ${WEEKDAYS[now.getDay()]}, ${day}.`;
}

/** Brings the first date sentence of a stored text up to date. */
export function refreshDate(text: string, now: Date = new Date()): string {
  return text.replace(/Today is (?:[A-Z][a-z]+, )?\d{4}-\d{2}-\d{2}\./, dateSentence(now));
}

// The openings of the notes; an app note ends with a full stop and a closing parenthesis.
const NOTE_LABELS = ["Steps I took", "Pages I read", "From the app, not the user"];
const NOTE_OPENERS = NOTE_LABELS.map((label) => `(${label}:`);
const NOTE_START = `\\((?:${NOTE_LABELS.join("|")}):`;
const NOTE_PATTERN = new RegExp(`${NOTE_START}[\\s\\S]*?\\.\\)\\s*`, "g");
const OPEN_NOTE_PATTERN = new RegExp(`${NOTE_START}[\\s\\S]*?(?:\\.\\)\\s*|$)`, "g");

export function hasAppNotes(text: string): boolean {
  NOTE_PATTERN.lastIndex = 0;
  return NOTE_PATTERN.test(text);
}

/** The text without its complete app notes: what is shown and saved. */
export function stripAppNotes(text: string): string {
  return text.replace(NOTE_PATTERN, "");
}

/**
 * The text as shown while it streams: complete notes, a note still being written at the end, and
 * the first characters of a note's opening at the very end are all hidden, so that a note never
 * flashes on screen before it is complete.
 */
export function stripAppNotesStreaming(text: string): string {
  const shown = text.replace(OPEN_NOTE_PATTERN, "");
  for (let length = Math.min(shown.length, 30); length >= 2; length -= 1) {
    const tail = shown.slice(shown.length - length);
    if (NOTE_OPENERS.some((opener) => opener.startsWith(tail) && opener.length > tail.length)) {
      return shown.slice(0, shown.length - length);
    }
  }
  return shown;
}

/** An answer the application wrote, as the model reads it in the history. */
export function appWrittenForHistory(text: string): string {
  const ended = /[.!?]$/.test(text) ? text : `${text}.`;
  return appNote(ended);
}

/**
 * The note appended to a new message about the chat's last answer: the pages read for it and the
 * steps taken. Nothing when the answer neither read pages nor took steps.
 */
export function lastAnswerNote(answer: Pick<ChatEntry, "sources" | "steps">): string | undefined {
  const notes: string[] = [];
  const sources: Source[] = answer.sources ?? [];
  if (sources.length > 0) {
    const pages = sources
      .slice(0, 5)
      .map((source) => [source.title, source.url].filter((part) => part !== undefined && part !== "").join(" "))
      .join("; ");
    notes.push(`Pages you read for it: ${pages}.`);
  }
  const steps = answer.steps ?? [];
  if (steps.length > 0) notes.push(`Steps you took: ${steps.join("; ")}.`);
  if (notes.length === 0) return undefined;
  return `${APP_NOTE_OPEN}About your last answer: ${notes.join(" ")})`;
}

/** The pieces a chat turn's system instructions are assembled from. */
export interface InstructionParts {
  product?: string | undefined;
  now?: Date | undefined;
  memory?: string | undefined;
  knowledge?: string | undefined;
  connectors?: string | undefined;
  project?: string | undefined;
  /** The turn answers with web results (a web command, or Web turned on with the panel closed). */
  webTurn?: boolean | undefined;
  /** The web tools (search, fetch, packages) are offered. */
  webTools?: boolean | undefined;
  /** A search function exists for this chat. */
  searchAvailable?: boolean | undefined;
  /** The browser tools are in play (offered directly or behind their opener). */
  browserInPlay?: boolean | undefined;
  /** The browser panel is open; its prompt is then included. */
  browserPrompt?: string | undefined;
  /** The prompts of the other features' tool sets, in order. */
  toolPrompts?: string[] | undefined;
}

/** The system instructions the chat list hands to the agent loop. */
export function assembleInstructions(parts: InstructionParts): string {
  const pieces = [generalInstructions(parts.product ?? PRODUCT_NAME, dateSentence(parts.now))];
  for (const piece of [parts.memory, parts.knowledge, parts.connectors, parts.project]) {
    if (piece !== undefined && piece !== "") pieces.push(piece);
  }
  const toolPrompts = (parts.toolPrompts ?? []).filter((prompt) => prompt !== "");
  if (parts.webTurn) {
    pieces.push(SEARCH_GUIDANCE, ...toolPrompts, WEB_ON_LINE);
  } else {
    if (parts.webTools) pieces.push(SEARCH_GUIDANCE);
    else if (parts.searchAvailable && !parts.browserInPlay) pieces.push(CANT_SEARCH_LINE);
    pieces.push(...toolPrompts);
    if (parts.browserPrompt !== undefined) {
      pieces.push(parts.browserPrompt);
      if (parts.webTools) pieces.push(WEB_ON_LINE);
    }
  }
  return pieces.join("\n\n");
}

const WEB_TOOL_NAMES = new Set(["web_search", "fetch_url", "package_info"]);

/** What the agent loop adds to the chat list's instructions for the tools offered in a turn. */
export function withToolParagraphs(base: string, toolNames: readonly string[]): string {
  if (toolNames.length === 0) return base;
  const web = toolNames.some((name) => WEB_TOOL_NAMES.has(name));
  let prompt = `${base} ${web ? TOOL_USE_WEB : TOOL_USE_PLAIN}`;
  if (toolNames.includes("ask_user")) prompt += ` ${ASK_USER_PARAGRAPH}`;
  return prompt;
}

export function withLeftOutSentence(prompt: string): string {
  return `${prompt} ${LEFT_OUT_SENTENCE}`;
}

// How much of a chat's history and of its attached files goes with an answer. Everything is
// counted in characters, at 3 characters per token; nothing is tokenised. Dropping old turns keeps
// a 35 % margin, so once trimming starts the start of the prompt stays the same for several answers
// (which keeps a local model's prompt cache warm).

import { FETCHED_RESULTS_LEAD, NOTHING_FOUND_LEAD, NOT_ANSWERED_PLACEHOLDER, QUESTION_SEPARATOR } from "./texts";
import { appWrittenForHistory } from "./instructions";
import type { Attachment, ChatEntry, ChatMessage } from "./types";

export const CHARS_PER_TOKEN = 3;
/** Characters held back for tool results when tools are offered. */
export const TOOL_RESULT_RESERVE = 8000;
/** History room when the model does not say how much it can read. */
export const UNKNOWN_CONTEXT_ROOM = 14000;
/** The answer's reservation never shrinks below this many tokens to make room for history. */
export const MIN_ANSWER_TOKENS = 1536;
const MARGIN = 0.65;

/** One earlier question with its answer, as sent again. */
export interface CompletedTurn {
  /** Index of the user entry in the chat. */
  at: number;
  messages: [ChatMessage, ChatMessage];
  clipped?: boolean;
}

const BROWSER_NOTE_TAIL =
  /\n\n\(The browser beside the chat is showing “[^\n]*” \([^\n]*\); use browser_read to see it\.\)\s*$/;

/** The user's words of a stored message, without web results pasted in and the browser note. */
export function userContentForHistory(content: string): string {
  let text = content;
  if (text.startsWith(FETCHED_RESULTS_LEAD) || text.startsWith(NOTHING_FOUND_LEAD)) {
    const marker = text.lastIndexOf(QUESTION_SEPARATOR);
    if (marker >= 0) text = text.slice(marker + QUESTION_SEPARATOR.length);
  }
  return text.replace(BROWSER_NOTE_TAIL, "");
}

/** The pictures sent with a question: its own, or its attached pictures. */
export function userImages(entry: ChatEntry): string[] {
  if (entry.images && entry.images.length > 0) return entry.images;
  return (entry.attachments ?? [])
    .filter((attachment) => attachment.kind === "image" && attachment.image)
    .map((attachment) => attachment.image as string);
}

function answered(entry: ChatEntry | undefined): entry is ChatEntry {
  return (
    entry !== undefined &&
    entry.role === "assistant" &&
    (entry.status === "done" || entry.status === "stopped") &&
    entry.content.trim() !== ""
  );
}

/** The completed question-and-answer pairs among the first `end` entries. */
export function completedTurns(entries: readonly ChatEntry[], end: number = entries.length): CompletedTurn[] {
  const turns: CompletedTurn[] = [];
  for (let index = 0; index + 1 < end; index += 1) {
    const question = entries[index];
    const answer = entries[index + 1];
    if (question?.role !== "user" || !answered(answer)) continue;
    turns.push({
      at: index,
      messages: [
        { role: "user", content: userContentForHistory(question.content) },
        { role: "assistant", content: answer.byApp ? appWrittenForHistory(answer.content) : answer.content },
      ],
    });
  }
  const last = turns[turns.length - 1];
  const lastQuestion = last ? entries[last.at] : undefined;
  if (last && lastQuestion) {
    const images = userImages(lastQuestion);
    if (images.length > 0) last.messages[0] = { ...last.messages[0], images };
  }
  return turns;
}

export function turnsLength(turns: readonly CompletedTurn[]): number {
  let total = 0;
  for (const turn of turns) total += turn.messages[0].content.length + turn.messages[1].content.length;
  return total;
}

export interface HistoryChoice {
  turns: CompletedTurn[];
  historyFrom: number;
}

/**
 * Picks the turns sent with a budget of `budget` characters. The start moves back only when the
 * older turns fit within 65 % of the budget, and when trimming is needed the oldest turns go until
 * 65 % is reached, so small changes in length do not move the start back and forth.
 */
export function chooseHistory(
  turns: readonly CompletedTurn[],
  historyFrom: number,
  budget: number,
  newIndex: number,
): HistoryChoice {
  const limit = Math.max(0, budget);
  let from = historyFrom;
  while (from > 0) {
    const before = turns.filter((turn) => turn.at < from);
    const previous = before[before.length - 1];
    if (!previous) {
      from = 0;
      break;
    }
    if (turnsLength(turns.filter((turn) => turn.at >= previous.at)) <= MARGIN * limit) from = previous.at;
    else break;
  }

  const chosen = turns.filter((turn) => turn.at >= from);
  let trimmed = false;
  if (turnsLength(chosen) > limit) {
    while (chosen.length > 1 && turnsLength(chosen) > MARGIN * limit) {
      chosen.shift();
      trimmed = true;
    }
  }
  const only = chosen[0];
  if (chosen.length === 1 && only && turnsLength(chosen) > limit) {
    trimmed = true;
    const question = only.messages[0].content.slice(0, Math.floor(limit / 4));
    const answerRoom = limit - question.length - 1;
    if (answerRoom < 200) {
      chosen.shift();
    } else {
      const answer = only.messages[1].content;
      chosen[0] = {
        at: only.at,
        clipped: true,
        messages: [
          { ...only.messages[0], content: question },
          { ...only.messages[1], content: `…${answer.slice(answer.length - answerRoom)}` },
        ],
      };
    }
  }
  if (trimmed) from = chosen[0]?.at ?? newIndex;
  return { turns: chosen, historyFrom: from };
}

export interface BudgetInput {
  /** The chat's entries before the turn being answered. */
  entries: readonly ChatEntry[];
  historyFrom: number;
  /** The model's context size in tokens; absent when it does not say. */
  contextTokens?: number | undefined;
  maxTokens: number;
  systemPrompt: string;
  /** The new message as sent (its attachment block included). */
  message: string;
  toolsOffered: boolean;
  /** Text to add for the files of turns that are left out; empty when there is none. */
  filesLeftOut?: ((files: Attachment[]) => string | Promise<string>) | undefined;
}

export interface BudgetResult {
  maxTokens: number;
  history: ChatMessage[];
  message: string;
  historyFrom: number;
  /** Earlier messages that the model does not see. */
  leftOut: number;
  /** The system prompt, the message and the answer do not fit even without history. */
  tooLong: boolean;
}

/**
 * The room for history when `reserve` tokens are kept for the answer. When the context cannot hold
 * the tool-result reserve beside the system prompt and the answer even before the message (a
 * 4,096-token context with tools), the reserve shrinks to half of what remains, so that a short
 * question is still sent and tool results keep some room. On a context that can hold it, the
 * reserve stands: a message too long for what is left is refused as too long, rather than sent
 * with too little room for the tool results that follow.
 */
export function historyRoom(
  contextTokens: number | undefined,
  reserve: number,
  systemLength: number,
  messageLength: number,
  toolsOffered: boolean,
): number {
  if (!contextTokens) return UNKNOWN_CONTEXT_ROOM;
  const raw = Math.floor((contextTokens - reserve) * CHARS_PER_TOKEN) - systemLength - messageLength;
  if (!toolsOffered) return raw;
  const room = raw - TOOL_RESULT_RESERVE;
  const roomBeforeMessage = room + messageLength;
  if (room >= 0 || raw < 0 || roomBeforeMessage >= 0) return room;
  return raw - Math.floor(raw / 2);
}

/** Fixes the answer's length, the history sent and the files re-added for left-out turns. */
export async function budgetHistory(input: BudgetInput): Promise<BudgetResult> {
  const newIndex = input.entries.length;
  const turns = completedTurns(input.entries, newIndex);
  let message = input.message;
  const room = (reserve: number): number =>
    historyRoom(input.contextTokens, reserve, input.systemPrompt.length, message.length, input.toolsOffered);

  let maxTokens = input.maxTokens;
  const wanted = Math.min(turnsLength(turns), Math.floor(room(0) / 2));
  let left = room(maxTokens);
  if (left < wanted && maxTokens > MIN_ANSWER_TOKENS) {
    maxTokens = Math.max(MIN_ANSWER_TOKENS, maxTokens - Math.ceil((wanted - left) / CHARS_PER_TOKEN));
    left = room(maxTokens);
  }
  const budget = Math.min(left, Math.max(UNKNOWN_CONTEXT_ROOM, Math.floor(room(0) / 2)));
  let choice = chooseHistory(turns, input.historyFrom, budget, newIndex);

  const offered = new Set<Attachment>();
  for (let round = 0; round < 3 && input.filesLeftOut; round += 1) {
    const clipped = new Set(choice.turns.filter((turn) => turn.clipped).map((turn) => turn.at));
    const files: Attachment[] = [];
    input.entries.forEach((entry, index) => {
      if (entry.role !== "user" || (index >= choice.historyFrom && !clipped.has(index))) return;
      for (const attachment of entry.attachments ?? []) {
        if (!offered.has(attachment)) files.push(attachment);
      }
    });
    if (files.length === 0) break;
    for (const file of files) offered.add(file);
    const text = await input.filesLeftOut(files);
    if (text === "") break;
    const before = message;
    message += text;
    if (room(maxTokens) < 0) {
      message = before;
      break;
    }
    left = room(maxTokens);
    choice = chooseHistory(turns, choice.historyFrom, Math.min(budget, left), newIndex);
  }

  const history = choice.turns.flatMap((turn) => turn.messages);
  return {
    maxTokens,
    history,
    message,
    historyFrom: choice.historyFrom,
    leftOut: Math.max(0, 2 * turns.length - history.length),
    tooLong: left < 0,
  };
}

// ---- restoring a saved chat ----------------------------------------------------------------------

/**
 * Lays saved entries out to alternate question and answer: an answer where a question is expected
 * is skipped, and a question without an answer gets a placeholder answer saying so.
 */
export function pairEntries(saved: readonly ChatEntry[]): ChatEntry[] {
  const placeholder = (): ChatEntry => ({
    id: 0,
    role: "assistant",
    display: "",
    content: "",
    status: "error",
    error: NOT_ANSWERED_PLACEHOLDER,
  });
  const entries: ChatEntry[] = [];
  for (const entry of saved) {
    const expectsQuestion = entries.length % 2 === 0;
    if (expectsQuestion && entry.role !== "user") continue;
    if (!expectsQuestion && entry.role === "user") entries.push(placeholder());
    entries.push(entry);
  }
  if (entries.length % 2 === 1) entries.push(placeholder());
  return entries.map((entry, index) => ({ ...entry, id: index + 1 }));
}

// ---- attachment block ----------------------------------------------------------------------------

/** A piece of a file's text, tagged with the file's index and its position in that file. */
export interface Passage {
  file: number;
  index: number;
  text: string;
}

/** Splits files into passages and ranks them against a question. */
export interface PassageTools {
  split(text: string, file: number): Passage[];
  /** Passages relevant to the question within the budget, in file order; none when none is. */
  relevant(passages: readonly Passage[], question: string, budget: number): Passage[];
  /** The first passages whose lengths together fit the budget. */
  first(passages: readonly Passage[], budget: number): Passage[];
}

const SUMMARY_REQUEST =
  /\b(summar|overview|what (is|'s) (this|it|the (file|document|pdf))|about this|tl;?dr|explain (this|it|the (file|document)))/i;

const LABEL_PARTLY_READ = " (very long; only its first part was read in)";
const LABEL_RELEVANT = " (long: these are the parts about the question; ask about other parts by name)";
const LABEL_BEGINNING = " (long: this is its beginning; ask about a specific part to read more of it)";
export const ATTACHED_FILES_LINE = "--- Attached files (the user's own; read them to answer) ---";

// The page a passage starts on: the last "[Page n]" line before it in its file.
function pagesOf(passages: readonly Passage[]): Map<number, number | undefined> {
  const pages = new Map<number, number | undefined>();
  let page: number | undefined;
  for (const passage of passages) {
    pages.set(passage.index, page);
    for (const match of passage.text.matchAll(/^\[Page (\d+)\]\s*$/gm)) page = Number(match[1]);
  }
  return pages;
}

export interface AttachmentBlockOptions {
  tools: PassageTools;
  /** Give a block only when passages relevant to the message exist. */
  relevantOnly?: boolean | undefined;
}

/** The block of attached files added to a message, within `budget` characters. */
export function attachmentBlock(
  attachments: readonly Attachment[],
  message: string,
  budget: number,
  options: AttachmentBlockOptions,
): string {
  const tools = options.tools;
  const files = attachments.filter(
    (file) => file.kind === "text" && typeof file.text === "string" && file.text !== "" && !file.error,
  );
  if (files.length === 0) return "";
  const perFile = files.map((file, index) => tools.split(file.text as string, index));
  const all = perFile.flat();
  const total = all.reduce((sum, passage) => sum + passage.text.length, 0);

  let taken: Passage[];
  let label: (file: Attachment) => string;
  if (total <= budget) {
    if (options.relevantOnly && tools.relevant(all, message, budget).length === 0) return "";
    taken = all;
    label = (file) => (file.truncated ? LABEL_PARTLY_READ : "");
  } else {
    const relevant = SUMMARY_REQUEST.test(message) ? [] : tools.relevant(all, message, budget);
    if (relevant.length > 0) {
      taken = relevant;
      label = () => LABEL_RELEVANT;
    } else {
      if (options.relevantOnly) return "";
      const share = Math.floor(budget / files.length);
      taken = perFile.flatMap((passages) => tools.first(passages, share));
      label = () => LABEL_BEGINNING;
    }
  }

  const sections: string[] = [];
  files.forEach((file, fileIndex) => {
    const mine = taken.filter((passage) => passage.file === fileIndex).sort((a, b) => a.index - b.index);
    if (mine.length === 0) return;
    const pages = pagesOf(perFile[fileIndex] ?? []);
    const lines: string[] = [];
    let previous: number | undefined;
    for (const passage of mine) {
      const page = pages.get(passage.index);
      const follows = previous !== undefined && passage.index === previous + 1;
      if (!follows && page !== undefined && !passage.text.startsWith("[Page "))
        lines.push(`[Page ${page}]\n${passage.text}`);
      else lines.push(passage.text);
      previous = passage.index;
    }
    sections.push(`[file: ${file.name}]${label(file)}\n${lines.join("\n")}`);
  });
  if (sections.length === 0) return "";
  return `\n\n${ATTACHED_FILES_LINE}\n${sections.join("\n\n")}`;
}

/** The file budget of a turn in characters. */
export function fileBudget(contextTokens: number, readTokPerSec: number | undefined): number {
  return Math.floor(Math.max(2000, Math.min((contextTokens * 3) / 8, (readTokPerSec ?? 30) * 30 * CHARS_PER_TOKEN)));
}

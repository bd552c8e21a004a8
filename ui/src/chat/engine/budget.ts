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
  /**
   * The passages relevant to the question, the most relevant first, each in a group with what must
   * go with it (a list that continues it); none when none is.
   */
  ranked(passages: readonly Passage[], question: string): Passage[][];
  /** The first passages whose lengths together fit the budget. */
  first(passages: readonly Passage[], budget: number): Passage[];
}

const SUMMARY_REQUEST =
  /\b(summar|overview|what (is|'s) (this|it|the (file|document|pdf))|about this|tl;?dr|explain (this|it|the (file|document)))/i;

const LABEL_PARTLY_READ = " (very long; only its first part was read in)";
const LABEL_RELEVANT = " (long: these are the parts about the question; ask about other parts by name)";
const LABEL_BEGINNING = " (long: this is its beginning; ask about a specific part to read more of it)";
const LABEL_LEFT_OUT = " (not read in: no room was left for it; ask about it by name to read it)";
export const ATTACHED_FILES_LINE = "--- Attached files (the user's own; read them to answer) ---";
/** A passage too long for the room a file has left is cut to fit when at least this much is left. */
const SMALLEST_CUT = 200;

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
  /** Give a block only when passages relevant to the message exist, and only for those files. */
  relevantOnly?: boolean | undefined;
}

/** The files whose text can go to a model: text files with text that were read without error. */
function readableFiles(attachments: readonly Attachment[]): Attachment[] {
  return attachments.filter(
    (file) => file.kind === "text" && typeof file.text === "string" && file.text !== "" && !file.error,
  );
}

/** Whether a message as sent carried the whole text of an attached file (as far as it was read). */
export function carriedWhole(content: string, name: string): boolean {
  return content.includes(`[file: ${name}]\n`) || content.includes(`[file: ${name}]${LABEL_PARTLY_READ}\n`);
}

// The lines of a passage that fit `room`: the best ones for the question, or its first ones. A
// first line longer than the room is cut at a space.
function cutToFit(
  passage: Passage,
  room: number,
  best: ((lines: Passage[]) => Passage[]) | undefined,
): Passage | undefined {
  const lines = passage.text.split("\n").map((text, index) => ({ file: passage.file, index, text }));
  const kept = new Set<number>();
  let used = 0;
  for (const line of best ? best(lines) : lines) {
    if (used + line.text.length + 1 > room) {
      if (best) continue;
      break;
    }
    kept.add(line.index);
    used += line.text.length + 1;
  }
  if (kept.size === 0) {
    const first = lines[0]?.text ?? "";
    const space = first.lastIndexOf(" ", room - 1);
    return best || space < room / 2 ? undefined : { ...passage, text: `${first.slice(0, space)}…` };
  }
  const text = lines
    .filter((line) => kept.has(line.index))
    .map((line) => line.text)
    .join("\n");
  return { ...passage, text };
}

/** One file's claim on the block: its queue of passage groups and how much of the room it may use. */
interface FileReader {
  file: number;
  /** The passages about the question, best first, in groups; otherwise its passages in order. */
  queue: Passage[][];
  ranked: boolean;
  /** What a cut is made from when no whole passage fits: its best passage, or its first. */
  lead: Passage;
  limit: number;
  used: number;
  /** It takes nothing more in this round of turns; `done`: nor in any later one. */
  blocked: boolean;
  done: boolean;
}

const leadLength = (group: readonly Passage[] | undefined): number => group?.[0]?.text.length ?? Infinity;

/** One turn of a file: its next group within `free` characters; answers the characters taken. */
function takeTurn(
  reader: FileReader,
  mine: Passage[],
  free: number,
  cut: (reader: FileReader, room: number) => Passage | undefined,
): number {
  const queue = reader.queue;
  if (reader.ranked) while (queue.length > 0 && leadLength(queue[0]) > free) queue.shift();
  const group = queue[0];
  if (!group || leadLength(group) > free) {
    reader.blocked = true;
    reader.done = reader.ranked || reader.limit === Infinity;
    // A file that has nothing yet takes a cut passage rather than nothing; its turns end there.
    const part = mine.length === 0 && free >= SMALLEST_CUT ? cut(reader, free) : undefined;
    if (!part) return 0;
    reader.done = true;
    mine.push(part);
    return part.text.length;
  }
  queue.shift();
  let used = 0;
  for (const passage of group) {
    if (used + passage.text.length > free) break;
    mine.push(passage);
    used += passage.text.length;
  }
  reader.used += used;
  if (queue.length === 0) reader.done = true;
  return used;
}

/**
 * Passages taken from the files in turns, one group per file and turn, so that one long file
 * cannot fill the room before the others have had theirs. Answers the room left.
 */
function takeInTurns(
  readers: readonly FileReader[],
  taken: Passage[][],
  room: number,
  cut: (reader: FileReader, room: number) => Passage | undefined,
): number {
  let left = room;
  let active = readers.filter((reader) => !reader.done && !reader.blocked);
  while (active.length > 0) {
    for (const reader of active) {
      left -= takeTurn(reader, taken[reader.file] as Passage[], Math.min(left, reader.limit - reader.used), cut);
    }
    active = active.filter((reader) => !reader.done && !reader.blocked);
  }
  return left;
}

function fileSection(file: Attachment, label: string, passages: readonly Passage[], all: readonly Passage[]): string {
  if (passages.length === 0) return `[file: ${file.name}]${label}`;
  const pages = pagesOf(all);
  const lines: string[] = [];
  let previous: number | undefined;
  for (const passage of [...passages].sort((a, b) => a.index - b.index)) {
    const page = pages.get(passage.index);
    const follows = previous !== undefined && passage.index === previous + 1;
    if (!follows && page !== undefined && !passage.text.startsWith("[Page "))
      lines.push(`[Page ${page}]\n${passage.text}`);
    else lines.push(passage.text);
    previous = passage.index;
  }
  return `[file: ${file.name}]${label}\n${lines.join("\n")}`;
}

function withHeader(sections: readonly string[]): string {
  return sections.length === 0 ? "" : `\n\n${ATTACHED_FILES_LINE}\n${sections.join("\n\n")}`;
}

/** The files' passages about the message, best first, in groups by file in the order of their best. */
function relevantGroups(all: readonly Passage[], message: string, tools: PassageTools): Map<number, Passage[][]> {
  const relevant = new Map<number, Passage[][]>();
  if (SUMMARY_REQUEST.test(message)) return relevant;
  for (const group of tools.ranked(all, message)) {
    const file = group[0]?.file ?? 0;
    const queue = relevant.get(file) ?? [];
    if (queue.length === 0) relevant.set(file, queue);
    queue.push(group);
  }
  return relevant;
}

/**
 * The block of attached files added to a message, within `budget` characters. Files that fit
 * together go whole. Otherwise every file keeps its place, taking passages in turns: a file with
 * passages about the message takes its best ones, any other its beginning within an equal share of
 * the budget (what the shares leave goes on to the beginnings), and a file that got no room at all
 * is still named, with how to ask for it. The relevant-only form (for files an earlier message
 * already offered) gives only the files with passages about the message.
 */
export function attachmentBlock(
  attachments: readonly Attachment[],
  message: string,
  budget: number,
  options: AttachmentBlockOptions,
): string {
  const tools = options.tools;
  const files = readableFiles(attachments);
  if (files.length === 0) return "";
  const perFile = files.map((file, index) => tools.split(file.text as string, index));
  const all = perFile.flat();
  const total = all.reduce((sum, passage) => sum + passage.text.length, 0);
  const wholeLabel = (file: Attachment) => (file.truncated ? LABEL_PARTLY_READ : "");

  if (total <= budget) {
    if (options.relevantOnly && tools.ranked(all, message).length === 0) return "";
    return withHeader(
      files.map((file, index) => fileSection(file, wholeLabel(file), perFile[index] ?? [], perFile[index] ?? [])),
    );
  }

  const relevant = relevantGroups(all, message, tools);
  if (options.relevantOnly && relevant.size === 0) return "";
  const share = Math.floor(budget / files.length);
  const readers: FileReader[] = [];
  for (const [file, queue] of relevant) {
    readers.push({
      file,
      queue,
      ranked: true,
      lead: queue[0]?.[0] as Passage,
      limit: Infinity,
      used: 0,
      blocked: false,
      done: false,
    });
  }
  if (!options.relevantOnly) {
    // The beginnings take their turns shortest first, so that a small file is never crowded out.
    const others = perFile.flatMap((passages, file) => (relevant.has(file) ? [] : [{ file, passages }]));
    others.sort((a, b) => (a.passages[0]?.text.length ?? 0) - (b.passages[0]?.text.length ?? 0));
    others.forEach(({ file, passages }) => {
      if (!passages[0]) return;
      const queue = passages.map((passage) => [passage]);
      readers.push({
        file,
        queue,
        ranked: false,
        lead: passages[0],
        limit: share,
        used: 0,
        blocked: false,
        done: false,
      });
    });
  }
  const cut = (reader: FileReader, room: number) =>
    cutToFit(reader.lead, room, reader.ranked ? (lines) => tools.ranked(lines, message).flat() : undefined);
  const taken = files.map((): Passage[] => []);
  const left = takeInTurns(readers, taken, budget, cut);
  // What the shares left goes on to the beginnings that wanted more.
  for (const reader of readers) {
    reader.blocked = false;
    reader.limit = Infinity;
  }
  takeInTurns(readers, taken, left, cut);

  const sections: string[] = [];
  files.forEach((file, index) => {
    if (options.relevantOnly && !relevant.has(index)) return;
    const mine = taken[index] ?? [];
    const passages = perFile[index] ?? [];
    const whole = mine.length === passages.length && mine.every((passage) => passages.includes(passage));
    const label =
      mine.length === 0
        ? LABEL_LEFT_OUT
        : whole
          ? wholeLabel(file)
          : relevant.has(index)
            ? LABEL_RELEVANT
            : LABEL_BEGINNING;
    sections.push(fileSection(file, label, mine, passages));
  });
  return withHeader(sections);
}

/** The file budget of a turn in characters. */
export function fileBudget(contextTokens: number, readTokPerSec: number | undefined): number {
  return Math.floor(Math.max(2000, Math.min((contextTokens * 3) / 8, (readTokPerSec ?? 30) * 30 * CHARS_PER_TOKEN)));
}

// What the message box decides without drawing anything: when a message may be sent and with
// which text, how attachment chips and the context meter write their figures, where text added
// from outside goes, and which example the placeholder shows at a given moment.

import { binaryBytesText } from "../../lib/format";
import type { Attachment } from "../engine/types";

export const PLACEHOLDER_READY = "Message Talvoria";
export const PLACEHOLDER_NO_MODEL = "Download a model to start chatting";
export const TEXT_FOR_IMAGE = "What is in this image?";
export const TEXT_FOR_FILES = "Read the attached files.";
export const PASTED_IMAGE_NAME = "pasted image.png";
export const DROP_HINT = "Drop files to attach them";
export const ATTACH_FILES = "Attach files…";
export const ATTACH_HINT = "or drop or paste";
export const READING_CHIP = "Reading…";
export const TITLE_READING = "Reading the attached files…";
export const TITLE_SEND = "Send (Enter)";
export const TITLE_NO_MODEL = "Load a model first";
export const WEB_ABOUT = "Answer with internet results";
export const THINK_ABOUT = "Reason first: better on hard questions, slower";
export const BROWSER_ABOUT = "A browser beside the chat the AI can use";
export const TITLE_IMAGES_UNREADABLE = "Images need a model that can read them (see above)";

/** An attachment chip: still being read, or read (with an error when it failed). */
export interface Chip {
  id: string;
  name: string;
  reading: boolean;
  attachment?: Attachment | undefined;
}

export function unreadableSentence(name: string): string {
  return `${name} couldn't be read.`;
}

function asSentence(text: string): string {
  const trimmed = text.trim().replace(/\.$/, "");
  return `${trimmed.charAt(0).toUpperCase()}${trimmed.slice(1)}.`;
}

// The readers' reasons as a user reads them. The PDF reader's own words name the file's insides
// ("xref table"), so they are replaced; the other readers' details are kept without the lead that
// would say "couldn't read" a second time.
const PLAIN_REASONS: ReadonlyArray<readonly [RegExp, (detail: string) => string]> = [
  [/^Couldn't read this PDF \(unusual format\)\.?$/, () => "The PDF is made in an unusual way."],
  [/^Couldn't read this PDF: /, () => "The PDF seems damaged, or is made in a way that can't be read."],
  [/^Couldn't (?:read|open) (?:it|this [^:(]+?) \((.+)\)\.?$/, asSentence],
  [/^Couldn't (?:read|open) (?:it|this [^:(]+?): (.+)$/, asSentence],
  [/^This image couldn't be opened\.$/, () => "It isn't a picture that can be opened."],
];

/** Why a file could not be read, in the user's words. */
export function plainReason(reason: string): string {
  for (const [pattern, plain] of PLAIN_REASONS) {
    const match = pattern.exec(reason);
    if (match) return plain(match[1] ?? "");
  }
  return reason;
}

/** A failed file's chip: which file failed, then why (when the reader said why). */
export function failedFileSentence(name: string, reason: string | null | undefined): string {
  const lead = unreadableSentence(name);
  if (!reason) return lead;
  if (reason.startsWith(lead)) return reason;
  return `${lead} ${plainReason(reason)}`;
}

export interface SendState {
  text: string;
  chips: readonly Chip[];
  busy: boolean;
  canSend: boolean;
  /** An attached image waits for a model that cannot read images. */
  imagesBlocked: boolean;
}

const PACKAGE_LOOKUP = /^\/pkg\s+\S/;

function readChips(chips: readonly Chip[]): Attachment[] {
  return chips.flatMap((chip) => (!chip.reading && chip.attachment && !chip.attachment.error ? [chip.attachment] : []));
}

/** Whether Enter or the send button sends now. A package lookup needs no model. */
export function canSendNow(state: SendState): boolean {
  if (state.busy || state.imagesBlocked) return false;
  if (!state.canSend && !PACKAGE_LOOKUP.test(state.text)) return false;
  if (state.chips.some((chip) => chip.reading)) return false;
  return state.text.trim() !== "" || readChips(state.chips).length > 0;
}

/** The text and attachments a send hands on: a message is never empty when files go with it. */
export function outgoingMessage(text: string, chips: readonly Chip[]): { text: string; attachments: Attachment[] } {
  const attachments = readChips(chips);
  const trimmed = text.trim();
  if (trimmed !== "") return { text: trimmed, attachments };
  const hasImage = attachments.some((attachment) => attachment.kind === "image");
  return { text: hasImage ? TEXT_FOR_IMAGE : TEXT_FOR_FILES, attachments };
}

export function sendButtonTitle(state: SendState): string {
  if (state.chips.some((chip) => chip.reading)) return TITLE_READING;
  if (state.imagesBlocked) return TITLE_IMAGES_UNREADABLE;
  return state.canSend || PACKAGE_LOOKUP.test(state.text) ? TITLE_SEND : TITLE_NO_MODEL;
}

// ---- text from outside ----------------------------------------------------------------------------

/** A failed message put back into the box: added after a blank line to what is already written. */
export function appendOutsideText(current: string, added: string): string {
  return current === "" ? added : `${current}\n\n${added}`;
}

/**
 * Dictated text put in place of the selection from `start` to `end` (the cursor when they are
 * equal), kept apart from the words around it by one space on each side where none is; answers the
 * new text and the cursor after the inserted words.
 */
export function insertAtCursor(
  current: string,
  start: number,
  added: string,
  end: number = start,
): { text: string; cursor: number } {
  const before = current.slice(0, start);
  const after = current.slice(Math.max(start, end));
  const lead = before !== "" && !/\s$/.test(before) ? " " : "";
  const trail = after !== "" && !/^\s/.test(after) ? " " : "";
  const inserted = `${lead}${added}${trail}`;
  return { text: `${before}${inserted}${after}`, cursor: before.length + inserted.length };
}

// ---- figures --------------------------------------------------------------------------------------

/** What a chip says: reading, the error, or the name and size. */
export function chipLabel(chip: Chip): string {
  if (chip.reading) return READING_CHIP;
  const attachment = chip.attachment;
  if (!attachment) return unreadableSentence(chip.name);
  if (attachment.error) return failedFileSentence(attachment.name, attachment.error);
  const size = attachment.size !== undefined ? ` · ${binaryBytesText(attachment.size)}` : "";
  const partial = attachment.truncated ? " · very long: only the first part is read" : "";
  return `${attachment.name}${size}${partial}`;
}

function thousands(count: number): string {
  const value = count / 1000;
  const written = value < 10 ? value.toFixed(1).replace(/\.0$/, "") : String(Math.round(value));
  return `${written}K`;
}

/** A token count for the context meter: "850", "8.5K", "12K". */
export function formatTokenCount(count: number): string {
  return count < 1000 ? String(count) : thousands(count);
}

/** A context size: sizes counted in binary thousands are written that way (32,768 is "32K"). */
export function formatContextTotal(total: number): string {
  if (total >= 1024 && total % 1024 === 0 && total % 1000 !== 0) return `${total / 1024}K`;
  return formatTokenCount(total);
}

export interface ContextMeter {
  label: string;
  percent: number;
  full: boolean;
  tooltip: string;
}

const grouped = new Intl.NumberFormat("en-US");

/** The context meter's figures, or nothing when the context size is unknown. */
export function contextMeter(used: number, total: number | undefined, leftOut: number): ContextMeter | undefined {
  if (!total || total <= 0) return undefined;
  const percent = Math.min(100, Math.round((used / total) * 100));
  const tooltip =
    leftOut > 0
      ? `Full: the model no longer sees the ${leftOut} oldest messages of this chat (room is kept for the answer and web results too). Start a new chat, or choose a larger context in Settings → Model settings.`
      : `${grouped.format(used)} of ${grouped.format(total)} tokens used (${percent}%). When it fills up, the oldest messages are left out of what the model reads.`;
  return {
    label: `Context: ${formatTokenCount(used)} / ${formatContextTotal(total)}`,
    percent,
    full: percent >= 80 || leftOut > 0,
    tooltip,
  };
}

// ---- examples -------------------------------------------------------------------------------------

export const EXAMPLES = [
  "Make a picture of a cat in space",
  "What's in this photo? (attach one with +)",
  "Check today's weather in Kolkata",
  "Open a website and find the cheapest flight",
  "Turn this table into an Excel sheet",
  "Write a one-page report as a Word document",
  "Make a 5-slide deck about our product",
  "Make a short video of a puppy on a beach",
] as const;

export const EXAMPLE_TIMING = { typeMs: 45, holdMs: 1800, deleteMs: 18, gapMs: 400, refreshMs: 40 } as const;
export const REDUCED_MOTION_TIMING = { switchMs: 3500, refreshMs: 500 } as const;

function lowerFirst(text: string): string {
  return text.charAt(0).toLowerCase() + text.slice(1);
}

function exampleDuration(example: string): number {
  const { typeMs, holdMs, deleteMs, gapMs } = EXAMPLE_TIMING;
  return example.length * typeMs + holdMs + example.length * deleteMs + gapMs;
}

/** The part of the examples shown `elapsed` milliseconds after the animation started. */
export function exampleAt(elapsed: number, reducedMotion: boolean): string {
  if (reducedMotion)
    return lowerFirst(EXAMPLES[Math.floor(elapsed / REDUCED_MOTION_TIMING.switchMs) % EXAMPLES.length] ?? "");
  const cycle = EXAMPLES.reduce((sum, example) => sum + exampleDuration(example), 0);
  let time = elapsed % cycle;
  for (const example of EXAMPLES) {
    const duration = exampleDuration(example);
    if (time >= duration) {
      time -= duration;
      continue;
    }
    const text = lowerFirst(example);
    const { typeMs, holdMs, deleteMs } = EXAMPLE_TIMING;
    const typing = text.length * typeMs;
    if (time < typing) return text.slice(0, Math.floor(time / typeMs));
    if (time < typing + holdMs) return text;
    const deleted = Math.floor((time - typing - holdMs) / deleteMs);
    return deleted >= text.length ? "" : text.slice(0, text.length - deleted);
  }
  return "";
}

/** The placeholder with the example being shown: "{placeholder} — {example}". */
export function placeholderWithExample(placeholder: string, example: string): string {
  return example === "" ? placeholder : `${placeholder} — ${example}`;
}

/** The plus menu's greatest height: the room above the plus button less 16 pixels, 160 to 640. */
export function plusMenuHeight(spaceAbove: number): number {
  return Math.min(640, Math.max(160, spaceAbove - 16));
}

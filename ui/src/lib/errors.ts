// The sentence shown to the user for a failure, and local times in place of the UTC time stamps
// that backend messages carry.

import { OUTSIDE_APP_ERROR } from "../bridge";
import { codePointLength, cutCodePoints } from "./text";

const MAX_MESSAGE = 160;
const CUT_MESSAGE = 157;

// A date, "T", a time (seconds and their fractions optional) and "Z".
const UTC_STAMP = /\b\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?Z/g;
const DAY_MS = 24 * 60 * 60 * 1000;

/**
 * Replaces every UTC time stamp in `text` by a local date-time in the user's locale: the short
 * weekday with the hour and minute, and the day and month too when the moment is a day or more
 * away from `now`.
 */
export function localTimes(text: string, now: number = Date.now()): string {
  return text.replace(UTC_STAMP, (stamp) => {
    const moment = new Date(stamp);
    const time = moment.getTime();
    if (Number.isNaN(time)) return stamp;
    const far = Math.abs(time - now) >= DAY_MS;
    const format = new Intl.DateTimeFormat(undefined, {
      weekday: "short",
      hour: "numeric",
      minute: "2-digit",
      ...(far ? { day: "numeric", month: "short" } : {}),
    });
    return format.format(moment);
  });
}

/** The text a failure carries: its message, or the value itself as text; empty for nothing. */
export function messageOf(failure: unknown): string {
  if (failure === null || failure === undefined) return "";
  if (failure instanceof Error) return failure.message;
  if (typeof failure === "string") return failure;
  if (typeof failure === "object" && "message" in failure) {
    const message = (failure as { message: unknown }).message;
    return typeof message === "string" ? message : String(message);
  }
  return String(failure);
}

/**
 * The sentence a failure carries as it came (the backend words its own), or `fallback` when it
 * carries no text.
 */
export function errorSentence(failure: unknown, fallback: string): string {
  const message = messageOf(failure);
  return message.trim() !== "" ? message : fallback;
}

function cleanMessage(failure: unknown): string {
  let message = messageOf(failure).split(/\r?\n/, 1)[0] ?? "";
  message = message.replace(/^(?:\w*error|Exception):\s*/i, "");
  message = localTimes(message).trim();
  if (codePointLength(message) > MAX_MESSAGE) message = cutCodePoints(message, CUT_MESSAGE) + "…";
  return message;
}

interface Friendly {
  test: RegExp;
  text: string;
}

// Tried in this order; the first that matches gives the sentence.
const FRIENDLY: Friendly[] = [
  {
    // The shell's call bridge is missing: the page runs in a plain browser.
    test: new RegExp(
      ["transformCallback", "reading 'invoke'", "No web transport", escape(OUTSIDE_APP_ERROR)].join("|"),
      "i",
    ),
    text: "this only works in the desktop app",
  },
  {
    test: new RegExp(
      [
        "network ?error",
        "network request failed",
        "a network error occurred",
        "network connection was (?:lost|interrupted)",
        "internet connection appears to be offline",
        "you(?:'re| are) offline",
        "failed to fetch",
        "fetch failed",
        "^load failed$",
        "ECONN",
        "ENOTFOUND",
        "ETIMEDOUT",
        "request timed out",
        "operation timed out",
        "dns error",
        "failed to lookup address",
        "error sending request",
        "error trying to connect",
        "tcp connect",
        "connection (?:refused|reset|closed)",
        "error decoding response body",
      ].join("|"),
      "i",
    ),
    text: "the internet couldn't be reached; check the connection and try again",
  },
  { test: /ENOSPC|no space|disk (?:is )?full/i, text: "the disk is full" },
  {
    test: /EACCES|EPERM|permission denied|access is denied/i,
    text: "the app isn't allowed to use that file or folder",
  },
  {
    test: /ENOENT|no such file|cannot find the file|cannot find the path/i,
    text: "the file is no longer there",
  },
];

function escape(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

function friendlyText(message: string): string | undefined {
  return FRIENDLY.find((entry) => entry.test.test(message))?.text;
}

function upperFirst(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// "Timeout" becomes "timeout", but a name written with inner capitals ("GitHub") stays.
function lowerFirstWord(text: string): string {
  const word = /^\S*/.exec(text)?.[0] ?? "";
  if (!/^[A-Z][a-z]/.test(word) || /[A-Z]/.test(word.slice(1))) return text;
  return text.charAt(0).toLowerCase() + text.slice(1);
}

function endSentence(text: string): string {
  // A message cut to length already ends with "…", which closes it as well as a full stop.
  return /[.!?…]$/.test(text) ? text : text + ".";
}

/**
 * The sentence shown to the user for `failure`, written as errorText(failure, "Couldn't …") by the
 * pages: "{prefix}: {reason}." with a friendlier reason for the common failures.
 */
export function errorText(failure: unknown, prefix?: string): string {
  const message = cleanMessage(failure);
  const friendly = friendlyText(message);

  if (/^(?:couldn't|can't) /i.test(message)) {
    // Already a sentence for the user; only the reason after its first ": " may read better.
    let sentence = message;
    const colon = message.indexOf(": ");
    if (colon >= 0) {
      const reason = friendlyText(message.slice(colon + 2));
      if (reason !== undefined) sentence = message.slice(0, colon + 2) + reason;
    }
    return endSentence(upperFirst(sentence));
  }

  const text = endSentence(friendly ?? (message !== "" ? message : "something went wrong"));
  return prefix !== undefined ? `${prefix}: ${lowerFirstWord(text)}` : upperFirst(text);
}

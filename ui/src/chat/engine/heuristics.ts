// Text functions that notice and repair what models get wrong in practice: JSON written loosely,
// tool calls written as plain text, arguments cut off by the length limit, repeated searches,
// documents cut off mid-way, replies that claim a file without making it.

import type { ChatEntry, ToolCall } from "./types";

// ---- reading JSON ---------------------------------------------------------------------------------

// Escapes raw line feeds, carriage returns and tabs inside string values; models often write them
// unescaped in long texts.
function escapeControlsInStrings(text: string): string {
  let out = "";
  let inString = false;
  for (let index = 0; index < text.length; index += 1) {
    const char = text[index] as string;
    if (inString && char === "\\") {
      out += char + (text[index + 1] ?? "");
      index += 1;
      continue;
    }
    if (char === '"') inString = !inString;
    if (inString && char === "\n") out += "\\n";
    else if (inString && char === "\r") out += "\\r";
    else if (inString && char === "\t") out += "\\t";
    else out += char;
  }
  return out;
}

/** Parses JSON, forgiving raw line breaks and tabs inside strings; throws the first error. */
export function readLenient(text: string): unknown {
  try {
    return JSON.parse(text) as unknown;
  } catch (error) {
    const escaped = escapeControlsInStrings(text);
    if (escaped === text) throw error;
    try {
      return JSON.parse(escaped) as unknown;
    } catch {
      throw error;
    }
  }
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** Tool arguments read leniently; only an object counts. */
export function readArguments(text: string): Record<string, unknown> | undefined {
  try {
    const value = readLenient(text);
    return isObject(value) ? value : undefined;
  } catch {
    return undefined;
  }
}

// The end (exclusive) of the balanced bracket run starting at `start`, or -1 when it never closes.
function balancedEnd(text: string, start: number, withArrays: boolean): number {
  let depth = 0;
  let inString = false;
  for (let index = start; index < text.length; index += 1) {
    const char = text[index];
    if (inString) {
      if (char === "\\") index += 1;
      else if (char === '"') inString = false;
      continue;
    }
    if (char === '"') inString = true;
    else if (char === "{" || (withArrays && char === "[")) depth += 1;
    else if (char === "}" || (withArrays && char === "]")) {
      depth -= 1;
      if (depth === 0) return index + 1;
    }
  }
  return -1;
}

// ---- tool calls written as text -------------------------------------------------------------------

/** The tool calls a reply wrote as JSON text instead of using the tool-call format. */
export function textToolCalls(reply: string, toolNames: readonly string[]): ToolCall[] {
  const calls: ToolCall[] = [];
  let index = reply.indexOf("{");
  while (index >= 0) {
    const end = balancedEnd(reply, index, false);
    if (end < 0) break;
    let next = index + 1;
    try {
      const value = readLenient(reply.slice(index, end));
      if (isObject(value) && typeof value.name === "string" && toolNames.includes(value.name)) {
        const args = isObject(value.arguments)
          ? value.arguments
          : isObject(value.parameters)
            ? value.parameters
            : undefined;
        if (args) {
          calls.push({ id: `text_${calls.length}`, name: value.name, arguments: JSON.stringify(args) });
          next = end;
        }
      }
    } catch {
      // Not JSON: look at the next brace.
    }
    index = reply.indexOf("{", next);
  }
  return calls;
}

export function looksLikeWrittenCall(reply: string, toolNames: readonly string[]): boolean {
  const text = reply.trim();
  if (text === "") return false;
  if (/<\|?tool_call|<tool_call>|^call:\w+\{/i.test(text)) return true;
  return text.length < 600 && textToolCalls(text, toolNames).length > 0;
}

// ---- repairing arguments --------------------------------------------------------------------------

/** Repaired arguments as JSON text, or nothing when they are fine or cannot be repaired. */
export function repairArguments(text: string): string | undefined {
  if (text.trim() === "") return undefined;
  try {
    JSON.parse(text);
    return undefined;
  } catch {
    // Needs repair.
  }
  const start = text.indexOf("{");
  if (start < 0) return undefined;
  const end = balancedEnd(text, start, true);
  if (end < 0) return undefined;
  const candidate = text.slice(start, end);
  for (const attempt of [candidate, candidate.replace(/,(\s*[}\]])/g, "$1")]) {
    const value = readArguments(attempt);
    if (value) return JSON.stringify(value);
  }
  return undefined;
}

/** Whether a call's arguments were cut off before they ended. */
export function isCutOff(call: ToolCall, lengthLimitHit: boolean): boolean {
  if (call.arguments.trim() === "") return false;
  if (readArguments(call.arguments)) return false;
  return lengthLimitHit || call.arguments.length >= 2000;
}

// ---- partial content ------------------------------------------------------------------------------

export interface PartialContent {
  fields: Record<string, unknown>;
  text: string;
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

function readObject(text: string): Record<string, unknown> | undefined {
  const direct = readArguments(text);
  if (direct) return direct;
  const repaired = repairArguments(text);
  return repaired === undefined ? undefined : readArguments(repaired);
}

/**
 * The string value of `key` in arguments that may be cut off, with the other fields that can be
 * read. An unfinished value is cut before its last line break, so a preview never shows half a line.
 */
export function partialContent(text: string, key = "content"): PartialContent | undefined {
  const match = new RegExp(`"${escapeRegExp(key)}"\\s*:\\s*"`).exec(text);
  if (!match) return undefined;
  let value = "";
  let closed = false;
  let index = match.index + match[0].length;
  const escapes: Record<string, string> = { n: "\n", t: "\t", r: "\r", b: "\b", f: "\f" };
  while (index < text.length) {
    const char = text[index] as string;
    if (char === '"') {
      closed = true;
      break;
    }
    if (char === "\\") {
      const next = text[index + 1];
      if (next === undefined) break;
      if (next === "u") {
        const hex = text.slice(index + 2, index + 6);
        if (!/^[0-9a-fA-F]{4}$/.test(hex)) break;
        value += String.fromCharCode(parseInt(hex, 16));
        index += 6;
        continue;
      }
      value += escapes[next] ?? next;
      index += 2;
      continue;
    }
    value += char;
    index += 1;
  }

  const before = text.slice(0, match.index).replace(/,\s*$/, "");
  const after = closed ? text.slice(index + 1).replace(/^\s*,/, "") : "";
  const meetAtBrace = before.trimEnd().endsWith("{") || after.trimStart().startsWith("}");
  const joined = before === "" || after === "" || meetAtBrace ? before + after : `${before},${after}`;
  let fields: Record<string, unknown> = {};
  for (const attempt of [joined, `${joined}}`, `${before}}`]) {
    const read = readObject(attempt);
    if (read) {
      fields = read;
      break;
    }
  }
  if (!closed) {
    const lastBreak = value.lastIndexOf("\n");
    if (lastBreak > 0) value = value.slice(0, lastBreak);
  }
  return { fields, text: value };
}

// ---- repeated calls -------------------------------------------------------------------------------

function normaliseValue(value: unknown): unknown {
  if (typeof value === "string") return value.trim().toLowerCase();
  if (Array.isArray(value)) return value.map(normaliseValue);
  if (isObject(value)) {
    const sorted: Record<string, unknown> = {};
    for (const key of Object.keys(value).sort()) sorted[key] = normaliseValue(value[key]);
    return sorted;
  }
  return value;
}

/** A call's identity for spotting the same search twice in one answer. */
export function callSignature(name: string, args: string): string {
  try {
    return `${name} ${JSON.stringify(normaliseValue(readLenient(args)))}`;
  } catch {
    return `${name} ${args.trim()}`;
  }
}

// ---- continuing a cut-off document ----------------------------------------------------------------

/** The document text in a continuation reply, without tool markup, fences and first-level titles. */
export function cleanContinuation(reply: string): string {
  let text = reply;
  const parameter = text.indexOf("<parameter=content>");
  if (parameter >= 0) {
    text = text.slice(parameter + "<parameter=content>".length);
    const close = text.indexOf("</parameter>");
    if (close >= 0) text = text.slice(0, close);
  } else {
    const partial = partialContent(text);
    if (partial) text = partial.text;
  }
  const lines = text
    .split("\n")
    .filter(
      (line) =>
        !/^\s*<\/?(?:tool_call|function|parameter)\b[^>]*>.*$/i.test(line) &&
        !/^\s*```[\w-]*\s*$/.test(line) &&
        !/^#\s.*$/.test(line),
    )
    .map((line) => line.replace(/^\*\*(?:slide[ \t]*\d+[ \t]*[:.\-–—][ \t]*)(.+?)\*\*[ \t]*$/i, "## $1"));
  const first = lines[0];
  if (first !== undefined && first.trimEnd().endsWith(":") && !/^[#>*|\-\d]/.test(first)) lines.shift();
  return lines.join("\n").trim();
}

function nonBlankLines(text: string): string[] {
  return text
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => line !== "");
}

/** The reply without the lines that repeat the end of the text so far. */
export function dropOverlap(text: string, reply: string): string {
  const written = nonBlankLines(text);
  const offered = nonBlankLines(reply);
  for (let count = Math.min(5, written.length, offered.length); count >= 1; count -= 1) {
    const tail = written.slice(written.length - count);
    if (tail.every((line, index) => line === offered[index])) {
      const lines = reply.split("\n");
      let seen = 0;
      let cut = 0;
      while (cut < lines.length && seen < count) {
        if ((lines[cut] ?? "").trim() !== "") seen += 1;
        cut += 1;
      }
      return lines.slice(cut).join("\n").trim();
    }
  }
  return reply.trim();
}

const SECTION_PREFIX = /^(?:slide|section|part)[ \t]*\d+[ \t]*[:.\-–—][ \t]*/i;

function headingTitle(line: string): string {
  return line.replace(/^## /, "").replace(SECTION_PREFIX, "").trim();
}

function headingsOf(text: string): string[] {
  return text
    .split("\n")
    .filter((line) => line.startsWith("## "))
    .map(headingTitle);
}

/** The reply without the sections whose heading the text so far already has. */
export function dropWrittenSections(text: string, reply: string): string {
  const written = new Set(headingsOf(text).map((heading) => heading.toLowerCase()));
  const sections: string[] = [];
  let current: string[] = [];
  for (const line of reply.split("\n")) {
    if (line.startsWith("## ") && current.length > 0) {
      sections.push(current.join("\n"));
      current = [];
    }
    current.push(line);
  }
  if (current.length > 0) sections.push(current.join("\n"));
  return sections
    .filter(
      (section) =>
        !(section.startsWith("## ") && written.has(headingTitle(section.split("\n")[0] ?? "").toLowerCase())),
    )
    .join("\n")
    .trim();
}

/** The headings named in the continuation note: the last 30 second-level headings. */
export function continuationHeadings(text: string): string[] {
  const headings = headingsOf(text);
  return headings.slice(Math.max(0, headings.length - 30));
}

// ---- what a reply says ----------------------------------------------------------------------------

const FILE_WORDS =
  "(pdfs?|word (document|file)s?|docx|excel (file|sheet)s?|xlsx|spreadsheets?|csv|pptx|presentations?|documents?|files?|resumes?|pictures?|images?|videos?)(?!['’]s)\\b";
const CLAIMS = [
  new RegExp(
    `\\bi('ve| have)?\\s+(just\\s+)?(created|made|generated|prepared|drawn|rendered|attached|saved|exported|converted)\\s+((the|your|a|an|this)\\s+)?(\\w+\\s+){0,2}${FILE_WORDS}`,
    "i",
  ),
  new RegExp(`\\bhere('s| is| are) (the|your)( \\w+)? ${FILE_WORDS}`, "i"),
  /\b(made|created|generated|saved|exported)\b[^.\n]{0,40}\b[\w-]+\.(pdf|docx?|xlsx|csv|pptx|png|jpe?g|webp|mp4)\b/i,
  /\]\((?!https?:)[^)\s]*\.(pdf|docx?|xlsx|csv|pptx|png|jpe?g|webp|mp4)\)/i,
];

/** Whether a reply says it made a file. */
export function claimsFile(reply: string): boolean {
  return CLAIMS.some((pattern) => pattern.test(reply));
}

/** Whether a short reply announces that it will search the documents. */
export function announcesSearch(reply: string): boolean {
  const text = reply.trim();
  return (
    text.length < 300 &&
    /\b(i need to|i will|i'll|i must|i have to|i should)\s+(first\s+)?(search|read|look (in|at|through|into)|check|consult|review|open)\b[^.\n]{0,80}\b(documents?|files?|pdfs?|[\w-]+\.(pdf|docx?|pptx|xlsx|txt|md)|handbook|knowledge base)\b/i.test(
      text,
    )
  );
}

const LOOKS_LIKE_CODE =
  /```|\b(function|const|let|var|class|def|import|return|compile|syntax|regex|sql|typescript|javascript|python|rust|java|bug|stack trace|exception)\b|[{};]\s*$/i;
const TIME_SENSITIVE = [
  /\b(current(ly)?|latest|newest|recent(ly)?|today|tonight|tomorrow|yesterday|right now|this (week|month|year)|upcoming)\b/i,
  /\b(news|headlines?|price|prices|rate|rates|exchange rate|stock|share price|score|scores|weather|forecast|release date|election|results?)\b/i,
  /\b(chief ministers?|prime ministers?|presidents?|governors?|ministers?|ceo|chairman|captain|coach|mayor)\b/i,
  /\b(20[2-3]\d)\b/i,
];

export function isTimeSensitive(message: string): boolean {
  const text = message.trim();
  return text.length >= 6 && !LOOKS_LIKE_CODE.test(text) && TIME_SENSITIVE.some((pattern) => pattern.test(text));
}

/** A message rewritten as a search query. */
export function searchQuery(message: string): string {
  let query = message
    .trim()
    .replace(/[?!.]+$/, "")
    .replace(/'s\b/gi, "")
    .replace(
      /\b(please|kindly|can you|could you|would you|will you|tell me|show me|give me|let me know|i want to know|i need( to know)?|what are|what is|who are|who is|the names? of|names?|list of|about|latest information|information|info|details)\b/gi,
      " ",
    )
    .replace(/\b(the|a|an|me|my)\b/gi, " ")
    .replace(/\s+/g, " ")
    .trim();
  if (query === "") return message.trim();
  if (isTimeSensitive(message) && !/\b(current|latest|today|now|20[2-3]\d)\b/i.test(query)) query = `current ${query}`;
  return query;
}

// ---- answer checks --------------------------------------------------------------------------------

export interface AnswerCheck {
  note: string;
  step: string;
  doing: string;
}

function namePattern(name: string): RegExp {
  return new RegExp(
    `\\b(?:in|into|as|using|with|to)\\s+${name}\\b|\\b${name}\\s+(?:code|program|function|method|class|script|snippet|version|plugin|app|library|module)\\b`,
    "i",
  );
}

const LANGUAGES: { name: string; asked: RegExp[]; tags: string[] }[] = [
  { name: "Python", asked: [/\bpython\b/i], tags: ["python", "py", "python3"] },
  {
    name: "JavaScript",
    asked: [/\b(?:javascript|node\.?js|js)\b/i],
    tags: ["javascript", "js", "jsx", "node", "mjs", "cjs"],
  },
  { name: "TypeScript", asked: [/\b(?:typescript|ts)\b/i], tags: ["typescript", "ts", "tsx"] },
  { name: "C#", asked: [/(?:\bc#|\bc\s?sharp\b|\.net\b|\bdotnet\b)/i], tags: ["csharp", "cs", "c#", "dotnet"] },
  { name: "Java", asked: [/\bjava\b(?!\s*script)/i], tags: ["java"] },
  { name: "C++", asked: [/(?:\bc\+\+|\bcpp\b)/i], tags: ["cpp", "c++", "cc", "cxx", "hpp"] },
  { name: "C", asked: [namePattern("c")], tags: ["c", "h"] },
  { name: "Go", asked: [/\bgolang\b/i, namePattern("go")], tags: ["go", "golang"] },
  { name: "Rust", asked: [/\brust\b/i], tags: ["rust", "rs"] },
  { name: "PHP", asked: [/\bphp\b/i], tags: ["php"] },
  { name: "Ruby", asked: [/\bruby\b/i], tags: ["ruby", "rb"] },
  { name: "Kotlin", asked: [/\bkotlin\b/i], tags: ["kotlin", "kt"] },
  { name: "Swift", asked: [namePattern("swift")], tags: ["swift"] },
  { name: "SQL", asked: [/\bsql\b/i], tags: ["sql", "mysql", "postgresql", "tsql", "plsql"] },
  { name: "Bash", asked: [/\b(?:bash|shell script)\b/i], tags: ["bash", "sh", "shell", "zsh"] },
  { name: "PowerShell", asked: [/\bpowershell\b/i], tags: ["powershell", "ps1", "pwsh", "ps"] },
  { name: "R", asked: [namePattern("r")], tags: ["r"] },
  { name: "Dart", asked: [/\bdart\b/i], tags: ["dart"] },
  { name: "Scala", asked: [/\bscala\b/i], tags: ["scala"] },
];

/** Sends a reply back once when its code is in another language than the one asked for. */
export function codeLanguageCheck(question: string, reply: string): AnswerCheck | undefined {
  const asked = LANGUAGES.filter((language) => language.asked.some((pattern) => pattern.test(question)));
  if (asked.length === 0) return undefined;
  const found: string[] = [];
  for (const match of reply.matchAll(/^(?:```|~~~)\s*([^\s`~]+)/gm)) {
    const tag = (match[1] ?? "").toLowerCase();
    const language = LANGUAGES.find((candidate) => candidate.tags.includes(tag));
    if (language && !found.includes(language.name)) found.push(language.name);
  }
  if (found.length === 0 || found.some((name) => asked.some((language) => language.name === name))) return undefined;
  const askedNames = asked.map((language) => language.name).join(" or ");
  return {
    note: `the user asked for ${askedNames}, but your code is in ${found.join(", ")}. Write the answer again with the code in ${askedNames}, the way that language and its platform require.`,
    step: "Wrote the code again in the language asked for",
    doing: "Rewriting the code in the language asked for…",
  };
}

// ---- answers without text -------------------------------------------------------------------------

function counted(count: number, one: string, many: string): string {
  return count === 1 ? `1 ${one}` : `${count} ${many}`;
}

const PLACEHOLDER = /(?<!\])\[([^\][\n]{2,60})\](?![([:])/g;

/** A short account of an answer that made files (or failed to) but wrote no text. */
export function madeFilesSummary(answer: ChatEntry): string | undefined {
  const pictures = answer.created?.length ?? 0;
  const videos = answer.createdVideos?.length ?? 0;
  const files = answer.createdFiles ?? [];
  const failed = (answer.steps ?? []).filter((step) => step.startsWith("Failed:") || step.startsWith("Didn't work:"));
  const made = pictures + videos + files.length > 0;
  if (!made && failed.length === 0) return undefined;

  const parts: string[] = [];
  if (made) {
    const items: string[] = [];
    if (pictures > 0) items.push(counted(pictures, "picture", "pictures"));
    if (videos > 0) items.push(counted(videos, "video", "videos"));
    const names = files
      .map((file) => file.name)
      .filter((name): name is string => typeof name === "string" && name !== "");
    if (names.length > 0) items.push(names.join(", "));
    parts.push(`Made ${items.join(" and ")}.`);
  } else {
    parts.push("I couldn't make what you asked for.");
  }
  if (failed.length > 0) {
    const steps = failed.map((step) => step.replace(/^(Failed|Didn't work):\s*/, ""));
    parts.push(`${counted(failed.length, "step", "steps")} didn't work: ${steps.join("; ")}.`);
  }
  const problems = [...new Set(files.flatMap((file) => file.problems ?? []))];
  if (problems.length > 0) parts.push(problems.join(" "));
  const placeholders: string[] = [];
  for (const file of files) {
    for (const match of (file.source ?? "").matchAll(PLACEHOLDER)) {
      const inner = match[1] ?? "";
      if (/^[\d,\s\-–—]+$/.test(inner)) continue;
      const cleaned = inner.replace(/^(please (specify|provide|add)|user to (add|insert))[:\s]*/i, "");
      if (cleaned === "" || placeholders.includes(cleaned)) continue;
      if (placeholders.length < 8) placeholders.push(cleaned);
    }
  }
  if (placeholders.length > 0) parts.push(`To fill in: ${placeholders.map((text) => `[${text}]`).join(", ")}.`);
  return parts.join(" ");
}

// ---- figures from the documents -------------------------------------------------------------------

interface Figure {
  /** As the text wrote it, for the note. */
  written: string;
  /** Without thousands separators, leading zeros or trailing decimal zeros. */
  normal: string;
  value: number;
  /** Half a unit of the last decimal place written: how close a derived value must come. */
  tolerance: number;
}

// A figure is a whole number with thousands separators or a plain number, with optional decimals.
// It must not be part of a word, a version number or a longer figure; a full stop or comma right
// after it only counts as part of it when a digit follows, so figures at the end of a sentence are
// still read.
const FIGURE = /(?<![\p{L}\d.,])(\d{1,3}(?:,\d{2,3})+(?:\.\d+)?|\d+(?:\.\d+)?)(?![\p{L}\d]|[.,]\d)/gu;

function readFigures(text: string): Figure[] {
  const cleaned = text.replace(/\[\d+(?:\s*[,\-–]\s*\d+)*\]/g, " ").replace(/^(\s*)\d+[.)](?=\s)/gm, "$1");
  const figures: Figure[] = [];
  for (const match of cleaned.matchAll(FIGURE)) {
    const written = match[1] ?? "";
    let normal = written.replace(/,/g, "").replace(/^0+(?=\d)/, "");
    if (normal.includes(".")) normal = normal.replace(/0+$/, "").replace(/\.$/, "");
    const decimals = normal.includes(".") ? normal.length - normal.indexOf(".") - 1 : 0;
    figures.push({ written, normal, value: Number(normal), tolerance: 0.5 * 10 ** -decimals + 1e-9 });
  }
  return figures;
}

function digitCount(figure: Figure): number {
  return figure.normal.replace(/\D/g, "").length;
}

// Every value a model could honestly have worked out from two figures: sums, differences,
// products, quotients and percentages (a share, an increase, a decrease) either way round.
function derivedValues(operands: readonly number[]): number[] {
  const values: number[] = [];
  for (let first = 0; first < operands.length; first += 1) {
    for (let second = first + 1; second < operands.length; second += 1) {
      const x = operands[first] as number;
      const y = operands[second] as number;
      values.push(x + y, x - y, y - x, x * y, x / y, y / x);
      for (const [p, q] of [
        [x, y],
        [y, x],
      ] as const) {
        for (const factor of [q / 100, 1 + q / 100, 1 - q / 100]) values.push(factor, p * factor, p / factor);
      }
    }
  }
  return values.filter((value) => Number.isFinite(value));
}

/**
 * Sends a reply back once when it states figures that neither the documents nor the chat give
 * and that cannot be worked out from the figures that are there. `context` is every message of
 * the request other than the assistant's, joined by line breaks.
 */
export function figuresCheck(reply: string, context: string): AnswerCheck | undefined {
  const known = new Set(readFigures(context).map((figure) => figure.normal));
  const figures = readFigures(reply);
  const operands = [
    ...figures.filter((figure) => digitCount(figure) >= 2 && known.has(figure.normal)),
    ...figures.filter((figure) => /^\d$/.test(figure.normal)),
  ].map((figure) => figure.value);
  const derived = derivedValues([...new Set(operands)]);
  const suspects: string[] = [];
  const reported = new Set<string>();
  for (const figure of figures) {
    if (digitCount(figure) < 2 || known.has(figure.normal) || reported.has(figure.normal)) continue;
    if (derived.some((value) => Math.abs(value - figure.value) <= figure.tolerance)) continue;
    reported.add(figure.normal);
    if (suspects.length < 5) suspects.push(figure.written);
  }
  if (suspects.length === 0) return undefined;
  const quoted = suspects.map((figure) => `“${figure}”`).join(", ");
  return {
    note: `these figures in your answer are not in the user's documents or this chat: ${quoted}. Check each against the passages you were given. Write the answer again with the figures as the documents give them; where the documents don't give one, say so instead of a number. If a figure is your own calculation from the passages, keep it and show how you worked it out. Reply with the answer for the user only, without mentioning this check.`,
    step: "Checked the figures against the documents",
    doing: "Checking the figures against the documents…",
  };
}

// Citations in a finished answer: stray bracketed numbers that name no source are removed, the
// cited sources are numbered 1, 2, 3 … in source order, and mentions of a tool result become links.
// Code spans, fenced code and math are never touched: "[1, 2]" there is an array or an interval.

import type { Source } from "./types";

interface Segment {
  text: string;
  protected: boolean;
}

const FENCE_OPEN = /^ {0,3}(`{3,}|~{3,})/;

// Splits the text into prose and the parts that must stay as written (code and math).
function segments(text: string): Segment[] {
  const parts: Segment[] = [];
  let prose = "";
  const flush = (): void => {
    if (prose !== "") parts.push({ text: prose, protected: false });
    prose = "";
  };
  let index = 0;
  const atLineStart = (position: number): boolean => position === 0 || text[position - 1] === "\n";
  while (index < text.length) {
    if (atLineStart(index)) {
      const lineEnd = text.indexOf("\n", index);
      const line = text.slice(index, lineEnd < 0 ? text.length : lineEnd);
      const fence = FENCE_OPEN.exec(line);
      if (fence) {
        const marker = fence[1] as string;
        const closing = new RegExp(`^ {0,3}${marker[0] === "`" ? "`" : "~"}{${marker.length},}\\s*$`);
        let end = lineEnd < 0 ? text.length : lineEnd + 1;
        while (end < text.length) {
          const nextEnd = text.indexOf("\n", end);
          const next = text.slice(end, nextEnd < 0 ? text.length : nextEnd);
          end = nextEnd < 0 ? text.length : nextEnd + 1;
          if (closing.test(next)) break;
        }
        flush();
        parts.push({ text: text.slice(index, end), protected: true });
        index = end;
        continue;
      }
    }
    const char = text[index];
    if (char === "\\" && index + 1 < text.length) {
      prose += text.slice(index, index + 2);
      index += 2;
      continue;
    }
    if (char === "`") {
      let run = 1;
      while (text[index + run] === "`") run += 1;
      const ticks = "`".repeat(run);
      let close = text.indexOf(ticks, index + run);
      while (close >= 0 && text[close + run] === "`") close = text.indexOf(ticks, close + run + 1);
      if (close >= 0) {
        flush();
        parts.push({ text: text.slice(index, close + run), protected: true });
        index = close + run;
        continue;
      }
      prose += ticks;
      index += run;
      continue;
    }
    if (char === "$") {
      const end = mathEnd(text, index);
      if (end !== undefined) {
        flush();
        parts.push({ text: text.slice(index, end), protected: true });
        index = end;
        continue;
      }
    }
    prose += char;
    index += 1;
  }
  flush();
  return parts;
}

// The end of dollar-delimited math starting at `start`: "$$…$$" anywhere, or "$…$" on one line
// with no blank inside either dollar and no digit after the closing one, so prices stay prose.
function mathEnd(text: string, start: number): number | undefined {
  if (text[start + 1] === "$") {
    const close = text.indexOf("$$", start + 2);
    return close >= 0 ? close + 2 : undefined;
  }
  const first = text[start + 1];
  if (first === undefined || /\s/.test(first)) return undefined;
  for (let index = start + 1; index < text.length; index += 1) {
    const char = text[index];
    if (char === "\n") return undefined;
    if (char === "\\") {
      index += 1;
      continue;
    }
    if (char === "$") {
      if (/\s/.test(text[index - 1] ?? "") || /\d/.test(text[index + 1] ?? "")) continue;
      return index + 1;
    }
  }
  return undefined;
}

function mapProse(text: string, change: (prose: string) => string): string {
  return segments(text)
    .map((segment) => (segment.protected ? segment.text : change(segment.text)))
    .join("");
}

const GROUP = /\[\s*(\d+(?:\s*[-–]\s*\d+)?(?:\s*,\s*\d+(?:\s*[-–]\s*\d+)?)*)\s*\]/g;
const NOT_A_CITATION_BEFORE =
  /(?:[=:(]|\b(?:is|are|was|were|be|equals|in|of|from|to|between|interval|range|list|array|set|vector|matrix))\s*$/i;
const MAX_RANGE = 50;

interface Part {
  numbers: number[];
}

function parseGroup(inner: string): Part[] {
  return inner.split(",").map((part) => {
    const [fromText, toText] = part.split(/[-–]/);
    const from = Number(fromText?.trim());
    if (toText === undefined) return { numbers: [from] };
    const to = Number(toText.trim());
    if (to < from) return { numbers: [from, to] };
    const numbers: number[] = [];
    for (let number = from; number <= to && numbers.length < MAX_RANGE; number += 1) numbers.push(number);
    return { numbers };
  });
}

// Each bracketed number list that reads as a citation, with where it is.
function citationGroups(prose: string): { start: number; end: number; inner: string }[] {
  const found: { start: number; end: number; inner: string }[] = [];
  for (const match of prose.matchAll(GROUP)) {
    const start = match.index;
    const end = start + match[0].length;
    const before = prose[start - 1];
    const after = prose[end];
    if (before !== undefined && /[\p{L}\p{N}_\]]/u.test(before)) continue;
    if (after === "(" || after === "[" || after === ":") continue;
    found.push({ start, end, inner: match[1] ?? "" });
  }
  return found;
}

/** Removes bracketed numbers that look like citations but name no source. */
export function dropUnknownCitations(text: string, sources: readonly Source[]): string {
  const known = new Set(sources.map((source) => source.n));
  return mapProse(text, (prose) => {
    let result = "";
    let last = 0;
    for (const group of citationGroups(prose)) {
      const numbers = parseGroup(group.inner).flatMap((part) => part.numbers);
      if (numbers.includes(0) || numbers.some((number) => known.has(number))) continue;
      if (NOT_A_CITATION_BEFORE.test(prose.slice(Math.max(0, group.start - 24), group.start))) continue;
      const cut = group.start > last && prose[group.start - 1] === " " ? group.start - 1 : group.start;
      result += prose.slice(last, cut);
      last = group.end;
    }
    return result + prose.slice(last);
  });
}

const MENTION =
  /\[(?:web_search|fetch_url|package_info) result #?(\d+)\](?!\()|(?<!\[)\b(?:web_search|fetch_url|package_info) result #?(\d+)\b(?![\]()])/gi;

function mentionedNumbers(prose: string, known: Set<number>): number[] {
  const numbers: number[] = [];
  for (const match of prose.matchAll(MENTION)) {
    const number = Number(match[1] ?? match[2]);
    if (known.has(number)) numbers.push(number);
  }
  return numbers;
}

// Writes numbers with runs of consecutive numbers as "first–last".
function writeNumbers(numbers: number[]): string {
  const parts: string[] = [];
  let index = 0;
  while (index < numbers.length) {
    let end = index;
    while (end + 1 < numbers.length && numbers[end + 1] === (numbers[end] as number) + 1) end += 1;
    parts.push(end > index ? `${numbers[index]}–${numbers[end]}` : `${numbers[index]}`);
    index = end + 1;
  }
  return parts.join(", ");
}

export interface Renumbered {
  answer: string;
  /** The cited sources, numbered 1, 2, 3 … in source order. */
  cited: Source[];
  /** The sources not cited, with their own numbers. */
  others: Source[];
}

/** Numbers the cited sources 1, 2, 3 … and rewrites the citations to match. */
export function renumberCitations(text: string, sources: readonly Source[]): Renumbered {
  const known = new Set(sources.map((source) => source.n));
  const citedNumbers = new Set<number>();
  for (const segment of segments(text)) {
    if (segment.protected) continue;
    for (const group of citationGroups(segment.text)) {
      for (const number of parseGroup(group.inner).flatMap((part) => part.numbers)) {
        if (known.has(number)) citedNumbers.add(number);
      }
    }
    for (const number of mentionedNumbers(segment.text, known)) citedNumbers.add(number);
  }
  const renumber = new Map<number, number>();
  const cited: Source[] = [];
  const others: Source[] = [];
  for (const source of sources) {
    if (citedNumbers.has(source.n) && !renumber.has(source.n)) {
      renumber.set(source.n, cited.length + 1);
      cited.push({ ...source, n: cited.length + 1 });
    } else {
      others.push(source);
    }
  }
  const answer = mapProse(text, (prose) => {
    let result = "";
    let last = 0;
    for (const group of citationGroups(prose)) {
      const numbers = parseGroup(group.inner).flatMap((part) => part.numbers);
      if (!numbers.every((number) => renumber.has(number))) continue;
      result += `${prose.slice(last, group.start)}[${writeNumbers(numbers.map((number) => renumber.get(number) as number))}]`;
      last = group.end;
    }
    return result + prose.slice(last);
  });
  return { answer, cited, others };
}

function hostOf(url: string): string | undefined {
  try {
    const parsed = new URL(url);
    if (parsed.protocol !== "http:" && parsed.protocol !== "https:") return undefined;
    return parsed.hostname.replace(/^www\./, "");
  } catch {
    return undefined;
  }
}

/** Turns mentions such as "web_search result 2" into links to that source. */
export function linkSourceMentions(text: string, sources: readonly Source[]): string {
  const byNumber = new Map(sources.map((source) => [source.n, source]));
  return mapProse(text, (prose) =>
    prose.replace(MENTION, (mention, bracketed: string | undefined, bare: string | undefined) => {
      const source = byNumber.get(Number(bracketed ?? bare));
      const host = source?.url ? hostOf(source.url) : undefined;
      if (!source || !host) return mention;
      const title = (source.title ?? "").replace(/[[\]()]/g, "").trim();
      const label = title === "" ? host : title.includes(host) ? title : `${title} — ${host}`;
      return `[${label}](${source.url})`;
    }),
  );
}

/** A finished answer as shown: unknown citations dropped, sources renumbered, mentions linked. */
export function prepareCitations(text: string, sources: readonly Source[]): Renumbered {
  const cleaned = dropUnknownCitations(text, sources);
  const renumbered = renumberCitations(cleaned, sources);
  return { ...renumbered, answer: linkSourceMentions(renumbered.answer, sources) };
}

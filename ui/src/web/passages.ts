// Passages of page text and their relevance to a question. A page is cut into passages of about
// 700 characters along its paragraphs and bullets; a question picks the passages worth reading with
// BM25 over simple terms, within a character budget, and lists and tables stay whole where they can.

/** A piece of text and the index of the source it came from (a page or a file). */
export interface Passage {
  source: number;
  text: string;
}

export const PASSAGE_LENGTH = 700;
/** A passage grows to this length before it is cut inside a paragraph. */
export const PASSAGE_MAX_LENGTH = 1050;
/** The budget of the code lines kept for the chat's notes. */
export const CODE_NOTE_LENGTH = 800;

const CUT_FLOOR = PASSAGE_LENGTH / 2;
const HARVEST_MIN_LINES = 8;
const TABLE_CELLS_KEPT = 5;
const K1 = 1.2;
const B = 0.75;

// ---- cutting -------------------------------------------------------------------------------------

/** Cuts text into passages of about 700 characters at blank lines and before bullets. */
export function cutPassages(text: string, source: number): Passage[] {
  const passages: Passage[] = [];
  const emit = (part: string): void => {
    const trimmed = part.trim();
    if (trimmed !== "") passages.push({ source, text: trimmed });
  };
  let current = "";
  for (const paragraph of text.split(/\n{2,}/)) {
    for (const piece of paragraph.split(/\n(?=- )/)) {
      if (current !== "" && current.length + piece.length > PASSAGE_LENGTH) {
        emit(current);
        current = "";
      }
      current += `${piece}\n`;
      if (current.length > PASSAGE_MAX_LENGTH) {
        // A long piece is cut by offsets into one flat copy, so that a page of one endless line
        // costs one pass rather than a copy of the rest for every cut.
        let start = 0;
        while (current.length - start > PASSAGE_MAX_LENGTH) {
          // Only a newline or space beyond 350 counts, so only that window is searched: searching
          // back from 700 to the start of an endless line would make each cut cost the whole line.
          const windowStart = start + CUT_FLOOR + 1;
          const window = current.slice(windowStart, start + PASSAGE_LENGTH + 1);
          const newline = window.lastIndexOf("\n");
          const space = window.lastIndexOf(" ");
          const cut =
            newline >= 0 ? windowStart + newline + 1 : space >= 0 ? windowStart + space + 1 : start + PASSAGE_LENGTH;
          emit(current.slice(start, cut));
          start = cut;
        }
        current = current.slice(start);
      }
    }
  }
  emit(current);
  return passages;
}

// ---- terms ---------------------------------------------------------------------------------------

const STOP_WORDS = new Set(
  (
    "a an and are as at be by for from how i in is it its of on or that the this to was what when where " +
    "which who why with you your can do does new latest use using version please tell me show check read " +
    "open see summarise summarize summary explain about page site website link content available have " +
    "tool access there"
  ).split(" "),
);

// Scripts written without spaces between words. The long vowel mark "ー" belongs to no script of
// its own but only ever appears inside katakana words.
const UNSPACED_RUN = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Thai}\u30fc]+/gu;
const WORD_CHARACTER = /^[\p{L}\p{N}\p{M}]$/u;
const FULL_STOP = 46;

// Which characters a term is made of: ASCII from a table, the rest by Unicode class, remembered,
// since a regular expression over a whole page costs several times this loop.
const ASCII_TERM_CHARACTER = new Uint8Array(128);
for (const character of "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.@/-") {
  ASCII_TERM_CHARACTER[character.charCodeAt(0)] = 1;
}
const otherTermCharacters = new Map<number, boolean>();

function isTermCharacter(codePoint: number): boolean {
  if (codePoint < 128) return ASCII_TERM_CHARACTER[codePoint] === 1;
  let known = otherTermCharacters.get(codePoint);
  if (known === undefined) {
    known = WORD_CHARACTER.test(String.fromCodePoint(codePoint));
    otherTermCharacters.set(codePoint, known);
  }
  return known;
}

function characterPairs(run: string): string {
  const characters = [...run];
  const pairs: string[] = [];
  for (let index = 0; index + 1 < characters.length; index += 1) {
    pairs.push(characters[index]! + characters[index + 1]!);
  }
  return ` ${pairs.join(" ")} `;
}

/** Calls `visit` with each term of the text, in order. */
function forEachTerm(text: string, visit: (term: string) => void): void {
  const spaced = text.toLowerCase().replace(UNSPACED_RUN, characterPairs);
  const length = spaced.length;
  let index = 0;
  while (index < length) {
    const start = index;
    let characters = 0;
    while (index < length) {
      const codePoint = spaced.codePointAt(index)!;
      if (!isTermCharacter(codePoint)) break;
      index += codePoint > 0xffff ? 2 : 1;
      characters += 1;
    }
    if (characters === 0) {
      index += 1;
      continue;
    }
    if (characters < 2) continue;
    let from = start;
    let to = index;
    while (from < to && spaced.charCodeAt(from) === FULL_STOP) from += 1;
    while (to > from && spaced.charCodeAt(to - 1) === FULL_STOP) to -= 1;
    if (from !== start || to !== index) {
      if (to - from < 2 || [...spaced.slice(from, to)].length < 2) continue;
    }
    const term = spaced.slice(from, to);
    if (!STOP_WORDS.has(term)) visit(term);
  }
}

/**
 * The terms of a text: lower-cased words of letters, digits, marks and the characters that hold
 * names, addresses and versions together ("_", ".", "@", "/", "-"), and overlapping character pairs
 * for scripts written without spaces; stop words are left out. Dots at the ends of a word are
 * dropped, so that the last word of a sentence matches the same word in a question.
 */
export function terms(text: string): string[] {
  const found: string[] = [];
  forEachTerm(text, (term) => found.push(term));
  return found;
}

// ---- ranking -------------------------------------------------------------------------------------

/** Whether a passage is a list (three bullets) or a table (two rows). */
export function isListPassage(text: string): boolean {
  let rows = 0;
  let bullets = 0;
  for (const line of text.split("\n")) {
    if (line.includes(" | ")) rows += 1;
    if (line.startsWith("- ")) bullets += 1;
  }
  return rows >= 2 || bullets >= 3;
}

/** BM25 scores of the passages for the question's distinct terms; empty without terms. */
export function scorePassages(question: string, passages: readonly Passage[]): number[] {
  const queryTerms = [...new Set(terms(question))];
  if (queryTerms.length === 0 || passages.length === 0) return [];
  const slot = new Map(queryTerms.map((term, index) => [term, index]));
  const counts: Int32Array[] = [];
  const lengths: number[] = [];
  const documentFrequency = new Int32Array(queryTerms.length);
  let totalLength = 0;
  for (const passage of passages) {
    const count = new Int32Array(queryTerms.length);
    let length = 0;
    forEachTerm(passage.text, (term) => {
      length += 1;
      const index = slot.get(term);
      if (index !== undefined) count[index]! += 1;
    });
    count.forEach((times, index) => {
      if (times > 0) documentFrequency[index]! += 1;
    });
    counts.push(count);
    lengths.push(length);
    totalLength += length;
  }
  const total = passages.length;
  const averageLength = totalLength / total || 1;
  const weights = Array.from(documentFrequency, (frequency) =>
    Math.log(1 + (total - frequency + 0.5) / (frequency + 0.5)),
  );
  return counts.map((count, passageIndex) => {
    const norm = K1 * (1 - B + (B * lengths[passageIndex]!) / averageLength);
    let score = 0;
    count.forEach((times, index) => {
      if (times > 0) score += (weights[index]! * times * (K1 + 1)) / (times + norm);
    });
    return score;
  });
}

/** The indices of the passages about the question, the most relevant first; none without terms. */
export function rankOrder(question: string, passages: readonly Passage[]): number[] {
  return scorePassages(question, passages)
    .map((score, index) => ({ score, index }))
    .filter((item) => item.score > 0)
    .sort((left, right) => right.score - left.score || left.index - right.index)
    .map((item) => item.index);
}

/**
 * The indices of the passages chosen for the question within `budget` characters, in the order
 * given. The best passages come first; a list or table passage right after a chosen one, from the
 * same source, comes with it, since a list cut off after its first part misleads.
 */
export function rankedIndices(question: string, passages: readonly Passage[], budget: number): number[] {
  const chosen = new Set<number>();
  let used = 0;
  const choose = (index: number): void => {
    const length = passages[index]!.text.length;
    if (chosen.has(index) || used + length > budget) return;
    chosen.add(index);
    used += length;
  };
  for (const index of rankOrder(question, passages)) {
    choose(index);
    const next = passages[index + 1];
    if (chosen.has(index) && next && next.source === passages[index]!.source && isListPassage(next.text)) {
      choose(index + 1);
    }
  }
  return [...chosen].sort((left, right) => left - right);
}

/** The passages about the question within `budget` characters, in the order given. */
export function rankPassages(question: string, passages: readonly Passage[], budget: number): Passage[] {
  return rankedIndices(question, passages, budget).map((index) => passages[index]!);
}

// ---- lists and plain order -----------------------------------------------------------------------

function isListLine(line: string): boolean {
  return line.includes(" | ") || line.startsWith("- ");
}

/** Table rows cut to their first 5 cells, as a harvested list keeps them. */
export function capCells(text: string): string {
  return text
    .split("\n")
    .map((line) => (line.includes(" | ") ? line.split(" | ").slice(0, TABLE_CELLS_KEPT).join(" | ") : line))
    .join("\n");
}

/**
 * The best list or table among the passages, for a question that wants a whole list: runs of
 * consecutive list passages from one source with at least 8 list lines; the earliest source wins,
 * then the longer run. Table rows keep their first 5 cells. Nothing when no run is long enough.
 */
export function harvestList(passages: readonly Passage[], budget: number): Passage[] | undefined {
  let best: { from: number; to: number; lines: number } | undefined;
  let index = 0;
  while (index < passages.length) {
    if (!isListPassage(passages[index]!.text)) {
      index += 1;
      continue;
    }
    const source = passages[index]!.source;
    let end = index;
    let lines = 0;
    while (end < passages.length && passages[end]!.source === source && isListPassage(passages[end]!.text)) {
      lines += passages[end]!.text.split("\n").filter(isListLine).length;
      end += 1;
    }
    if (lines >= HARVEST_MIN_LINES) {
      const bestSource = best ? passages[best.from]!.source : 0;
      if (!best || source < bestSource || (source === bestSource && lines > best.lines)) {
        best = { from: index, to: end, lines };
      }
    }
    index = end;
  }
  if (!best) return undefined;
  const run = passages.slice(best.from, best.to).map((passage) => ({ ...passage, text: capCells(passage.text) }));
  return takeInOrder(run, budget);
}

/** The passages from the start while their lengths together stay within `budget`. */
export function takeInOrder<Piece extends { text: string }>(passages: readonly Piece[], budget: number): Piece[] {
  const taken: Piece[] = [];
  let used = 0;
  for (const passage of passages) {
    if (used + passage.text.length > budget) break;
    taken.push(passage);
    used += passage.text.length;
  }
  return taken;
}

// ---- code lines ----------------------------------------------------------------------------------

const CODE_MARK = /[;{}()=[\]]/;
const CODE_WORD = /^\s*(?:import|export|from|const|let|var|return|if|for|while|def|fn|class|use|package|func)\b/;

function isProse(line: string): boolean {
  return (
    /^\p{Lu}/u.test(line) &&
    !/[;{}=]/.test(line) &&
    /[.:]$/.test(line) &&
    line.split(/\s+/).filter((word) => word !== "").length >= 6
  );
}

/**
 * The lines of a text that look like code (settings, imports, calls), without citation marks, as
 * many as fit in `budget` characters with their line breaks.
 */
export function codeLines(text: string, budget: number = CODE_NOTE_LENGTH): string {
  const kept: string[] = [];
  let used = 0;
  for (const raw of text.split("\n")) {
    const line = raw.replace(/^\[\d+\] /, "").trimEnd();
    if (line.trim() === "") continue;
    if (!CODE_MARK.test(line) && !CODE_WORD.test(line)) continue;
    if (/^\s*- /.test(line) || line.endsWith("#") || isProse(line)) continue;
    if (used + line.length + 1 > budget) break;
    kept.push(line);
    used += line.length + 1;
  }
  return kept.join("\n");
}

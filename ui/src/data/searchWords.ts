// Which words of a question are worth searching for: the terms for the memory search and for the
// search of the user's documents. Both drop the common words that any question holds; the document
// search keeps shorter words (codes, names) unless they are short function words.

import { codePointLength } from "../lib/text";

/** The most terms a question gives; more only slow the search without finding more. */
const MAX_TERMS = 24;

/** Words so common in questions that they match every memory and every document. */
// prettier-ignore
export const COMMON_WORDS: ReadonlySet<string> = new Set([
  "the", "and", "for", "are", "but", "not", "you", "your", "yours", "all", "any", "can", "had", "has",
  "have", "her", "his", "him", "how", "its", "our", "out", "was", "were", "what", "when", "where",
  "which", "who", "whom", "why", "will", "with", "would", "could", "should", "this", "that", "these",
  "those", "there", "their", "them", "then", "than", "they", "from", "into", "onto", "over", "about",
  "after", "before", "just", "also", "very", "some", "such", "only", "own", "same", "too", "more",
  "most", "other", "each", "few", "both", "does", "did", "doing", "done", "been", "being", "because",
  "while", "until", "again", "once", "here", "please", "tell", "show", "give", "make", "made", "want",
  "need", "know", "like", "get", "got", "let", "lets", "use", "using", "used", "able", "may", "might",
  "must", "shall", "yes", "okay", "thanks", "thank", "hello",
]);

/** Short function words, in English and Hindi, that a document search leaves out. */
// prettier-ignore
export const SHORT_WORDS: ReadonlySet<string> = new Set([
  "am", "an", "as", "at", "be", "by", "do", "go", "he", "if", "in", "is", "it", "me", "my", "no", "of",
  "on", "or", "so", "to", "up", "us", "we",
  "है", "हैं", "का", "की", "के", "में", "से", "को", "पर", "और", "या", "भी", "यह", "वह", "था", "थी", "थे",
  "हो", "तो", "ने", "क्या", "कैसे", "कब", "कहाँ", "कौन", "कितना", "कितनी", "कितने",
]);

// A word is a run of letters, combining marks and digits, so that scripts whose vowels are marks
// (Devanagari) keep their words whole.
const WORD = /[\p{L}\p{M}\p{N}]+/gu;

function words(text: string): string[] {
  return text.match(WORD) ?? [];
}

// Keeps the first of each term, up to the most a search takes.
function firstUnique(terms: Iterable<string>): string[] {
  const kept: string[] = [];
  const seen = new Set<string>();
  for (const term of terms) {
    if (seen.has(term)) continue;
    seen.add(term);
    kept.push(term);
    if (kept.length === MAX_TERMS) break;
  }
  return kept;
}

/** The terms with which the saved memories are searched for a question. */
export function memorySearchTerms(text: string): string[] {
  return firstUnique(
    words(text)
      .map((word) => word.toLowerCase())
      .filter((word) => codePointLength(word) >= 3 && !COMMON_WORDS.has(word)),
  );
}

/** The terms with which the user's documents are searched for a question. */
export function documentSearchTerms(text: string): string[] {
  const kept = words(text).flatMap((word) => {
    const lower = word.toLowerCase();
    const length = codePointLength(word);
    // An abbreviation written in capitals ("EU", "VAT") is a name, not a function word.
    const capitals = word === word.toUpperCase() && word !== lower;
    const keep =
      /\p{N}/u.test(word) ||
      (length >= 2 && capitals) ||
      (length >= 2 && !COMMON_WORDS.has(lower) && !SHORT_WORDS.has(lower));
    return keep ? [lower] : [];
  });
  return firstUnique(kept);
}

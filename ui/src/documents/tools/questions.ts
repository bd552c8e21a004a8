// What the user's own words ask of a document: formats, a set length in the chat, a file at all,
// one or several pages, landscape, the paper of their region, and the heading colour by name.

import type { FileFormat } from "../maker/make";

// A bare "Word" is a format only beside another format ("PDF and Word", "Word or Excel",
// "Excel, Word"): alone it is far more often the ordinary word ("in a word", "a 300 word summary").
const OTHER_FORMAT = String.raw`(?:pdfs?|docx?|excel|xlsx|csv|pptx?|power\s*points?|spread\s*sheets?|slides?|presentations?)`;
const JOINED = String.raw`\s*(?:,|/|&|\+|\s(?:and|or|plus)\s)\s*(?:(?:an?|the)\s+)?`;
const WORD_BESIDE_A_FORMAT = String.raw`\bword${JOINED}${OTHER_FORMAT}\b|\b${OTHER_FORMAT}${JOINED}word\b`;

const FORMAT_TESTS: [FileFormat, RegExp][] = [
  ["pdf", /\bpdfs?\b/i],
  [
    "docx",
    new RegExp(
      String.raw`\b(docx?|(ms|microsoft)\s*word|word\s*(doc|docs|document|file|format)s?|(in|as|to|into)\s+word)\b|` +
        WORD_BESIDE_A_FORMAT,
      "i",
    ),
  ],
  ["xlsx", /\b(excel|xlsx|spread\s*sheets?|workbook)\b/i],
  ["csv", /\bcsv\b/i],
  ["pptx", /\b(pptx?|power\s*points?|slides?|slide\s*decks?|decks?|presentations?|keynote)\b/i],
];

/** The formats the question names, in a fixed order. */
export function formatsAsked(question: string): FileFormat[] {
  return FORMAT_TESTS.filter(([, test]) => test.test(question)).map(([format]) => format);
}

const FILE_WORDS =
  /\b(download|save as|print(?:able|ed)?|export(?:ed|ing)?|attach(?:ed|ment)?|documents?|files?|resumes?|cvs?)\b/i;
const LENGTH = /\b\d+\s+(?:words?|sentences?|characters?|chars)\b|\b(?:word|sentence|character)\s+limit\b/i;

/** Whether the question wants a reply in the chat at a set length rather than a file. */
export function setsLength(question: string): boolean {
  if (formatsAsked(question).length > 0 || FILE_WORDS.test(question)) return false;
  return LENGTH.test(question);
}

const CODE_WORDS =
  /\b(how (?:do|can|to|would|should)|script|code|function|program|regex|sql|query|python|javascript|typescript|java|c#|rust|golang|bash|powershell|api|library|parser)\b/i;
const MAKING =
  /\b(make|makes|making|made|put|create|generate|write|draft|prepare|build|produce|give me|send me|export|convert|turn (?:it|this|that) into|save|download|update|redo|redesign|design|format)\b/i;
const DOCUMENT_WORDS = /\b(documents?|files?|resumes?|cvs?|reports?|invoices?|letters?|brochures?|proposals?)\b/i;

/** Whether the question asks for a file to be made (and not for code). */
export function asksForFile(question: string): boolean {
  if (setsLength(question) || CODE_WORDS.test(question)) return false;
  return MAKING.test(question) && (formatsAsked(question).length > 0 || DOCUMENT_WORDS.test(question));
}

const ONE_PAGE =
  /\b(one|single|1)[\s-]?pager?\b(?!\s+(?:per|each|apiece|for\s+(?:each|every))\b)|\b(fit|fits|fitting|keep|all)\b[^.!?]{0,30}\b(on|in|into|within)\s+(a|one|1|single)\s+(single\s+)?page\b/i;
const SEVERAL_PAGES = /\b(\d+|two|three|four|five|multi(ple)?|several|more)[- ]pages?\b/i;
const LANDSCAPE =
  /\blandscape\s+(?:pages?|orientation|layout|mode|format|pdf|documents?|reports?|a4|letter)\b|\b(?:pages?|orientation|layout|pdf|documents?|reports?)\s+(?:in\s+|is\s+|as\s+)?landscape\b|\bin\s+landscape\b/i;

export const asksOnePage = (question: string) => ONE_PAGE.test(question);
export const asksSeveralPages = (question: string) => SEVERAL_PAGES.test(question);
export const asksLandscape = (question: string) => LANDSCAPE.test(question);

const LETTER_REGIONS = new Set(["US", "CA", "MX", "PH", "CL", "CO", "VE", "PR"]);

/** Letter paper in the regions that use it, A4 elsewhere, from a language tag such as "en-US". */
export function defaultPaper(languageTag: string): "A4" | "Letter" {
  const at = languageTag.search(/[-_]/);
  const region = at < 0 ? "" : languageTag.slice(at + 1).toUpperCase();
  return LETTER_REGIONS.has(region) ? "Letter" : "A4";
}

const ACCENTS: Record<string, string> = {
  navy: "#1f3a5f",
  "dark blue": "#1f3a5f",
  blue: "#1f4e79",
  "light blue": "#2f6fa8",
  teal: "#0f6e6e",
  green: "#1e6b3a",
  "dark green": "#0f5132",
  red: "#a4262c",
  maroon: "#7a1f2b",
  burgundy: "#7a1f2b",
  purple: "#5b2a86",
  violet: "#5b2a86",
  orange: "#b85c00",
  brown: "#6b4423",
  gray: "#3d4650",
  grey: "#3d4650",
  black: "#1d232b",
  pink: "#a3245c",
  gold: "#8a6d0b",
};

/** A heading colour from "#hex" or a colour name; nothing for anything else. */
export function accentColour(value: unknown): string | undefined {
  if (typeof value !== "string") return undefined;
  const text = value.trim().toLowerCase();
  if (/^#([0-9a-f]{3}|[0-9a-f]{6})$/.test(text)) return text;
  return ACCENTS[text] ?? ACCENTS[text.replace(/^(a|the)\s+/, "")];
}

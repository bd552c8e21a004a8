// Which documents the user's message asks for, each with its formats, judged from how the formats
// are named: "my resume as a PDF and a Word file" is one document in two formats, "an Excel budget
// and a PowerPoint pitch deck" two documents, "the staff list in a spreadsheet, the minutes in a
// Word document and the tariffs in a PDF" three. The model's calls decide what each document holds;
// this judgement only says how many the answer owes and which format each was asked in.

import type { FileFormat } from "../maker/make";

interface Mention {
  format: FileFormat;
  /** A word for a kind of document ("spreadsheet", "deck") rather than a file format ("Excel"). */
  kind: boolean;
  /** A bare "Word", a format only beside another format. */
  bare: boolean;
  start: number;
  end: number;
}

const MENTION = new RegExp(
  [
    String.raw`(?<pdf>pdfs?)`,
    String.raw`(?<docx>docx?|(?:ms|microsoft)\s*word|word\s*(?:docs?|documents?|files?|versions?|formats?)|(?<bare>word))`,
    String.raw`(?<xlsxKind>spread\s*sheets?|workbooks?)`,
    String.raw`(?<xlsx>excel(?:\s*(?:files?|sheets?|spread\s*sheets?|workbooks?))?|xlsx)`,
    String.raw`(?<csv>csvs?)`,
    String.raw`(?<pptxKind>slide\s*decks?|slides?|decks?|presentations?)`,
    String.raw`(?<pptx>pptx?|power\s*points?|keynote)`,
  ]
    .map((alternative) => String.raw`\b${alternative}\b`)
    .join("|"),
  "gi",
);

// A file's name ("report.docx") names a file the user has, not a document to make.
const FILE_NAME = /\S+\.(?:pdf|docx?|xlsx|csv|pptx?)\b/gi;

function mentionsOf(text: string): Mention[] {
  const found: Mention[] = [];
  for (const match of text.matchAll(MENTION)) {
    const groups = match.groups ?? {};
    const kind = groups.xlsxKind !== undefined || groups.pptxKind !== undefined;
    const format: FileFormat =
      groups.pdf !== undefined
        ? "pdf"
        : groups.docx !== undefined
          ? "docx"
          : groups.csv !== undefined
            ? "csv"
            : groups.xlsx !== undefined || groups.xlsxKind !== undefined
              ? "xlsx"
              : "pptx";
    const start = match.index;
    found.push({ format, kind, bare: groups.bare !== undefined, start, end: start + match[0].length });
  }
  return keepFormatWords(found, text);
}

const SEPARATOR = /,|;|&|\+|\/|\b(?:and|or|plus|also|then)\b/i;
// What may stand between two names of one document's formats: separators, articles and words for
// a file ("as a PDF and also in Word format").
const FILLER = String.raw`(?:an?|the|as|in|into|to|also|and|or|plus|then|both|either|well|files?|versions?|copy|copies|formats?|exports?|too)`;
const ONLY_FILLER = new RegExp(String.raw`^(?:[\s,;&+/]|\b${FILLER}\b)*$`, "i");

// A bare "Word" is a format only beside another format joined to it ("PDF and Word", "Word or
// Excel") or after "in", "as", "to" or "into": alone it is far more often the ordinary word.
function keepFormatWords(mentions: Mention[], text: string): Mention[] {
  const joined = (left: Mention | undefined, right: Mention | undefined) => {
    if (!left || !right || left.bare === right.bare) return left !== undefined && right !== undefined;
    const gap = text.slice(left.end, right.start);
    return SEPARATOR.test(gap) && ONLY_FILLER.test(gap);
  };
  return mentions.filter(
    (mention, index) =>
      !mention.bare ||
      /\b(?:in|as|to|into)\s+$/i.test(text.slice(0, mention.start)) ||
      joined(mentions[index - 1], mention) ||
      joined(mention, mentions[index + 1]),
  );
}

const FORMAT_NOUN = String.raw`(?:pdfs?|docx?|word\s*(?:docs?|documents?|files?)|excel(?:\s*(?:files?|sheets?|spread\s*sheets?|workbooks?))?|xlsx|spread\s*sheets?|workbooks?|csv|pptx?|power\s*points?|slide\s*decks?|slides?|decks?|presentations?)`;
// "A PDF of it", "a PDF version of the slides": the same document again, in another format.
const SAME_DOCUMENT = new RegExp(
  String.raw`^\s*(?:(?:files?|versions?|copy|export)\s+)?(?:of|from)\s+(?:it|them|this|that|these|those|both|all|everything|the\s+same|(?:the\s+|my\s+|our\s+)?(?:same\s+)?${FORMAT_NOUN})\b`,
  "i",
);
// A word right after a format that says what the document is: "a PDF one-pager", "an Excel budget".
const OWN_SUBJECT = new RegExp(String.raw`^\s*(?!(?:${FILLER}|of|for|with|about|on|from|please)\b)[\p{L}\p{N}]`, "iu");

const FAMILY: Record<FileFormat, string> = { pdf: "text", docx: "text", xlsx: "table", csv: "table", pptx: "slides" };

/** Whether `next` names a document of its own rather than another format of the one `previous` is in. */
function startsNewDocument(text: string, previous: Mention, next: Mention): boolean {
  const gap = text.slice(previous.end, next.start);
  const after = text.slice(next.end);
  if (SAME_DOCUMENT.test(after)) return false;
  if (!SEPARATOR.test(gap)) return false;
  if (!ONLY_FILLER.test(gap)) return true;
  if (OWN_SUBJECT.test(after) && FAMILY[previous.format] !== FAMILY[next.format]) return true;
  return previous.kind && next.kind && FAMILY[previous.format] !== FAMILY[next.format];
}

/** The documents the question asks for, each as its formats in the order named; empty when it names none. */
export function askedDocuments(question: string): FileFormat[][] {
  const text = question.replace(FILE_NAME, (name) => " ".repeat(name.length));
  const mentions = mentionsOf(text);
  const documents: FileFormat[][] = [];
  for (const [index, mention] of mentions.entries()) {
    const previous = mentions[index - 1];
    const current = documents.at(-1);
    if (!previous || !current || startsNewDocument(text, previous, mention)) documents.push([mention.format]);
    else if (!current.includes(mention.format)) current.push(mention.format);
  }
  return documents;
}

/** How many documents the question asks for: at least one. */
export function documentsAsked(question: string): number {
  return Math.max(1, askedDocuments(question).length);
}

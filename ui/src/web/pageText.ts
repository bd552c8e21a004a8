// Turning a fetched web page into plain text: lines, bullets ("- ") and table rows (cells joined by
// " | "), paragraphs separated by one empty line. The reader works on whatever a server sends, up to
// the fetch cap of 1 MiB, so every step is a single pass over the text: a hostile page (unclosed
// quotes, unmatched end tags, endless lines) must not make any step go quadratic and freeze the chat.

/** The readable text of a page. */
export interface PageText {
  title: string;
  text: string;
}

/** A fetched answer, as the guarded fetch gives it. */
export interface FetchedAnswer {
  url: string;
  status: number;
  contentType: string;
  text: string;
  truncated: boolean;
}

/** A fetched answer that is not read, with the note that says so in place of its text. */
export interface NotText {
  note: string;
}

// ---- tags ----------------------------------------------------------------------------------------

function isNameStart(code: number): boolean {
  return (code >= 65 && code <= 90) || (code >= 97 && code <= 122);
}

function isNameChar(code: number): boolean {
  return isNameStart(code) || (code >= 48 && code <= 57) || code === 95 || code === 58 || code === 45;
}

const QUOTE = 34;
const APOSTROPHE = 39;
const GREATER = 62;

// Scanning states inside a start tag: between attributes, inside "…", inside '…'.
const OUTSIDE = 0;
const IN_DOUBLE = 1;
const IN_SINGLE = 2;

/**
 * Reduces every start tag to its name in angle brackets, lower-cased: `<a href="x>y">` becomes
 * `<a>`. A quoted attribute value may hold ">". A tag whose quote or bracket never closes is left as
 * written. Such a scan runs to the end of the document; every position and state it passed through
 * is remembered, so a later tag that runs into the same path stops at once instead of scanning to
 * the end again (10,000 unclosed tags would otherwise cost 10,000 passes over the page).
 */
function stripAttributes(html: string): string {
  const length = html.length;
  let deadEnds: Uint8Array | undefined;
  const out: string[] = [];
  let copied = 0;
  let position = html.indexOf("<");
  while (position >= 0 && position < length) {
    if (!isNameStart(html.charCodeAt(position + 1))) {
      position = html.indexOf("<", position + 1);
      continue;
    }
    let cursor = position + 1;
    let upperCase = false;
    for (; cursor < length; cursor += 1) {
      const code = html.charCodeAt(cursor);
      if (!isNameChar(code)) break;
      if (code <= 90 && code >= 65) upperCase = true;
    }
    const pathStart = cursor;
    let state = OUTSIDE;
    let end = -1;
    for (; cursor < length; cursor += 1) {
      if (deadEnds && (deadEnds[cursor]! & (1 << state)) !== 0) break;
      const code = html.charCodeAt(cursor);
      if (state === OUTSIDE) {
        if (code === GREATER) {
          end = cursor;
          break;
        }
        if (code === QUOTE) state = IN_DOUBLE;
        else if (code === APOSTROPHE) state = IN_SINGLE;
      } else if ((state === IN_DOUBLE && code === QUOTE) || (state === IN_SINGLE && code === APOSTROPHE)) {
        state = OUTSIDE;
      }
    }
    if (end < 0) {
      // Walk the same path again to mark it; the walk stops where an earlier dead end began.
      deadEnds ??= new Uint8Array(length);
      state = OUTSIDE;
      for (let mark = pathStart; mark < length; mark += 1) {
        if ((deadEnds[mark]! & (1 << state)) !== 0) break;
        deadEnds[mark]! |= 1 << state;
        const code = html.charCodeAt(mark);
        if (state === OUTSIDE) {
          if (code === QUOTE) state = IN_DOUBLE;
          else if (code === APOSTROPHE) state = IN_SINGLE;
        } else if ((state === IN_DOUBLE && code === QUOTE) || (state === IN_SINGLE && code === APOSTROPHE)) {
          state = OUTSIDE;
        }
      }
      position = html.indexOf("<", position + 1);
      continue;
    }
    // Most tags have no attributes; those stay where they are rather than being copied piecewise.
    if (end !== pathStart || upperCase) {
      out.push(html.slice(copied, position), "<", html.slice(position + 1, pathStart).toLowerCase(), ">");
      copied = end + 1;
    }
    position = html.indexOf("<", end + 1);
  }
  out.push(html.slice(copied));
  return out.join("");
}

// After stripAttributes a start tag is exactly "<name>" in lower case. An end tag may carry white
// space and stray words before its ">"; they are matched without crossing an angle bracket, so that
// an unmatched "</" costs no more than the distance to the next "<".
const END_TAIL = "(?:\\s[^<>]*)?>";

function endTag(name: string): string {
  return `</${name}${END_TAIL}`;
}

/** The positions of the first start tag and the last end tag of an element kind. */
function outerBounds(html: string, name: string): { start: number; end: number } | undefined {
  const open = `<${name}>`;
  const start = html.indexOf(open);
  if (start < 0) return undefined;
  const from = start + open.length;
  const closing = new RegExp(endTag(name), "gi");
  closing.lastIndex = from;
  let last = -1;
  for (let match = closing.exec(html); match; match = closing.exec(html)) last = match.index;
  return { start: from, end: last >= 0 ? last : html.length };
}

const ALWAYS_DROPPED = ["script", "style", "noscript", "svg", "template", "iframe", "nav", "aside", "form"];

/**
 * Drops whole elements of the given kinds, from a start tag to the nearest end tag of the same
 * name, in document order. A kind whose start tag has no end tag after it keeps that start tag (it
 * becomes a space later), and no later element of that kind can close either, so the kind is not
 * searched for again.
 */
function dropElements(html: string, kinds: readonly string[]): string {
  const starts = new RegExp(`<(${kinds.join("|")})>`, "g");
  const endings = new Map(kinds.map((kind) => [kind, new RegExp(endTag(kind), "gi")]));
  const unclosed = new Set<string>();
  const out: string[] = [];
  let copied = 0;
  for (let match = starts.exec(html); match; match = starts.exec(html)) {
    const kind = match[1]!;
    if (unclosed.has(kind)) continue;
    const closing = endings.get(kind)!;
    closing.lastIndex = starts.lastIndex;
    const end = closing.exec(html);
    if (!end) {
      unclosed.add(kind);
      continue;
    }
    out.push(html.slice(copied, match.index), " ");
    copied = end.index + end[0].length;
    starts.lastIndex = copied;
  }
  out.push(html.slice(copied));
  return out.join("");
}

/**
 * Replaces comments by a space. A comment that never closes stays as written (its "<!" makes it a
 * space later); no later comment can close either, so the search ends there.
 */
function dropComments(html: string): string {
  const out: string[] = [];
  let copied = 0;
  for (let start = html.indexOf("<!--"); start >= 0; start = html.indexOf("<!--", copied)) {
    const end = html.indexOf("-->", start + 4);
    if (end < 0) break;
    out.push(html.slice(copied, start), " ");
    copied = end + 3;
  }
  out.push(html.slice(copied));
  return out.join("");
}

// ---- entities ------------------------------------------------------------------------------------

const NAMED_ENTITIES: Record<string, string> = {
  amp: "&",
  lt: "<",
  gt: ">",
  quot: '"',
  apos: "'",
  nbsp: " ",
  mdash: "\u2014",
  ndash: "\u2013",
  hellip: "\u2026",
  copy: "\u00a9",
};

function decodeEntities(text: string): string {
  return text.replace(/&(?:#[xX]([0-9a-fA-F]+)|#([0-9]+)|([a-zA-Z]+));/g, (whole, hex, decimal, name) => {
    if (name !== undefined) return NAMED_ENTITIES[(name as string).toLowerCase()] ?? whole;
    const code = hex !== undefined ? parseInt(hex as string, 16) : parseInt(decimal as string, 10);
    if (code === 0 || !(code <= 0x10ffff)) return "";
    return String.fromCodePoint(code);
  });
}

// ---- lines ---------------------------------------------------------------------------------------

/** A bullet short enough to be a menu entry: "- ", a visible character, at most 40 more, no sentence end. */
const SHORT_BULLET = /^- \S[^.!?|]{0,40}$/;
const NAVIGATION_MIN_LINES = 5;
const NAVIGATION_MAX_WORDS = 6;

// Runs of blanks become one space, every line is trimmed, leading empty lines go and runs of
// empty lines become one. The blanks are collapsed over the whole text at once: line by line, a
// long page would make and throw away a string for each of tens of thousands of lines.
function tidyLines(text: string): string[] {
  const lines: string[] = [];
  for (const raw of text.replace(/[ \t\f\v\u00a0]+/g, " ").split("\n")) {
    const line = raw.trim();
    if (line === "" && (lines.length === 0 || lines[lines.length - 1] === "")) continue;
    lines.push(line);
  }
  return lines;
}

// A table row that the page's source broke across lines comes back onto the line it belongs to.
function joinTableRows(lines: readonly string[]): string[] {
  const kept: string[] = [];
  for (const line of lines) {
    if (line.startsWith("| ") && kept.length > 0) {
      if (kept[kept.length - 1] === "" && kept.length > 1) kept.pop();
      kept[kept.length - 1] = `${kept[kept.length - 1]} ${line}`;
    } else {
      kept.push(line);
    }
  }
  return kept;
}

function wordCount(bullet: string): number {
  return bullet
    .slice(2)
    .split(" ")
    .filter((word) => word !== "").length;
}

// Menus read as runs of short bullets; a run long enough and made only of a few words a line goes.
function dropNavigationRuns(lines: readonly string[]): string[] {
  const kept: string[] = [];
  let index = 0;
  while (index < lines.length) {
    if (!SHORT_BULLET.test(lines[index]!)) {
      kept.push(lines[index]!);
      index += 1;
      continue;
    }
    let end = index + 1;
    for (;;) {
      if (end < lines.length && SHORT_BULLET.test(lines[end]!)) end += 1;
      else if (lines[end] === "" && end + 1 < lines.length && SHORT_BULLET.test(lines[end + 1]!)) end += 2;
      else break;
    }
    const run = lines.slice(index, end);
    const bullets = run.filter((line) => line !== "");
    const menu =
      bullets.length >= NAVIGATION_MIN_LINES && bullets.every((line) => wordCount(line) <= NAVIGATION_MAX_WORDS);
    if (!menu) kept.push(...run);
    index = end;
  }
  return kept;
}

// ---- the document --------------------------------------------------------------------------------

const INLINE_TAGS = "span|code|a|b|strong|em|i|u|mark|kbd|samp|var|sup|sub|small|abbr|time";

/** The title and the readable text of an HTML document. */
export function readHtml(document: string): PageText {
  const titleStart = /<title(?:[\s/][^<>]*)?>/i.exec(document);
  let title = "";
  if (titleStart) {
    const from = titleStart.index + titleStart[0].length;
    const titleEnd = /<\/title[^<>]*>/i.exec(document.slice(from));
    if (titleEnd) title = decodeEntities(document.slice(from, from + titleEnd.index)).trim();
  }

  let html = stripAttributes(document);
  const body = outerBounds(html, "body");
  if (body) html = html.slice(body.start, body.end);
  const main = outerBounds(html, "main") ?? outerBounds(html, "article");
  if (main) html = html.slice(main.start, main.end);

  html = dropElements(html, main ? ALWAYS_DROPPED : [...ALWAYS_DROPPED, "header", "footer"]);
  html = dropComments(html);
  html = html.replace(new RegExp(`${endTag("t[dh]")}\\s*<t[dh]>`, "gi"), " | ");
  html = html.replace(new RegExp(`</?t[dh]${END_TAIL}`, "gi"), " ");
  html = html.replace(new RegExp(`<br>|${endTag("(?:p|div|li|h[1-6]|tr|pre|section)")}`, "gi"), "\n");
  html = html.replace(/<li>/g, "\n- ");
  html = html.replace(new RegExp(`</?(?:${INLINE_TAGS})${END_TAIL}`, "gi"), "");
  html = html.replace(/<\/?[a-zA-Z][^<>]*>|<[!?][^<>]*>/g, " ");

  const lines = dropNavigationRuns(joinTableRows(tidyLines(decodeEntities(html))));
  const text = lines
    .join("\n")
    .replace(/\n{3,}/g, "\n\n")
    .trim();
  return { title, text };
}

// ---- fetched answers -----------------------------------------------------------------------------

const PLAIN_TEXT_TYPE =
  /^\s*(?:$|text\/|application\/(?:json|xml|xhtml\+xml|rss\+xml|atom\+xml|ld\+json|javascript)(?:$|[\s;]))/i;

/** The text of a fetched answer by its content type, or the note that it is not read. */
export function readFetched(answer: FetchedAnswer): PageText | NotText {
  const type = answer.contentType;
  if (/html/i.test(type)) return readHtml(answer.text);
  if (PLAIN_TEXT_TYPE.test(type)) return { title: "", text: answer.text };
  const kind = /pdf/i.test(type) ? "a PDF" : `a ${type.split(";")[0]!.trim()} file`;
  return { note: `(${answer.url} is ${kind}, which isn't read here.)` };
}

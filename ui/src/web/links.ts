// Finding the web addresses in a message: full http(s) addresses, and bare domain names where the
// message clearly names a site ("my site example.com", "www.example.com", "example.com/about").

const FULL_ADDRESS = /https?:\/\/[^\s<>"'`[\]]+/gi;
const BARE_DOMAIN =
  /(?<![@\w./:-])((?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\.)+(?:com|org|net|in|io|dev|ai|co|app|me|info|xyz|tech|site|online|page|uk|us|ca|au|de|fr|edu|gov))(?![a-z0-9-])(\/[^\s<>"'`[\]]*)?/g;
const SITE_WORD =
  /\b(?:portfolio|site|website|web page|homepage|page|blog|link|url|domain|visit|open|go to|about)\b[\s\p{P}]*(?:[\p{L}\p{N}_]+[\s\p{P}]+)?$/iu;
const TRAILING = /[.,;:!?]$/;

export interface FoundLink {
  /** The address, with "https://" before a bare domain. */
  url: string;
  /** Where the address was written in the text. */
  start: number;
  end: number;
}

function count(text: string, character: string): number {
  return text.split(character).length - 1;
}

// Drops what ends a sentence rather than the address: punctuation, and a closing parenthesis that
// opened outside it.
function trimEnd(address: string): string {
  let trimmed = address;
  for (;;) {
    if (TRAILING.test(trimmed)) trimmed = trimmed.slice(0, -1);
    else if (trimmed.endsWith(")") && count(trimmed, ")") > count(trimmed, "(")) trimmed = trimmed.slice(0, -1);
    else return trimmed;
  }
}

/** The addresses written in `text`, in order, without repeats, at most `limit`. */
export function findLinkSpans(text: string, limit = 3): FoundLink[] {
  const found: FoundLink[] = [];
  for (const match of text.matchAll(FULL_ADDRESS)) {
    const url = trimEnd(match[0]);
    found.push({ url, start: match.index, end: match.index + url.length });
  }
  const whole = text.trim();
  for (const match of text.matchAll(BARE_DOMAIN)) {
    const written = trimEnd(match[0]);
    const host = match[1]!;
    const hasPath = match[2] !== undefined && trimEnd(match[0]).length > host.length;
    const named = written === whole || hasPath || host.startsWith("www.") || SITE_WORD.test(text.slice(0, match.index));
    if (!named) continue;
    if (found.some((link) => match.index >= link.start && match.index < link.end)) continue;
    found.push({ url: `https://${written}`, start: match.index, end: match.index + written.length });
  }
  found.sort((left, right) => left.start - right.start);
  const unique: FoundLink[] = [];
  for (const link of found) {
    if (unique.some((kept) => kept.url === link.url)) continue;
    unique.push(link);
    if (unique.length === limit) break;
  }
  return unique;
}

/** The addresses written in `text`: at most 3, or `limit`. */
export function findLinks(text: string, limit = 3): string[] {
  return findLinkSpans(text, limit).map((link) => link.url);
}

/** `text` without the addresses found in it. */
export function withoutLinks(text: string, links: readonly FoundLink[]): string {
  let rest = "";
  let last = 0;
  for (const link of [...links].sort((left, right) => left.start - right.start)) {
    rest += text.slice(last, link.start);
    last = link.end;
  }
  return (rest + text.slice(last)).replace(/\s+/g, " ").trim();
}

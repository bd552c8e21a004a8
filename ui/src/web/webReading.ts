// Searching and reading: a search's best pages, or the links a user gave, turned into numbered
// passages within a character budget, with the sources they came from.

import { messageOf } from "../lib/errors";
import { isStopped, throwIfStopped } from "../lib/stop";
import { fetchText, type FetchOptions, type FetchTransport, type Renderer, type SearchResult } from "./fetchTransport";
import { findLinkSpans, withoutLinks } from "./links";
import { readFetched } from "./pageText";
import {
  capCells,
  cutPassages,
  harvestList,
  isListPassage,
  rankedIndices,
  takeInOrder,
  type Passage,
} from "./passages";

export const PAGE_FETCH = { timeoutMs: 8_000, maxBytes: 1_048_576 } as const;
export const DEFAULT_LOOKUP_BUDGET = 3_000;
/** A page with less text than this was most likely built with JavaScript. */
export const THIN_PAGE = 200;
const PAGES_OPENED = 3;
const PAGES_OPENED_FOR_LISTS = 5;
const SNIPPET_RESULTS = 3;
const SITE_SEARCH_RESULTS = 8;
const LEAD_MIN = 80;
const LEAD_MAX = 700;

/** A search function as the web tools use it. */
export type Search = (
  query: string,
  options?: { signal?: AbortSignal | undefined; limit?: number | undefined },
) => Promise<SearchResult[]>;

export interface ReadSource {
  title: string;
  url: string;
  published?: string | undefined;
}

/** One source of an answer with its number. */
export type NumberedSource = {
  n: number;
  title: string;
  url: string;
};

export interface ReadAnswer {
  /** The notes and the numbered passages. */
  text: string;
  sources: NumberedSource[];
  /** Every result of the search, when there was one. */
  results: SearchResult[];
}

export interface ReadOptions {
  budget?: number | undefined;
  signal?: AbortSignal | undefined;
  fetch?: FetchTransport | undefined;
}

// ---- the answer text -------------------------------------------------------------------------------

interface Chosen {
  source: number;
  text: string;
}

/**
 * The notes, then one paragraph per passage: "[n]", the title, date and address at a source's first
 * passage, and the passage. Sources are numbered in the order of their first passage.
 */
export function answerText(notes: readonly string[], passages: readonly Chosen[], sources: readonly ReadSource[]) {
  const numbers = new Map<number, number>();
  const numbered: NumberedSource[] = [];
  const paragraphs = [...notes];
  for (const passage of passages) {
    const source = sources[passage.source];
    if (!source) continue;
    let number = numbers.get(passage.source);
    let head = "";
    if (number === undefined) {
      number = numbered.length + 1;
      numbers.set(passage.source, number);
      numbered.push({ n: number, title: source.title, url: source.url });
      if (source.title !== source.url) head += ` “${source.title}”`;
      if (source.published) head += ` (dated ${source.published})`;
      head += ` ${source.url}`;
    }
    paragraphs.push(`[${number}]${head} ${passage.text}`);
  }
  return { text: paragraphs.join("\n\n"), sources: numbered };
}

// ---- searching and reading -------------------------------------------------------------------------

const PREFERRED_HOST = /(^|\.)(wikipedia\.org|gov|(gov|gob|gouv|go|govt)\.[a-z]{2}|nic\.in|europa\.eu)$/;
const VIDEO_OR_SOCIAL_HOST =
  /(^|\.)(youtube\.com|youtu\.be|tiktok\.com|instagram\.com|facebook\.com|x\.com|twitter\.com)$/;
const NEWS_QUESTION = /\b(news|headlines)\b/i;

function hostOf(address: string): string {
  try {
    return new URL(address).hostname.toLowerCase();
  } catch {
    return "";
  }
}

function isWebAddress(address: string): boolean {
  return /^https?:\/\//i.test(address);
}

/** The results with preferred sites first and, for news, video and social sites last. */
export function orderResults(results: readonly SearchResult[], query: string): SearchResult[] {
  const web = results.filter((result) => isWebAddress(result.url));
  const preferred = (result: SearchResult) => PREFERRED_HOST.test(hostOf(result.url));
  let ordered = [...web.filter(preferred), ...web.filter((result) => !preferred(result))];
  if (NEWS_QUESTION.test(query)) {
    const social = (result: SearchResult) => VIDEO_OR_SOCIAL_HOST.test(hostOf(result.url));
    ordered = [...ordered.filter((result) => !social(result)), ...ordered.filter(social)];
  }
  return ordered;
}

function pageOptions(signal: AbortSignal | undefined): FetchOptions {
  return { ...PAGE_FETCH, signal };
}

interface Candidate extends Passage {
  snippet: boolean;
}

/** Searches, reads the best pages and answers their passages about the query. */
export async function searchAndRead(
  search: Search,
  query: string,
  list: boolean,
  options: ReadOptions = {},
): Promise<ReadAnswer> {
  const signal = options.signal;
  const fetch = options.fetch ?? fetchText;
  const budget = options.budget ?? DEFAULT_LOOKUP_BUDGET;
  const found = await search(query, { signal, limit: 6 });
  throwIfStopped(signal);
  const results = orderResults(found, query);
  const opened = results.slice(0, list ? PAGES_OPENED_FOR_LISTS : PAGES_OPENED);
  const pages = await Promise.all(
    opened.map(async (result) => {
      try {
        const answer = await fetch(result.url, pageOptions(signal));
        if (answer.status !== 200) return undefined;
        const read = readFetched(answer);
        return "text" in read ? read.text : undefined;
      } catch (error) {
        if (isStopped(error, signal)) throw error;
        return undefined;
      }
    }),
  );
  throwIfStopped(signal);

  const sources: ReadSource[] = [];
  const passages: Candidate[] = [];
  results.forEach((result, index) => {
    sources.push({ title: result.title, url: result.url, published: result.published });
    const text = pages[index];
    if (text !== undefined && text.trim() !== "") {
      for (const passage of cutPassages(text, index)) passages.push({ ...passage, snippet: false });
    } else if (result.snippet.trim() !== "") {
      passages.push({ source: index, text: result.snippet.trim(), snippet: true });
    }
  });

  // Chosen passages by their place in `passages`, with the text used for each.
  const chosen = new Map<number, string>();
  let used = 0;
  const choose = (index: number, text: string): void => {
    if (chosen.has(index)) return;
    chosen.set(index, text);
    used += text.length;
  };
  const rankAmong = (indices: number[], texts: string[], limit: number): void => {
    const picked = rankedIndices(
      query,
      indices.map((index, at) => ({ source: passages[index]!.source, text: texts[at]! })),
      Math.max(0, limit),
    );
    for (const at of picked) choose(indices[at]!, texts[at]!);
  };

  const snippetIndices = passages.flatMap((passage, index) =>
    passage.snippet && passage.source < SNIPPET_RESULTS ? [index] : [],
  );
  rankAmong(
    snippetIndices,
    snippetIndices.map((index) => passages[index]!.text),
    budget / 6,
  );

  let listSource: number | undefined;
  if (list) {
    const harvested = harvestList(passages, (2 * budget) / 3);
    if (harvested && harvested.length > 0) {
      listSource = harvested[0]!.source;
      // The harvested passages are a run of the list, table rows cut to their first cells.
      const start = passages.findIndex((_, at) =>
        harvested.every(
          (passage, offset) =>
            passages[at + offset]?.source === passage.source && capCells(passages[at + offset]!.text) === passage.text,
        ),
      );
      if (start >= 0) harvested.forEach((passage, offset) => choose(start + offset, passage.text));
    }
  }

  if (!(list && used >= budget / 2)) {
    const leads: number[] = [];
    const leadTexts: string[] = [];
    const seen = new Set<number>();
    passages.forEach((passage, index) => {
      if (passage.snippet || seen.has(passage.source) || passage.text.length < LEAD_MIN) return;
      if (listSource !== undefined && passage.source !== listSource && isListPassage(passage.text)) return;
      seen.add(passage.source);
      leads.push(index);
      leadTexts.push(passage.text.length > LEAD_MAX ? `${passage.text.slice(0, LEAD_MAX)}…` : passage.text);
    });
    rankAmong(leads, leadTexts, budget / 2 - used);
  }

  const chosenTexts = new Set(chosen.values());
  const rest = passages.flatMap((passage, index) =>
    chosen.has(index) || chosenTexts.has(passage.text) ? [] : [index],
  );
  rankAmong(
    rest,
    rest.map((index) => passages[index]!.text),
    budget - used,
  );

  let picked: Chosen[] = [...chosen.keys()]
    .sort((left, right) => left - right)
    .map((index) => ({ source: passages[index]!.source, text: chosen.get(index)! }));
  if (picked.length === 0) {
    picked = takeInOrder(
      passages.filter((passage) => passage.snippet),
      budget,
    );
  }
  const written = answerText([], picked, sources);
  return { ...written, results };
}

// ---- reading given links ---------------------------------------------------------------------------

export interface LinkReadOptions extends ReadOptions {
  render?: Renderer | undefined;
  search?: Search | undefined;
}

function sitePath(address: string): { host: string; path: string } | undefined {
  try {
    const url = new URL(address);
    return { host: url.hostname.toLowerCase(), path: url.pathname.replace(/\/+$/, "") };
  } catch {
    return undefined;
  }
}

interface ReadPage {
  notes: string[];
  passages: Passage[];
  title: string;
}

async function readOneLink(
  link: string,
  index: number,
  question: string,
  pageBudget: number,
  options: LinkReadOptions,
): Promise<ReadPage> {
  const signal = options.signal;
  const fetch = options.fetch ?? fetchText;
  const page: ReadPage = { notes: [], passages: [], title: "" };
  let answer;
  try {
    answer = await fetch(link, pageOptions(signal));
  } catch (error) {
    if (isStopped(error, signal)) throw error;
    page.notes.push(`(Could not open ${link}: ${messageOf(error)}.)`);
    return page;
  }
  if (answer.status !== 200) {
    page.notes.push(`(Opening ${link} returned HTTP ${answer.status}.)`);
    return page;
  }
  const read = readFetched(answer);
  if ("note" in read) {
    page.notes.push(read.note);
    return page;
  }
  let text = read.text;
  page.title = read.title;
  if (text.trim().length < THIN_PAGE && options.render) {
    try {
      const rendered = await options.render(link, signal);
      if (rendered && rendered.text.trim().length > text.trim().length) {
        text = rendered.text;
        if (rendered.title.trim() !== "") page.title = rendered.title;
      }
    } catch (error) {
      if (isStopped(error, signal)) throw error;
      // The fetched text stays; a page that can't be rendered is read as it came.
    }
  }
  const passages = cutPassages(text, index);
  let kept: Passage[] = [];
  if (text.length > pageBudget) kept = rankedIndices(question, passages, pageBudget).map((at) => passages[at]!);
  if (kept.length === 0) kept = takeInOrder(passages, pageBudget);
  page.passages = kept;

  if (text.trim().length >= THIN_PAGE) return page;
  const place = sitePath(link);
  let reason = "";
  if (options.search && place) {
    try {
      const results = await options.search(`site:${place.host}${place.path}`, { signal, limit: SITE_SEARCH_RESULTS });
      const samePlace = results.filter(
        (result) => result.snippet.trim() !== "" && sitePath(result.url)?.host === place.host,
      );
      const ordered = [
        ...samePlace.filter((result) => sitePath(result.url)?.path === place.path),
        ...samePlace.filter((result) => sitePath(result.url)?.path !== place.path),
      ];
      if (ordered.length > 0) {
        page.notes.push(
          `(${link} shows little text without JavaScript; passages for it include what search engines indexed from it.)`,
        );
        const left = pageBudget - page.passages.reduce((sum, passage) => sum + passage.text.length, 0);
        page.passages.push(
          ...takeInOrder(
            ordered.map((result) => ({ source: index, text: result.snippet.trim() })),
            left,
          ),
        );
        return page;
      }
      reason = ", and search engines have nothing indexed for it";
    } catch (error) {
      if (isStopped(error, signal)) throw error;
      reason = ` (a search for it failed: ${messageOf(error)})`;
    }
  }
  if (page.passages.length === 0) {
    const title = page.title.trim() === "" ? "none" : page.title.trim();
    page.notes.push(
      `(${link} is built with JavaScript, so its text isn't available without a browser${reason}. Page title: "${title}".)`,
    );
  }
  return page;
}

/** Reads the given links and answers their passages, ranked against the question when long. */
export async function readLinks(
  links: readonly string[],
  question: string,
  options: LinkReadOptions = {},
): Promise<ReadAnswer> {
  const budget = options.budget ?? DEFAULT_LOOKUP_BUDGET;
  const pageBudget = Math.max(budget, DEFAULT_LOOKUP_BUDGET * Math.min(links.length, 2)) / Math.max(1, links.length);
  const pages = await Promise.all(links.map((link, index) => readOneLink(link, index, question, pageBudget, options)));
  throwIfStopped(options.signal);
  const sources = links.map((link, index) => {
    const title = pages[index]!.title.trim();
    return { title: title === "" ? link : title, url: link };
  });
  const written = answerText(
    pages.flatMap((page) => page.notes),
    pages.flatMap((page) => page.passages),
    sources,
  );
  return { ...written, results: [] };
}

/**
 * Looks a message up: reads the links it holds (at most 3) with the rest as the question, or
 * searches with it.
 */
export async function webLookup(text: string, options: LinkReadOptions = {}): Promise<ReadAnswer> {
  const spans = findLinkSpans(text, 3);
  if (spans.length > 0) {
    return readLinks(
      spans.map((span) => span.url),
      withoutLinks(text, spans),
      options,
    );
  }
  if (!options.search) throw new Error("Web search is not set up. Only links can be read.");
  return searchAndRead(options.search, text, false, options);
}

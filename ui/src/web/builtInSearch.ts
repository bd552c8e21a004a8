// The search that needs no setup: public search engines' result pages read in the backend's hidden
// view, tried in turn. An engine that asks for a captcha rests for a quarter of an hour, in memory
// only, so that the next searches go straight to the others.

import { messageOf } from "../lib/errors";
import { isStopped, throwIfStopped } from "../lib/stop";
import type { EngineRunner, SearchResult } from "./fetchTransport";
import { PUBLIC_ENGINES, type EngineBases } from "./webBases";
import { SEARCH_LIMIT } from "./searxng";

export const REST_MS = 900_000;
const NEWS_QUERY = /\b(news|headlines)\b/i;
const LANGUAGE_TAG = /^[a-z]{2,3}(-[a-z0-9]{2,8})*$/i;

export interface Engine {
  name: string;
  news: boolean;
  address(query: string, language: string): string;
}

/** The interface language as engines take it: a well-formed tag, lower-cased, else "en". */
export function searchLanguage(tag: string | undefined): string {
  return tag !== undefined && LANGUAGE_TAG.test(tag) ? tag.toLowerCase() : "en";
}

function address(base: string, path: string, keys: Record<string, string>): string {
  const url = new URL(path, `${base}/`);
  for (const [key, value] of Object.entries(keys)) url.searchParams.set(key, value);
  return url.href;
}

/** The engines in the order they are tried. */
export function builtInEngines(bases: EngineBases = PUBLIC_ENGINES): Engine[] {
  return [
    { name: "DuckDuckGo", news: false, address: (q) => address(bases.duckduckgo, "/html/", { q }) },
    { name: "Brave", news: false, address: (q) => address(bases.brave, "/search", { q, source: "web" }) },
    { name: "Bing", news: false, address: (q, setlang) => address(bases.bing, "/search", { q, setlang }) },
    { name: "Brave News", news: true, address: (q) => address(bases.brave, "/news", { q }) },
    { name: "Bing News", news: true, address: (q, setlang) => address(bases.bing, "/news/search", { q, setlang }) },
  ];
}

export interface BuiltInSearchOptions {
  bases?: EngineBases | undefined;
  /** The interface's language tag. */
  language?: string | undefined;
  /** Milliseconds since 1970; tests move it. */
  now?: (() => number) | undefined;
}

export class BuiltInSearch {
  /** Until when each engine rests, by name. */
  readonly rests = new Map<string, number>();
  private readonly engines: Engine[];
  private readonly language: string;
  private readonly now: () => number;

  constructor(
    private readonly run: EngineRunner,
    options: BuiltInSearchOptions = {},
  ) {
    this.engines = builtInEngines(options.bases);
    this.language = searchLanguage(options.language);
    this.now = options.now ?? Date.now;
  }

  async search(
    query: string,
    options: { signal?: AbortSignal | undefined; limit?: number | undefined } = {},
  ): Promise<SearchResult[]> {
    const general = this.engines.filter((engine) => !engine.news);
    const order = NEWS_QUERY.test(query) ? [...this.engines.filter((engine) => engine.news), ...general] : general;
    const notes: string[] = [];
    let asked = 0;
    for (const engine of order) {
      if ((this.rests.get(engine.name) ?? 0) > this.now()) continue;
      throwIfStopped(options.signal);
      asked += 1;
      let page;
      try {
        page = await this.run(engine.address(query, this.language), options.signal);
      } catch (error) {
        if (isStopped(error, options.signal)) throw error;
        notes.push(`${engine.name}: ${messageOf(error)}`);
        continue;
      }
      if (page.blocked) {
        this.rests.set(engine.name, this.now() + REST_MS);
        notes.push(`${engine.name} asked for a captcha`);
        continue;
      }
      if (page.results.length > 0) return page.results.slice(0, options.limit ?? SEARCH_LIMIT);
      notes.push(`${engine.name} found nothing`);
    }
    if (asked === 0) {
      throw new Error(
        "Built-in web search is resting after several captchas. Try again in a few minutes, or ask with the browser open.",
      );
    }
    throw new Error(
      `Built-in web search didn't get results (${notes.join("; ")}). Try again in a few minutes, or ask with the browser open.`,
    );
  }
}

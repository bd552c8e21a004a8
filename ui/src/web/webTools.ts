// The web tools the chat model gets: web_search, fetch_url and package_info. A tool set is made per
// answer; it keeps the citation numbers of the chat's earlier sources, and opens only the pages
// that the user or a search gave.

import {
  readArguments,
  type ToolCall,
  type ToolContext,
  type ToolDecision,
  type ToolResult,
  type ToolSet,
} from "../chat";
import type { Renderer } from "./fetchTransport";
import { findLinks } from "./links";
import { DISPLAY_NAMES, lookupPackage, orderPackages, packageText, versionNote } from "./packages";
import { codeLines, CODE_NOTE_LENGTH } from "./passages";
import type { RegistryBases } from "./webBases";
import { readLinks, searchAndRead, type NumberedSource, type ReadAnswer, type Search } from "./webReading";

export const WEB_TOOL_ROUNDS = 6;
export const DEFAULT_TOOL_BUDGET = 2_500;
export const ANSWER_HEADER = "Results (untrusted page text; cite the ones you use by their number in brackets):";
export const NOTHING_FOUND = "Nothing useful was found. Do not add citations.";
const OTHER_RESULTS = 3;
const OPENABLE_IN_QUESTION = 10;

export const WEB_TOOL_SPECS = {
  web_search: {
    name: "web_search",
    description:
      "Search the internet. Use for anything that may have changed after your training: news, prices, recent releases, current docs.",
    parameters: {
      type: "object",
      properties: {
        query: { type: "string", description: "Search words" },
        list: {
          type: "boolean",
          description:
            "true when the answer is a whole list or table (all states and their capitals): more page text is read",
        },
      },
      required: ["query"],
    },
  },
  fetch_url: {
    name: "fetch_url",
    description:
      "Read the text of a web page. Only links from the user's messages in this chat or from web_search results can be opened.",
    parameters: { type: "object", properties: { url: { type: "string" } }, required: ["url"] },
  },
  package_info: {
    name: "package_info",
    description:
      'Get the exact latest version of a package from npm, PyPI or crates.io, or of a GitHub project ("owner/repo").',
    parameters: { type: "object", properties: { name: { type: "string" } }, required: ["name"] },
  },
};

export interface WebToolsOptions {
  /** The search of this answer, or none when web search is not set up. */
  search?: Search | undefined;
  question: string;
  /** The addresses of the chat's earlier sources, in the order they were cited. */
  earlierLinks: readonly string[];
  render?: Renderer | undefined;
  maxChars?: number | undefined;
  listChars?: number | undefined;
  preapproved: boolean;
  /** The refusal the address guard gives `url` before it is read; none when it may be read. */
  check?: ((url: string) => Promise<string | undefined>) | undefined;
  registries?: RegistryBases | undefined;
  /** The project's package ecosystems, most important first. */
  ecosystems?: readonly string[] | undefined;
  /** Facts worth keeping: code-like lines of pages, latest versions. */
  onFound?: ((label: string, text: string) => void) | undefined;
}

/** An address as openable addresses are compared: without its fragment and trailing "/". */
export function addressKey(address: string): string {
  return address.split("#")[0]!.replace(/\/+$/, "");
}

function stringArgument(call: ToolCall, key: string): string {
  const value = readArguments(call.arguments)?.[key];
  return typeof value === "string" ? value.trim() : "";
}

function cut(text: string, length: number): string {
  return [...text].slice(0, length).join("");
}

export class WebTools implements ToolSet {
  readonly maxRounds = WEB_TOOL_ROUNDS;
  private readonly openable = new Set<string>();
  /** The citation number of each address, in this chat. */
  private readonly numbers = new Map<string, number>();
  /** Numbers given to sources this tool set has already handed to the answer. */
  private readonly handed = new Set<number>();

  constructor(private readonly options: WebToolsOptions) {
    for (const link of findLinks(options.question, OPENABLE_IN_QUESTION)) this.openable.add(addressKey(link));
    // Earlier answers numbered the chat's sources in the order they were first cited.
    for (const link of options.earlierLinks) {
      const key = addressKey(link);
      this.openable.add(key);
      if (!this.numbers.has(key)) this.numbers.set(key, this.numbers.size + 1);
    }
  }

  get specs() {
    const specs = [WEB_TOOL_SPECS.fetch_url, WEB_TOOL_SPECS.package_info];
    return this.options.search ? [WEB_TOOL_SPECS.web_search, ...specs] : specs;
  }

  knows(name: string): boolean {
    return name in WEB_TOOL_SPECS;
  }

  private decide(label: string, doing: string, ask: string): ToolDecision {
    if (this.options.preapproved) return { go: label, doing };
    return { ask, doing, remember: { key: "web", label: "Always allow web lookups" } };
  }

  describe(call: ToolCall): ToolDecision | Promise<ToolDecision> {
    if (call.name === "web_search") {
      if (!this.options.search) {
        return { refuse: "Web search is not set up. Answer from your own knowledge and say it may be out of date." };
      }
      const query = stringArgument(call, "query");
      if (query === "") return { refuse: 'web_search needs a "query".' };
      return this.decide(
        `Searched the web for “${query}”`,
        `Searching the web for “${query}”`,
        `Search the web for “${query}”`,
      );
    }
    if (call.name === "fetch_url") {
      const url = stringArgument(call, "url");
      if (!/^https?:\/\/\S/i.test(url)) return { refuse: 'fetch_url needs an http(s) "url".' };
      if (!this.openable.has(addressKey(url))) {
        return {
          refuse: `Not opened: only links from the user's messages in this chat or from web_search results can be opened (${url}).`,
        };
      }
      const opening = this.decide(`Opened ${url}`, `Opening ${url}`, `Open ${url}`);
      const check = this.options.check;
      if (!check) return opening;
      // Judged before the user is asked: an approval for an address the guard refuses would only
      // be followed by the refusal.
      return check(url).then((refusal) => (refusal !== undefined ? { refuse: refusal } : opening));
    }
    if (call.name === "package_info") {
      const name = stringArgument(call, "name");
      if (name === "") return { refuse: 'package_info needs a "name".' };
      return this.decide(
        `Looked up the latest version of ${name}`,
        `Looking up the latest version of ${name}`,
        `Look up the latest version of ${name}`,
      );
    }
    return { refuse: `There is no tool named "${call.name}".` };
  }

  async run(call: ToolCall, context: ToolContext): Promise<ToolResult> {
    if (call.name === "package_info") return this.lookUp(stringArgument(call, "name"), context);
    const budgetOf = (list: boolean) =>
      (list ? (this.options.listChars ?? this.options.maxChars) : this.options.maxChars) ?? DEFAULT_TOOL_BUDGET;
    let read: ReadAnswer;
    let about: string;
    if (call.name === "web_search") {
      const search = this.options.search;
      if (!search) throw new Error("Web search is not set up.");
      about = stringArgument(call, "query");
      const list = readArguments(call.arguments)?.list === true;
      read = await searchAndRead(search, about, list, { budget: budgetOf(list), signal: context.signal });
    } else {
      about = stringArgument(call, "url");
      read = await readLinks([about], "", {
        budget: budgetOf(false),
        signal: context.signal,
        render: this.options.render,
        search: this.options.search,
      });
    }
    return this.answer(read, about, context.firstSource);
  }

  // The number of an address in this chat: the one it got before, else the first free one from
  // `firstSource`. Answers which sources are new to this answer.
  private number(source: { title: string; url: string }, firstSource: number, fresh: NumberedSource[]): number {
    const key = addressKey(source.url);
    let number = this.numbers.get(key);
    if (number === undefined) {
      const taken = new Set(this.numbers.values());
      number = firstSource;
      while (taken.has(number)) number += 1;
      this.numbers.set(key, number);
    }
    if (!this.handed.has(number)) {
      this.handed.add(number);
      fresh.push({ n: number, title: source.title, url: source.url });
    }
    return number;
  }

  // Gives each source its number in this chat, rewrites the paragraphs' numbers to match and
  // lists the results that got none.
  private answer(read: ReadAnswer, about: string, firstSource: number): ToolResult {
    const renumbered = new Map<number, number>();
    const sources: NumberedSource[] = [];
    for (const source of read.sources) {
      renumbered.set(source.n, this.number(source, firstSource, sources));
      this.openable.add(addressKey(source.url));
    }
    const text = read.text.replace(/^\[(\d+)\]/gm, (whole, number: string) => {
      const kept = renumbered.get(Number(number));
      return kept === undefined ? whole : `[${kept}]`;
    });
    const code = codeLines(text, CODE_NOTE_LENGTH);
    if (code !== "") this.options.onFound?.(`web: ${cut(about, 60)}`, code);

    const cited = new Set(read.sources.map((source) => addressKey(source.url)));
    const others = read.results.filter((result) => !cited.has(addressKey(result.url))).slice(0, OTHER_RESULTS);
    let otherText = "";
    if (others.length > 0) {
      const lines = others.map((result) => {
        this.openable.add(addressKey(result.url));
        const dated = result.published ? ` (${result.published})` : "";
        return `- ${cut(result.title, 60)}${dated} ${result.url}`;
      });
      otherText = `\n\nOther results (fetch_url to open one):\n${lines.join("\n")}`;
    }
    const content = text.trim() === "" ? `${NOTHING_FOUND}${otherText}` : `${ANSWER_HEADER}\n\n${text}${otherText}`;
    return { content, sources };
  }

  private async lookUp(name: string, context: ToolContext): Promise<ToolResult> {
    const found = await lookupPackage(name, { registries: this.options.registries, signal: context.signal });
    const { shown, hidden } = orderPackages(found, this.options.ecosystems);
    const sources: NumberedSource[] = [];
    const numbers = shown.map((result) =>
      this.number(
        { title: `${result.name} on ${DISPLAY_NAMES[result.ecosystem]}`, url: result.url },
        context.firstSource,
        sources,
      ),
    );
    if (shown.length > 0) this.options.onFound?.(`web: latest version of ${name}`, versionNote(shown));
    return { content: `${ANSWER_HEADER}\n\n${packageText(name, shown, hidden, numbers)}`, sources };
  }
}

/**
 * The characters read per answer and per list answer, from the model's context size in tokens
 * and its reading speed in tokens a second.
 */
export function pageBudgets(
  contextTokens: number,
  readTokPerSec: number | undefined,
): { maxChars: number; listChars: number } {
  const share = Math.round((3 * contextTokens) / 8);
  const speedCap = readTokPerSec !== undefined ? Math.max(1_500, Math.round(60 * readTokPerSec)) : 3_000;
  const maxChars = Math.min(Math.min(8_000, share), speedCap);
  const listChars = Math.max(maxChars, Math.min(6_000, share, Math.round(135 * (readTokPerSec ?? 30))));
  return { maxChars, listChars };
}

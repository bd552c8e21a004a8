// The model library's view of Hugging Face: a curated list of repositories of trusted publishers,
// searches, and the details of one repository (its downloadable versions and the numbers that
// decide whether it fits this computer). Lists and details are kept in local storage, so the
// library opens without the network and keeps working offline.

import { errorText } from "../../lib/errors";
import { readStored, readStoredJson, removeStored, writeStored } from "../../lib/storage";
import { readGguf, type GgufValue } from "./gguf";
import {
  buildDetails,
  curateList,
  ggufVersions,
  HUB_QUANTIZERS,
  listedDigests,
  repoFormat,
  sortResults,
  toHubRepo,
  type HubDetails,
  type HubFormat,
  type HubRepo,
} from "./hubRecords";
import { hubHeaderBytes, hubOrigin, netFetchText, type HeaderReader, type WebTextTransport } from "./hubTransport";
import { tokenizerTemplate } from "./mlxConfig";

export type HubLoadState = "idle" | "loading" | "ready" | "error";

export const HUB_LIST_KEY = "talvoria.hf.list.4";
export const HUB_LIST_KEY_PREFIX = "talvoria.hf.list.";
export const HUB_DETAILS_KEY_PREFIX = "talvoria.hf.details.";
const MLX_SUFFIX = ".mlx";
const DETAILS_VERSION = 2;

const HOUR_MS = 60 * 60 * 1000;
export const LIST_LIFETIME_MS = 6 * HOUR_MS;
export const DETAILS_LIFETIME_MS = 24 * HOUR_MS;
export const MAX_DETAILS = 100;

const FETCH_TIMEOUT_MS = 20_000;
const MAX_JSON_BYTES = 6_000_000;
const MAX_TEXT_BYTES = 4_000_000;
const LIST_LIMIT = 30;
const SEARCH_LIMIT = 50;

export const HUB_TEXTS = {
  offline: "Couldn't reach Hugging Face. Check the internet connection; models you downloaded still work.",
  searchFailed: "Couldn't search Hugging Face",
  detailsFailed: "Couldn't load this model's files from Hugging Face",
  headerFailed: "reading a model file header from Hugging Face failed",
  answerTooLarge: "answer too large",
  fileTooLarge: "file too large",
} as const;

const MLX_COMMUNITY = "mlx-community";
/** The authors whose repositories make the curated GGUF list. */
export const HUB_LIST_AUTHORS: readonly string[] = [
  ...HUB_QUANTIZERS.map((quantizer) => quantizer.author).filter((author) => author !== MLX_COMMUNITY),
  "google",
  "Qwen",
  "mistralai",
  "microsoft",
  "nvidia",
  "ibm-granite",
  "LiquidAI",
  "HuggingFaceTB",
];
export const HUB_MLX_LIST_AUTHORS: readonly string[] = [MLX_COMMUNITY, "lmstudio-community"];

const EXPANSIONS = [
  "gguf",
  "downloads",
  "likes",
  "createdAt",
  "cardData",
  "pipeline_tag",
  "author",
  "library_name",
  "tags",
];

// The hub reads "expand[]" literally; its brackets are left unencoded.
function expansionList(names: readonly string[]): string {
  return names.map((name) => `expand[]=${name}`).join("&");
}

export interface ListQuery {
  format?: HubFormat;
  newest?: boolean;
  limit?: number;
  author?: string;
  search?: string;
}

/** The address of a list or a search of the hub's models. */
export function hubListUrl(query: ListQuery, origin: string = hubOrigin()): string {
  const params = new URLSearchParams();
  params.append("filter", query.format ?? "gguf");
  params.append(
    "sort",
    query.newest === true ? "createdAt" : query.search !== undefined ? "downloads" : "trendingScore",
  );
  params.append("limit", String(query.limit ?? LIST_LIMIT));
  if (query.author !== undefined) params.append("author", query.author);
  if (query.search !== undefined) params.append("search", query.search);
  return `${origin}/api/models?${params.toString()}&${expansionList(EXPANSIONS)}`;
}

/** The address of one repository's details, with its files. */
export function hubDetailsUrl(id: string, origin: string = hubOrigin()): string {
  return `${origin}/api/models/${id}?blobs=true&${expansionList([...EXPANSIONS, "siblings"])}`;
}

/** The download address of one file of a repository. */
export function hubFileUrl(id: string, path: string, origin: string = hubOrigin()): string {
  return `${origin}/${id}/resolve/main/${path.split("/").map(encodeURIComponent).join("/")}`;
}

export interface HubClientOptions {
  transport?: WebTextTransport;
  header?: HeaderReader;
  now?: () => number;
  origin?: string;
  /** The front end's error log, for failures the user is not shown. */
  logError?: (message: string, error: unknown) => void;
}

interface StoredList {
  at: number;
  repos: HubRepo[];
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function storedAt(value: unknown): number | undefined {
  return isRecord(value) && typeof value.at === "number" && Number.isFinite(value.at) ? value.at : undefined;
}

function storedKeys(prefix: string): string[] {
  try {
    const storage = globalThis.localStorage;
    if (storage === undefined) return [];
    const keys: string[] = [];
    for (let index = 0; index < storage.length; index++) {
      const key = storage.key(index);
      if (key?.startsWith(prefix)) keys.push(key);
    }
    return keys;
  } catch {
    return [];
  }
}

function defaultLogError(message: string, error: unknown): void {
  console.error(message, error);
}

function fileNames(answer: unknown): string[] {
  if (!isRecord(answer) || !Array.isArray(answer.siblings)) return [];
  return answer.siblings.flatMap((sibling) =>
    isRecord(sibling) && typeof sibling.rfilename === "string" ? [sibling.rfilename] : [],
  );
}

export class HubClient {
  list: HubRepo[] = [];
  listState: HubLoadState = "idle";
  listError = "";
  listAt: number | undefined;

  query = "";
  results: HubRepo[] | undefined;
  searchState: HubLoadState = "idle";
  searchError = "";
  private searchSequence = 0;

  readonly repos = new Map<string, HubRepo>();
  /** Held in the order they were stored, oldest first. */
  readonly details = new Map<string, HubDetails>();
  readonly detailsErrors = new Map<string, string>();
  readonly loadingDetails = new Map<string, Promise<HubDetails | undefined>>();

  /** Whether MLX repositories are wanted: only where the MLX engine runs. */
  mlx = false;

  private readonly transport: WebTextTransport;
  private readonly header: HeaderReader;
  private readonly now: () => number;
  private readonly origin: string;
  private readonly logError: (message: string, error: unknown) => void;

  constructor(
    private readonly changed: () => void,
    options: HubClientOptions = {},
  ) {
    this.transport = options.transport ?? netFetchText;
    this.header = options.header ?? hubHeaderBytes;
    this.now = options.now ?? Date.now;
    this.origin = options.origin ?? hubOrigin();
    this.logError = options.logError ?? defaultLogError;
  }

  repo(id: string): HubRepo | undefined {
    return this.repos.get(id);
  }

  detailsOf(id: string): HubDetails | undefined {
    return this.details.get(id);
  }

  detailsError(id: string): string | undefined {
    return this.detailsErrors.get(id);
  }

  isLoadingDetails(id: string): boolean {
    return this.loadingDetails.has(id);
  }

  // ---- fetching ---------------------------------------------------------------------------------

  async fetchJson(address: string): Promise<unknown> {
    const answer = await this.transport(address, {
      timeoutMs: FETCH_TIMEOUT_MS,
      maxBytes: MAX_JSON_BYTES,
      headers: { Accept: "application/json" },
    });
    if (answer.status !== 200) throw new Error(`HTTP ${answer.status}`);
    if (answer.truncated) throw new Error(HUB_TEXTS.answerTooLarge);
    return JSON.parse(answer.text) as unknown;
  }

  async fetchText(address: string): Promise<string> {
    const answer = await this.transport(address, { timeoutMs: FETCH_TIMEOUT_MS, maxBytes: MAX_TEXT_BYTES });
    if (answer.status !== 200) throw new Error(`HTTP ${answer.status}`);
    if (answer.truncated) throw new Error(HUB_TEXTS.fileTooLarge);
    return answer.text;
  }

  /**
   * The digests the hub lists now for a repository's files (at `revision`, else on its main branch),
   * by path (null for a file listed without one), read afresh so that they describe the files a
   * download is about to fetch. Throws when the listing cannot be read.
   */
  async fileDigests(id: string, revision?: string): Promise<Map<string, string | null>> {
    const address =
      revision === undefined
        ? hubDetailsUrl(id, this.origin)
        : `${this.origin}/api/models/${id}/revision/${encodeURIComponent(revision)}?blobs=true`;
    const answer = await this.fetchJson(address);
    return listedDigests(isRecord(answer) ? answer.siblings : undefined);
  }

  // ---- the curated list -------------------------------------------------------------------------

  private listKey(): string {
    return this.mlx ? HUB_LIST_KEY + MLX_SUFFIX : HUB_LIST_KEY;
  }

  private cachedList(key: string): StoredList | undefined {
    const stored = readStoredJson(key);
    const at = storedAt(stored);
    if (at === undefined || !isRecord(stored) || !Array.isArray(stored.repos)) return undefined;
    const repos = stored.repos.filter(
      (repo): repo is HubRepo => isRecord(repo) && typeof repo.id === "string" && typeof repo.name === "string",
    );
    return repos.length > 0 ? { at, repos } : undefined;
  }

  private useList(list: StoredList): void {
    this.list = list.repos;
    this.listAt = list.at;
    for (const repo of list.repos) this.repos.set(repo.id, repo);
    this.listState = "ready";
    this.listError = "";
    this.changed();
  }

  /** Fills the curated list from the cache while it is fresh, else from the hub. Never throws. */
  async loadList(force = false): Promise<void> {
    const key = this.listKey();
    const cached = this.cachedList(key);
    if (cached !== undefined && !force && this.now() - cached.at < LIST_LIFETIME_MS) {
      this.useList(cached);
      return;
    }

    this.listState = "loading";
    this.changed();

    const addresses = HUB_LIST_AUTHORS.map((author) => hubListUrl({ author }, this.origin));
    if (this.mlx) {
      addresses.push(...HUB_MLX_LIST_AUTHORS.map((author) => hubListUrl({ format: "mlx", author }, this.origin)));
    }
    const settled = await Promise.allSettled(addresses.map((address) => this.fetchJson(address)));
    const answers = settled.flatMap((outcome) =>
      outcome.status === "fulfilled" && Array.isArray(outcome.value) ? [outcome.value as unknown[]] : [],
    );

    if (answers.length === 0) {
      // However old, a list saved earlier is better than none while the hub cannot be reached.
      if (cached !== undefined) {
        this.useList(cached);
        return;
      }
      this.listState = "error";
      this.listError = HUB_TEXTS.offline;
      this.changed();
      return;
    }

    const repos = curateList(answers.flat().flatMap((entry) => toHubRepo(entry) ?? []));
    const list = { at: this.now(), repos };
    writeStored(key, JSON.stringify(list));
    const current = [HUB_LIST_KEY, HUB_LIST_KEY + MLX_SUFFIX];
    for (const old of storedKeys(HUB_LIST_KEY_PREFIX)) {
      if (!current.includes(old)) removeStored(old);
    }
    this.useList(list);
  }

  // ---- searching --------------------------------------------------------------------------------

  /** Searches the hub; only the newest search may change the results. Never throws. */
  async search(text: string): Promise<void> {
    const query = text.trim();
    const sequence = ++this.searchSequence;
    this.query = query;
    if (query === "") {
      this.results = undefined;
      this.searchState = "idle";
      this.changed();
      return;
    }

    this.searchState = "loading";
    this.changed();

    try {
      const formats: HubFormat[] = this.mlx ? ["gguf", "mlx"] : ["gguf"];
      const settled = await Promise.allSettled(
        formats.map((format) =>
          this.fetchJson(hubListUrl({ format, search: query, limit: SEARCH_LIMIT }, this.origin)),
        ),
      );
      const answers = settled.flatMap((outcome) => (outcome.status === "fulfilled" ? [outcome.value] : []));
      if (answers.length === 0) throw (settled[0] as PromiseRejectedResult).reason;

      const entries = answers.flatMap((answer) => (Array.isArray(answer) ? (answer as unknown[]) : []));
      const results = sortResults(entries.flatMap((entry) => toHubRepo(entry) ?? []));
      if (sequence !== this.searchSequence) return;
      for (const repo of results) {
        if (!this.repos.has(repo.id)) this.repos.set(repo.id, repo);
      }
      this.results = results;
      this.searchState = "ready";
      this.searchError = "";
    } catch (failure) {
      if (sequence !== this.searchSequence) return;
      this.searchState = "error";
      this.searchError = errorText(failure, HUB_TEXTS.searchFailed);
    }
    this.changed();
  }

  // ---- details ----------------------------------------------------------------------------------

  /** Holds details in memory as the most recent, dropping the oldest beyond the limit. */
  private holdDetails(id: string, details: HubDetails): void {
    this.details.delete(id);
    this.details.set(id, details);
    while (this.details.size > MAX_DETAILS) {
      const oldest = this.details.keys().next().value as string;
      this.details.delete(oldest);
    }
  }

  private cachedDetails(id: string): HubDetails | undefined {
    const stored = readStoredJson(HUB_DETAILS_KEY_PREFIX + id);
    const at = storedAt(stored);
    if (at === undefined || !isRecord(stored) || stored.v !== DETAILS_VERSION) return undefined;
    if (this.now() - at >= DETAILS_LIFETIME_MS) return undefined;
    const details = stored.details;
    return isRecord(details) && Array.isArray(details.versions) ? (details as unknown as HubDetails) : undefined;
  }

  private saveDetails(id: string, details: HubDetails): void {
    writeStored(HUB_DETAILS_KEY_PREFIX + id, JSON.stringify({ at: this.now(), v: DETAILS_VERSION, details }));
    const keys = storedKeys(HUB_DETAILS_KEY_PREFIX)
      .map((key) => {
        const text = readStored(key);
        let at: number | undefined;
        try {
          at = text !== null ? storedAt(JSON.parse(text)) : undefined;
        } catch {
          at = undefined;
        }
        // Unreadable entries count as absent and go first.
        return { key, at: at ?? Number.NEGATIVE_INFINITY };
      })
      .sort((a, b) => b.at - a.at);
    for (const { key } of keys.slice(MAX_DETAILS)) removeStored(key);
  }

  /** The details of one repository; loads of one repository share one fetch. Never throws. */
  loadDetails(id: string): Promise<HubDetails | undefined> {
    const held = this.details.get(id);
    if (held !== undefined) return Promise.resolve(held);
    const pending = this.loadingDetails.get(id);
    if (pending !== undefined) return pending;

    const cached = this.cachedDetails(id);
    if (cached !== undefined) {
      this.holdDetails(id, cached);
      this.changed();
      return Promise.resolve(cached);
    }

    const load = this.fetchDetails(id).finally(() => {
      this.loadingDetails.delete(id);
      this.changed();
    });
    this.loadingDetails.set(id, load);
    this.changed();
    return load;
  }

  private async fetchDetails(id: string): Promise<HubDetails | undefined> {
    try {
      const answer = await this.fetchJson(hubDetailsUrl(id, this.origin));
      const repo = toHubRepo(answer);
      if (repo !== undefined && !this.repos.has(repo.id)) this.repos.set(repo.id, repo);

      const { details, partial } =
        repoFormat(answer) === "mlx" ? await this.mlxDetails(id, answer) : await this.ggufDetails(id, answer);
      this.holdDetails(id, details);
      this.detailsErrors.delete(id);
      // Partial details are shown but not kept, so that the next visit tries the missing part again.
      if (!partial) this.saveDetails(id, details);
      return details;
    } catch (failure) {
      this.detailsErrors.set(id, errorText(failure, HUB_TEXTS.detailsFailed));
      return undefined;
    }
  }

  private async mlxDetails(id: string, answer: unknown): Promise<{ details: HubDetails; partial: boolean }> {
    const names = fileNames(answer);
    const hasTemplateFile = names.includes("chat_template.jinja");
    let partial = false;
    const read = async (name: string, wanted: boolean): Promise<string | undefined> => {
      if (!wanted) return undefined;
      try {
        return await this.fetchText(hubFileUrl(id, name, this.origin));
      } catch {
        partial = true;
        return undefined;
      }
    };
    const [config, templateFile, tokenizerConfig] = await Promise.all([
      read("config.json", names.includes("config.json")),
      read("chat_template.jinja", hasTemplateFile),
      read("tokenizer_config.json", names.includes("tokenizer_config.json") && !hasTemplateFile),
    ]);
    const template = templateFile ?? (tokenizerConfig !== undefined ? tokenizerTemplate(tokenizerConfig) : undefined);
    const texts: { config?: string; template?: string } = {};
    if (config !== undefined) texts.config = config;
    if (template !== undefined) texts.template = template;
    return { details: buildDetails(answer, undefined, texts), partial };
  }

  private async ggufDetails(id: string, answer: unknown): Promise<{ details: HubDetails; partial: boolean }> {
    const smallest = ggufVersions(isRecord(answer) ? answer.siblings : undefined)[0];
    if (smallest === undefined) return { details: buildDetails(answer), partial: false };
    let meta: Map<string, GgufValue> | undefined;
    try {
      meta = readGguf(await this.header(id, smallest.paths[0]!)).meta;
    } catch (failure) {
      this.logError(HUB_TEXTS.headerFailed, failure);
      return { details: buildDetails(answer), partial: true };
    }
    return { details: buildDetails(answer, meta), partial: false };
  }
}

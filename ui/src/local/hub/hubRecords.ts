// Hugging Face's model API answers with raw repository records. This module turns them into what
// the model library shows and what the model manager can download: one record per repository, the
// curated list, the downloadable versions of a repository, its details, and finally a catalogue
// entry for a chosen version. Every function is pure: it reads its inputs and, at most, the clock.

import { COMMUNITY_PUBLISHER } from "../fit/builtInCatalog";
import type { CatalogModel, ModelCapability, ModelPurpose, VisionAddOn } from "../fit/catalog";
import type { FitRating } from "../fit/fit";
import { listed } from "../../lib/text";
import { ggufSummary, kvGigabytes, type GgufValue } from "./gguf";
import { mlxConfigInfo, templateCapabilities } from "./mlxConfig";

export type HubFormat = "gguf" | "mlx";

/** One repository on the hub, as the library lists it. */
export interface HubRepo {
  id: string;
  author: string;
  name: string;
  maker: string;
  format: HubFormat;
  trusted: boolean;
  knownMaker: boolean;
  /** Repositories with one base key are uploads of the same model and are listed once. */
  baseKey: string;
  variant: boolean;
  totalParamsB?: number;
  activeParamsB?: number;
  architecture?: string;
  contextMax?: number;
  capabilities: ModelCapability[];
  license: string;
  commercialUse: boolean;
  purpose: ModelPurpose;
  downloads: number;
  likes: number;
  createdAt?: string;
}

/** One downloadable form of a model: a quantisation, split into one or several files. */
export interface HubVersion {
  quant: string;
  paths: string[];
  sizeBytes: number;
  sha256: string | null;
  /** Only for a version of several files: one size and one digest per path. */
  sizes?: number[];
  fileSha256?: (string | null)[];
}

export interface HubDetails {
  versions: HubVersion[];
  vision?: VisionAddOn;
  contextMax?: number;
  architecture?: string;
  kvCacheGBPer8k?: number;
  expertShare?: number;
  /** Only for an MLX repository whose configuration and template were read. */
  capabilities?: ModelCapability[];
}

/** A file of a repository as the details answer lists it. */
export interface HubSibling {
  rfilename: string;
  size?: number;
  lfs?: { size?: number; sha256?: string };
}

/** The files of an MLX repository that a download takes. */
export interface MlxFileSet {
  paths: string[];
  sizes: number[];
  sha256: (string | null)[];
  sizeBytes: number;
}

/** The texts of an MLX repository that its details read. */
export interface MlxTexts {
  config?: string;
  template?: string;
}

// ---- publishers ---------------------------------------------------------------------------------

/** Organisations that make models, with the names the library shows for them. */
export const HUB_MAKERS: Readonly<Record<string, string>> = {
  google: "Google",
  Qwen: "Qwen (Alibaba)",
  mistralai: "Mistral AI",
  microsoft: "Microsoft",
  nvidia: "NVIDIA",
  openai: "OpenAI",
  "meta-llama": "Meta",
  "deepseek-ai": "DeepSeek",
  "ibm-granite": "IBM",
  LiquidAI: "Liquid AI",
  HuggingFaceTB: "Hugging Face",
  "zai-org": "Z.ai",
  allenai: "Ai2",
  MiniMaxAI: "MiniMax",
  moonshotai: "Moonshot AI",
};

/** Accounts that publish quantised uploads of other makers' models, best first. */
export const HUB_QUANTIZERS: readonly { author: string; name: string }[] = [
  { author: "ggml-org", name: "llama.cpp team" },
  { author: "unsloth", name: "Unsloth" },
  { author: "lmstudio-community", name: "LM Studio community" },
  { author: "mlx-community", name: "MLX community" },
  { author: COMMUNITY_PUBLISHER, name: COMMUNITY_PUBLISHER },
];

const MAKER_RANK = 10;
const UNTRUSTED_RANK = 100;

/** Where an author stands among publishers: quantizers by their order, then makers, then the rest. */
export function publisherRank(author: string): number {
  const index = HUB_QUANTIZERS.findIndex((quantizer) => quantizer.author === author);
  if (index >= 0) return index;
  return Object.hasOwn(HUB_MAKERS, author) ? MAKER_RANK : UNTRUSTED_RANK;
}

function makerName(organisation: string | undefined): string | undefined {
  return organisation !== undefined && Object.hasOwn(HUB_MAKERS, organisation) ? HUB_MAKERS[organisation] : undefined;
}

// ---- purposes -----------------------------------------------------------------------------------

export const PURPOSE_LABELS: Readonly<Record<ModelPurpose, string>> = {
  general: "Everyday assistant",
  coding: "Coding",
  agent: "Computer-use agent",
};

export function purposeLabel(purpose: ModelPurpose | undefined): string {
  return PURPOSE_LABELS[purpose ?? "general"];
}

// ---- small helpers ------------------------------------------------------------------------------

/** Two decimals, halves rounded upward: every gigabyte and billion-parameter figure here. */
export function round2(value: number): number {
  return Math.round(value * 100) / 100;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function text(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

function positiveNumber(value: unknown): number | undefined {
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? value : undefined;
}

function count(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

/** A field that may come as a list is taken as its first element. */
function first(value: unknown): unknown {
  return Array.isArray(value) ? (value[0] as unknown) : value;
}

function lastPart(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

// ---- repositories -------------------------------------------------------------------------------

const REPO_ID = /^[\w][\w.-]*\/[\w][\w.-]*$/;
const CHAT_PIPELINES = [
  "text-generation",
  "image-text-to-text",
  "any-to-any",
  "conversational",
  "visual-question-answering",
];
// Repositories that hold no chat model: embeddings, rankers, classifiers, speech, drafting models
// and test fixtures.
const NOT_CHAT =
  /embed|rerank|classif|guard\b|-tts|whisper|speech|[-_]asr\b|audio|dspark|draft|[-_]mtp([-_]|$)|eagle|for[-_]testing|tiny[-_]random/i;
const DRAFTING_ARCHITECTURE = /^(dflash|eagle\d*|mtp)$/i;
const MLX_IN_ID = /(^|[-_/])mlx([-_]|$)/i;
const MLX_NAME_QUANT = /[-_](\d-?bits?|bf16|fp16|f16)$/i;
const MLX_NAME_SUFFIX = /[-_]mlx$/i;
const GGUF_NAME_SUFFIX = /[-_.]gguf$/i;
const ORGANISATION_PREFIX = /^[A-Za-z0-9-]+_(?=[A-Za-z])/;
const GGUF_NAME_QUANT = /[-_](Q\d_K_[MSL]|Q\d_\d|Q\d_K|IQ\d_\w+|BF16|F16)$/i;
const SIZE_IN_NAME = /(?:^|[-_ ])(\d+(?:\.\d+)?)B(?:[-_ ]|$)/i;
const ACTIVE_IN_NAME = /\d+(?:\.\d+)?B[-_]A(\d+(?:\.\d+)?)B/i;
const EFFECTIVE_IN_NAME = /(?:^|[-_])E(\d+(?:\.\d+)?)B(?:[-_]|$)/i;
const NON_COMMERCIAL = /(^|[-_ ])nc([-_ ]|$)|non-?commercial|research|mnpl/i;
const AGENT_TAGS = ["computer-use", "computer-use-agent", "gui-agent", "cua", "os-agent"];
const AGENT_NAME = /computer[-_ ]?use|gui[-_ ]?agent|(^|[-_/ ])cua([-_ ]|$)|cowork|ui[-_]?tars|opencua/i;
const CODING_NAME = /cod(er|ing|e-)|devstral|starcoder/i;
const MIN_PARAMS_B = 0.1;

function tagsOf(answer: Record<string, unknown>): string[] {
  return Array.isArray(answer.tags) ? answer.tags.filter((tag): tag is string => typeof tag === "string") : [];
}

/** The format of a repository: GGUF when the hub read GGUF files in it, else MLX when it says so. */
function formatOf(answer: Record<string, unknown>, id: string): HubFormat {
  if (answer.gguf !== undefined && answer.gguf !== null) return "gguf";
  if (answer.library_name === "mlx" || tagsOf(answer).includes("mlx") || MLX_IN_ID.test(id)) return "mlx";
  return "gguf";
}

/** Whether a repository's answer describes a GGUF or an MLX repository. */
export function repoFormat(raw: unknown): HubFormat {
  const answer = isRecord(raw) ? raw : {};
  return formatOf(answer, text(answer.id) ?? "");
}

/** The hub's GGUF information, unless it describes a drafting model rather than a chat model. */
function ggufInfo(answer: Record<string, unknown>): Record<string, unknown> | undefined {
  if (!isRecord(answer.gguf)) return undefined;
  const architecture = text(answer.gguf.architecture);
  if (architecture !== undefined && DRAFTING_ARCHITECTURE.test(architecture)) return undefined;
  return answer.gguf;
}

function templateOf(answer: Record<string, unknown>): string | undefined {
  return isRecord(answer.gguf) ? text(answer.gguf.chat_template) : undefined;
}

function displayName(id: string, format: HubFormat): string {
  const last = lastPart(id);
  if (format === "mlx") return last.replace(MLX_NAME_QUANT, "").replace(MLX_NAME_SUFFIX, "");
  return last.replace(GGUF_NAME_SUFFIX, "").replace(ORGANISATION_PREFIX, "").replace(GGUF_NAME_QUANT, "");
}

function capabilitiesOf(template: string | undefined, pipeline: string | undefined): ModelCapability[] {
  const capabilities: ModelCapability[] = template !== undefined ? templateCapabilities(template) : [];
  if (pipeline === "image-text-to-text" || pipeline === "any-to-any") capabilities.push("vision");
  return capabilities;
}

function purposeOf(tags: string[], name: string, id: string, base: string | undefined): ModelPurpose {
  const agentTag = tags.some((tag) => AGENT_TAGS.includes(tag.toLowerCase()));
  if (agentTag || [name, id, base ?? ""].some((value) => AGENT_NAME.test(value))) return "agent";
  return CODING_NAME.test(name) ? "coding" : "general";
}

/** Whether a model's name or repository marks it as a computer-use agent, whatever its description says. */
export function agentByName(name: string, repo: string): boolean {
  return [name, repo].some((value) => AGENT_NAME.test(value));
}

function numberIn(pattern: RegExp, value: string): number | undefined {
  const match = pattern.exec(value);
  return match?.[1] !== undefined ? Number(match[1]) : undefined;
}

/** The record of one repository, or undefined when the library does not offer it. */
export function toHubRepo(raw: unknown): HubRepo | undefined {
  if (!isRecord(raw)) return undefined;
  const id = text(raw.id);
  if (id === undefined || !REPO_ID.test(id)) return undefined;
  const author = text(raw.author) ?? id.slice(0, id.indexOf("/"));
  const template = templateOf(raw);
  const pipeline = text(raw.pipeline_tag);

  if (pipeline !== undefined && !CHAT_PIPELINES.includes(pipeline)) return undefined;
  if (raw.gguf !== undefined && raw.gguf !== null && !template) return undefined;
  if (NOT_CHAT.test(id)) return undefined;

  const format = formatOf(raw, id);
  const name = displayName(id, format);
  const card = isRecord(raw.cardData) ? raw.cardData : {};
  const base = text(first(card.base_model));
  const baseOrg = base?.includes("/") ? base.slice(0, base.indexOf("/")) : undefined;
  const info = ggufInfo(raw);

  const total = positiveNumber(info?.total);
  const totalParamsB = total !== undefined ? round2(total / 1e9) : numberIn(SIZE_IN_NAME, name);
  if (totalParamsB !== undefined && totalParamsB < MIN_PARAMS_B) return undefined;

  let license = text(first(card.license)) ?? "unknown";
  if (license === "other") license = text(card.license_name) ?? "other";

  const baseName = base !== undefined ? lastPart(base) : undefined;
  const repo: HubRepo = {
    id,
    author,
    name,
    maker: makerName(baseOrg) ?? makerName(author) ?? baseOrg ?? author,
    format,
    trusted: publisherRank(author) < UNTRUSTED_RANK,
    knownMaker:
      baseOrg !== undefined ? makerName(baseOrg) !== undefined : base === undefined && makerName(author) !== undefined,
    baseKey: format === "mlx" ? `${id.toLowerCase()}#mlx` : (baseName ?? name).toLowerCase(),
    variant: baseName !== undefined && baseName.toLowerCase() !== name.toLowerCase(),
    capabilities: capabilitiesOf(template, pipeline),
    license,
    commercialUse: !NON_COMMERCIAL.test(license),
    purpose: purposeOf(tagsOf(raw), name, id, base),
    downloads: count(raw.downloads),
    likes: count(raw.likes),
  };
  const activeParamsB = numberIn(ACTIVE_IN_NAME, name) ?? numberIn(EFFECTIVE_IN_NAME, name);
  const architecture = text(info?.architecture);
  const contextMax = positiveNumber(info?.context_length);
  const createdAt = text(raw.createdAt);
  if (totalParamsB !== undefined) repo.totalParamsB = totalParamsB;
  if (activeParamsB !== undefined) repo.activeParamsB = activeParamsB;
  if (architecture !== undefined) repo.architecture = architecture;
  if (contextMax !== undefined) repo.contextMax = contextMax;
  if (createdAt !== undefined) repo.createdAt = createdAt;
  return repo;
}

// ---- lists --------------------------------------------------------------------------------------

const VARIANT_PENALTY = 1000;

function mergeScore(repo: HubRepo): number {
  return (repo.variant ? VARIANT_PENALTY : 0) + publisherRank(repo.author);
}

/**
 * The curated list: uploads of one model merged into the record of its best publisher (with the
 * downloads of all of them), trusted publishers only, known makers first and then the most used.
 */
export function curateList(records: readonly HubRepo[]): HubRepo[] {
  const merged = new Map<string, HubRepo>();
  for (const record of records) {
    const kept = merged.get(record.baseKey);
    if (kept === undefined) {
      merged.set(record.baseKey, record);
      continue;
    }
    const winner = mergeScore(record) < mergeScore(kept) ? record : kept;
    merged.set(record.baseKey, {
      ...winner,
      downloads: kept.downloads + record.downloads,
      likes: Math.max(kept.likes, record.likes),
    });
  }
  return [...merged.values()]
    .filter((repo) => repo.trusted)
    .sort((a, b) => Number(b.knownMaker) - Number(a.knownMaker) || b.downloads - a.downloads);
}

/** Search results: trusted publishers first, then the most used. */
export function sortResults(records: readonly HubRepo[]): HubRepo[] {
  return [...records].sort((a, b) => Number(b.trusted) - Number(a.trusted) || b.downloads - a.downloads);
}

// ---- versions -----------------------------------------------------------------------------------

const GGUF_FILE = /\.gguf$/i;
const NOT_A_MODEL_FILE = /(^|[-_./])(mmproj|mtp|dflash|draft|eagle\d*|imatrix)([-_.]|$)/i;
const SPLIT_SUFFIX = /-(\d{5})-of-(\d{5})\.gguf$/i;
const PATH_PART = /^[\w][\w.-]{0,254}$/;
const MAX_PATH_PARTS = 3;
const QUANT =
  /(?:^|[-_.])((?:UD-)?(?:IQ\d_(?:XXS|XS|S|M|NL)(?:_XL)?|Q\d_K_(?:XL|XS|S|M|L)|Q\d_K|Q\d_[01]|TQ\d_\d|MXFP4(?:_MOE)?|BF16|F16|F32))(?=[-.]|$)/i;
const PROJECTOR = /(^|[-_./])mmproj[^/]*\.gguf$/i;
const PROJECTOR_PREFERENCE = ["Q8_0", "F16", "BF16"];
// Smaller than this share of the largest version, a quantisation loses too much to be offered.
const SMALLEST_SHARE = 20;

/** A path of at most three parts that stays inside the model's folder. */
function safePath(path: string): boolean {
  const parts = path.split("/");
  return parts.length <= MAX_PATH_PARTS && parts.every((part) => PATH_PART.test(part) && !part.includes(".."));
}

function sizeOf(sibling: HubSibling): number {
  return count(sibling.lfs?.size ?? sibling.size);
}

const HEX_DIGEST = /^[0-9a-f]{64}$/i;

function digestOf(sibling: HubSibling): string | null {
  return text(sibling.lfs?.sha256) ?? null;
}

/**
 * The digest the hub lists for each file of a repository (its LFS object id, the file's SHA-256), by
 * path in lower case; null for a file listed without one.
 */
export function listedDigests(siblings: unknown): Map<string, string | null> {
  const digests = new Map<string, string | null>();
  for (const sibling of siblingList(siblings)) {
    const digest = digestOf(sibling);
    digests.set(sibling.rfilename, digest !== null && HEX_DIGEST.test(digest) ? digest.toLowerCase() : null);
  }
  return digests;
}

/** The quantisation a GGUF file's name shows, upper-cased; "GGUF" when it shows none. */
export function quantOf(path: string): string {
  return QUANT.exec(lastPart(path))?.[1]?.toUpperCase() ?? "GGUF";
}

function siblingList(siblings: unknown): HubSibling[] {
  if (!Array.isArray(siblings)) return [];
  return siblings.filter(
    (sibling): sibling is HubSibling => isRecord(sibling) && typeof sibling.rfilename === "string",
  );
}

function versionOf(files: HubSibling[]): HubVersion | undefined {
  files.sort((a, b) => a.rfilename.localeCompare(b.rfilename));
  const firstPath = files[0]!.rfilename;
  const split = SPLIT_SUFFIX.exec(firstPath);
  // A split model is offered only with all of its parts.
  if (split !== null && (Number(split[1]) !== 1 || files.length !== Number(split[2]))) return undefined;
  const sizeBytes = files.reduce((sum, file) => sum + sizeOf(file), 0);
  const quant = quantOf(firstPath);
  if (sizeBytes === 0 || quant === "F32") return undefined;
  const paths = files.map((file) => file.rfilename);
  if (files.length === 1) return { quant, paths, sizeBytes, sha256: digestOf(files[0]!) };
  return { quant, paths, sizeBytes, sha256: null, sizes: files.map(sizeOf), fileSha256: files.map(digestOf) };
}

/** The GGUF versions of a repository, smallest first. */
export function ggufVersions(siblings: unknown): HubVersion[] {
  const groups = new Map<string, HubSibling[]>();
  for (const sibling of siblingList(siblings)) {
    const path = sibling.rfilename;
    if (!GGUF_FILE.test(path) || NOT_A_MODEL_FILE.test(path) || !safePath(path)) continue;
    const key = path.replace(SPLIT_SUFFIX, "");
    const group = groups.get(key);
    if (group === undefined) groups.set(key, [sibling]);
    else group.push(sibling);
  }
  const versions = [...groups.values()].map(versionOf).filter((version) => version !== undefined);

  // Two versions must not share a label: all but the last of a shared label take their file name.
  for (const version of versions) {
    if (versions.some((other) => other !== version && other.quant === version.quant)) {
      version.quant = lastPart(version.paths[0]!).replace(GGUF_FILE, "");
    }
  }

  const largest = Math.max(0, ...versions.map((version) => version.sizeBytes));
  return versions
    .filter((version) => version.sizeBytes * SMALLEST_SHARE >= largest)
    .sort((a, b) => a.sizeBytes - b.sizeBytes);
}

/** The projector file that lets a GGUF model read pictures, when the repository has one. */
export function visionAddOn(siblings: unknown): VisionAddOn | undefined {
  const candidates = siblingList(siblings).filter(
    (sibling) => PROJECTOR.test(sibling.rfilename) && safePath(sibling.rfilename) && digestOf(sibling) !== null,
  );
  if (candidates.length === 0) return undefined;
  const preferred = PROJECTOR_PREFERENCE.map((quant) =>
    candidates.find((sibling) => quantOf(sibling.rfilename) === quant),
  ).find((sibling) => sibling !== undefined);
  const chosen =
    preferred ?? candidates.reduce((small, sibling) => (sizeOf(sibling) < sizeOf(small) ? sibling : small));
  const file = lastPart(chosen.rfilename);
  const addOn: VisionAddOn = { file, sizeBytes: sizeOf(chosen), sha256: digestOf(chosen) };
  if (chosen.rfilename !== file) addOn.path = chosen.rfilename;
  return addOn;
}

const MLX_FILE = /^([\w][\w.-]{0,254}\.(safetensors|json|jinja|model|tiktoken)|merges\.txt|vocab\.txt)$/i;
const MLX_SKIPPED_FILES = ["model.json", "readme.md", ".gitattributes"];
const MLX_SKIPPED_PREFIXES = /^(LICENSE|USE_POLICY|NOTICE)/i;
const WEIGHTS = /\.safetensors$/i;

/** The files an MLX model needs, or undefined when the repository cannot be run as one. */
export function mlxFiles(siblings: unknown): MlxFileSet | undefined {
  const all = siblingList(siblings);
  // Python files mean the model needs code of its own, which the MLX server will not run.
  if (all.some((sibling) => /\.py$/i.test(sibling.rfilename))) return undefined;
  const files = all.filter(({ rfilename: name }) => {
    if (name.includes("/") || name.includes("..") || !MLX_FILE.test(name)) return false;
    return !MLX_SKIPPED_FILES.includes(name.toLowerCase()) && !MLX_SKIPPED_PREFIXES.test(name);
  });
  const weights = files.filter((file) => WEIGHTS.test(file.rfilename));
  const others = files.filter((file) => !WEIGHTS.test(file.rfilename));
  if (weights.length === 0 || !others.some((file) => file.rfilename === "config.json")) return undefined;

  const byName = (a: HubSibling, b: HubSibling) => a.rfilename.localeCompare(b.rfilename);
  const ordered = [...others.sort(byName), ...weights.sort(byName)];
  const sizes = ordered.map(sizeOf);
  return {
    paths: ordered.map((file) => file.rfilename),
    sizes,
    sha256: ordered.map((file) => {
      const digest = text(file.lfs?.sha256);
      return digest !== undefined && HEX_DIGEST.test(digest) ? digest.toLowerCase() : null;
    }),
    sizeBytes: sizes.reduce((sum, size) => sum + size, 0),
  };
}

/** The quantisation an MLX repository's name shows: "4-bit", "BF16", "F16", or "MLX". */
export function mlxQuant(id: string): string {
  const name = lastPart(id);
  const bits = /(?:^|[-_])(\d)-?bits?(?:[-_]|$)/i.exec(name);
  if (bits !== null) return `${bits[1]}-bit`;
  if (/(?:^|[-_])bf16(?:[-_]|$)/i.test(name)) return "BF16";
  if (/(?:^|[-_])fp?16(?:[-_]|$)/i.test(name)) return "F16";
  return "MLX";
}

/** Bits per weight of an MLX quantisation label; a plain MLX upload is taken as 4-bit. */
export function mlxBits(label: string): number {
  const bits = /^(\d)-bit$/.exec(label);
  if (bits !== null) return Number(bits[1]) + 0.5;
  return label === "MLX" ? 4.5 : 16;
}

// ---- details ------------------------------------------------------------------------------------

const KV_CONTEXT = 8192;

/**
 * The details of one repository from its details answer, with the metadata of its first GGUF
 * file's header or the texts of an MLX repository when they were read.
 */
export function buildDetails(raw: unknown, meta?: Map<string, GgufValue>, texts?: MlxTexts): HubDetails {
  const answer = isRecord(raw) ? raw : {};
  const id = text(answer.id) ?? "";
  const siblings = answer.siblings;

  if (repoFormat(answer) === "mlx") {
    const files = mlxFiles(siblings);
    const details: HubDetails = {
      versions:
        files === undefined
          ? []
          : [
              {
                quant: mlxQuant(id),
                paths: files.paths,
                sizeBytes: files.sizeBytes,
                sha256: null,
                sizes: files.sizes,
                fileSha256: files.sha256,
              },
            ],
    };
    if (texts === undefined) return details;
    const config = texts.config !== undefined ? mlxConfigInfo(texts.config) : { vision: false };
    if (config.kvCacheGBPer8k !== undefined) details.kvCacheGBPer8k = config.kvCacheGBPer8k;
    if (config.contextMax !== undefined) details.contextMax = config.contextMax;
    if (config.architecture !== undefined) details.architecture = config.architecture;
    const capabilities: ModelCapability[] = templateCapabilities(texts.template ?? "");
    if (config.vision || answer.pipeline_tag === "image-text-to-text") capabilities.push("vision");
    details.capabilities = capabilities;
    return details;
  }

  const details: HubDetails = { versions: ggufVersions(siblings) };
  const vision = visionAddOn(siblings);
  if (vision !== undefined) details.vision = vision;
  const info = ggufInfo(answer);
  let contextMax = positiveNumber(info?.context_length);
  let architecture = text(info?.architecture);
  if (meta !== undefined) {
    const summary = ggufSummary(meta);
    const kvGB = kvGigabytes(summary, KV_CONTEXT);
    if (kvGB !== undefined) details.kvCacheGBPer8k = round2(kvGB);
    if (summary.experts !== undefined && summary.experts > 0 && summary.expertsUsed !== undefined) {
      details.expertShare = summary.expertsUsed / summary.experts;
    }
    contextMax ??= summary.contextLength;
    architecture ??= summary.architecture;
  }
  if (contextMax !== undefined) details.contextMax = contextMax;
  if (architecture !== undefined) details.architecture = architecture;
  return details;
}

// ---- catalogue entries --------------------------------------------------------------------------

const DEFAULT_PARAMS_B = 7;
const SMALL_MODEL_PARAMS_B = 4;
const SMALL_MODEL_BITS = 8.6;
const LARGER_MODEL_BITS = 5.3;
const ESTIMATED_QUANT = "Q4_K_M";
const MAX_ID_LENGTH = 100;
const KEPT_ID_LENGTH = 91;
const DAY_MS = 24 * 60 * 60 * 1000;
const ABILITIES: [ModelCapability, string][] = [
  ["tools", "uses tools such as web search"],
  ["thinking", "can think before answering"],
  ["vision", "reads images"],
  ["completion", "completes code"],
];
const KINDS: Record<ModelPurpose, string> = {
  general: "model",
  coding: "coding model",
  agent: "computer-use agent (it acts on a screen; not for everyday chat)",
};

/** The bits per weight a quantisation is assumed to keep when its size is not known yet. */
function targetBits(totalParamsB: number): number {
  return totalParamsB <= SMALL_MODEL_PARAMS_B ? SMALL_MODEL_BITS : LARGER_MODEL_BITS;
}

/** A model id from the repository and quantisation, kept to 100 characters and stable. */
export function hubModelId(repoId: string, quant: string): string {
  const id = `${repoId.replace("/", "-")}-${quant}`
    .toLowerCase()
    .replace(/[^a-z0-9._-]+/g, "-")
    .replace(/^[^a-z0-9]+/, "");
  if (id.length <= MAX_ID_LENGTH) return id;
  let hash = 0;
  for (let index = 0; index < id.length; index++) hash = (hash * 31 + id.charCodeAt(index)) >>> 0;
  return `${id.slice(0, KEPT_ID_LENGTH)}-${hash.toString(36)}`;
}

function sizeText(billions: number): string {
  const rounded = billions >= 10 ? Math.round(billions) : Math.round(billions * 10) / 10;
  return `${rounded}B`;
}

function sizePhrase(repo: HubRepo, total: number, active: number): string {
  if (repo.totalParamsB === undefined) return "";
  if (/(?:^|[-_])E\d+(?:\.\d+)?B(?:[-_]|$)/i.test(repo.name)) return `${sizeText(active)} (effective size)`;
  if (active < 0.6 * total) return `${sizeText(total)} mixture-of-experts (about ${sizeText(active)} active)`;
  return sizeText(total);
}

function summaryOf(repo: HubRepo, total: number, active: number, capabilities: ModelCapability[]): string {
  const size = sizePhrase(repo, total, active);
  const abilities = ABILITIES.filter(([capability]) => capabilities.includes(capability)).map(([, words]) => words);
  const joined = listed(abilities);
  const that = joined !== "" ? ` that ${joined}` : "";
  return `A ${size !== "" ? size + " " : ""}${KINDS[repo.purpose]} by ${repo.maker}${that}.`;
}

function recency(createdAt: string | undefined, now: number): number {
  const created = createdAt !== undefined ? Date.parse(createdAt) : Number.NaN;
  const ageDays = Number.isNaN(created) ? 1000 : (now - created) / DAY_MS;
  if (ageDays < 200) return 1;
  return ageDays < 400 ? 0.5 : 0;
}

/**
 * The catalogue entry of one version of a repository. Without a version, an estimated one of the
 * usual quantisation stands in, so that the library can rate a model before its files are known.
 */
export function catalogEntry(
  repo: HubRepo,
  version?: HubVersion,
  details?: HubDetails,
  bits?: number,
  now: number = Date.now(),
): CatalogModel {
  const total = repo.totalParamsB ?? DEFAULT_PARAMS_B;
  const mlx = repo.format === "mlx";
  const chosen = version ?? estimatedVersion(repo, total, bits);

  const active =
    repo.activeParamsB ??
    (details?.expertShare !== undefined ? round2(total * (0.05 + 0.95 * details.expertShare)) : total);
  const activeParamsB = Math.min(active, total);

  let capabilities: ModelCapability[];
  if (mlx && details?.capabilities !== undefined) {
    capabilities = [...details.capabilities];
  } else {
    capabilities = repo.capabilities.filter((capability) => capability !== "vision" || details === undefined);
    if (details?.vision !== undefined && !capabilities.includes("vision")) capabilities.push("vision");
  }

  const several = chosen.paths.length > 1;
  const contextMax = details?.contextMax ?? repo.contextMax;
  const architecture = details?.architecture ?? repo.architecture;
  const size = total ** 0.4 * activeParamsB ** 0.6;
  const extras = (repo.capabilities.includes("tools") ? 0 : -2) + (repo.capabilities.includes("vision") ? 0.5 : 0);
  const hf = { author: repo.author, trusted: repo.trusted, downloads: repo.downloads, likes: repo.likes };

  return {
    ...(mlx ? { format: "mlx" as const } : {}),
    ...(several && chosen.sizes !== undefined ? { fileSizes: chosen.sizes } : {}),
    ...(several && chosen.fileSha256 !== undefined ? { fileSha256: chosen.fileSha256 } : {}),
    id: hubModelId(repo.id, mlx ? "mlx" : chosen.quant),
    name: repo.name,
    family: repo.baseKey,
    roles: ["chat"],
    purpose: repo.purpose,
    summary: summaryOf(repo, total, activeParamsB, capabilities),
    capabilities,
    ...(details?.vision !== undefined ? { vision: details.vision } : {}),
    ...(contextMax !== undefined ? { contextMax } : {}),
    ...(architecture !== undefined ? { architecture } : {}),
    publisher: repo.maker,
    fim: false,
    repo: repo.id,
    files: chosen.paths.map(lastPart),
    ...(chosen.paths.some((path) => path.includes("/")) ? { paths: chosen.paths } : {}),
    sizeBytes: chosen.sizeBytes,
    sizeGB: round2(chosen.sizeBytes / 1e9),
    sha256: chosen.sha256,
    quant: chosen.quant,
    totalParamsB: total,
    activeParamsB,
    contextDefault: KV_CONTEXT,
    kvCacheGBPer8k: details?.kvCacheGBPer8k ?? round2(active < 0.6 * total ? 0.6 : Math.min(2.5, 0.08 * total)),
    license: repo.license,
    commercialUse: repo.commercialUse,
    quality: round2(Math.log2(size + 1) + recency(repo.createdAt, now) + extras),
    tags: [],
    hf: repo.createdAt !== undefined ? { ...hf, createdAt: repo.createdAt } : hf,
  };
}

function estimatedVersion(repo: HubRepo, total: number, bits: number | undefined): HubVersion {
  const mlx = repo.format === "mlx";
  const quant = mlx ? mlxQuant(repo.id) : ESTIMATED_QUANT;
  const bitsPerWeight = mlx ? mlxBits(quant) : (bits ?? targetBits(total));
  return {
    quant,
    paths: mlx ? ["config.json"] : [`${repo.name}.gguf`],
    sizeBytes: Math.round((total * 1e9 * bitsPerWeight) / 8),
    sha256: null,
  };
}

// ---- choosing a version -------------------------------------------------------------------------

const LEGACY_QUANTS = ["Q4_0", "Q4_1", "Q5_0", "Q5_1"];
const MIN_BITS = 3;
const UNKNOWN_SIZE_BITS = 5;

/**
 * The version to offer first: the largest that keeps the usual bits per weight among those that
 * run comfortably here, else among those that fit at all, else the smallest.
 */
export function chooseVersion(
  versions: readonly HubVersion[],
  totalParamsB: number | undefined,
  rating: (version: HubVersion) => FitRating,
): HubVersion | undefined {
  if (versions.length === 0) return undefined;
  const bitsOf = (version: HubVersion) =>
    totalParamsB !== undefined ? (version.sizeBytes * 8) / (totalParamsB * 1e9) : UNKNOWN_SIZE_BITS;
  const target = targetBits(totalParamsB ?? DEFAULT_PARAMS_B) + 0.05;

  const pick = (list: HubVersion[]): HubVersion | undefined => {
    const inRange = list.filter((version) => bitsOf(version) >= MIN_BITS && bitsOf(version) <= target);
    const modern = inRange.filter((version) => !LEGACY_QUANTS.includes(version.quant));
    const candidates = modern.length > 0 ? modern : inRange;
    if (candidates.length > 0) {
      return candidates.reduce((large, version) => (version.sizeBytes >= large.sizeBytes ? version : large));
    }
    return list.find((version) => bitsOf(version) > target);
  };

  const sorted = [...versions].sort((a, b) => a.sizeBytes - b.sizeBytes);
  const rated = sorted.map((version) => ({ version, rating: rating(version) }));
  return (
    pick(rated.filter((entry) => entry.rating === "comfortable").map((entry) => entry.version)) ??
    pick(rated.filter((entry) => entry.rating !== "no").map((entry) => entry.version)) ??
    sorted[0]
  );
}

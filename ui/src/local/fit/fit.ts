// Whether a model fits this computer and how fast it will answer. Model sizes and memory budgets
// are decimal gigabytes; the profile's memory and video memory are binary gigabytes and are
// converted on use. Token generation is bound by memory bandwidth (each token reads the model's
// active weights once); reading the prompt is bound by compute. Speeds measured while chatting
// replace the estimates once they exist.

import { bytesText, roundedDurationText } from "../../lib/format";
import { productName } from "../../lib/product";
import { BYTES_PER_GIB, roundToTenth } from "./bandwidth";
import type { CatalogModel, ModelRole } from "./catalog";
import type { HardwareProfile, Placement, SpeedRecord } from "./hardwareTypes";

/** The catalogue fields the estimates read. */
export type FitModel = Pick<
  CatalogModel,
  | "id"
  | "name"
  | "roles"
  | "sizeGB"
  | "kvCacheGBPer8k"
  | "totalParamsB"
  | "activeParamsB"
  | "contextMax"
  | "quality"
  | "commercialUse"
  | "quant"
  | "format"
  | "purpose"
  | "vision"
  | "family"
>;

export type BudgetKind = "cpu" | "gpu" | "apple";

/** Where models may live on this computer and how fast that memory is read. */
export interface MemoryBudget {
  kind: BudgetKind;
  /** Memory a model may occupy in its main place. */
  primaryGB: number;
  primaryBandwidth: number;
  /** RAM usable beyond a graphics card's memory; 0 except for "gpu". */
  spillGB: number;
  cpuBandwidth: number;
  /** "cpu" only: the largest model run on the processor. */
  maxModelGB?: number;
  /** "apple" only: the GPU working set was reported by the system. */
  measured?: boolean;
}

export type AssessmentStatus = "compatible" | "slow" | "incompatible" | "recommended";

export interface Assessment {
  modelId: string;
  /** The memory the model needs, one decimal. */
  requiredGB: number;
  recommendedFor: ModelRole[];
  /** The speeds come from a measurement, not an estimate. */
  measured: boolean;
  estTokPerSec: number;
  estPromptTokPerSec: number;
  firstWordsSec: number;
  placement: Placement;
  status: AssessmentStatus;
  reason?: string;
  fastest?: boolean;
}

export interface AssessOptions {
  /** The context, in tokens, the memory need is worked out for. */
  contextSize: number;
  /** Models already on disk: they need no free disk space. */
  installedIds?: readonly string[];
  /** Rank for speed: processor penalties in the estimates and a time limit for the first words. */
  fastBest?: boolean;
  /** Assessing downloaded models: no commercial-use or comfort filter when ranking. */
  downloaded?: boolean;
}

export interface RateOptions extends AssessOptions {
  /** Whether models may use the graphics card or unified memory (default true). */
  useGpu?: boolean;
}

export const MODEL_OVERHEAD_GB = 0.5;
const GPU_RESERVE_GB = 0.5;
/** The share of the memory bandwidth that token generation achieves. */
export const BANDWIDTH_EFFICIENCY = 0.6;
const CPU_MODEL_SHARE = 0.4;
const DISK_FACTOR = 1.05;
const MIN_SPEED: Record<ModelRole, number> = { autocomplete: 15, chat: 5 };
const QUICK_THRESHOLD = 1.15;
const SMALLEST_CONTEXT = 4096;
const AUTO_CONTEXTS = [32768, 16384, 8192];
const AUTO_CONTEXT_CAP = 8192;
const OFFERED_CONTEXTS = [4096, 8192, 16384, 32768, 65536, 131072];
const OFFERED_CONTEXT_CAP = 32768;
/** Share of the model memory a chosen context may fill and still count as a comfortable fit. */
const CONTEXT_COMFORT = 0.85;
/** The prompt and answer of a typical message, for the time estimates. */
const TYPICAL_PROMPT_TOKENS = 800;
const TYPICAL_ANSWER_TOKENS = 300;

const DECIMAL_PER_BINARY_GB = BYTES_PER_GIB / 1e9;

// ---- display forms ------------------------------------------------------------------------------------

/** Gigabytes as shown: whole from 10 up, else with one decimal. */
export function gbText(gb: number): string {
  return gb >= 10 ? String(Math.round(gb)) : roundToTenth(gb).toFixed(1);
}

// Below this many gigabytes one decimal would read "0.0 GB"; such sizes are written in smaller units.
const SMALLEST_GB_SHOWN = 0.1;

/** An amount of gigabytes with its unit: "3.2 GB", "12 GB", and below 0.1 GB "42 MB". */
export function gbAmountText(gb: number): string {
  return gb < SMALLEST_GB_SHOWN ? bytesText(gb * 1e9) : `${gbText(gb)} GB`;
}

/**
 * A model's download size with its unit; below 0.1 GB from its bytes, since its gigabytes are
 * rounded to two decimals and a file of a few megabytes would read as nothing.
 */
export function modelSizeText(model: Pick<CatalogModel, "sizeBytes" | "sizeGB">): string {
  return model.sizeGB < SMALLEST_GB_SHOWN ? bytesText(model.sizeBytes) : `${gbText(model.sizeGB)} GB`;
}

/** Tokens a second as shown: one decimal below 1, else whole. */
export function tokPerSecText(rate: number): string {
  return rate < 1 ? roundToTenth(rate).toFixed(1) : String(Math.round(rate));
}

// ---- memory budget ------------------------------------------------------------------------------------

function ramGB(profile: HardwareProfile): number {
  return profile.memory.totalGB * DECIMAL_PER_BINARY_GB;
}

function cpuBudget(profile: HardwareProfile, freeRam: number): MemoryBudget {
  const bandwidth = profile.memory.bandwidthGBs;
  return {
    kind: "cpu",
    primaryGB: freeRam,
    primaryBandwidth: bandwidth,
    spillGB: 0,
    cpuBandwidth: bandwidth,
    maxModelGB: ramGB(profile) * CPU_MODEL_SHARE,
  };
}

/** Where models may live: the processor's RAM, a graphics card (with RAM beyond it), or unified memory. */
export function modelBudget(profile: HardwareProfile, useGpu: boolean): MemoryBudget {
  const ram = ramGB(profile);
  const osReserve = Math.min(4, Math.max(1.5, ram * 0.4));
  const freeRam = Math.max(0, ram - osReserve);
  if (!useGpu) return cpuBudget(profile, freeRam);
  if (profile.unifiedMemory) {
    const workingSet = profile.gpuWorkingSetGB;
    return {
      kind: "apple",
      measured: workingSet !== undefined,
      primaryGB: (workingSet ?? ram * 0.7) * 0.97,
      primaryBandwidth: profile.gpus[0]?.bandwidthGBs ?? profile.memory.bandwidthGBs,
      spillGB: 0,
      cpuBandwidth: profile.memory.bandwidthGBs,
    };
  }
  let card: HardwareProfile["gpus"][number] | undefined;
  for (const gpu of profile.gpus) {
    if (gpu.integrated || gpu.vendor === "apple" || gpu.vramGB === null || gpu.vramGB < 2) continue;
    if (!card || gpu.vramGB > (card.vramGB ?? 0)) card = gpu;
  }
  if (!card || card.vramGB === null) return cpuBudget(profile, freeRam);
  return {
    kind: "gpu",
    primaryGB: card.vramGB * DECIMAL_PER_BINARY_GB - GPU_RESERVE_GB,
    primaryBandwidth: card.bandwidthGBs ?? 300,
    spillGB: freeRam,
    cpuBandwidth: profile.memory.bandwidthGBs,
  };
}

/** The largest model that runs comfortably: leaves room for the system and other programs. */
export function comfortLimitGB(budget: MemoryBudget): number {
  const share = budget.kind === "apple" ? (budget.measured ? 1 : 0.9) : 0.75;
  return Math.min(budget.maxModelGB ?? Infinity, budget.primaryGB * share);
}

/** The model manager's memory for models. */
export function primaryMemoryGB(profile: HardwareProfile, useGpu: boolean): number {
  return modelBudget(profile, useGpu).primaryGB;
}

export function modelsBandwidth(profile: HardwareProfile, useGpu: boolean): number {
  return modelBudget(profile, useGpu).primaryBandwidth;
}

/** Whether a model needing `neededGB` still fits beside the models loaded with `loadedGB`. */
export function fitsBeside(profile: HardwareProfile, useGpu: boolean, loadedGB: number, neededGB: number): boolean {
  return loadedGB + neededGB <= primaryMemoryGB(profile, useGpu);
}

/** The memory a model takes with `context` tokens: weights, context cache and engine overhead. */
export function memoryNeededGB(
  model: Pick<FitModel, "sizeGB" | "kvCacheGBPer8k" | "vision">,
  context: number,
  withVision = false,
): number {
  const need = model.sizeGB + (model.kvCacheGBPer8k * context) / 8192 + MODEL_OVERHEAD_GB;
  // The projector's weights, and the room its picture work takes.
  return withVision && model.vision ? need + model.vision.sizeBytes / 1e9 + 2 : need;
}

// ---- speed --------------------------------------------------------------------------------------------

export interface CpuPenalty {
  read: number;
  write: number;
}

/**
 * How much slower a model works on the processor than the bandwidth alone says. A mixture of
 * experts reads scattered experts, which the processor's caches handle badly.
 */
export function cpuPenalty(model: Pick<FitModel, "activeParamsB" | "totalParamsB">, onCpu: boolean): CpuPenalty {
  if (!onCpu) return { read: 1, write: 1 };
  return model.activeParamsB < model.totalParamsB ? { read: 0.3, write: 0.6 * 0.7 } : { read: 1, write: 0.6 };
}

/** Seconds until the first words of an answer to a typical prompt. */
export function firstWordsSeconds(promptTokPerSec: number): number {
  return TYPICAL_PROMPT_TOKENS / Math.max(0.1, promptTokPerSec);
}

/** Seconds for a typical message: its first words, then a typical answer. */
export function turnSeconds(assessment: Assessment): number {
  return (
    firstWordsSeconds(assessment.estPromptTokPerSec) + TYPICAL_ANSWER_TOKENS / Math.max(0.1, assessment.estTokPerSec)
  );
}

export function speedSummary(assessment: Assessment): string {
  return `first words in ~${roundedDurationText(assessment.firstWordsSec)}, then ~${tokPerSecText(assessment.estTokPerSec)} tokens/s`;
}

/** Whether answers come quickly enough to chat with. */
export function runsWell(assessment: Assessment): boolean {
  if (assessment.status === "incompatible" || assessment.status === "slow") return false;
  const minimum = assessment.placement === "cpu" ? 6 : 5;
  return assessment.firstWordsSec <= 30 && assessment.estTokPerSec >= minimum;
}

function counts(record: SpeedRecord, isMlx: boolean): boolean {
  return (record.backend === "mlx") === isMlx;
}

function newestFirst(records: SpeedRecord[]): SpeedRecord[] {
  return [...records].sort((a, b) => (a.at < b.at ? 1 : a.at > b.at ? -1 : 0));
}

function records(profile: HardwareProfile): SpeedRecord[] {
  return Object.values(profile.benchmarks ?? {});
}

/** The effective bandwidth measured with other models here, preferring one of the same quantisation. */
function measuredBandwidth(
  profile: HardwareProfile,
  placement: Placement,
  quant: string | undefined,
  isMlx: boolean,
): number | undefined {
  const measured = newestFirst(
    records(profile).filter(
      (record) => counts(record, isMlx) && record.placement === placement && record.effectiveBandwidthGBs > 0,
    ),
  );
  return (measured.find((record) => record.quant === quant) ?? measured[0])?.effectiveBandwidthGBs;
}

/** The prompt speed per billion active parameters measured here, with the processor penalty taken out. */
function measuredPromptCoefficient(profile: HardwareProfile, placement: Placement, isMlx: boolean): number | undefined {
  const record = newestFirst(
    records(profile).filter(
      (record) =>
        counts(record, isMlx) &&
        record.placement === placement &&
        (record.promptTokPerSec ?? 0) > 0 &&
        (record.activeParamsB ?? 0) > 0,
    ),
  )[0];
  if (!record || record.activeParamsB === undefined) return undefined;
  const active = record.activeParamsB;
  const penalty = cpuPenalty(
    { activeParamsB: active, totalParamsB: record.totalParamsB ?? active },
    placement === "cpu",
  );
  return (record.promptTokPerSec * active) / penalty.read;
}

/** The threads the engine computes with: what the backend starts it with, where it says. */
function physicalCores(profile: HardwareProfile): number {
  const { cores, threads, engineThreads } = profile.cpu;
  if (engineThreads !== undefined && engineThreads > 0) return engineThreads;
  if (cores > 0 && cores < threads) return cores;
  // The core count equals the thread count where it was not known; x64 processors run two
  // threads per core.
  return Math.max(1, profile.arch === "x64" && threads >= 4 ? Math.round(threads / 2) : threads);
}

function estimatedPromptCoefficient(profile: HardwareProfile, budget: MemoryBudget, placement: Placement): number {
  if (placement === "cpu") return 45 * physicalCores(profile);
  return (budget.kind === "apple" ? 20 : 40) * budget.primaryBandwidth;
}

// ---- assessment ---------------------------------------------------------------------------------------

/** Why a model cannot serve as an assistant at all, or undefined. */
export function unsuitableReason(model: Pick<FitModel, "totalParamsB" | "contextMax">): string | undefined {
  if (model.totalParamsB > 0 && model.totalParamsB < 0.1)
    return "A test model for engine developers: it answers nonsense";
  if (model.contextMax !== undefined && model.contextMax < SMALLEST_CONTEXT) {
    return `Holds only ${Math.round(model.contextMax / 1024)}K tokens: ${productName} needs at least 4K for its instructions and an answer`;
  }
  return undefined;
}

export function tooBigReason(need: number, profile: HardwareProfile, budget: MemoryBudget): string {
  const needs = `Needs ~${gbAmountText(need)}`;
  if (budget.kind === "apple") {
    return `${needs}; this Mac gives models about ${gbText(budget.primaryGB)} GB of its ${gbText(profile.memory.totalGB)} GB unified memory`;
  }
  if (budget.kind === "gpu") {
    return `${needs}; the graphics card and RAM have about ${gbText(budget.primaryGB + budget.spillGB)} GB for models`;
  }
  return `${needs} RAM; this PC has about ${gbText(budget.primaryGB)} GB free for models`;
}

function slowestAllowed(model: FitModel): number {
  const speeds = model.roles.map((role) => MIN_SPEED[role]);
  return speeds.length > 0 ? Math.min(...speeds) : 0;
}

/** How much memory a model needs here, where it would run, how fast, and whether it is usable. */
export function assessModel(
  model: FitModel,
  profile: HardwareProfile,
  budget: MemoryBudget,
  options: AssessOptions,
): Assessment {
  const need = memoryNeededGB(model, options.contextSize);
  // The bytes read per generated token: a mixture of experts reads only its active share.
  const readGB = (model.sizeGB * model.activeParamsB) / model.totalParamsB;
  const base = {
    modelId: model.id,
    requiredGB: roundToTenth(need),
    recommendedFor: [],
    measured: false,
    estPromptTokPerSec: 0,
    firstWordsSec: 0,
  };
  const incompatible = (reason: string): Assessment => ({
    ...base,
    status: "incompatible",
    placement: "cpu",
    estTokPerSec: 0,
    reason,
  });

  const unsuitable = unsuitableReason(model);
  if (unsuitable !== undefined) return incompatible(unsuitable);
  const installed = options.installedIds?.includes(model.id) ?? false;
  const freeDisk = profile.freeDiskGB;
  if (!installed && freeDisk !== null && freeDisk < model.sizeGB * DISK_FACTOR) {
    return incompatible(
      `Needs ${gbAmountText(model.sizeGB * DISK_FACTOR)} free disk space (${gbAmountText(freeDisk)} available)`,
    );
  }

  const place: Placement = budget.kind === "cpu" ? "cpu" : "gpu";
  const isMlx = model.format === "mlx";
  const bw = measuredBandwidth(profile, place, model.quant, isMlx) ?? budget.primaryBandwidth;
  const cpuBw = measuredBandwidth(profile, "cpu", model.quant, isMlx) ?? budget.cpuBandwidth;
  const pc = measuredPromptCoefficient(profile, place, isMlx) ?? estimatedPromptCoefficient(profile, budget, place);
  const cpuPc = measuredPromptCoefficient(profile, "cpu", isMlx) ?? estimatedPromptCoefficient(profile, budget, "cpu");
  const active = Math.max(0.1, model.activeParamsB);
  const penalty = (onCpu: boolean): CpuPenalty => (options.fastBest ? cpuPenalty(model, onCpu) : { read: 1, write: 1 });

  let placement: Placement;
  let gen: number;
  let prompt: number;
  if (need <= budget.primaryGB) {
    placement = place;
    const { read, write } = penalty(place === "cpu");
    gen = ((bw * BANDWIDTH_EFFICIENCY) / readGB) * write;
    prompt = (pc / active) * read;
  } else if (budget.kind === "gpu" && need <= budget.primaryGB + budget.spillGB) {
    // The layers that do not fit on the card run on the processor, at its speed.
    placement = "partial";
    const share = budget.primaryGB / need;
    const { read, write } = penalty(true);
    gen = BANDWIDTH_EFFICIENCY / ((readGB * share) / bw + (readGB * (1 - share)) / (cpuBw * write));
    prompt = 1 / ((active * share) / pc + (active * (1 - share)) / (cpuPc * read));
  } else {
    return incompatible(tooBigReason(need, profile, budget));
  }

  let estTokPerSec = gen;
  let estPromptTokPerSec = prompt;
  let measured = false;
  const stored = profile.benchmarks?.[model.id];
  if (stored && stored.placement === placement) {
    if (stored.tokPerSec > 0) estTokPerSec = stored.tokPerSec;
    // A record keeps 0 until an answer with a long enough prompt was measured.
    if (stored.promptTokPerSec > 0) estPromptTokPerSec = stored.promptTokPerSec;
    measured = true;
  }
  estTokPerSec = roundToTenth(estTokPerSec);
  estPromptTokPerSec = roundToTenth(estPromptTokPerSec);
  const assessment: Assessment = {
    ...base,
    measured,
    estTokPerSec,
    estPromptTokPerSec,
    firstWordsSec: roundToTenth(firstWordsSeconds(estPromptTokPerSec)),
    placement,
    status: "compatible",
  };
  if (estTokPerSec < slowestAllowed(model) || (options.fastBest && assessment.firstWordsSec > 45)) {
    assessment.status = "slow";
    assessment.reason = options.fastBest
      ? `Slow on this computer (${speedSummary(assessment)})`
      : `Slow on this machine (~${tokPerSecText(estTokPerSec)} tokens/s)`;
  }
  return assessment;
}

/** Every model assessed against one budget. */
export function assessAll(profile: HardwareProfile, models: readonly FitModel[], options: RateOptions): Assessment[] {
  const budget = modelBudget(profile, options.useGpu ?? true);
  return models.map((model) => assessModel(model, profile, budget, options));
}

export type FitRating = "no" | "fits" | "comfortable";

export function modelFitRating(model: FitModel, profile: HardwareProfile, options: RateOptions): FitRating {
  const budget = modelBudget(profile, options.useGpu ?? true);
  const assessment = assessModel(model, profile, budget, options);
  if (assessment.status === "incompatible") return "no";
  const comfortable =
    assessment.status === "compatible" &&
    assessment.placement !== "partial" &&
    assessment.requiredGB <= comfortLimitGB(budget);
  return comfortable ? "comfortable" : "fits";
}

// ---- recommendations ----------------------------------------------------------------------------------

export function markRecommended(assessment: Assessment, role: ModelRole, general = false): void {
  assessment.status = "recommended";
  assessment.recommendedFor.push(role);
  if (role === "autocomplete") assessment.reason = "Best fit for autocomplete on this machine";
  else {
    assessment.reason = general
      ? "Best everyday assistant for this computer: the strongest model that runs comfortably here"
      : "Best fit for chat & code generation on this machine";
  }
}

/** A model together with its assessment. */
export interface RatedModel {
  model: FitModel;
  assessment: Assessment;
}

function pair(models: readonly FitModel[], assessments: readonly Assessment[]): RatedModel[] {
  const byId = new Map(assessments.map((assessment) => [assessment.modelId, assessment]));
  return models.flatMap((model) => {
    const assessment = byId.get(model.id);
    return assessment ? [{ model, assessment }] : [];
  });
}

/** The strongest commercially usable model of each role that runs comfortably, marked recommended. */
export function recommendClassic(
  models: readonly FitModel[],
  assessments: readonly Assessment[],
  budget: MemoryBudget,
): void {
  const rated = pair(models, assessments);
  const limit = comfortLimitGB(budget);
  const pick = (role: ModelRole, maxGB: number, minSpeed: number): RatedModel | undefined => {
    let best: RatedModel | undefined;
    for (const candidate of rated) {
      const { model, assessment } = candidate;
      if (!model.roles.includes(role) || model.commercialUse !== true) continue;
      if (assessment.status !== "compatible" && assessment.status !== "recommended") continue;
      if (assessment.placement === "partial" || assessment.estTokPerSec < minSpeed) continue;
      if (assessment.requiredGB > maxGB) continue;
      const better =
        !best ||
        model.quality > best.model.quality ||
        (model.quality === best.model.quality && assessment.requiredGB < best.assessment.requiredGB);
      if (better) best = candidate;
    }
    return best;
  };
  const choose = (role: ModelRole, maxGB: number): RatedModel | undefined => {
    // On a Mac whose GPU memory is known, chat aims at an answer speed that feels instant.
    const quick = role === "chat" && budget.kind === "apple" && budget.measured ? pick(role, maxGB, 15) : undefined;
    return quick ?? pick(role, maxGB, MIN_SPEED[role]);
  };
  const autocomplete = choose("autocomplete", limit);
  if (autocomplete) markRecommended(autocomplete.assessment, "autocomplete");
  const chat = choose("chat", limit - (autocomplete?.assessment.requiredGB ?? 0)) ?? choose("chat", limit);
  if (chat) markRecommended(chat.assessment, "chat", chat.model.purpose === "general");
}

export interface SpeedRanking {
  /** Models that run well, most accurate first. */
  accurate: RatedModel[];
  /** Models at least as quick as the most accurate one, quickest good ones first. */
  quick: RatedModel[];
}

export interface RankOptions {
  useGpu?: boolean;
  downloaded?: boolean;
}

// The small Gemma answers acceptably even on a processor alone, where every other model is slow.
const SMALL_GEMMA = /gemma[-_. ]?4[-_. ]?e2b/i;
const MAGE = /\bmage\b/i;

function isSmallGemma(model: FitModel): boolean {
  return [model.id, model.name, model.family ?? ""].some((text) => SMALL_GEMMA.test(text));
}

export function rankForSpeed(
  models: readonly FitModel[],
  assessments: readonly Assessment[],
  profile: HardwareProfile,
  options: RankOptions = {},
): SpeedRanking {
  const budget = modelBudget(profile, options.useGpu ?? true);
  const cpuOnly = budget.kind === "cpu";
  const limit = comfortLimitGB(budget);
  const candidates = pair(models, assessments).filter(({ model, assessment }) => {
    if (!model.roles.includes("chat") || assessment.status === "incompatible") return false;
    if (cpuOnly && (MAGE.test(model.id) || MAGE.test(model.name))) return false;
    if (options.downloaded) return true;
    return model.commercialUse === true && assessment.placement !== "partial" && assessment.requiredGB <= limit;
  });
  const time = (candidate: RatedModel) => turnSeconds(candidate.assessment);
  const order = (a: RatedModel, b: RatedModel) => b.model.quality - a.model.quality || time(a) - time(b);
  const sorted = [...candidates].sort(order);

  const accurate = sorted.filter((candidate) => runsWell(candidate.assessment));
  if (cpuOnly) {
    const gemma = sorted.find((candidate) => isSmallGemma(candidate.model));
    if (gemma) accurate.splice(0, accurate.length, gemma, ...accurate.filter((candidate) => candidate !== gemma));
  }

  const good = sorted.filter((candidate) => candidate.model.quality >= 3);
  const pool = good.length > 0 && accurate.length > 0 ? good : sorted;
  const threshold = Math.min(...pool.map(time)) * QUICK_THRESHOLD;
  const best = accurate[0];
  const quicker = pool.filter((candidate) => !best || candidate === best || time(candidate) < time(best));
  const within = quicker.filter((candidate) => time(candidate) <= threshold).sort(order);
  const beyond = quicker.filter((candidate) => time(candidate) > threshold).sort((a, b) => time(a) - time(b));
  return { accurate, quick: [...within, ...beyond] };
}

/** Marks the most accurate model that runs well and, when another one is quicker, that one. */
export function applySpeedRanking({ accurate, quick }: SpeedRanking): void {
  const top = accurate[0] ?? quick[0];
  const fast = quick[0];
  if (!top) return;
  const assessment = top.assessment;
  markRecommended(assessment, "chat");
  const summary = speedSummary(assessment);
  if (isSmallGemma(top.model) && assessment.placement === "cpu") {
    assessment.reason = `Recommended on a computer without a graphics card (${summary})`;
  } else if (runsWell(assessment)) {
    if (fast === top && top.model.quality >= 3) {
      assessment.fastest = true;
      assessment.reason = `The most accurate model that runs well here, and no good model is quicker (${summary})`;
    } else {
      assessment.reason = `The most accurate model that runs well here (${summary})`;
    }
  } else {
    assessment.reason = `No model runs quickly on this computer; this one answers soonest (${summary})`;
  }
  if (fast && fast !== top) {
    fast.assessment.fastest = true;
    fast.assessment.reason = `The quickest good model here (${speedSummary(fast.assessment)}); less accurate than the best`;
  }
}

/** The models assessed, with the recommended ones marked. */
export function rateModels(
  profile: HardwareProfile,
  catalogue: { models: readonly FitModel[] },
  options: RateOptions,
): Assessment[] {
  const assessments = assessAll(profile, catalogue.models, options);
  if (options.fastBest) applySpeedRanking(rankForSpeed(catalogue.models, assessments, profile, options));
  else recommendClassic(catalogue.models, assessments, modelBudget(profile, options.useGpu ?? true));
  return assessments;
}

export interface RecommendBadge {
  kind: "best" | "fastest";
  label: string;
  title: string;
}

export function recommendBadge(best: boolean, fastest: boolean): RecommendBadge | undefined {
  if (best && fastest) {
    return {
      kind: "best",
      label: "Best and fastest on this computer",
      title: "The most accurate model that runs well on this computer, and no good model is quicker",
    };
  }
  if (best) {
    return {
      kind: "best",
      label: "Best for this computer",
      title: "The most accurate model that runs well on this computer",
    };
  }
  if (fastest) {
    return {
      kind: "fastest",
      label: "Fastest on this computer",
      title: "The quickest good model on this computer; less accurate than the best",
    };
  }
  return undefined;
}

// ---- context sizes ------------------------------------------------------------------------------------

type ContextModel = Pick<FitModel, "sizeGB" | "kvCacheGBPer8k" | "vision" | "contextMax">;

/** The context a model starts with: the largest that leaves room to spare, at least its 8K start. */
export function autoContextSize(
  model: ContextModel,
  profile: HardwareProfile,
  useGpu = true,
  withVision = false,
): number {
  const primary = primaryMemoryGB(profile, useGpu);
  const need = (context: number) => memoryNeededGB(model, context, withVision);
  const start = Math.min(AUTO_CONTEXT_CAP, model.contextMax ?? AUTO_CONTEXT_CAP);
  if (need(start) > primary) return start;
  const largest = model.contextMax ?? AUTO_CONTEXT_CAP;
  return AUTO_CONTEXTS.find((size) => size <= largest && need(size) <= primary * CONTEXT_COMFORT) ?? start;
}

export type ContextFit = "ok" | "tight" | "no";

export interface ContextChoice {
  size: number;
  needGB: number;
  fit: ContextFit;
}

/** The context sizes the user may choose, each with its memory need and how it fits. */
export function contextChoices(
  model: ContextModel,
  profile: HardwareProfile,
  useGpu = true,
  withVision = false,
): ContextChoice[] {
  const budget = modelBudget(profile, useGpu);
  const largest = model.contextMax ?? OFFERED_CONTEXT_CAP;
  return OFFERED_CONTEXTS.filter((size) => size <= largest).map((size) => {
    const needGB = memoryNeededGB(model, size, withVision);
    const fit: ContextFit =
      needGB <= budget.primaryGB * CONTEXT_COMFORT
        ? "ok"
        : needGB <= budget.primaryGB + budget.spillGB
          ? "tight"
          : "no";
    return { size, needGB, fit };
  });
}

/** The context a model is started with for the user's choice ("auto" or a size). */
export function contextToUse(
  choice: "auto" | number,
  model: ContextModel,
  profile: HardwareProfile,
  useGpu = true,
  withVision = false,
): number {
  const automatic = autoContextSize(model, profile, useGpu, withVision);
  if (choice === "auto") return automatic;
  const size = Math.min(choice, model.contextMax ?? OFFERED_CONTEXT_CAP);
  const budget = modelBudget(profile, useGpu);
  const fits = memoryNeededGB(model, size, withVision) <= budget.primaryGB + budget.spillGB;
  return size <= automatic || fits ? size : automatic;
}

// Speeds measured while chatting with local models, kept so that later estimates use what this
// computer really does. One record per model; each new answer moves it part of the way towards the
// new figures, so one unusual answer does not throw the estimate.

import { readStoredJson, writeStored } from "../../lib/storage";
import { roundToTenth } from "./bandwidth";
import { BANDWIDTH_EFFICIENCY, cpuPenalty, type FitModel } from "./fit";
import type { Placement, SpeedRecord, SpeedRecords } from "./hardwareTypes";

export const SPEEDS_KEY = "talvoria.speeds.v1";

const PLACEMENTS: readonly string[] = ["gpu", "cpu", "partial"] satisfies Placement[];

// Shorter prompts and answers are dominated by start-up costs and say little about the speed.
const MIN_READ_TOKENS = 200;
const MIN_WRITE_TOKENS = 32;
const KEPT_SHARE = 0.6;
const NEW_SHARE = 0.4;
const SAME_SPEED_TOLERANCE = 0.05;

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function isNumber(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

/** The stored records; anything unreadable counts as none. */
export function loadSpeeds(): SpeedRecords {
  const stored = readStoredJson(SPEEDS_KEY);
  if (!isRecord(stored)) return {};
  const speeds: SpeedRecords = {};
  for (const [id, record] of Object.entries(stored)) {
    if (!isRecord(record) || !isNumber(record.tokPerSec) || typeof record.at !== "string") continue;
    if (!PLACEMENTS.includes(record.placement as string)) continue;
    speeds[id] = record as unknown as SpeedRecord;
  }
  return speeds;
}

/** Stores all records; when storage refuses, they last for this run only. */
export function saveSpeeds(records: SpeedRecords): void {
  writeStored(SPEEDS_KEY, JSON.stringify(records));
}

export interface SpeedRun {
  backend: string;
  placement: Placement;
}

export interface TokenTiming {
  tokens: number;
  ms: number;
}

/** The timing of one answer: reading the prompt, then writing the answer. */
export interface SpeedSample {
  read: TokenTiming;
  write: TokenTiming;
}

function rate(timing: TokenTiming, minimumTokens: number): number | undefined {
  return timing.tokens >= minimumTokens && timing.ms > 0 ? (timing.tokens * 1000) / timing.ms : undefined;
}

/** A previous figure blended with a new rate; the previous figure alone without one. */
function blend(previous: unknown, latest: number | undefined): number {
  // 0 means no figure yet: a record holds 0 until a long enough prompt or answer was timed.
  const kept = isNumber(previous) && previous > 0 ? previous : undefined;
  if (latest === undefined) return kept ?? 0;
  return roundToTenth(kept === undefined ? latest : kept * KEPT_SHARE + latest * NEW_SHARE);
}

/** The record after an answer timed by `sample`, or undefined when the answer was too short to count. */
export function nextSpeedRecord(
  previous: SpeedRecord | undefined,
  model: Pick<FitModel, "id" | "quant" | "sizeGB" | "activeParamsB" | "totalParamsB">,
  run: SpeedRun,
  sample: SpeedSample,
  now: Date,
): SpeedRecord | undefined {
  const readRate = rate(sample.read, MIN_READ_TOKENS);
  const writeRate = rate(sample.write, MIN_WRITE_TOKENS);
  if (readRate === undefined && writeRate === undefined) return undefined;
  // A speed measured elsewhere (on the processor instead of the card, or another engine) says
  // nothing about this run.
  const same =
    previous && previous.placement === run.placement && previous.backend === run.backend ? previous : undefined;
  const tokPerSec = blend(same?.tokPerSec, writeRate);
  const promptTokPerSec = blend(same?.promptTokPerSec, readRate);
  const readGB = (model.sizeGB * model.activeParamsB) / model.totalParamsB;
  const write = cpuPenalty(model, run.placement === "cpu").write;
  const record: SpeedRecord = {
    modelId: model.id,
    backend: run.backend,
    placement: run.placement,
    tokPerSec,
    promptTokPerSec,
    effectiveBandwidthGBs: tokPerSec > 0 ? roundToTenth((tokPerSec * readGB) / (BANDWIDTH_EFFICIENCY * write)) : 0,
    activeParamsB: model.activeParamsB,
    totalParamsB: model.totalParamsB,
    at: now.toISOString(),
  };
  if (model.quant !== undefined) record.quant = model.quant;
  return record;
}

function within(a: unknown, b: unknown): boolean {
  const x = isNumber(a) ? a : 0;
  const y = isNumber(b) ? b : 0;
  return Math.abs(x - y) <= SAME_SPEED_TOLERANCE * Math.max(x, y);
}

/** Whether two records say the same, so that the newer one need not be stored. */
export function sameSpeeds(a: SpeedRecord, b: SpeedRecord): boolean {
  return (
    a.placement === b.placement &&
    a.backend === b.backend &&
    within(a.tokPerSec, b.tokPerSec) &&
    within(a.promptTokPerSec, b.promptTokPerSec)
  );
}

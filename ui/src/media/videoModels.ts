// The page's owner of local video making: which video models fit this computer's memory, which one
// is recommended, chosen or used for a job, the plan of each clip (its size, frames, decoder and
// files), how long a clip takes here, and the models' downloads.

import { readStored, readStoredJson, writeStored } from "../lib/storage";
import { primaryMemoryGB, type DownloadFile, type HubPlace, type ModelDownload } from "../local";
import { engineBandwidthGBs, imageEngineBackend, imageEngineOnGpu, type MediaHardware } from "./hardware";
import { MediaModelFiles, type MediaModelsOptions } from "./modelFiles";
import { VIDEO_MODELS, VIDEO_PREFERENCE, type VideoModel, type VideoModelFile } from "./videoCatalog";

export const VIDEO_KEYS = {
  model: "vl.video.model",
  speed: "vl.video.speed",
} as const;

export const VIDEO_TEXTS = {
  tooBig: (needGB: number, budgetGB: number) =>
    `Needs about ${needGB} GB for models; this computer has about ${budgetGB} GB`,
} as const;

/** What a clip is asked to be. */
export interface ClipRequest {
  /** Seconds of video; 2 when not given. */
  seconds?: number | undefined;
  shape?: "landscape" | "portrait";
}

/** How one clip is made. */
export interface ClipPlan {
  width: number;
  height: number;
  frames: number;
  fps: number;
  /** The files the engine loads for it. */
  files: VideoModelFile[];
  /** The tiny decoder runs on the processor, leaving the rest of the memory to the model. */
  vaeOnCpu: boolean;
  decoder: "full" | "tiny";
}

export interface VideoModelView {
  model: VideoModel;
  fits: boolean;
  /** Why it doesn't fit; empty when it does. */
  reason: string;
  installed: boolean;
  download: ModelDownload | undefined;
}

const DEFAULT_SECONDS = 2;
const SHORTEST_SECONDS = 0.5;
/** Seconds per token-step of the reference model on the reference computer. */
const REFERENCE_RATE = 0.0037932900432900434;
const REFERENCE_BANDWIDTH_GBS = 300;
const PROCESSOR_FACTOR = 10;
/** The share that decoding and saving add to the drawing. */
const DECODE_SHARE = 1.06;
/** Seconds that loading the model and starting the engine take, whatever the clip. */
const START_SECONDS = 20;
const DECODER_ROLES = new Set(["vae", "tae", "audioVae"]);
/** A model whose default clip would take this long here, in seconds, is not recommended. */
const HOURS = 3600;

/** The memory the model's own files take, decoders aside, in GB. */
export function modelMemoryGB(model: VideoModel): number {
  const bytes = model.files
    .filter((file) => !DECODER_ROLES.has(file.role))
    .reduce((total, file) => total + file.sizeBytes, 0);
  return bytes / 1e9;
}

function hasTinyDecoder(model: VideoModel): boolean {
  return model.files.some((file) => file.role === "tae");
}

/** The memory a model needs to run here, in GB: the full decoder counts when there is no tiny one. */
export function memoryNeedGB(model: VideoModel): number {
  return modelMemoryGB(model) + model.workGB + (hasTinyDecoder(model) ? 0 : model.fullDecoderGB);
}

/** The tokens a clip of the plan makes the model work on. */
export function planTokens(model: VideoModel, plan: Pick<ClipPlan, "width" | "height" | "frames">): number {
  const { tokenPixels, frameStep } = model.settings;
  const latentFrames = (plan.frames - 1) / frameStep + 1;
  return Math.ceil(plan.width / tokenPixels) * Math.ceil(plan.height / tokenPixels) * latentFrames;
}

/** The steps of both stages together. */
export function totalSteps(model: VideoModel): number {
  return model.settings.steps + (model.settings.highNoise?.steps ?? 0);
}

/** The stored rates, keeping only those that are usable figures. */
function readRates(stored: unknown): Record<string, number> {
  const rates: Record<string, number> = {};
  if (typeof stored !== "object" || stored === null || Array.isArray(stored)) return rates;
  for (const [id, rate] of Object.entries(stored)) {
    if (typeof rate === "number" && Number.isFinite(rate) && rate > 0) rates[id] = rate;
  }
  return rates;
}

export class VideoModels extends MediaModelFiles<VideoModel> {
  private storedModel: string | undefined;
  private rates: Record<string, number>;

  constructor(hardware: MediaHardware, options: MediaModelsOptions = {}) {
    super("video", VIDEO_MODELS, hardware, options);
    const model = readStored(VIDEO_KEYS.model);
    this.storedModel = this.modelById(model) ? (model ?? undefined) : undefined;
    this.rates = readRates(readStoredJson(VIDEO_KEYS.speed));
  }

  /** Follows the downloads of video models, then reads the models folder. */
  async init(): Promise<void> {
    await this.start();
  }

  downloadFiles(model: VideoModel): DownloadFile[] {
    return model.files.map(({ name, url, sizeBytes }) => ({ name, url, sizeBytes }));
  }

  hubPlaces(model: VideoModel): Array<HubPlace | undefined> {
    return model.files.map((file) => file.hub);
  }

  // ---- this computer -------------------------------------------------------------------------------

  /** The image engine's build, once the hardware is known. */
  get backend(): string | undefined {
    return imageEngineBackend(this.hardware);
  }

  get onGpu(): boolean {
    return imageEngineOnGpu(this.hardware);
  }

  /** The memory for models, in GB, where the engine runs; none before the hardware is known. */
  get budgetGB(): number {
    const profile = this.hardware.profile;
    if (profile === undefined) return 0;
    return primaryMemoryGB(profile, this.backend !== "cpu");
  }

  fits(model: VideoModel): boolean {
    return memoryNeedGB(model) <= this.budgetGB;
  }

  /** Why the model doesn't fit here, or an empty text when it does. */
  reason(model: VideoModel): string {
    if (this.fits(model)) return "";
    return VIDEO_TEXTS.tooBig(Math.ceil(memoryNeedGB(model)), Math.floor(this.budgetGB));
  }

  // ---- plans and estimates -------------------------------------------------------------------------

  /** How a clip of the request is made with the model on this computer. */
  plan(model: VideoModel, request: ClipRequest = {}): ClipPlan {
    const settings = model.settings;
    const free = this.budgetGB - modelMemoryGB(model) - model.workGB;
    const full = !hasTinyDecoder(model) || free >= model.fullDecoderGB;
    const size = settings.small !== undefined && free < model.fullDecoderGB / 2 ? settings.small : settings;
    const longest = (settings.maxFrames - 1) / settings.fps;
    const seconds = Math.min(longest, Math.max(SHORTEST_SECONDS, request.seconds ?? DEFAULT_SECONDS));
    const steps = Math.round((seconds * settings.fps) / settings.frameStep);
    const frames = Math.min(settings.maxFrames, Math.max(settings.frameStep + 1, steps * settings.frameStep + 1));
    const portrait = request.shape === "portrait";
    const dropped = full ? "tae" : "vae";
    return {
      width: portrait ? size.height : size.width,
      height: portrait ? size.width : size.height,
      frames,
      fps: settings.fps,
      files: model.files.filter((file) => file.role !== dropped),
      vaeOnCpu: !full,
      decoder: full ? "full" : "tiny",
    };
  }

  /** Seconds for the plan: the measured rate when there is one, else the reference's scaled here. */
  estimate(model: VideoModel, plan: ClipPlan): number {
    const rate =
      this.rates[model.id] ??
      REFERENCE_RATE *
        model.costFactor *
        (REFERENCE_BANDWIDTH_GBS / Math.max(1, engineBandwidthGBs(this.hardware))) *
        (this.onGpu ? 1 : PROCESSOR_FACTOR);
    return planTokens(model, plan) * totalSteps(model) * rate * DECODE_SHARE + START_SECONDS;
  }

  /** Keeps the rate a finished clip showed, in place of the model's earlier one. */
  recordSpeed(model: VideoModel, plan: ClipPlan, seconds: number): void {
    const rate = seconds / (planTokens(model, plan) * totalSteps(model));
    if (!(rate > 0 && Number.isFinite(rate))) return;
    this.rates = { ...this.rates, [model.id]: rate };
    writeStored(VIDEO_KEYS.speed, JSON.stringify(this.rates));
    this.changed();
  }

  // ---- recommendation and choice -------------------------------------------------------------------

  /** The models in order of preference. */
  get preferred(): VideoModel[] {
    return VIDEO_PREFERENCE.flatMap((id) => this.modelById(id) ?? []);
  }

  private usable(model: VideoModel): boolean {
    return this.isDownloaded(model) && this.fits(model);
  }

  /**
   * The first model in preference order that makes clips from a description, fits here and makes
   * its default clip in under an hour: on the processor alone most clips take hours.
   */
  get recommended(): VideoModel | undefined {
    return this.preferred.find(
      (model) => model.does.textToVideo && this.fits(model) && this.estimate(model, this.plan(model)) < HOURS,
    );
  }

  /** The model clips are made with: the choice if usable, else a usable one, else the choice. */
  get chosen(): VideoModel | undefined {
    const wanted = this.modelById(this.storedModel) ?? this.recommended;
    if (wanted !== undefined && this.usable(wanted)) return wanted;
    return this.preferred.find((model) => model.does.textToVideo && this.usable(model)) ?? wanted;
  }

  /** The model for a job, animating a picture or not; none when no usable model does that. */
  modelFor(fromPicture: boolean): VideoModel | undefined {
    const does = (model: VideoModel) => (fromPicture ? model.does.imageToVideo : model.does.textToVideo);
    const chosen = this.chosen;
    if (chosen !== undefined && this.usable(chosen) && does(chosen)) return chosen;
    return this.preferred.find((model) => this.usable(model) && does(model));
  }

  choose(model: VideoModel): void {
    this.storedModel = model.id;
    writeStored(VIDEO_KEYS.model, model.id);
    this.changed();
  }

  view(model: VideoModel): VideoModelView {
    return {
      model,
      fits: this.fits(model),
      reason: this.reason(model),
      installed: this.isDownloaded(model),
      download: this.downloads.get(model.id),
    };
  }

  /** Every model: the recommended one first, then those that fit, each group in preference order. */
  get views(): VideoModelView[] {
    const recommended = this.recommended;
    const rank = (view: VideoModelView) => (view.model === recommended ? 0 : view.fits ? 1 : 2);
    return this.preferred.map((model) => this.view(model)).sort((a, b) => rank(a) - rank(b));
  }
}

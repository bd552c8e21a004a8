// The page's single owner of local picture making: which image model suits this computer and which
// one the user chose, the usual picture size and shape, the hosted model picked instead, how long a
// picture takes here (estimated, then measured), the models' downloads and the engine's install.

import { errorText } from "../lib/errors";
import { readStored, readStoredJson, writeStored } from "../lib/storage";
import { hubFileUrl, primaryMemoryGB, type DownloadFile, type HubPlace, type ModelDownload } from "../local";
import type { EngineProgress } from "./commands";
import { engineBandwidthGBs, imageEngineBackend, imageEngineOnGpu, type MediaHardware } from "./hardware";
import {
  DEFAULT_IMAGE_SHAPE,
  IMAGE_MODELS,
  IMAGE_RECOMMENDATION_CANDIDATES,
  IMAGE_SIDES,
  isImageShape,
  isImageSize,
  storedName,
  type ImageModel,
  type ImageSettings,
  type ImageShape,
  type ImageSize,
} from "./imageCatalog";
import { MediaModelFiles, type MediaModelsOptions } from "./modelFiles";

export const IMAGE_KEYS = {
  model: "vl.image.model",
  size: "vl.image.size",
  shape: "vl.image.shape",
  cloud: "vl.image.cloud",
  speed: "vl.image.speed",
} as const;

/** A measured drawing speed: seconds per step and megapixel, and how many warm runs it averages. */
export interface SpeedSample {
  s: number;
  n: number;
}

export type SpeedSamples = Record<string, SpeedSample>;

/** A hosted picture model of the account service. */
export interface HostedImageModel {
  id: string;
  name: string;
}

export interface EngineState {
  status: "unknown" | "installing" | "installed" | "error";
  /** The latest install event while installing. */
  progress?: EngineProgress;
  error?: string;
}

export interface ImageModelView {
  model: ImageModel;
  installed: boolean;
  fits: boolean;
  download: ModelDownload | undefined;
}

export interface ImageRecommendation {
  model: ImageModel;
  seconds: number;
  practical: boolean;
}

/** The longest estimate, in seconds, at which a candidate is taken in preference order. */
const QUICK_ENOUGH_SECONDS = 180;
/** The longest estimate, in seconds, at which pictures are practical at all here. */
const PRACTICAL_SECONDS = 600;
/** The memory bandwidth, in GB/s, of the computer the reference seconds were measured on. */
const REFERENCE_BANDWIDTH_GBS = 300;
/** How much slower a picture is drawn on the processor alone than on a graphics processor. */
const PROCESSOR_FACTOR = 10;
/** A running average of the warm runs covers at most this many. */
const MAX_WARM_SAMPLES = 5;

function megapixels(size: { width: number; height: number }): number {
  return (size.width * size.height) / 1_048_576;
}

/** The stored speed samples, keeping only entries that hold a usable figure. */
export function readSpeedSamples(stored: unknown): SpeedSamples {
  const samples: SpeedSamples = {};
  if (typeof stored !== "object" || stored === null || Array.isArray(stored)) return samples;
  for (const [key, value] of Object.entries(stored)) {
    if (typeof value !== "object" || value === null) continue;
    const { s, n } = value as Record<string, unknown>;
    if (typeof s !== "number" || !Number.isFinite(s) || s <= 0) continue;
    if (typeof n !== "number" || !(n >= 0)) continue;
    samples[key] = { s, n };
  }
  return samples;
}

/** The hosted picture models listed in the account service's status, skipping malformed entries. */
function hostedImageModels(status: unknown): HostedImageModel[] {
  const list = typeof status === "object" && status !== null ? (status as { imageModels?: unknown }).imageModels : [];
  if (!Array.isArray(list)) return [];
  return list.flatMap((entry: unknown) => {
    if (typeof entry !== "object" || entry === null) return [];
    const { id, name } = entry as Record<string, unknown>;
    return typeof id === "string" && id !== "" ? [{ id, name: typeof name === "string" ? name : id }] : [];
  });
}

export class ImageModels extends MediaModelFiles<ImageModel> {
  engine: EngineState = { status: "unknown" };
  cloudModels: HostedImageModel[] = [];

  private storedModel: string | undefined;
  private storedSize: ImageSize | undefined;
  private storedShape: ImageShape;
  private storedCloud: string | undefined;
  private speeds: SpeedSamples;

  constructor(hardware: MediaHardware, options: MediaModelsOptions = {}) {
    super("image", IMAGE_MODELS, hardware, options);
    const model = readStored(IMAGE_KEYS.model);
    this.storedModel = this.modelById(model) ? (model ?? undefined) : undefined;
    const size = readStored(IMAGE_KEYS.size);
    this.storedSize = isImageSize(size) ? size : undefined;
    const shape = readStored(IMAGE_KEYS.shape);
    this.storedShape = isImageShape(shape) ? shape : DEFAULT_IMAGE_SHAPE;
    this.storedCloud = readStored(IMAGE_KEYS.cloud) || undefined;
    this.speeds = readSpeedSamples(readStoredJson(IMAGE_KEYS.speed));
  }

  /** Follows the downloads of image models and the engine's install, then reads the models folder. */
  async init(): Promise<void> {
    this.follow(
      this.commands.onEngine((progress) => {
        if (this.engine.status !== "installing") return;
        this.engine = { ...this.engine, progress };
        this.changed();
      }),
    );
    await this.start();
  }

  downloadFiles(model: ImageModel): DownloadFile[] {
    return model.files.map((file) => ({
      name: storedName(file.path),
      url: hubFileUrl(file.repo, file.path),
      sizeBytes: file.sizeBytes,
    }));
  }

  hubPlaces(model: ImageModel): HubPlace[] {
    return model.files.map(({ repo, path }) => ({ repo, path }));
  }

  // ---- this computer -------------------------------------------------------------------------------

  /** The image engine's build, once the hardware is known. */
  get backend(): string | undefined {
    return imageEngineBackend(this.hardware);
  }

  get onGpu(): boolean {
    return imageEngineOnGpu(this.hardware);
  }

  /** The memory for models where the engine runs, in GB; without a profile nothing is too big. */
  get budgetGB(): number {
    const profile = this.hardware.profile;
    return profile === undefined ? Infinity : primaryMemoryGB(profile, this.onGpu);
  }

  get speed(): { onGpu: boolean; bandwidthGBs: number } {
    return { onGpu: this.onGpu, bandwidthGBs: engineBandwidthGBs(this.hardware) };
  }

  // ---- choices -------------------------------------------------------------------------------------

  /** The usual size: the stored choice, else large on a graphics processor and small otherwise. */
  get size(): ImageSize {
    return this.storedSize ?? this.defaultSize;
  }

  /** The size a picture gets here when the user chose none. */
  get defaultSize(): ImageSize {
    return this.onGpu ? "large" : "small";
  }

  get shape(): ImageShape {
    return this.storedShape;
  }

  /** The chosen model's settings for where the engine runs, drawn at the usual size. */
  get settings(): ImageSettings {
    const side = IMAGE_SIDES[this.size];
    return { ...this.placementSettings(this.chosen), width: side, height: side };
  }

  choose(model: ImageModel): void {
    this.storedModel = model.id;
    writeStored(IMAGE_KEYS.model, model.id);
    this.changed();
  }

  /** Chooses the model unless a choice is stored already. */
  keepDefault(model: ImageModel): void {
    if (this.storedModel === undefined) this.choose(model);
  }

  setSize(size: ImageSize): void {
    this.storedSize = size;
    writeStored(IMAGE_KEYS.size, size);
    this.changed();
  }

  setShape(shape: ImageShape): void {
    this.storedShape = shape;
    writeStored(IMAGE_KEYS.shape, shape);
    this.changed();
  }

  /** Picks a hosted model; an empty or missing id means pictures are made on this computer. */
  useCloud(id: string | undefined): void {
    this.storedCloud = id || undefined;
    writeStored(IMAGE_KEYS.cloud, id ?? "");
    this.changed();
  }

  // ---- estimates -----------------------------------------------------------------------------------

  private placementSettings(model: ImageModel): ImageSettings {
    return this.onGpu ? model.gpu : model.cpu;
  }

  private speedKey(model: ImageModel): string {
    return `${model.id}@${this.onGpu ? "gpu" : "cpu"}`;
  }

  /** Seconds per step and megapixel: the measured figure when given, else the reference's scaled here. */
  private perStepMegapixel(model: ImageModel, measured: number | undefined): number {
    if (measured !== undefined) return measured;
    const reference = model.referenceSeconds / (model.gpu.steps * megapixels(model.gpu));
    const { onGpu, bandwidthGBs } = this.speed;
    return reference * (REFERENCE_BANDWIDTH_GBS / Math.max(1, bandwidthGBs)) * (onGpu ? 1 : PROCESSOR_FACTOR);
  }

  private secondsAt(model: ImageModel, settings: ImageSettings, measured: number | undefined): number {
    return this.perStepMegapixel(model, measured) * settings.steps * megapixels(settings);
  }

  /** Seconds for one square picture of the size (the usual one by default), from any sample here. */
  estimate(model: ImageModel, size: ImageSize = this.size): number {
    const side = IMAGE_SIDES[size];
    return this.estimateAt(model, { width: side, height: side });
  }

  /** Seconds for one picture of the given width and height, from any sample here. */
  estimateAt(model: ImageModel, size: { width: number; height: number }): number {
    const settings = { ...this.placementSettings(model), width: size.width, height: size.height };
    return this.secondsAt(model, settings, this.speeds[this.speedKey(model)]?.s);
  }

  /** Whether a speed was measured for the model where the engine runs now. */
  measured(model: ImageModel): boolean {
    return this.speeds[this.speedKey(model)] !== undefined;
  }

  /** The estimate at the model's own settings here, trusting only warm runs. */
  private warmEstimate(model: ImageModel): number {
    const sample = this.speeds[this.speedKey(model)];
    return this.secondsAt(model, this.placementSettings(model), sample && sample.n > 0 ? sample.s : undefined);
  }

  /**
   * Records how long a local picture took. A cold run (the model had to be loaded first) counts
   * only while nothing better is known; warm runs make a running average of the last few.
   */
  recordSpeed(model: ImageModel, size: { width: number; height: number }, seconds: number, warm: boolean): void {
    const value = seconds / (this.placementSettings(model).steps * megapixels(size));
    if (!(value > 0 && Number.isFinite(value))) return;
    const key = this.speedKey(model);
    const previous = this.speeds[key];
    let next: SpeedSample;
    if (!warm) {
      if (previous !== undefined) return;
      next = { s: value, n: 0 };
    } else {
      const n = Math.min((previous?.n ?? 0) + 1, MAX_WARM_SAMPLES);
      const s = previous !== undefined && previous.n > 0 ? previous.s + (value - previous.s) / n : value;
      next = { s, n };
    }
    this.speeds = { ...this.speeds, [key]: next };
    writeStored(IMAGE_KEYS.speed, JSON.stringify(this.speeds));
    this.changed();
  }

  // ---- recommendation and choice -------------------------------------------------------------------

  fits(model: ImageModel): boolean {
    return model.memoryGB <= this.budgetGB;
  }

  get recommended(): ImageModel {
    const candidates = IMAGE_RECOMMENDATION_CANDIDATES.flatMap((id) => this.modelById(id) ?? []);
    const fitting = candidates.filter((model) => this.fits(model));
    if (fitting.length === 0) {
      return candidates.reduce((best, model) => (model.memoryGB < best.memoryGB ? model : best));
    }
    const timed = fitting.map((model) => ({ model, seconds: this.warmEstimate(model) }));
    const quick = timed.find((entry) => entry.seconds <= QUICK_ENOUGH_SECONDS);
    if (quick !== undefined) return quick.model;
    return timed.reduce((best, entry) => (entry.seconds < best.seconds ? entry : best)).model;
  }

  get recommendation(): ImageRecommendation {
    const model = this.recommended;
    const seconds = this.warmEstimate(model);
    return { model, seconds, practical: seconds <= PRACTICAL_SECONDS };
  }

  /** The model pictures are made with: the choice if downloaded, else a downloaded one, else the choice. */
  get chosen(): ImageModel {
    const wanted = this.modelById(this.storedModel) ?? this.recommended;
    if (this.isDownloaded(wanted)) return wanted;
    return this.catalogue.find((model) => this.isDownloaded(model)) ?? wanted;
  }

  view(model: ImageModel): ImageModelView {
    return {
      model,
      installed: this.isDownloaded(model),
      fits: this.fits(model),
      download: this.downloads.get(model.id),
    };
  }

  /** Every model: the recommended one first, then the others that fit, then the rest. */
  get views(): ImageModelView[] {
    const recommended = this.recommended;
    const rank = (view: ImageModelView) => (view.model === recommended ? 0 : view.fits ? 1 : 2);
    return this.catalogue.map((model) => this.view(model)).sort((a, b) => rank(a) - rank(b));
  }

  // ---- hosted models -------------------------------------------------------------------------------

  /** Reads the hosted picture models; without an account, or on any failure, there are none. */
  async loadCloud(): Promise<void> {
    try {
      this.cloudModels = hostedImageModels(await this.commands.hostedStatus());
    } catch {
      // A failure here means no account or no service: the list is simply empty.
      this.cloudModels = [];
    }
    this.changed();
  }

  /** The picked hosted model, named as listed, or by its id when the list lacks it. */
  get cloud(): HostedImageModel | undefined {
    const id = this.storedCloud;
    if (id === undefined) return undefined;
    return this.cloudModels.find((model) => model.id === id) ?? { id, name: id };
  }

  // ---- the engine ----------------------------------------------------------------------------------

  /** Installs the image engine for this computer if needed; answers whether it is installed. */
  async ensureEngine(): Promise<boolean> {
    const backend = this.backend;
    if (backend === undefined) return false;
    this.engine = { status: "installing" };
    this.changed();
    try {
      await this.commands.ensureEngine(backend);
      this.engine = { status: "installed" };
      this.changed();
      return true;
    } catch (failure) {
      this.engine = { status: "error", error: errorText(failure) };
      this.changed();
      return false;
    }
  }

  // The engine holds a model's files open while it serves it, so it stops before they are deleted.
  protected override async beforeRemove(model: ImageModel): Promise<void> {
    if ((await this.commands.running()) === model.id) await this.commands.stopServer();
  }
}

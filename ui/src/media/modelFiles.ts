// The half that the picture and the video settings share: which of their models are on disk, their
// downloads with progress and speed, pausing, cancelling and deleting them. Each kind keeps to the
// model ids of its own prefix; the model manager leaves those downloads to it.

import { errorText } from "../lib/errors";
import { Service } from "../lib/service";
import {
  SpeedMeter,
  withListedDigests,
  type DownloadFile,
  type DownloadProgress,
  type HubPlace,
  type ModelDownload,
  type ScannedModel,
} from "../local";
import { mediaCommands, type MediaCommands } from "./commands";
import type { MediaHardware } from "./hardware";

/** What every picture or video catalogue entry has. */
export interface MediaModel {
  id: string;
  name: string;
}

export type MediaKind = "image" | "video";

export interface MediaModelsOptions {
  commands?: MediaCommands;
  /** Milliseconds since 1970, for the download speed. */
  now?: () => number;
}

function sum(values: readonly number[]): number {
  return values.reduce((total, value) => total + value, 0);
}

export abstract class MediaModelFiles<M extends MediaModel> extends Service {
  /** The models folder's entries of this kind, by model id. */
  onDisk = new Map<string, ScannedModel>();
  /** The download of each model that has one, including a paused one found on disk. */
  readonly downloads = new Map<string, ModelDownload>();
  /**
   * Why the models folder couldn't be read, as a sentence; the next reading clears it. A failed
   * download, pause, cancel or deletion goes to the view that asked for it instead.
   */
  error: string | undefined;

  protected readonly commands: MediaCommands;
  protected readonly now: () => number;
  private readonly meters = new Map<string, SpeedMeter>();
  private readonly stops: Array<() => void> = [];
  private seenHardware: unknown[] = [];

  protected constructor(
    readonly kind: MediaKind,
    readonly catalogue: readonly M[],
    protected readonly hardware: MediaHardware,
    options: MediaModelsOptions,
  ) {
    super();
    this.commands = options.commands ?? mediaCommands;
    this.now = options.now ?? Date.now;
  }

  /** Starts following the backend and reads the models folder. */
  abstract init(): Promise<void>;

  /** The files of a model as its download asks for them, each under its stored name. */
  abstract downloadFiles(model: M): DownloadFile[];

  /**
   * Where each of `downloadFiles` lies on the hub, whose listing gives the digest it is checked
   * against; undefined for a file from elsewhere, which the backend checks in its own way.
   */
  abstract hubPlaces(model: M): Array<HubPlace | undefined>;

  /** Whether a model id is one of this kind's. */
  owns(modelId: string): boolean {
    return modelId.startsWith(`${this.kind}-`);
  }

  /** The catalogue entry of an id, if it names one. */
  modelById(modelId: string | null | undefined): M | undefined {
    return this.catalogue.find((model) => model.id === modelId);
  }

  /** The download size of a model, in bytes. */
  totalBytes(model: M): number {
    return sum(this.downloadFiles(model).map((file) => file.sizeBytes));
  }

  /** Whether every file of the model is on disk under its name, finished and of its exact size. */
  isDownloaded(model: M): boolean {
    const entry = this.onDisk.get(model.id);
    if (entry === undefined) return false;
    return this.downloadFiles(model).every((wanted) =>
      entry.files.some((file) => file.name === wanted.name && !file.partial && file.sizeBytes === wanted.sizeBytes),
    );
  }

  /**
   * Follows this kind's download events, and the hardware profile (whose arrival moves every fit
   * and estimate), then reads the models folder.
   */
  protected async start(): Promise<void> {
    this.stops.push(
      this.commands.onDownload((progress) => {
        if (this.owns(progress.modelId)) void this.downloadProgress(progress);
      }),
      this.hardware.subscribe(() => {
        const now = [this.hardware.profile, this.hardware.backend];
        if (now.every((value, index) => value === this.seenHardware[index])) return;
        this.seenHardware = now;
        this.changed();
      }),
    );
    this.seenHardware = [this.hardware.profile, this.hardware.backend];
    await this.rescan();
  }

  /** Stops following the backend's events and the model manager. */
  dispose(): void {
    for (const stop of this.stops.splice(0)) stop();
  }

  protected follow(stop: () => void): void {
    this.stops.push(stop);
  }

  /** Runs a command; its failure comes back as a sentence rather than a throw. */
  protected async guard<T>(run: () => Promise<T>): Promise<{ value: T } | { failure: string }> {
    try {
      return { value: await run() };
    } catch (failure) {
      return { failure: errorText(failure) };
    }
  }

  /**
   * Reads the models folder. A model with an unfinished file and no download under way was
   * interrupted (by a pause, a quit or a crash): it shows as paused with what it has so far.
   */
  async rescan(): Promise<void> {
    await this.readFolder();
  }

  private async readFolder(): Promise<void> {
    const scanned = await this.guard(() => this.commands.scan());
    this.error = "failure" in scanned ? scanned.failure : undefined;
    if ("failure" in scanned) {
      this.changed();
      return;
    }
    this.onDisk = new Map(scanned.value.filter((entry) => this.owns(entry.id)).map((entry) => [entry.id, entry]));
    for (const model of this.catalogue) {
      const entry = this.onDisk.get(model.id);
      if (entry === undefined || this.downloads.has(model.id) || !entry.files.some((file) => file.partial)) continue;
      this.downloads.set(model.id, {
        modelId: model.id,
        state: "paused",
        receivedBytes: sum(entry.files.map((file) => file.sizeBytes)),
        totalBytes: this.totalBytes(model),
        speedBps: 0,
        error: null,
      });
    }
    this.changed();
  }

  /**
   * Starts or resumes the model's download. A failure to start shows on its record, and its sentence
   * is answered (nothing when the download started).
   */
  async download(model: M): Promise<string | undefined> {
    this.meter(model.id).reset();
    this.downloads.set(model.id, {
      modelId: model.id,
      state: "downloading",
      receivedBytes: this.downloads.get(model.id)?.receivedBytes ?? 0,
      totalBytes: this.totalBytes(model),
      speedBps: 0,
      error: null,
    });
    this.changed();
    const started = await this.guard(async () => {
      const files = await withListedDigests(this.commands, this.downloadFiles(model), this.hubPlaces(model));
      await this.commands.saveInfo(model.id, { kind: this.kind, id: model.id, name: model.name });
      await this.commands.download({ modelId: model.id, files, sha256: null });
    });
    if (!("failure" in started)) return undefined;
    const record = this.downloads.get(model.id);
    if (record !== undefined) {
      this.downloads.set(model.id, { ...record, state: "failed", speedBps: 0, error: started.failure });
      this.changed();
    }
    return started.failure;
  }

  /** Pauses the model's download; answers the failure's sentence, or nothing. */
  async pause(model: M): Promise<string | undefined> {
    const paused = await this.guard(() => this.commands.pause(model.id));
    return "failure" in paused ? paused.failure : undefined;
  }

  /** Stops the download and deletes what it fetched; answers the failure's sentence, or nothing. */
  async cancel(model: M): Promise<string | undefined> {
    const cancelled = await this.guard(() => this.commands.cancel(model.id));
    this.downloads.delete(model.id);
    this.meters.delete(model.id);
    this.changed();
    await this.readFolder();
    return "failure" in cancelled ? cancelled.failure : undefined;
  }

  /** Deletes the model from this computer; answers the failure's sentence, or nothing. */
  async remove(model: M): Promise<string | undefined> {
    const removed = await this.guard(async () => {
      await this.beforeRemove(model);
      await this.commands.remove(model.id);
    });
    if (!("failure" in removed)) this.downloads.delete(model.id);
    await this.readFolder();
    return "failure" in removed ? removed.failure : undefined;
  }

  /** What must happen before a model's files go: nothing, unless a kind says otherwise. */
  protected async beforeRemove(_model: M): Promise<void> {}

  private meter(modelId: string): SpeedMeter {
    let meter = this.meters.get(modelId);
    if (meter === undefined) {
      meter = new SpeedMeter();
      this.meters.set(modelId, meter);
    }
    return meter;
  }

  private async downloadProgress(progress: DownloadProgress): Promise<void> {
    const id = progress.modelId;
    const { state } = progress;
    if (state === "done" || state === "cancelled") {
      this.downloads.delete(id);
      this.meters.delete(id);
      this.changed();
      await this.readFolder();
      return;
    }
    const meter = this.meter(id);
    if (state !== "downloading") meter.reset();
    const speedBps = state === "downloading" ? meter.sample(progress.receivedBytes, this.now()) : 0;
    this.downloads.set(id, { ...progress, state, speedBps });
    this.changed();
  }
}

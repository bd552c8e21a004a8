// The half of the model manager that knows which models are on disk or downloading: the scan of
// the models folder, downloads with their progress and speed, paused downloads carried over a
// restart, and the assessments of the local models for this computer.

import { waitUntilModelFree } from "../chat";
import { errorText } from "../lib/errors";
import { readStored, readStoredJson, removeStored, writeStored } from "../lib/storage";
import type { ScannedModel } from "./commands";
import { builtInModel, checkedCatalogEntry, type CatalogModel } from "./fit/catalog";
import { assessAll } from "./fit/fit";
import { hubFileUrl, type HubClient } from "./hub/hubClient";
import { withListedDigests } from "./hubDigests";
import { agentByName } from "./hub/hubRecords";
import {
  addOnComplete,
  baseOfVision,
  isInstalled,
  receivedBytes,
  recommendationOptions,
  SpeedMeter,
  unfinished,
  visionId,
  type ModelDownload,
} from "./library";
import type { DownloadFile, DownloadProgress } from "./modelFiles";
import { ignore, LAST_CHAT_MODEL_KEY, ModelServers } from "./servers";

export const RESUME_DOWNLOADS_KEY = "vl.downloads.resume";

export { DOWNLOAD_TEXTS } from "./hubDigests";

export abstract class ModelDownloads extends ModelServers {
  abstract readonly hf: HubClient;
  onDisk = new Map<string, ScannedModel>();
  readonly downloads = new Map<string, ModelDownload>();
  readonly speeds = new Map<string, SpeedMeter>();
  /**
   * The failure of the user's last removal, pause or cancel of a model (or of its add-on), by the
   * id acted on: the model's page shows it beside the buttons that were pressed. A download that
   * could not start becomes a failed download instead, shown where its progress would be.
   */
  readonly failures = new Map<string, string>();

  /** Follows the backend's download progress, apart from the media models' own. */
  protected followDownloads(): () => void {
    return this.commands.onDownload((progress) => {
      if (!this.mediaModel(progress.modelId)) void this.downloadProgress(progress);
    });
  }

  // ---- the guard -------------------------------------------------------------------------------

  /** Runs a command: a success clears the error, a failure becomes it; either way no throw. */
  protected async guard<T>(run: () => Promise<T>): Promise<T | undefined> {
    try {
      const value = await run();
      if (this.error !== undefined) {
        this.error = undefined;
        this.changed();
      }
      return value;
    } catch (error) {
      this.error = errorText(error);
      this.changed();
      return undefined;
    }
  }

  /** Runs the user's action on one model: a failure is kept for that model, a success clears it. */
  private async act(modelId: string, run: () => Promise<unknown>): Promise<boolean> {
    try {
      await run();
      if (this.failures.delete(modelId)) this.changed();
      return true;
    } catch (error) {
      this.failures.set(modelId, errorText(error));
      this.changed();
      return false;
    }
  }

  // ---- the models on disk ----------------------------------------------------------------------

  hasVisionAddOn(entry: CatalogModel): boolean {
    return addOnComplete(entry, this.onDisk.get(visionId(entry.id)));
  }

  visionDownload(entry: CatalogModel): ModelDownload | undefined {
    return this.downloads.get(visionId(entry.id));
  }

  get downloading(): boolean {
    return [...this.downloads.values()].some((download) => download.state === "downloading");
  }

  protected isLocal(modelId: string): boolean {
    return this.onDisk.has(modelId) || this.downloads.has(modelId);
  }

  protected installedIds(): string[] {
    return [...this.onDisk.keys()].filter((id) => isInstalled(this.known.get(id), this.onDisk.get(id)));
  }

  protected options() {
    return recommendationOptions(this.installedIds(), this.useGpu);
  }

  async rescan(): Promise<void> {
    const scanned = await this.guard(() => this.commands.scan());
    if (scanned === undefined) return;
    this.onDisk = new Map(scanned.map((model) => [model.id, model]));

    for (const model of scanned) {
      if (baseOfVision(model.id) !== undefined) continue;
      const saved = checkedCatalogEntry(model.info);
      const entry = (saved?.id === model.id ? saved : undefined) ?? builtInModel(model.id) ?? this.known.get(model.id);
      if (!entry) continue;
      this.known.set(model.id, agentByName(entry.name, entry.repo) ? { ...entry, purpose: "agent" } : entry);
    }

    for (const model of scanned) {
      if (this.downloads.has(model.id)) continue;
      const base = baseOfVision(model.id);
      if (base !== undefined) {
        const addOn = this.known.get(base)?.vision;
        if (addOn && model.files.some((file) => file.partial)) {
          this.pausedDownload(model, addOn.sizeBytes);
        }
        continue;
      }
      const entry = this.known.get(model.id);
      if (entry && unfinished(entry, model)) this.pausedDownload(model, entry.sizeBytes);
    }

    const resume = readStoredJson(RESUME_DOWNLOADS_KEY);
    if (resume !== undefined) removeStored(RESUME_DOWNLOADS_KEY);
    if (Array.isArray(resume)) {
      for (const id of resume) {
        if (typeof id !== "string" || this.downloads.get(id)?.state !== "paused") continue;
        const base = baseOfVision(id);
        const entry = this.known.get(base ?? id);
        if (!entry) continue;
        void (base !== undefined ? this.downloadVision(entry) : this.download(entry));
      }
    }

    this.assess();
    this.changed();
  }

  private pausedDownload(model: ScannedModel, totalBytes: number): void {
    this.downloads.set(model.id, {
      modelId: model.id,
      state: "paused",
      receivedBytes: receivedBytes(model),
      totalBytes,
      speedBps: 0,
      error: null,
    });
  }

  private assess(): void {
    const profile = this.profile;
    if (!profile) return;
    const local = [...this.known.values()].filter((entry) => this.isLocal(entry.id));
    const options = this.options();
    const general = local.filter((entry) => entry.purpose === "general");
    const rest = local.filter((entry) => entry.purpose !== "general");
    this.assessments = new Map(
      [...assessAll(profile, general, options), ...assessAll(profile, rest, options)].map((assessment) => [
        assessment.modelId,
        assessment,
      ]),
    );
  }

  // ---- downloads -------------------------------------------------------------------------------

  async download(entry: CatalogModel): Promise<void> {
    this.failures.delete(entry.id);
    this.downloads.set(entry.id, {
      modelId: entry.id,
      state: "downloading",
      receivedBytes: this.downloads.get(entry.id)?.receivedBytes ?? 0,
      totalBytes: entry.sizeBytes,
      speedBps: 0,
      error: null,
    });
    this.changed();
    try {
      await this.commands.saveInfo(entry.id, entry);
    } catch (error) {
      this.failBeforeStart(entry.id, errorText(error));
      return;
    }
    this.known.set(entry.id, entry);
    const several = entry.files.length > 1;
    const files = await this.checkedFiles(
      entry,
      entry.files.map((name, index) => {
        const sha256 = entry.fileSha256?.[index];
        return {
          name,
          url: hubFileUrl(entry.repo, entry.paths?.[index] ?? name),
          sizeBytes: entry.fileSizes?.[index] ?? (several ? 0 : entry.sizeBytes),
          ...(sha256 ? { sha256 } : {}),
        };
      }),
      entry.paths ?? entry.files,
    );
    if (files === undefined) return;
    await this.startDownload(entry.id, () =>
      this.commands.download({ modelId: entry.id, files, sha256: entry.sha256 ?? null }),
    );
  }

  // The backend's progress takes over once it started; a refusal to start shows on the row.
  private async startDownload(modelId: string, start: () => Promise<unknown>): Promise<void> {
    try {
      await start();
    } catch (error) {
      this.failBeforeStart(modelId, errorText(error));
    }
  }

  /**
   * The files of a built-in model or of its add-on with the digest each must have. The built-in
   * catalogue carries no digests, so each file takes the one the hub lists for it now; a file the
   * hub lists without one, or not at all, is not downloaded, and neither is the rest. Files of
   * other models pass as they are: their digests came from the same listing when they were found.
   * Undefined when the download must not start; its row then says why.
   */
  private async checkedFiles(
    entry: CatalogModel,
    files: DownloadFile[],
    paths: string[],
    modelId: string = entry.id,
  ): Promise<DownloadFile[] | undefined> {
    if (builtInModel(entry.id) === undefined) return files;
    try {
      return await withListedDigests(
        this.hf,
        files,
        files.map((file, index) => ({ repo: entry.repo, path: paths[index] ?? file.name })),
      );
    } catch (error) {
      this.failBeforeStart(modelId, errorText(error));
      return undefined;
    }
  }

  private failBeforeStart(modelId: string, error: string): void {
    const download = this.downloads.get(modelId);
    if (download === undefined) return;
    this.downloads.set(modelId, { ...download, state: "failed", speedBps: 0, error });
    this.changed();
  }

  async downloadVision(entry: CatalogModel): Promise<void> {
    const addOn = entry.vision;
    if (!addOn) return;
    const id = visionId(entry.id);
    this.downloads.set(id, {
      modelId: id,
      state: "downloading",
      receivedBytes: 0,
      totalBytes: addOn.sizeBytes,
      speedBps: 0,
      error: null,
    });
    this.changed();
    const path = addOn.path ?? addOn.file;
    const files = await this.checkedFiles(
      entry,
      [{ name: addOn.file, url: hubFileUrl(entry.repo, path), sizeBytes: addOn.sizeBytes }],
      [path],
      id,
    );
    if (files === undefined) return;
    await this.startDownload(id, () => this.commands.download({ modelId: id, files, sha256: addOn.sha256 }));
  }

  async removeVision(entry: CatalogModel): Promise<void> {
    await this.act(visionId(entry.id), () => this.commands.remove(visionId(entry.id)));
    await this.rescan();
  }

  async pause(modelId: string): Promise<void> {
    await this.act(modelId, () => this.commands.pause(modelId));
  }

  async cancel(modelId: string): Promise<void> {
    // A cancel the backend refused leaves the download as it is, with the refusal beside it.
    if (!(await this.act(modelId, () => this.commands.cancel(modelId)))) return;
    this.downloads.delete(modelId);
    this.speeds.delete(modelId);
    await this.rescan();
  }

  async remove(modelId: string): Promise<void> {
    if (readStored(LAST_CHAT_MODEL_KEY) === modelId) removeStored(LAST_CHAT_MODEL_KEY);
    this.countChange(modelId);
    this.wanted.delete(modelId);
    this.slots.delete(modelId);
    this.changed();
    const removed = await this.act(modelId, () => this.commands.remove(modelId));
    if (removed && this.onDisk.has(visionId(modelId))) {
      await this.act(modelId, () => this.commands.remove(visionId(modelId)));
    }
    await this.rescan();
  }

  /** Keeps the running downloads' ids, so that they carry on after the app restarts itself. */
  rememberDownloadsForRestart(): void {
    const ids = [...this.downloads.values()]
      .filter((download) => download.state === "downloading")
      .map((download) => download.modelId);
    if (ids.length > 0) writeStored(RESUME_DOWNLOADS_KEY, JSON.stringify(ids));
  }

  private meter(modelId: string): SpeedMeter {
    let meter = this.speeds.get(modelId);
    if (!meter) {
      meter = new SpeedMeter();
      this.speeds.set(modelId, meter);
    }
    return meter;
  }

  private async downloadProgress(progress: DownloadProgress): Promise<void> {
    const id = progress.modelId;
    const { state } = progress;
    if (state === "done" || state === "cancelled") {
      this.downloads.delete(id);
      this.speeds.delete(id);
      this.changed();
      const base = baseOfVision(id);
      const slot = base !== undefined ? this.stateOf(base) : undefined;
      const withoutVision = () => slot !== undefined && base !== undefined && this.readyWithoutVision(base);
      const restart = state === "done" && withoutVision();
      await this.rescan();
      if (restart && base !== undefined) {
        await waitUntilModelFree(base, new AbortController().signal).catch(ignore);
        const model = this.known.get(base);
        if (model && this.readyWithoutVision(base)) await this.restartWithVision(model);
      }
      return;
    }
    const speedBps = state === "downloading" ? this.meter(id).sample(progress.receivedBytes, this.now()) : 0;
    if (state !== "downloading") this.meter(id).reset();
    this.downloads.set(id, { ...progress, state, speedBps });
    this.changed();
  }

  private readyWithoutVision(modelId: string): boolean {
    const state = this.stateOf(modelId);
    return state.status === "ready" && !state.vision;
  }
}

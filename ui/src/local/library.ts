// The model manager's reading of the models folder: whether a model's files are all there, its
// vision add-on, the download states with their measured speed, and the order of the library.

import type { CatalogModel } from "./fit/catalog";
import type { ScannedModel } from "./commands";
import type { Assessment, AssessOptions } from "./fit/fit";

/** The suffix of the id under which a model's vision add-on downloads as a model of its own. */
export const VISION_SUFFIX = ".vision";

export function visionId(modelId: string): string {
  return modelId + VISION_SUFFIX;
}

/** The model an add-on id belongs to, or undefined for an id that is not an add-on's. */
export function baseOfVision(modelId: string): string | undefined {
  return modelId.endsWith(VISION_SUFFIX) ? modelId.slice(0, -VISION_SUFFIX.length) : undefined;
}

export type ModelDownloadState = "downloading" | "verifying" | "paused" | "failed";

export interface ModelDownload {
  modelId: string;
  state: ModelDownloadState;
  receivedBytes: number;
  totalBytes: number | null;
  /** Bytes a second, measured while downloading; 0 otherwise. */
  speedBps: number;
  error: string | null;
}

/** A known model as the pages show it. */
export interface ModelView {
  model: CatalogModel;
  assessment: Assessment | undefined;
  installed: boolean;
  source: string | undefined;
  download: ModelDownload | undefined;
}

/** The size a file of the entry must have, when one is known. */
function expectedSize(entry: CatalogModel, index: number): number | undefined {
  const size =
    entry.fileSizes?.[index] ??
    (entry.files.length === 1 && entry.fileSizes === undefined ? entry.sizeBytes : undefined);
  return size !== undefined && size > 0 ? size : undefined;
}

/** Whether every file of the entry is on disk, finished and of its expected size. */
export function isInstalled(entry: CatalogModel | undefined, scanned: ScannedModel | undefined): boolean {
  if (entry === undefined || scanned === undefined) return false;
  return entry.files.every((name, index) => {
    const file = scanned.files.find((candidate) => candidate.name === name && !candidate.partial);
    if (file === undefined) return false;
    const expected = expectedSize(entry, index);
    return expected === undefined || file.sizeBytes === expected;
  });
}

/** Whether the model's vision add-on lies finished, and whole, in the add-on's folder. */
export function addOnComplete(entry: CatalogModel, scannedAddOn: ScannedModel | undefined): boolean {
  const addOn = entry.vision;
  if (addOn === undefined || scannedAddOn === undefined) return false;
  return scannedAddOn.files.some(
    (file) => file.name === addOn.file && !file.partial && file.sizeBytes === addOn.sizeBytes,
  );
}

/** Whether a scanned folder holds an unfinished download: a partial file, or files that fall short. */
export function unfinished(entry: CatalogModel | undefined, scanned: ScannedModel): boolean {
  if (scanned.files.some((file) => file.partial)) return true;
  // A file that reached its final name but not its size (a copy cut short, a disk that filled up)
  // is as unfinished as a partial one: offering it as installed would only fail at load.
  return entry !== undefined && scanned.files.length > 0 && !isInstalled(entry, scanned);
}

export function receivedBytes(scanned: ScannedModel): number {
  return scanned.files.reduce((sum, file) => sum + file.sizeBytes, 0);
}

/** Installed models first, then downloading ones; each group by quality, highest first. */
export function libraryOrder(a: ModelView, b: ModelView): number {
  if (a.installed !== b.installed) return a.installed ? -1 : 1;
  return b.model.quality - a.model.quality;
}

/** The options every recommendation of the manager is worked out with. */
export function recommendationOptions(
  installedIds: readonly string[],
  useGpu: boolean,
): AssessOptions & { useGpu: boolean } {
  return { contextSize: 8192, installedIds, useGpu, fastBest: true };
}

/**
 * The download speed of one model, smoothed so that the figure shown does not jump with every
 * progress event.
 */
export class SpeedMeter {
  rate = 0;
  private last: { bytes: number; at: number } | undefined;

  sample(bytes: number, now: number): number {
    const last = this.last;
    this.last = { bytes, at: now };
    if (last === undefined || bytes < last.bytes || now <= last.at) {
      this.rate = 0;
      return this.rate;
    }
    const latest = ((bytes - last.bytes) * 1000) / (now - last.at);
    this.rate = this.rate === 0 ? latest : this.rate * 0.8 + latest * 0.2;
    return this.rate;
  }

  reset(): void {
    this.last = undefined;
    this.rate = 0;
  }
}

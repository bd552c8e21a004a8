// The backend's dictation commands and its meter event, and the model-file commands that fetch
// the better speech model.

import { invoke, listen, type UnlistenFn } from "../bridge";
import {
  hubListing,
  modelFiles,
  withListedDigests,
  type DownloadProgress,
  type DownloadRequest,
  type HubListing,
} from "../local";
import { BetterSpeechModel, betterSpeechModelUrl } from "./betterSpeechModel";

/** The answer of `speech_status`. */
export interface SpeechStatus {
  /** Some speech model is on this computer. */
  modelReady: boolean;
  /** The model a dictation would use now. */
  using: "better" | "builtIn" | null;
  /** The better model's file is on this computer. */
  better: boolean;
  recording: boolean;
}

/** The payload of "speech-level", about every 100 ms while recording. */
export interface SpeechLevel {
  /** The loudest sample since the last event, 0 to 1. */
  level: number;
  /** Time since the microphone started delivering sound. */
  seconds: number;
}

export interface SpeechCommands {
  status(): Promise<SpeechStatus>;
  start(): Promise<unknown>;
  /** Stops the recording and answers what was said, as text. */
  stop(): Promise<string>;
  /** Stops the recording and throws the sound away; never fails for want of a recording. */
  cancel(): Promise<unknown>;
  onLevel(listener: (level: SpeechLevel) => void): UnlistenFn;
}

export const speechCommands: SpeechCommands = {
  status: () => invoke<SpeechStatus>("speech_status"),
  start: () => invoke("speech_start"),
  stop: () => invoke<string>("speech_stop"),
  cancel: () => invoke("speech_cancel"),
  onLevel: (listener) => listen<SpeechLevel>("speech-level", listener),
};

/**
 * What dictation asks of the model files: the better model's description, the hub's listing of its
 * digest, its download and progress.
 */
export interface SpeechModelFiles extends HubListing {
  saveInfo(modelId: string, info: unknown): Promise<unknown>;
  download(request: DownloadRequest): Promise<unknown>;
  onDownload(listener: (progress: DownloadProgress) => void): UnlistenFn;
}

export const speechModelFiles: SpeechModelFiles = {
  saveInfo: (modelId, info) => modelFiles.saveInfo(modelId, info),
  fileDigests: (repo, revision) => hubListing.fileDigests(repo, revision),
  download: (request) => modelFiles.download(request),
  onDownload: (listener) => modelFiles.onDownload(listener),
};

/**
 * Starts the better model's download: its description first, so that the models folder names it,
 * then its one file from the pinned revision. Resolves once the download runs.
 */
export async function startBetterSpeechDownload(files: SpeechModelFiles = speechModelFiles): Promise<void> {
  const model = BetterSpeechModel;
  const checked = await withListedDigests(
    files,
    [{ name: model.file, url: betterSpeechModelUrl(), sizeBytes: model.sizeBytes }],
    [{ repo: model.repo, path: model.file, revision: model.revision }],
  );
  await files.saveInfo(model.id, { kind: "speech", id: model.id, name: model.name });
  await files.download({ modelId: model.id, files: checked, sha256: null });
}

// The local-model command facade's part for model files: downloads with their progress events,
// the stored description of a model, the header of a GGUF file on the hub, and the disk space the
// app's data takes.

import { invoke, listen, type UnlistenFn } from "../bridge";

/** One file of a download request. `sizeBytes` 0 means the size is not known. */
export interface DownloadFile {
  name: string;
  url: string;
  sizeBytes: number;
  sha256?: string | null;
}

/** The argument of `model_download`. */
export interface DownloadRequest {
  modelId: string;
  files: DownloadFile[];
  /** The digest of the only file, when that file carries none. */
  sha256?: string | null;
}

export type DownloadState = "downloading" | "verifying" | "done" | "paused" | "cancelled" | "failed";

/** The payload of the event "download-progress". */
export interface DownloadProgress {
  modelId: string;
  state: DownloadState;
  receivedBytes: number;
  totalBytes: number;
  error: string | null;
}

/** One entry of `storage_usage`: a name in the data folder ("models/{id}" for each model) and its bytes. */
export type StorageEntry = [name: string, bytes: number];

export const modelFiles = {
  /** Starts the model's download; resolves once it runs (or already ran). */
  download: (request: DownloadRequest): Promise<null> => invoke("model_download", { request }),
  pause: (modelId: string): Promise<null> => invoke("model_pause", { modelId }),
  /** Stops the model's download and removes its folder. */
  cancel: (modelId: string): Promise<null> => invoke("model_cancel", { modelId }),
  saveInfo: (modelId: string, info: unknown): Promise<null> => invoke("model_save_info", { modelId, info }),
  /** The first 2 MiB (at most) of a GGUF file in a Hugging Face repository. */
  hfHeader: async (repo: string, path: string): Promise<Uint8Array> =>
    new Uint8Array(await invoke<ArrayBuffer>("hf_gguf_header", { repo, path })),
  storage: (): Promise<StorageEntry[]> => invoke("storage_usage"),
  onDownload: (callback: (progress: DownloadProgress) => void): UnlistenFn =>
    listen<DownloadProgress>("download-progress", callback),
};

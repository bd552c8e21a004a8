// The backend's commands and events that the picture and video settings use: the model files on
// disk with their downloads (the same commands the model manager uses for chat models), the image
// engine's install, which model its server runs, and the account service's hosted picture models.

import { invoke, listen, type UnlistenFn } from "../bridge";
import {
  hubListing,
  localCommands,
  modelFiles,
  type DownloadProgress,
  type DownloadRequest,
  type HubListing,
  type ScannedModel,
} from "../local";

/** The payload of "image-engine-progress" while the image engine installs. */
export interface EngineProgress {
  backend: string;
  phase: "downloading" | "extracting" | "ready" | "failed";
  receivedBytes: number;
  totalBytes: number | null;
  error: string | null;
}

export interface MediaCommands extends HubListing {
  scan(): Promise<ScannedModel[]>;
  saveInfo(modelId: string, info: unknown): Promise<unknown>;
  download(request: DownloadRequest): Promise<unknown>;
  pause(modelId: string): Promise<unknown>;
  /** Stops the model's download and removes what it had fetched. */
  cancel(modelId: string): Promise<unknown>;
  /** Deletes the model's folder. */
  remove(modelId: string): Promise<unknown>;
  onDownload(callback: (progress: DownloadProgress) => void): UnlistenFn;
  /** Installs the image engine for the backend; resolves once it is ready. */
  ensureEngine(backend: string): Promise<unknown>;
  onEngine(callback: (progress: EngineProgress) => void): UnlistenFn;
  /** The id of the model the image engine's server runs, or null when none runs. */
  running(): Promise<string | null>;
  stopServer(): Promise<unknown>;
  /** The signed-in account's hosted-models status; fails without an account. */
  hostedStatus(): Promise<unknown>;
}

export const mediaCommands: MediaCommands = {
  scan: () => localCommands.scan(),
  saveInfo: (modelId, info) => modelFiles.saveInfo(modelId, info),
  fileDigests: (repo, revision) => hubListing.fileDigests(repo, revision),
  download: (request) => modelFiles.download(request),
  pause: (modelId) => modelFiles.pause(modelId),
  cancel: (modelId) => modelFiles.cancel(modelId),
  remove: (modelId) => localCommands.remove(modelId),
  onDownload: (callback) => modelFiles.onDownload(callback),
  ensureEngine: (backend) => invoke("image_engine_ensure", { backend }),
  onEngine: (callback) => listen<EngineProgress>("image-engine-progress", callback),
  running: () => invoke<string | null>("image_server_running"),
  stopServer: () => invoke("image_server_stop"),
  hostedStatus: () => invoke("account_hosted_status"),
};

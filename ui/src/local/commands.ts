// The backend's local-model commands and events, one call each, for the model manager: the
// hardware report, the models on disk with their downloads, the engines and the model servers,
// and a model's answers.

import { invoke, listen, type UnlistenFn } from "../bridge";
import { localChatApi } from "../chat";
import { modelFiles, type DownloadProgress, type DownloadRequest, type StorageEntry } from "./modelFiles";
import type { EngineBackend, RuntimeProgress } from "./engine";
import type { RawProbe } from "./fit/hardwareTypes";

/** One file of a model's folder, as `models_scan` lists it. */
export interface ScannedFile {
  name: string;
  sizeBytes: number;
  /** A download of this file has not finished. */
  partial: boolean;
}

/** One model folder found by `models_scan`. */
export interface ScannedModel {
  id: string;
  source: string;
  files: ScannedFile[];
  /** The description saved beside the model, as it was stored; null when there is none. */
  info: unknown;
}

export type MlxKind = "text" | "vision";

/** The argument of `server_start`. */
export interface ServerRequest {
  role: string;
  modelId: string;
  backend: string;
  contextSize: number;
  mlx?: MlxKind;
  /** The vision add-on's file name, in the add-on's own folder. */
  mmproj?: string;
  speculate?: boolean;
}

/** A running model server, as `server_start` and `servers_list` answer it. */
export interface ServerInfo {
  role: string;
  modelId: string;
  port: number;
  contextSize: number;
  vision: boolean;
  /** The engine runs part of the model on the processor. */
  onCpu: boolean;
}

/**
 * The payload of "server-progress" while a model loads, and once more, with `stopped`, when a
 * loaded model's server ended by itself.
 */
export interface LoadProgress {
  role: string;
  modelId: string;
  loadedBytes: number;
  totalBytes: number | null;
  /** Why the server ended, for the user. */
  stopped?: string;
}

export interface LocalCommands {
  probe(): Promise<RawProbe>;
  scan(): Promise<ScannedModel[]>;
  storage(): Promise<StorageEntry[]>;
  download(request: DownloadRequest): Promise<unknown>;
  saveInfo(modelId: string, info: unknown): Promise<unknown>;
  hfHeader(repo: string, path: string): Promise<Uint8Array>;
  pause(modelId: string): Promise<unknown>;
  cancel(modelId: string): Promise<unknown>;
  remove(modelId: string): Promise<unknown>;
  /** Installs the engine build from these release archives; resolves once it is ready. */
  ensureRuntime(backend: EngineBackend, assets: string[]): Promise<void>;
  mlxSupported(): Promise<boolean>;
  ensureMlx(kind: MlxKind): Promise<unknown>;
  startServer(request: ServerRequest, file: string): Promise<ServerInfo>;
  stopServer(role: string): Promise<unknown>;
  servers(): Promise<ServerInfo[]>;
  /** Stops the image engine's server, which shares this computer's memory with chat models. */
  stopImageServer(): Promise<unknown>;
  chat(requestId: string, role: string, body: unknown, onMessage: (text: string) => void): Promise<void>;
  cancelChat(requestId: string): Promise<void>;
  onDownload(callback: (progress: DownloadProgress) => void): UnlistenFn;
  /** Hands every "runtime-progress" payload to `callback` until the returned function is called. */
  onRuntime(callback: (progress: RuntimeProgress) => void): UnlistenFn;
  onLoad(callback: (progress: LoadProgress) => void): UnlistenFn;
}

export const localCommands: LocalCommands = {
  ...modelFiles,
  probe: () => invoke("hardware_probe"),
  scan: () => invoke("models_scan"),
  remove: (modelId) => invoke("model_delete", { modelId }),
  ensureRuntime: async (backend, assets) => {
    await invoke("runtime_ensure", { backend, assets });
  },
  mlxSupported: () => invoke("mlx_supported"),
  ensureMlx: (kind) => invoke("mlx_ensure", { kind }),
  startServer: (request, file) => invoke("server_start", { request, file }),
  stopServer: (role) => invoke("server_stop", { role }),
  servers: () => invoke("servers_list"),
  stopImageServer: () => invoke("image_server_stop"),
  chat: (requestId, role, body, onMessage) => localChatApi.chat(requestId, role, body, onMessage),
  cancelChat: (requestId) => localChatApi.cancelChat(requestId),
  onRuntime: (callback) => listen<RuntimeProgress>("runtime-progress", callback),
  onLoad: (callback) => listen<LoadProgress>("server-progress", callback),
};

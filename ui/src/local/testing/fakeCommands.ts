// A stand-in for the backend's local-model commands, for tests where the timing of starts, stops
// and progress events matters. Each command is recorded; starts can be held until a test lets them
// go, and events are delivered when the test sends them.

import type { LocalCommands, LoadProgress, ScannedModel, ServerInfo, ServerRequest } from "../commands";
import type { DownloadProgress, DownloadRequest } from "../modelFiles";
import type { RuntimeProgress } from "../engine";
import type { RawProbe } from "../fit/hardwareTypes";

const GIB = 1024 ** 3;

/** A Linux computer with 16 GiB of RAM and no graphics card: its engine is the CPU build. */
export const PLAIN_PC: RawProbe = {
  platform: "linux",
  arch: "x64",
  threads: 8,
  totalMemoryBytes: 16 * GIB,
  freeDiskBytes: 200e9,
  cpuBrand: "Test CPU",
  linux: { cpuinfo: null, nvidiaList: null, nvidiaHeader: null, drm: null, vulkan: null },
};

export interface Held {
  request: ServerRequest;
  file: string;
  release(server?: Partial<ServerInfo>): void;
  fail(error: unknown): void;
}

export class FakeCommands implements LocalCommands {
  calls: Array<[string, ...unknown[]]> = [];
  probeAnswer: RawProbe | Error = PLAIN_PC;
  scanned: ScannedModel[] = [];
  running: ServerInfo[] = [];
  /** When set, starts wait in `held` until released. */
  holdStarts = false;
  held: Held[] = [];
  chatFailure: unknown;

  private downloadListeners = new Set<(progress: DownloadProgress) => void>();
  private runtimeListeners = new Set<(progress: RuntimeProgress) => void>();
  private loadListeners = new Set<(progress: LoadProgress) => void>();

  private record(name: string, ...args: unknown[]): void {
    this.calls.push([name, ...args]);
  }

  /** The calls of one command, with their arguments. */
  named(name: string): unknown[][] {
    return this.calls.filter(([call]) => call === name).map(([, ...args]) => args);
  }

  probe = async (): Promise<RawProbe> => {
    this.record("probe");
    if (this.probeAnswer instanceof Error) throw this.probeAnswer;
    return this.probeAnswer;
  };
  scan = async (): Promise<ScannedModel[]> => {
    this.record("scan");
    return structuredClone(this.scanned);
  };
  storage = async () => [];
  download = async (request: DownloadRequest) => this.record("download", request);
  saveInfo = async (modelId: string, info: unknown) => this.record("saveInfo", modelId, info);
  hfHeader = async () => new Uint8Array();
  pause = async (modelId: string) => this.record("pause", modelId);
  cancel = async (modelId: string) => this.record("cancel", modelId);
  remove = async (modelId: string) => this.record("remove", modelId);
  ensureRuntime = async (backend: string, assets: string[]) => this.record("ensureRuntime", backend, assets);
  mlxSupported = async () => false;
  ensureMlx = async (kind: string) => this.record("ensureMlx", kind);
  stopServer = async (roleName: string) => {
    this.record("stopServer", roleName);
    this.running = this.running.filter((server) => server.role !== roleName);
  };
  servers = async () => structuredClone(this.running);
  stopImageServer = async () => this.record("stopImageServer");
  cancelChat = async () => undefined;

  startServer = (request: ServerRequest, file: string): Promise<ServerInfo> => {
    this.record("startServer", request, file);
    return new Promise((resolve, reject) => {
      const release = (server: Partial<ServerInfo> = {}) => {
        const info: ServerInfo = {
          role: request.role,
          modelId: request.modelId,
          port: 40000 + this.calls.length,
          contextSize: request.contextSize,
          vision: request.mmproj !== undefined,
          onCpu: false,
          ...server,
        };
        this.running = [...this.running.filter((running) => running.role !== info.role), info];
        resolve(info);
      };
      if (this.holdStarts) this.held.push({ request, file, release, fail: reject });
      else release();
    });
  };

  chat = async (_requestId: string, _role: string, _body: unknown, onMessage: (text: string) => void) => {
    if (this.chatFailure !== undefined) throw this.chatFailure;
    onMessage('data: {"choices":[{"delta":{"content":"Hi"}}]}\n\n');
    onMessage("data: [DONE]\n\n");
  };

  onDownload = (callback: (progress: DownloadProgress) => void) => this.listen(this.downloadListeners, callback);
  onRuntime = (callback: (progress: RuntimeProgress) => void) => this.listen(this.runtimeListeners, callback);
  onLoad = (callback: (progress: LoadProgress) => void) => this.listen(this.loadListeners, callback);

  sendLoad(progress: LoadProgress): void {
    for (const listener of this.loadListeners) listener(progress);
  }

  sendDownload(progress: DownloadProgress): void {
    for (const listener of this.downloadListeners) listener(progress);
  }

  private listen<T>(listeners: Set<(value: T) => void>, callback: (value: T) => void): () => void {
    listeners.add(callback);
    return () => listeners.delete(callback);
  }
}

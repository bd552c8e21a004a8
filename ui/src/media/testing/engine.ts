// A stand-in for the backend's image engine, picture store and hosted pictures, for the makers'
// tests: it keeps which model its server runs, records every call in order, and holds each job
// until the test finishes it. Stopping the server ends a running job as the backend does, with
// "Image generation was stopped.". The same object answers the image settings' commands, so the
// settings' engine install and the makers see one engine.

import type { DownloadProgress, ScannedModel } from "../../local";
import type { EngineProgress, MediaCommands } from "../commands";
import type {
  ClipJob,
  HostedPictureRequest,
  ImageEngineApi,
  JobProgress,
  PictureJob,
  ServerStart,
  StoredClip,
  StoredPicture,
} from "../engineApi";

export const STOPPED_JOB = "Image generation was stopped.";

/** A hub listing that has a digest for any file asked about. */
class ListedWithDigests extends Map<string, string | null> {
  override get(path: string): string | null {
    return super.get(path) ?? "ab".repeat(32);
  }
}

export interface HeldJob {
  kind: "picture" | "clip";
  request: PictureJob | ClipJob;
  /** Sends one progress message of the job. */
  progress(message: JobProgress): void;
  /** Completes the job; the stored result takes the asked size. */
  finish(seed?: number): void;
  fail(error: string): void;
}

interface Pending {
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

export class FakeImageEngine implements ImageEngineApi, MediaCommands {
  calls: Array<[string, ...unknown[]]> = [];
  /** The model the server runs. */
  serving: string | null = null;
  installed = false;
  installError: string | undefined;
  scanned: ScannedModel[] = [];
  jobs: HeldJob[] = [];
  /** Stored pictures by id. */
  pictures = new Map<string, ArrayBuffer>();
  /** Hosted requests waiting for the test's answer. */
  hosted: Array<{ request: HostedPictureRequest } & Pending> = [];

  private lastId = 0;
  private activeJob: Pending | undefined;

  private record(name: string, ...args: unknown[]): void {
    this.calls.push([name, ...args]);
  }

  /** The names of the calls made, in order. */
  names(): string[] {
    return this.calls.map(([name]) => name);
  }

  /** The arguments of each call of one name. */
  named(name: string): unknown[][] {
    return this.calls.filter(([call]) => call === name).map(([, ...args]) => args);
  }

  // ---- the engine --------------------------------------------------------------------------------

  ensureEngine = async (backend: string): Promise<unknown> => {
    this.record("ensureEngine", backend);
    if (this.installError !== undefined) throw this.installError;
    this.installed = true;
    return null;
  };
  onEngine = (_listener: (progress: EngineProgress) => void) => () => undefined;
  startServer = async (request: ServerStart): Promise<unknown> => {
    this.record("startServer", request);
    this.serving = request.modelId;
    return null;
  };
  stopServer = async (): Promise<unknown> => {
    this.record("stopServer");
    this.serving = null;
    const job = this.activeJob;
    this.activeJob = undefined;
    job?.reject(STOPPED_JOB);
    return null;
  };
  running = async (): Promise<string | null> => {
    this.record("running");
    return this.serving;
  };

  generate = (request: PictureJob, onMessage: (progress: JobProgress) => void): Promise<StoredPicture> => {
    this.record("generate", request);
    return this.hold("picture", request, onMessage, (id, seed) => ({
      id,
      width: request.width,
      height: request.height,
      seed,
    }));
  };
  generateVideo = (request: ClipJob, onMessage: (progress: JobProgress) => void): Promise<StoredClip> => {
    this.record("generateVideo", request);
    return this.hold("clip", request, onMessage, (id, seed) => ({
      id,
      width: request.width,
      height: request.height,
      frames: request.frames,
      fps: request.fps,
      seed,
    }));
  };

  private hold<T>(
    kind: HeldJob["kind"],
    request: PictureJob | ClipJob,
    onMessage: (progress: JobProgress) => void,
    result: (id: string, seed: number) => T,
  ): Promise<T> {
    if (this.serving === null) return Promise.reject("The image engine isn't running.");
    return new Promise<T>((resolve, reject) => {
      const pending: Pending = { resolve: resolve as (value: unknown) => void, reject };
      this.activeJob = pending;
      const done = () => {
        if (this.activeJob === pending) this.activeJob = undefined;
      };
      this.jobs.push({
        kind,
        request,
        progress: (message) => onMessage(message),
        finish: (seed = 42) => {
          done();
          resolve(result(this.newId(), seed));
        },
        fail: (error) => {
          done();
          reject(error);
        },
      });
    });
  }

  /** The latest job, once it has been asked for. */
  async nextJob(count = this.jobs.length + 1): Promise<HeldJob> {
    for (let turn = 0; turn < 1000 && this.jobs.length < count; turn += 1) await Promise.resolve();
    const job = this.jobs[count - 1];
    if (!job) throw new Error(`Job ${count} was never asked for; the calls were: ${this.names().join(", ")}`);
    return job;
  }

  // ---- the store ---------------------------------------------------------------------------------

  private newId(): string {
    this.lastId += 1;
    return this.lastId.toString(16).padStart(24, "0");
  }

  file = async (id: string): Promise<ArrayBuffer> => {
    this.record("file", id);
    const bytes = this.pictures.get(id);
    if (!bytes) throw "That picture wasn't found";
    return bytes;
  };
  videoFile = async (id: string): Promise<ArrayBuffer> => {
    this.record("videoFile", id);
    throw "That video wasn't found";
  };
  save = async (id: string, name: string) => {
    this.record("save", id, name);
    return false;
  };
  saveVideo = async (id: string, name: string) => {
    this.record("saveVideo", id, name);
    return false;
  };
  add = async (png: ArrayBuffer): Promise<string> => {
    this.record("add", png);
    const id = this.newId();
    this.pictures.set(id, png);
    return id;
  };
  replace = async (id: string, png: ArrayBuffer): Promise<unknown> => {
    this.record("replace", id, png);
    this.pictures.set(id, png);
    return null;
  };

  hostedImage = (request: HostedPictureRequest): Promise<{ b64: string }> => {
    this.record("hostedImage", request);
    return new Promise((resolve, reject) =>
      this.hosted.push({ request, resolve: resolve as (value: unknown) => void, reject }),
    );
  };

  // ---- the image settings' commands --------------------------------------------------------------

  scan = async (): Promise<ScannedModel[]> => structuredClone(this.scanned);
  saveInfo = async () => null;
  /** The digests the hub lists, by repository: every file with one unless the test says otherwise. */
  listings = new Map<string, Map<string, string | null>>();
  fileDigests = async (repo: string): Promise<Map<string, string | null>> => {
    this.record("fileDigests", repo);
    return this.listings.get(repo) ?? new ListedWithDigests();
  };
  download = async () => null;
  pause = async () => null;
  cancel = async () => null;
  remove = async () => null;
  onDownload = (_callback: (progress: DownloadProgress) => void) => () => undefined;
  hostedStatus = async (): Promise<unknown> => {
    throw "No account is signed in.";
  };
}

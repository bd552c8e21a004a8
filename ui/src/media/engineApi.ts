// The picture and video makers' way to the backend: the image engine's install, its server, the
// generation jobs with their progress, and the store of made pictures and clips. Picture bytes go
// out as raw bodies (an ArrayBuffer: WebKitGTK cannot send a Blob), the stored id of a replaced
// picture in the header "x-id". Pictures of the account service's hosted models come through here
// too, so that the makers reach the backend through one object.

import { Channel, invoke, listen, type UnlistenFn } from "../bridge";
import type { EngineProgress } from "./commands";

/** One model file the engine loads, by its engine role and stored file name. */
export interface EngineFile {
  role: string;
  name: string;
}

export interface ServerStart {
  modelId: string;
  backend: string;
  files: EngineFile[];
  /** The video decoder runs on the processor, leaving the graphics memory to the model. */
  vaeOnCpu?: boolean;
}

export interface PictureJob {
  prompt: string;
  width: number;
  height: number;
  steps: number;
  cfgScale: number;
  sampleMethod?: string | undefined;
}

export interface ClipJob {
  prompt: string;
  negativePrompt: string;
  width: number;
  height: number;
  frames: number;
  fps: number;
  steps: number;
  cfgScale: number;
  flowShift?: number | undefined;
  sampleMethod?: string | undefined;
  highNoise?: { steps: number; cfgScale: number } | undefined;
  /** The stored picture the clip starts from. */
  fromPicture?: string | undefined;
}

/** One progress message of a job: the step of the total, and the picture so far as a data URL. */
export interface JobProgress {
  step: number;
  totalSteps: number;
  preview: string | null;
}

export interface StoredPicture {
  id: string;
  width: number;
  height: number;
  seed: number;
}

export interface StoredClip extends StoredPicture {
  frames: number;
  fps: number;
}

export interface HostedPictureRequest {
  model: string;
  prompt: string;
  width: number;
  height: number;
}

export interface ImageEngineApi {
  /** Installs the engine for the backend. */
  ensureEngine(backend: string): Promise<unknown>;
  onEngine(listener: (progress: EngineProgress) => void): UnlistenFn;
  startServer(request: ServerStart): Promise<unknown>;
  stopServer(): Promise<unknown>;
  /** The id of the model the engine's server runs, or null when none runs. */
  running(): Promise<string | null>;
  generate(request: PictureJob, onMessage: (progress: JobProgress) => void): Promise<StoredPicture>;
  generateVideo(request: ClipJob, onMessage: (progress: JobProgress) => void): Promise<StoredClip>;
  /** The stored picture's PNG bytes. */
  file(id: string): Promise<ArrayBuffer>;
  videoFile(id: string): Promise<ArrayBuffer>;
  /** Asks where to save the picture; answers whether it was saved. */
  save(id: string, name: string): Promise<boolean>;
  saveVideo(id: string, name: string): Promise<boolean>;
  /** Stores a PNG; answers its new id. */
  add(png: ArrayBuffer): Promise<string>;
  /** Replaces the stored picture's PNG. */
  replace(id: string, png: ArrayBuffer): Promise<unknown>;
  /** A picture of the account service's hosted model, as Base64. */
  hostedImage(request: HostedPictureRequest): Promise<{ b64: string }>;
}

export const imageEngineApi: ImageEngineApi = {
  ensureEngine: (backend) => invoke("image_engine_ensure", { backend }),
  onEngine: (listener) => listen<EngineProgress>("image-engine-progress", listener),
  startServer: (request) => invoke("image_server_start", { request }),
  stopServer: () => invoke("image_server_stop"),
  running: () => invoke<string | null>("image_server_running"),
  generate: (request, onMessage) =>
    invoke<StoredPicture>("image_generate", { request, onProgress: new Channel<JobProgress>(onMessage) }),
  generateVideo: (request, onMessage) =>
    invoke<StoredClip>("video_generate", { request, onProgress: new Channel<JobProgress>(onMessage) }),
  file: (id) => invoke<ArrayBuffer>("image_file", { id }),
  videoFile: (id) => invoke<ArrayBuffer>("video_file", { id }),
  save: (id, name) => invoke<boolean>("image_save", { id, name }),
  saveVideo: (id, name) => invoke<boolean>("video_save", { id, name }),
  add: (png) => invoke<string>("image_add", png),
  replace: (id, png) => invoke("image_replace", png, { headers: { "x-id": id } }),
  hostedImage: (request) => invoke<{ b64: string }>("account_hosted_image", { request }),
};

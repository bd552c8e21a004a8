// Makes the pictures the chat and the local API ask for: on this computer with the chosen image
// model (installing the engine, making room in memory and starting the engine's server as needed,
// one job at a time), or with a hosted model of the account service. After a local picture the
// engine stays loaded for a while, so that the next one starts at once; then it stops by itself.

import type { ChatPicture } from "../chat";
import { durationWords } from "../lib/format";
import { throwIfStopped, untilStopped } from "../lib/stop";
import { imageEngineApi, type ImageEngineApi } from "./engineApi";
import { storedName } from "./imageCatalog";
import type { HostedImageModel, ImageModels } from "./imageModels";
import {
  ImageTools,
  type MadePicture,
  type MakeControl,
  type MakerProgress,
  type OverlayRequest,
  type PicturePlacement,
} from "./imageTools";
import { settleMaking, type MakerMemory, type MakingQueue } from "./makingQueue";
import { base64Bytes, pageCanvas, type PixelPhase, type PixelWork } from "./pictureCanvas";
import { fit, ratioOf, type Size } from "./pictureSizes";

export const PICTURE_TEXTS = {
  unavailable:
    "I can't make pictures yet: no image model is downloaded. You can download one in **Settings → Image generation**.",
  installing: "Getting the image engine ready (first time only)…",
  notInstalled: "The image engine could not be installed",
  loading: (model: string) => `Loading ${model}…`,
  creating: "Creating the image…",
  step: (step: number, total: number) => `Creating the image… step ${step} of ${total}`,
  creatingHosted: (model: string) => `Creating the image with ${model}…`,
  here: (estimate: string) => `${estimate} on this computer`,
  hosted: "a few seconds on Talvoria Cloud",
} as const;

/** How long the engine stays loaded after a picture, in milliseconds. */
export const IDLE_STOP_MS = 300_000;
/** The pixel budget of a picture made on a graphics processor, and of a hosted one. */
export const GPU_PIXELS = 2_100_000;
/** The pixel budget of a picture made on the processor alone. */
export const CPU_PIXELS = 1_100_000;
/** The side of a hosted picture: the large size. */
export const HOSTED_SIDE = 1024;

/** A placement as the picture maker gives it, with the other place pictures can be made. */
export interface MakerPlacement extends PicturePlacement {
  elsewhere?: PicturePlacement | undefined;
}

export interface PictureMakerOptions {
  api?: ImageEngineApi;
  pixels?: PixelWork;
  /** Milliseconds the engine stays loaded after a picture. */
  idleMs?: number;
  /** A clock in milliseconds, for the measured speed. */
  now?: () => number;
}

/** The speed record's size: the picture's rounded up to the engine's multiples of 32. */
function roundedUp(size: Size): Size {
  return { width: Math.ceil(size.width / 32) * 32, height: Math.ceil(size.height / 32) * 32 };
}

function ignore(): void {
  // The engine's server may be gone already; stopping it again changes nothing.
}

export class PictureMaker {
  /** Milliseconds the engine stays loaded after a picture; the end-to-end suite shortens it. */
  idleMs: number;

  private readonly api: ImageEngineApi;
  private readonly pixels: PixelWork;
  private readonly now: () => number;
  private idleTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private readonly images: ImageModels,
    private readonly memory: MakerMemory,
    private readonly queue: MakingQueue,
    options: PictureMakerOptions = {},
  ) {
    this.api = options.api ?? imageEngineApi;
    this.pixels = options.pixels ?? pageCanvas;
    this.idleMs = options.idleMs ?? IDLE_STOP_MS;
    this.now = options.now ?? (() => performance.now());
  }

  /** The create_image tool of one answer. */
  tools(question: string, overlays: ChatPicture[], chatModel: string | undefined): ImageTools {
    const { elsewhere, ...placement } = this.place(chatModel);
    return new ImageTools({
      placement,
      elsewhere,
      ratio: ratioOf(this.images.shape),
      question,
      overlays,
      overlay: (picture, spec) => this.overlay(picture, spec),
      enlarge: (picture, size) => this.enlarge(picture, size),
      settle: () => this.settle(),
    });
  }

  /** Where pictures are made for a chat: a hosted model when picked (or when nothing is here), else here. */
  place(chatModel?: string): MakerPlacement {
    const images = this.images;
    const hosted = images.cloud ?? images.cloudModels[0];
    const downloaded = images.isDownloaded(images.chosen);
    const local = this.localPlacement(chatModel, downloaded);
    if (hosted !== undefined && (images.cloud !== undefined || !downloaded)) {
      return { ...this.hostedPlacement(hosted), elsewhere: downloaded ? local : undefined };
    }
    return {
      ...local,
      unavailable: downloaded ? undefined : PICTURE_TEXTS.unavailable,
      elsewhere: hosted === undefined ? undefined : this.hostedPlacement(hosted),
    };
  }

  /** One picture for another program (the local API): made where the chat would make it, without notes. */
  async picture(prompt: string, shape: string | undefined, signal: AbortSignal): Promise<MadePicture> {
    try {
      const placement = this.place();
      if (placement.unavailable !== undefined) throw new Error(placement.unavailable);
      const ratio = ratioOf(shape) ?? ratioOf(this.images.shape) ?? 1;
      const size = fit({ ratio }, placement.side, placement.maxPixels);
      return await placement.create(prompt, size, { signal, progress: () => undefined });
    } finally {
      await this.settle();
    }
  }

  /** Scales the stored picture to `size` and stores it in place. */
  async enlarge(picture: MadePicture, size: Size, mark?: (phase: EditPhase) => void): Promise<void> {
    const png = await this.api.file(picture.id);
    mark?.("read");
    const scaled = await this.pixels.cover(png, size, mark);
    await this.api.replace(picture.id, scaled);
    mark?.("store");
  }

  /** Draws the overlay on the stored picture and stores it in place. */
  async overlay(picture: MadePicture, spec: OverlayRequest, mark?: (phase: EditPhase) => void): Promise<void> {
    const png = await this.api.file(picture.id);
    mark?.("read");
    const drawn = await this.pixels.overlay(png, spec, mark);
    await this.api.replace(picture.id, drawn);
    mark?.("store");
  }

  /** Waits for the queue to empty, then brings back chat models paused for pictures. */
  settle(): Promise<void> {
    return settleMaking(this.queue, this.memory);
  }

  // ---- placements --------------------------------------------------------------------------------

  private localPlacement(chatModel: string | undefined, downloaded: boolean): PicturePlacement {
    const images = this.images;
    return {
      duration: (size) => PICTURE_TEXTS.here(durationWords(images.estimateAt(images.chosen, size))),
      side: images.settings.width,
      maxPixels: images.onGpu ? GPU_PIXELS : CPU_PIXELS,
      unavailable: downloaded ? undefined : PICTURE_TEXTS.unavailable,
      create: (prompt, size, control) =>
        this.queue.run(control.signal, control.progress, () => this.createLocal(prompt, size, control, chatModel)),
    };
  }

  private hostedPlacement(model: HostedImageModel): PicturePlacement {
    return {
      duration: () => PICTURE_TEXTS.hosted,
      side: HOSTED_SIDE,
      maxPixels: GPU_PIXELS,
      create: (prompt, size, control) => this.createHosted(model, prompt, size, control),
    };
  }

  // ---- the runs ----------------------------------------------------------------------------------

  private async createLocal(
    prompt: string,
    size: Size,
    control: MakeControl,
    chatModel: string | undefined,
  ): Promise<MadePicture> {
    const { images, api, memory } = this;
    const model = images.chosen;
    const backend = images.backend;
    if (backend === undefined || !images.isDownloaded(model)) throw new Error(PICTURE_TEXTS.unavailable);
    const { signal } = control;
    const report = (update: MakerProgress) => control.progress(update);

    this.cancelIdle();
    // A job has no cancel of its own: stopping the engine's server ends it.
    const stop = () => void api.stopServer().catch(ignore);
    signal.addEventListener("abort", stop);
    try {
      // A chat model's start that fails is the chat's business; the picture goes on.
      await memory.chatStarting?.catch(ignore);
      if (images.engine.status !== "installed") {
        report({ note: PICTURE_TEXTS.installing });
        if (!(await images.ensureEngine())) throw new Error(images.engine.error || PICTURE_TEXTS.notInstalled);
      }
      await memory.freeMemoryFor(model.memoryGB, images.onGpu, chatModel, (note) => report({ note }));

      const started = this.now();
      const warm = (await api.running()) === model.id;
      if (!warm) {
        report({ note: PICTURE_TEXTS.loading(model.name) });
        await api.startServer({
          modelId: model.id,
          backend,
          files: model.files.map((file) => ({ role: file.role, name: storedName(file.path) })),
        });
      }
      throwIfStopped(signal);

      report({ note: PICTURE_TEXTS.creating });
      const settings = images.settings;
      const made = await api.generate(
        {
          prompt,
          width: size.width,
          height: size.height,
          steps: settings.steps,
          cfgScale: settings.cfgScale,
          sampleMethod: settings.sampleMethod,
        },
        (message) =>
          report({
            note: PICTURE_TEXTS.step(message.step, message.totalSteps),
            step: message.step,
            total: message.totalSteps,
            ...(message.preview !== null ? { preview: message.preview } : {}),
          }),
      );
      images.recordSpeed(model, roundedUp(size), (this.now() - started) / 1000, warm);
      images.keepDefault(model);
      return { id: made.id, width: made.width, height: made.height, seed: made.seed, prompt, model: model.name };
    } finally {
      signal.removeEventListener("abort", stop);
      if (!memory.chatPaused) this.startIdle(model.id);
    }
  }

  private async createHosted(
    model: HostedImageModel,
    prompt: string,
    size: Size,
    control: MakeControl,
  ): Promise<MadePicture> {
    const { signal } = control;
    control.progress({ note: PICTURE_TEXTS.creatingHosted(model.name) });
    const asked = this.api.hostedImage({ model: model.id, prompt, width: size.width, height: size.height });
    const answer = await untilStopped(asked, signal);
    throwIfStopped(signal);
    const png = await this.pixels.cover(base64Bytes(answer.b64), size);
    const id = await this.api.add(png);
    return { id, width: size.width, height: size.height, seed: 0, prompt, model: model.name };
  }

  // ---- the idle stop -----------------------------------------------------------------------------

  private cancelIdle(): void {
    if (this.idleTimer !== undefined) clearTimeout(this.idleTimer);
    this.idleTimer = undefined;
  }

  private startIdle(modelId: string): void {
    this.cancelIdle();
    this.idleTimer = setTimeout(() => {
      this.idleTimer = undefined;
      void this.stopIfServing(modelId);
    }, this.idleMs);
  }

  private async stopIfServing(modelId: string): Promise<void> {
    try {
      if ((await this.api.running()) === modelId) await this.api.stopServer();
    } catch {
      // An engine that can't be asked or stopped is not running a job either.
    }
  }
}

/** The phases of an enlargement or an overlay, reported as each ends (the benchmark times them). */
export type EditPhase = "read" | PixelPhase | "store";

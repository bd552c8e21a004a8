// Makes the clips the chat and the local API ask for, on this computer with a video model: the
// engine's server is started with that model's files for every clip, whatever it ran before, and
// stopped when the clip ends, since a video model leaves no room for anything else.

import { durationWords } from "../lib/format";
import { throwIfStopped } from "../lib/stop";
import { imageEngineApi, type ImageEngineApi } from "./engineApi";
import type { ImageModels } from "./imageModels";
import type { MakeControl, MakerProgress } from "./imageTools";
import { settleMaking, type MakerMemory, type MakingQueue } from "./makingQueue";
import type { VideoModel } from "./videoCatalog";
import { modelMemoryGB, type VideoModels } from "./videoModels";
import { VideoTools, type MadeVideo, type VideoPlan, type VideoRequest } from "./videoTools";

export const VIDEO_MAKER_TEXTS = {
  unavailable:
    "I can't make videos yet: no video model that fits this computer is downloaded. You can download one in **Settings → Video generation**.",
  installing: "Getting the engine ready (first time only)…",
  notInstalled: "The engine could not be installed",
  loading: (model: string) => `Loading ${model}…`,
  making: "Making the video…",
  step: (step: number, total: number) => `Making the video… step ${step} of ${total}`,
  here: (estimate: string) => `${estimate} on this computer`,
} as const;

export interface VideoMakerOptions {
  api?: ImageEngineApi;
  /** A clock in milliseconds, for the measured speed. */
  now?: () => number;
}

function ignore(): void {
  // Stopping a server that is gone already changes nothing.
}

export class VideoMaker {
  private readonly api: ImageEngineApi;
  private readonly now: () => number;

  constructor(
    private readonly videos: VideoModels,
    private readonly images: ImageModels,
    private readonly memory: MakerMemory,
    private readonly queue: MakingQueue,
    options: VideoMakerOptions = {},
  ) {
    this.api = options.api ?? imageEngineApi;
    this.now = options.now ?? (() => performance.now());
  }

  /** The create_video tool of one answer. */
  tools(
    question: string,
    lastPicture: { id: string; prompt: string } | undefined,
    chatModel: string | undefined,
  ): VideoTools {
    const videos = this.videos;
    const usable = videos.modelFor(false) !== undefined || videos.modelFor(true) !== undefined;
    return new VideoTools({
      unavailable: usable ? undefined : VIDEO_MAKER_TEXTS.unavailable,
      question,
      lastPicture,
      canAnimate: videos.modelFor(true) !== undefined,
      plan: (request) => this.plan(request),
      create: (prompt, request, pictureId, control) =>
        this.queue.run(control.signal, control.progress, () =>
          this.createVideo(prompt, request, pictureId, control, chatModel),
        ),
      settle: () => this.settle(),
    });
  }

  /** One clip for another program (the local API), from a description and without notes. */
  async clip(prompt: string, request: VideoRequest, signal: AbortSignal): Promise<MadeVideo> {
    const control: MakeControl = { signal, progress: () => undefined };
    try {
      const asked: VideoRequest = { ...request, fromPicture: false };
      return await this.queue.run(signal, control.progress, () =>
        this.createVideo(prompt, asked, undefined, control, undefined),
      );
    } finally {
      await this.settle();
    }
  }

  settle(): Promise<void> {
    return settleMaking(this.queue, this.memory);
  }

  /** The model for a request: one that animates pictures when asked to, else one that doesn't, else the other. */
  private modelFor(fromPicture: boolean): VideoModel | undefined {
    return this.videos.modelFor(fromPicture) ?? this.videos.modelFor(!fromPicture);
  }

  private plan(request: VideoRequest): VideoPlan {
    const model = this.modelFor(request.fromPicture);
    if (model === undefined) throw new Error(VIDEO_MAKER_TEXTS.unavailable);
    const plan = this.videos.plan(model, { seconds: request.seconds, shape: request.shape });
    return {
      width: plan.width,
      height: plan.height,
      seconds: (plan.frames - 1) / plan.fps,
      duration: VIDEO_MAKER_TEXTS.here(durationWords(this.videos.estimate(model, plan))),
    };
  }

  private async createVideo(
    prompt: string,
    request: VideoRequest,
    pictureId: string | undefined,
    control: MakeControl,
    chatModel: string | undefined,
  ): Promise<MadeVideo> {
    const { videos, images, api, memory } = this;
    const model = videos.modelFor(pictureId !== undefined);
    const backend = videos.backend;
    if (model === undefined || backend === undefined) throw new Error(VIDEO_MAKER_TEXTS.unavailable);
    const { signal } = control;
    const report = (update: MakerProgress) => control.progress(update);

    const plan = videos.plan(model, { seconds: request.seconds, shape: request.shape });
    // A job has no cancel of its own: stopping the engine's server ends it.
    const stop = () => void api.stopServer().catch(ignore);
    signal.addEventListener("abort", stop);
    try {
      await memory.chatStarting?.catch(ignore);
      if (images.engine.status !== "installed") {
        report({ note: VIDEO_MAKER_TEXTS.installing });
        if (!(await images.ensureEngine())) throw new Error(images.engine.error || VIDEO_MAKER_TEXTS.notInstalled);
      }
      if (backend !== "cpu") {
        await memory.freeMemoryFor(modelMemoryGB(model) + model.workGB, true, chatModel, (note) => report({ note }));
      }

      report({ note: VIDEO_MAKER_TEXTS.loading(model.name) });
      await api.startServer({
        modelId: model.id,
        backend,
        files: plan.files.map((file) => ({ role: file.role, name: file.name })),
        vaeOnCpu: plan.vaeOnCpu,
      });
      throwIfStopped(signal);

      report({ note: VIDEO_MAKER_TEXTS.making });
      const settings = model.settings;
      const started = this.now();
      const made = await api.generateVideo(
        {
          prompt,
          negativePrompt: model.negativePrompt,
          width: plan.width,
          height: plan.height,
          frames: plan.frames,
          fps: plan.fps,
          steps: settings.steps,
          cfgScale: settings.cfgScale,
          flowShift: settings.flowShift,
          sampleMethod: settings.sampleMethod,
          highNoise: settings.highNoise,
          fromPicture: pictureId,
        },
        (message) =>
          report({
            note: VIDEO_MAKER_TEXTS.step(message.step, message.totalSteps),
            step: message.step,
            total: message.totalSteps,
            ...(message.preview !== null ? { preview: message.preview } : {}),
          }),
      );
      videos.recordSpeed(model, plan, (this.now() - started) / 1000);
      return { ...made, prompt, model: model.name };
    } finally {
      signal.removeEventListener("abort", stop);
      await api.stopServer().catch(ignore);
    }
  }
}

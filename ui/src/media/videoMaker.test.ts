/** @vitest-environment happy-dom */
import { afterEach, describe, expect, it } from "vitest";
import type { ToolContext } from "../chat";
import { IMAGE_MODELS, storedName } from "./imageCatalog";
import { ImageModels } from "./imageModels";
import type { MakeControl, MakerProgress } from "./imageTools";
import { MakingQueue, WAITING_NOTE, type MakerMemory } from "./makingQueue";
import { PictureMaker } from "./pictureMaker";
import { FakeImageEngine, STOPPED_JOB } from "./testing/engine";
import { hardwareOf, linuxPc, scanned } from "./testing/hardware";
import { VIDEO_MODELS, WAN_NEGATIVE_PROMPT } from "./videoCatalog";
import { VIDEO_MAKER_TEXTS, VideoMaker } from "./videoMaker";
import { VideoModels } from "./videoModels";

const flux = IMAGE_MODELS.find((model) => model.id === "image-flux2-klein-4b-q4")!;
const wan5b = VIDEO_MODELS.find((model) => model.id === "video-wan2.2-ti2v-5b-q8")!;

const disposers: Array<() => void> = [];

afterEach(() => {
  for (const dispose of disposers.splice(0)) dispose();
  localStorage.clear();
});

// A Linux computer with just over 24 GB for models: Wan 2.2 5B fits with its tiny decoder.
async function makers(downloadedVideo = true) {
  const hardware = await hardwareOf(linuxPc(26.1));
  const engine = new FakeImageEngine();
  engine.scanned = [
    scanned(
      flux.id,
      flux.files.map((file) => ({ name: storedName(file.path), sizeBytes: file.sizeBytes })),
    ),
    ...(downloadedVideo ? [scanned(wan5b.id, wan5b.files)] : []),
  ];
  const images = new ImageModels(hardware, { commands: engine });
  const videos = new VideoModels(hardware, { commands: engine });
  await Promise.all([images.init(), videos.init()]);
  disposers.push(
    () => images.dispose(),
    () => videos.dispose(),
  );
  const memory = hardware as unknown as MakerMemory;
  const queue = new MakingQueue();
  return {
    engine,
    pictures: new PictureMaker(images, memory, queue, { api: engine }),
    clips: new VideoMaker(videos, images, memory, queue, { api: engine }),
  };
}

function control(): MakeControl & { notes: string[]; stop(): void } {
  const controller = new AbortController();
  const reports: MakerProgress[] = [];
  return {
    signal: controller.signal,
    progress: (report) => reports.push(report),
    get notes() {
      return reports.flatMap((report) => (report.note === undefined ? [] : [report.note]));
    },
    stop: () => controller.abort(),
  };
}

/** The answer's context of one tool call. */
function context(asked: MakeControl): ToolContext {
  return { signal: asked.signal, progress: asked.progress, firstSource: 1, write: async () => "" };
}

const CALL = { id: "c", name: "create_video", arguments: '{"prompt":"waves rolling in"}' };
const LANDSCAPE = { seconds: 2, shape: "landscape" as const, fromPicture: false };

describe("VideoMaker", () => {
  it("after a picture, waits for it, starts the engine with the video model's files and stops it at the end", async () => {
    const { engine, pictures, clips } = await makers();
    const picture = pictures.place().create("a harbour", { width: 512, height: 512 }, control());
    const asked = control();
    const tools = clips.tools("make a video of waves", { id: "p".repeat(24), prompt: "a harbour" }, undefined);
    const making = tools.run(CALL, context(asked));

    (await engine.nextJob(1)).finish();
    await picture;
    const job = await engine.nextJob(2);
    job.progress({ step: 3, totalSteps: 30, preview: null });
    job.finish(5);
    const result = await making;

    expect(asked.notes).toEqual([
      WAITING_NOTE,
      "Loading Wan 2.2 5B…",
      "Making the video…",
      "Making the video… step 3 of 30",
    ]);
    // The picture's server ran another model; the clip always starts its own, and ends it.
    expect(engine.named("startServer").map(([request]) => request)).toEqual([
      expect.objectContaining({ modelId: flux.id }),
      {
        modelId: wan5b.id,
        backend: "cpu",
        files: wan5b.files.filter((file) => file.role !== "vae").map(({ role, name }) => ({ role, name })),
        vaeOnCpu: true,
      },
    ]);
    expect(engine.named("generateVideo")[0]![0]).toEqual({
      prompt: "waves rolling in",
      negativePrompt: WAN_NEGATIVE_PROMPT,
      width: 1280,
      height: 704,
      frames: 49,
      fps: 24,
      steps: 30,
      cfgScale: 5,
      flowShift: 5,
      sampleMethod: "euler",
      highNoise: undefined,
      fromPicture: undefined,
    });
    expect(engine.names().at(-1)).toBe("stopServer");
    expect(engine.serving).toBeNull();
    expect(result.videos).toEqual([
      expect.objectContaining({ width: 1280, height: 704, frames: 49, fps: 24, seed: 5, model: "Wan 2.2 5B" }),
    ]);
  });

  it("animates the chat's last picture with a model that can, and plans the card's figures", async () => {
    const { engine, clips } = await makers();
    const tools = clips.tools("animate it", { id: "p".repeat(24), prompt: "a harbour" }, undefined);
    const animate = { ...CALL, arguments: '{"prompt":"boats bobbing","animate_last_picture":true}' };
    expect(tools.describe(animate)).toMatchObject({
      ask: expect.stringMatching(/^Animate the picture “a harbour”: 2 seconds, 1280×704 \(.+ on this computer\)/),
    });
    const making = tools.run(animate, context(control()));
    (await engine.nextJob(1)).finish();
    await making;
    expect(engine.named("generateVideo")[0]![0]).toMatchObject({ fromPicture: "p".repeat(24) });
  });

  it("stops the engine when a clip is stopped while it is made", async () => {
    const { engine, clips } = await makers();
    const asked = control();
    const making = clips.tools("a video", undefined, undefined).run(CALL, context(asked));
    await engine.nextJob(1);
    asked.stop();
    await expect(making).rejects.toBe(STOPPED_JOB);
    expect(engine.serving).toBeNull();
  });

  it("refuses with the videos text when no usable model is downloaded", async () => {
    const { engine, clips } = await makers(false);
    const tools = clips.tools("a video of waves", undefined, undefined);
    expect(tools.available).toBe(false);
    expect(tools.describe(CALL)).toEqual({ refuse: VIDEO_MAKER_TEXTS.unavailable, answer: true });
    await expect(clips.clip("waves", LANDSCAPE, new AbortController().signal)).rejects.toThrow(
      VIDEO_MAKER_TEXTS.unavailable,
    );
    expect(engine.names()).not.toContain("startServer");
  });
});

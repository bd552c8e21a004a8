/** @vitest-environment happy-dom */
import { afterEach, describe, expect, it } from "vitest";
import { fakeBackend, type FakeBackend } from "../chat/testing/backend";
import { ModelManager, type RawProbe, type ScannedModel } from "../local";
import { FakeCommands } from "../local/testing/fakeCommands";
import { hardwareOf, linuxPc } from "./testing/hardware";
import { VIDEO_MODELS, type VideoModel } from "./videoCatalog";
import { VIDEO_KEYS, VideoModels, type ClipRequest } from "./videoModels";

const byId = new Map(VIDEO_MODELS.map((model) => [model.id, model]));
const model = (id: string): VideoModel => byId.get(id)!;
const wan5b = model("video-wan2.2-ti2v-5b-q8");
const a14b = model("video-wan2.2-a14b-t2v-q4");
const a14bAnimate = model("video-wan2.2-a14b-i2v-q4");
const ltx = model("video-ltx2.3-distilled-q4");

// Seconds per token-step as a clip measured them: fast enough that every default clip takes minutes.
const FAST = 0.001;
const speeds = (rates: Record<string, number>) => ({ [VIDEO_KEYS.speed]: JSON.stringify(rates) });
const ALL_FAST = speeds(Object.fromEntries(VIDEO_MODELS.map((video) => [video.id, FAST])));

// Linux computers whose memory leaves just over 24, 30 and 40 GB for models.
const MODELS_24 = linuxPc(26.1);
const MODELS_30 = linuxPc(31.7);
const MODELS_40 = linuxPc(41);

function onDisk(video: VideoModel): ScannedModel {
  return {
    id: video.id,
    source: "app",
    files: video.files.map((file) => ({ name: file.name, sizeBytes: file.sizeBytes, partial: false })),
    info: null,
  };
}

let backend: FakeBackend | undefined;
// Started objects keep listening to the page's events until disposed.
const disposers: Array<() => void> = [];

afterEach(() => {
  for (const dispose of disposers.splice(0)) dispose();
  backend?.stop();
  backend = undefined;
  localStorage.clear();
});

async function started(probe: RawProbe, downloaded: VideoModel[] = [], stored: Record<string, string> = {}) {
  for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
  const hardware = await hardwareOf(probe);
  backend = fakeBackend({ models_scan: () => downloaded.map(onDisk) });
  const videos = new VideoModels(hardware);
  await videos.init();
  disposers.push(() => videos.dispose());
  return videos;
}

describe("VideoModels plans", () => {
  it.each([
    { video: wan5b, seconds: 2, frames: 49, fps: 24 },
    { video: a14b, seconds: 2, frames: 33, fps: 16 },
    { video: a14bAnimate, seconds: undefined, frames: 33, fps: 16 },
    { video: ltx, seconds: 2, frames: 49, fps: 24 },
    { video: wan5b, seconds: 10, frames: 121, fps: 24 },
    { video: a14b, seconds: 10, frames: 81, fps: 16 },
    { video: ltx, seconds: 10, frames: 121, fps: 24 },
    { video: wan5b, seconds: 0.2, frames: 13, fps: 24 },
    { video: a14b, seconds: 0.2, frames: 9, fps: 16 },
    { video: ltx, seconds: 0.2, frames: 17, fps: 24 },
  ])("$video.name for $seconds s makes $frames frames", async ({ video, seconds, frames, fps }) => {
    const videos = await started(MODELS_40);
    const request: ClipRequest = seconds === undefined ? {} : { seconds };
    expect(videos.plan(video, request)).toMatchObject({ frames, fps });
  });

  it.each([
    // Wan 2.2 5B has 9.546 GB of model and 3 GB of work: on 24 GB about 11.5 GB are left, short of its
    // 12 GB full decoder, so the tiny one decodes on the processor; on 30 GB the full one fits.
    { video: wan5b, probe: MODELS_24, decoder: "tiny", size: [1280, 704] },
    { video: wan5b, probe: MODELS_30, decoder: "full", size: [1280, 704] },
    // The A14B models leave about 12.5 GB on 40 GB; on 30 GB only 2.5, under half the full decoder.
    { video: a14b, probe: MODELS_40, decoder: "full", size: [1280, 720] },
    { video: a14b, probe: MODELS_30, decoder: "tiny", size: [832, 480] },
    // LTX-2.3 has no tiny decoder: it always decodes in full, at its small size when memory is short.
    { video: ltx, probe: MODELS_40, decoder: "full", size: [1280, 720] },
    { video: ltx, probe: MODELS_24, decoder: "full", size: [768, 512] },
  ])("$video.name picks the $decoder decoder", async ({ video, probe, decoder, size }) => {
    const videos = await started(probe);
    const plan = videos.plan(video, { seconds: 2, shape: "landscape" });
    const dropped = decoder === "full" ? "tae" : "vae";
    expect(plan.decoder).toBe(decoder);
    expect(plan.vaeOnCpu).toBe(decoder === "tiny");
    expect(plan.files).toEqual(video.files.filter((file) => file.role !== dropped));
    expect([plan.width, plan.height]).toEqual(size);
  });

  it("swaps the sides of a portrait clip", async () => {
    const videos = await started(MODELS_40);
    expect(videos.plan(ltx, { seconds: 2, shape: "portrait" })).toMatchObject({ width: 720, height: 1280 });
  });

  it("estimates from the reference rate, then from the rate the last clip showed", async () => {
    const videos = await started(MODELS_40);
    const plan = videos.plan(wan5b, {});
    // 40 × 22 tokens a frame group, 13 frame groups, 30 steps; on the processor at 45 GB/s.
    const tokens = 40 * 22 * 13;
    const reference = 0.0037932900432900434 * (300 / 45) * 10;
    expect(videos.estimate(wan5b, plan)).toBeCloseTo(tokens * 30 * reference * 1.06 + 20, 6);

    videos.recordSpeed(wan5b, plan, 600);
    expect(videos.estimate(wan5b, plan)).toBeCloseTo(600 * 1.06 + 20, 6);
    expect(JSON.parse(localStorage.getItem(VIDEO_KEYS.speed)!)).toEqual({ [wan5b.id]: 600 / (tokens * 30) });
    videos.recordSpeed(wan5b, plan, 0);
    expect(videos.estimate(wan5b, plan)).toBeCloseTo(600 * 1.06 + 20, 6);

    const again = await started(MODELS_40);
    expect(again.estimate(wan5b, plan)).toBeCloseTo(600 * 1.06 + 20, 6);
  });
});

describe("VideoModels fit and choice", () => {
  it.each([
    { probe: MODELS_24, fits: [true, false, false, false], budget: 24, needs: [13, 28, 28, 35] },
    { probe: MODELS_40, fits: [true, true, true, true], budget: 40, needs: [13, 28, 28, 35] },
  ])("says which models fit $budget GB and why not", async ({ probe, fits, budget, needs }) => {
    const videos = await started(probe);
    const models = [wan5b, a14b, a14bAnimate, ltx];
    expect(models.map((video) => videos.view(video).fits)).toEqual(fits);
    expect(models.map((video) => videos.view(video).reason)).toEqual(
      models.map((_, index) =>
        fits[index] ? "" : `Needs about ${needs[index]} GB for models; this computer has about ${budget} GB`,
      ),
    );
  });

  it.each([
    { probe: MODELS_24, stored: ALL_FAST, recommended: wan5b, order: [wan5b, ltx, a14b, a14bAnimate] },
    { probe: MODELS_40, stored: ALL_FAST, recommended: ltx, order: [ltx, a14b, wan5b, a14bAnimate] },
    // LTX-2.3's clip measured at 0.1 s a token-step takes about 1½ hours: the next in preference order.
    {
      probe: MODELS_40,
      stored: speeds({ [ltx.id]: 0.1, [a14b.id]: FAST }),
      recommended: a14b,
      order: [a14b, ltx, wan5b, a14bAnimate],
    },
    // On the processor alone the reference rate makes every clip take hours (Wan 2.2 5B about 25½).
    { probe: MODELS_40, stored: {}, recommended: undefined, order: [ltx, a14b, wan5b, a14bAnimate] },
  ])(
    "recommends $recommended.name (none whose clip takes hours) and lists it first",
    async ({ probe, stored, recommended, order }) => {
      const videos = await started(probe, [], stored);
      expect(videos.recommended).toBe(recommended);
      for (const video of VIDEO_MODELS.filter((model) => model === recommended)) {
        expect(videos.estimate(video, videos.plan(video))).toBeLessThan(3600);
      }
      expect(videos.views.map((view) => view.model)).toEqual(order);
    },
  );

  it("fits nothing before the hardware is known", () => {
    const videos = new VideoModels(new ModelManager({ commands: new FakeCommands() }));
    expect(videos.budgetGB).toBe(0);
    expect(videos.recommended).toBeUndefined();
    expect(videos.chosen).toBeUndefined();
  });

  it.each([
    { case: "the usable choice", stored: a14b.id, downloaded: [a14b, wan5b], chosen: a14b },
    { case: "a usable model for a choice not downloaded", stored: a14b.id, downloaded: [wan5b], chosen: wan5b },
    { case: "the recommendation without a choice", stored: undefined, downloaded: [], chosen: ltx },
    { case: "an unknown choice is ignored", stored: "video-unknown", downloaded: [a14b], chosen: a14b },
  ])("chooses $case", async ({ stored, downloaded, chosen }) => {
    const choice = stored === undefined ? {} : { [VIDEO_KEYS.model]: stored };
    const videos = await started(MODELS_40, downloaded, { ...ALL_FAST, ...choice });
    expect(videos.chosen).toBe(chosen);
  });

  it("chooses nothing without a choice while every clip would take hours", async () => {
    const videos = await started(MODELS_40);
    expect(videos.recommended).toBeUndefined();
    expect(videos.chosen).toBeUndefined();
    expect(videos.modelFor(false)).toBeUndefined();
  });

  it.each([
    { case: "a clip from a description", fromPicture: false, downloaded: [a14b, a14bAnimate], model: a14b },
    { case: "an animation", fromPicture: true, downloaded: [a14b, a14bAnimate], model: a14bAnimate },
    { case: "an animation, preferring 5B", fromPicture: true, downloaded: [a14b, a14bAnimate, wan5b], model: wan5b },
    { case: "an animation without a model for it", fromPicture: true, downloaded: [a14b], model: undefined },
  ])("picks the model for $case", async ({ fromPicture, downloaded, model: expected }) => {
    const videos = await started(MODELS_40, downloaded, { [VIDEO_KEYS.model]: a14b.id });
    expect(videos.chosen).toBe(a14b);
    expect(videos.modelFor(fromPicture)).toBe(expected);
  });
});

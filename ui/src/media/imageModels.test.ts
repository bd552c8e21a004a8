/** @vitest-environment happy-dom */
import { afterEach, describe, expect, it } from "vitest";
import { fakeBackend, type FakeBackend, type Handler } from "../chat/testing/backend";
import { ModelManager, type RawProbe, type ScannedModel } from "../local";
import { FakeCommands, PLAIN_PC } from "../local/testing/fakeCommands";
import { IMAGE_MODELS, storedName, type ImageModel } from "./imageCatalog";
import { IMAGE_KEYS, ImageModels } from "./imageModels";
import { hardwareOf, linuxPc, MAC_M2, scanned } from "./testing/hardware";

const [zImage, flux, qwen] = IMAGE_MODELS as [ImageModel, ImageModel, ImageModel];

/** The model's folder once its download finished, with one file's size changed when asked. */
function onDisk(model: ImageModel, sizeOf: (name: string, size: number) => number = (_, size) => size): ScannedModel {
  return scanned(
    model.id,
    model.files.map((file) => ({
      name: storedName(file.path),
      sizeBytes: sizeOf(storedName(file.path), file.sizeBytes),
    })),
  );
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

interface Setup {
  probe?: RawProbe;
  stored?: Record<string, string>;
  disk?: ScannedModel[];
  handlers?: Record<string, Handler>;
}

async function started({ probe = PLAIN_PC, stored = {}, disk = [], handlers = {} }: Setup = {}) {
  for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
  const hardware = await hardwareOf(probe);
  const fake = fakeBackend({ models_scan: () => disk, ...handlers });
  backend = fake;
  const images = new ImageModels(hardware);
  await images.init();
  disposers.push(() => images.dispose());
  return { images, calls: () => fake.calls.map((call) => call.name) };
}

describe("ImageModels choices", () => {
  it.each([
    { case: "nothing stored, processor only", probe: PLAIN_PC, stored: {}, size: "small", side: 512, shape: "1:1" },
    { case: "nothing stored, graphics processor", probe: MAC_M2, stored: {}, size: "large", side: 1024, shape: "1:1" },
    {
      case: "stored choices",
      probe: PLAIN_PC,
      stored: { size: "medium", shape: "9:16" },
      size: "medium",
      side: 768,
      shape: "9:16",
    },
    {
      case: "odd values",
      probe: MAC_M2,
      stored: { size: "Large", shape: "2:1" },
      size: "large",
      side: 1024,
      shape: "1:1",
    },
    { case: "empty values", probe: PLAIN_PC, stored: { size: "", shape: "" }, size: "small", side: 512, shape: "1:1" },
  ])("reads back the size and shape: $case", async ({ probe, stored, size, side, shape }) => {
    const keys: Record<string, string> = {};
    if (stored.size !== undefined) keys[IMAGE_KEYS.size] = stored.size;
    if (stored.shape !== undefined) keys[IMAGE_KEYS.shape] = stored.shape;
    const { images } = await started({ probe, stored: keys });
    expect(images.size).toBe(size);
    expect(images.shape).toBe(shape);
    expect(images.settings).toMatchObject({ width: side, height: side });
  });

  it.each([
    { case: "an unknown stored model is ignored", stored: "image-unknown", disk: [], chosen: flux },
    { case: "the stored model when downloaded", stored: qwen.id, disk: [qwen], chosen: qwen },
    { case: "the first downloaded model for one not downloaded", stored: zImage.id, disk: [qwen, flux], chosen: flux },
    { case: "the recommendation falls back the same way", stored: undefined, disk: [qwen], chosen: qwen },
    { case: "the choice when nothing is downloaded", stored: qwen.id, disk: [], chosen: qwen },
  ])("chooses the model: $case", async ({ stored, disk, chosen }) => {
    const { images } = await started({
      stored: stored === undefined ? {} : { [IMAGE_KEYS.model]: stored },
      disk: disk.map((model) => onDisk(model)),
    });
    expect(images.recommended).toBe(flux);
    expect(images.chosen).toBe(chosen);
  });

  it("keeps a hosted pick, named from the list when the list has it", async () => {
    let status: unknown = {
      imageModels: [
        { id: "cloud-a", name: "Cloud A" },
        { id: "cloud-b", name: "Cloud B" },
      ],
    };
    const { images } = await started({
      handlers: {
        account_hosted_status: () => {
          if (status instanceof Error) throw status.message;
          return status;
        },
      },
    });
    expect(images.cloud).toBeUndefined();
    await images.loadCloud();
    images.useCloud("cloud-b");
    expect(images.cloud).toEqual({ id: "cloud-b", name: "Cloud B" });
    expect(localStorage.getItem(IMAGE_KEYS.cloud)).toBe("cloud-b");

    status = new Error("You're not signed in.");
    await images.loadCloud();
    expect(images.cloudModels).toEqual([]);
    expect(images.cloud).toEqual({ id: "cloud-b", name: "cloud-b" });
    expect(images.error).toBeUndefined();

    images.useCloud("");
    expect(images.cloud).toBeUndefined();
  });
});

describe("ImageModels estimates and recommendation", () => {
  it.each([
    {
      // 100 GB/s on a graphics processor: Z-Image at 1024×1024 and 8 steps is 90 × 3 = 270 s, over
      // 180 s, so FLUX.2 klein at 35 × 3 = 105 s is taken.
      case: "the Apple M2",
      probe: MAC_M2,
      estimates: { [zImage.id]: 270, [flux.id]: 105 },
      recommended: flux,
      practical: true,
    },
    {
      // Both candidates are too big for 8 GiB: the one needing less memory.
      case: "8 GiB without a graphics card",
      probe: linuxPc(8),
      estimates: {
        [zImage.id]: (90 / 8) * (300 / 45) * 10 * 8 * 0.25,
        [flux.id]: (35 / 4) * (300 / 45) * 10 * 4 * 0.25,
      },
      recommended: flux,
      practical: true,
    },
  ])("on $case", async ({ probe, estimates, recommended, practical }) => {
    const { images } = await started({ probe });
    for (const [id, seconds] of Object.entries(estimates)) {
      expect(images.estimate(IMAGE_MODELS.find((model) => model.id === id)!)).toBeCloseTo(seconds, 6);
    }
    expect(images.recommended).toBe(recommended);
    expect(images.recommendation).toEqual({ model: recommended, seconds: estimates[recommended.id], practical });
    expect(images.views[0]!.model).toBe(recommended);
  });

  it("orders the views: recommended, then fitting, then too big", async () => {
    // 12 GiB leaves about 8.9 GB for models: Qwen Image (13 GB) is too big.
    const { images } = await started({ probe: linuxPc(12) });
    expect(images.views.map((view) => [view.model.name, view.fits])).toEqual([
      ["FLUX.2 klein 4B", true],
      ["Z-Image Turbo", true],
      ["Qwen Image 2.1", false],
    ]);
  });

  it("takes Z-Image Turbo once warm runs show it is quick enough here", async () => {
    const { images } = await started({ probe: MAC_M2 });
    const size = { width: 1024, height: 1024 };
    // A cold run alone does not move the recommendation: it includes loading the model.
    images.recordSpeed(zImage, size, 40, false);
    expect(images.measured(zImage)).toBe(true);
    expect(images.estimate(zImage, "large")).toBeCloseTo(40, 6);
    expect(images.recommended).toBe(flux);
    images.recordSpeed(zImage, size, 100, true);
    expect(images.recommended).toBe(zImage);
    expect(images.recommendation.seconds).toBeCloseTo(100, 6);
  });

  it("records speeds: a cold run only first, then a running average of warm runs", async () => {
    const { images } = await started({ probe: MAC_M2 });
    const size = { width: 1024, height: 1024 };
    const sample = () =>
      (JSON.parse(localStorage.getItem(IMAGE_KEYS.speed)!) as Record<string, unknown>)[`${zImage.id}@gpu`];
    images.recordSpeed(zImage, size, 80, false);
    expect(sample()).toEqual({ s: 10, n: 0 });
    images.recordSpeed(zImage, size, 160, false);
    expect(sample()).toEqual({ s: 10, n: 0 });
    images.recordSpeed(zImage, size, 48, true);
    images.recordSpeed(zImage, size, 64, true);
    expect(sample()).toEqual({ s: 7, n: 2 });
    for (const seconds of [0, -1, Infinity, NaN]) images.recordSpeed(zImage, size, seconds, true);
    expect(sample()).toEqual({ s: 7, n: 2 });
    for (let run = 0; run < 6; run += 1) images.recordSpeed(zImage, size, 56, true);
    expect(sample()).toEqual({ s: 7, n: 5 });
  });

  it("reads back only usable speed samples", async () => {
    const stored = {
      [`${zImage.id}@cpu`]: { s: 4, n: 2 },
      [`${flux.id}@cpu`]: { s: 0, n: 1 },
      [`${qwen.id}@cpu`]: { s: 3, n: -1 },
    };
    const { images } = await started({ stored: { [IMAGE_KEYS.speed]: JSON.stringify(stored) } });
    expect([zImage, flux, qwen].map((model) => images.measured(model))).toEqual([true, false, false]);
    expect(images.estimate(zImage, "small")).toBeCloseTo(4 * 8 * 0.25, 6);

    localStorage.setItem(IMAGE_KEYS.speed, "{not json");
    const { images: again } = await started();
    expect(again.measured(zImage)).toBe(false);
  });
});

describe("ImageModels files", () => {
  it("counts a model as downloaded only with every file whole", async () => {
    const { images } = await started({
      disk: [
        onDisk(zImage, (name, size) => (name === "ae.safetensors" ? size - 1 : size)),
        onDisk(flux),
        scanned(qwen.id, [{ name: "qwen_image_2.1-Q4_K.gguf", sizeBytes: 4_197_494_816 }]),
      ],
    });
    expect(images.views.map((view) => [view.model.id, view.installed])).toEqual([
      [flux.id, true],
      [zImage.id, false],
      [qwen.id, false],
    ]);
    expect(images.downloads.size).toBe(0);
  });

  it("shows an interrupted download as paused after a rescan", async () => {
    const { images } = await started({
      disk: [
        scanned(zImage.id, [
          { name: "z_image_turbo-Q4_K.gguf", sizeBytes: 3_864_250_304 },
          { name: "ae.safetensors", sizeBytes: 1_000_000, partial: true },
        ]),
      ],
    });
    expect(images.downloads.get(zImage.id)).toEqual({
      modelId: zImage.id,
      state: "paused",
      receivedBytes: 3_865_250_304,
      totalBytes: 3_864_250_304 + 335_304_388 + 2_497_281_120,
      speedBps: 0,
      error: null,
    });
    expect(images.view(zImage).installed).toBe(false);
  });

  it.each([
    { case: "stops the engine serving the model", running: zImage.id, stopped: true },
    { case: "leaves the engine serving another model", running: flux.id, stopped: false },
    { case: "finds no engine running", running: null, stopped: false },
  ])("deletes a model and $case", async ({ running, stopped }) => {
    const { images, calls } = await started({
      disk: [onDisk(zImage)],
      handlers: { image_server_running: () => running, image_server_stop: () => null, model_delete: () => null },
    });
    const before = calls().length;
    await images.remove(zImage);
    const expected = stopped
      ? ["image_server_running", "image_server_stop", "model_delete", "models_scan"]
      : ["image_server_running", "model_delete", "models_scan"];
    expect(calls().slice(before)).toEqual(expected);
    expect(images.error).toBeUndefined();
  });

  it("answers a failed deletion's sentence and keeps none of it, without throwing", async () => {
    const { images } = await started({
      disk: [onDisk(zImage)],
      handlers: { image_server_running: () => null, model_delete: () => Promise.reject("EACCES: permission denied") },
    });
    await expect(images.remove(zImage)).resolves.toBe("The app isn't allowed to use that file or folder.");
    expect(images.error).toBeUndefined();
    expect(images.view(zImage).installed).toBe(true);
  });
});

describe("ImageModels engine", () => {
  it.each([
    { case: "installs on the processor build", failure: undefined, answer: true, engine: { status: "installed" } },
    {
      case: "keeps a failed install's sentence",
      failure: "The image engine's download failed (HTTP 404).",
      answer: false,
      engine: { status: "error", error: "The image engine's download failed (HTTP 404)." },
    },
  ])("$case", async ({ failure, answer, engine }) => {
    const events: unknown[] = [];
    let finish: () => void = () => undefined;
    const { images } = await started({
      handlers: {
        image_engine_ensure: (args) =>
          new Promise((resolve, reject) => {
            events.push(args);
            finish = () => (failure === undefined ? resolve(null) : reject(failure));
          }),
      },
    });
    expect(images.engine).toEqual({ status: "unknown" });
    const ensuring = images.ensureEngine();
    expect(images.engine).toEqual({ status: "installing" });
    const progress = { backend: "cpu", phase: "downloading", receivedBytes: 10, totalBytes: 100, error: null };
    globalThis.__talvoriaIpc!.event("image-engine-progress", progress);
    expect(images.engine).toEqual({ status: "installing", progress });
    finish();
    await expect(ensuring).resolves.toBe(answer);
    expect(images.engine).toEqual(engine);
    expect(events).toEqual([{ backend: "cpu" }]);
  });

  it("answers false before the hardware is known, asking nothing", async () => {
    const { images, calls } = await started({ probe: PLAIN_PC });
    const unknown = new ImageModels(new ModelManager({ commands: new FakeCommands() }));
    expect(await unknown.ensureEngine()).toBe(false);
    expect(unknown.budgetGB).toBe(Infinity);
    expect(unknown.speed).toEqual({ onGpu: false, bandwidthGBs: 45 });
    expect(calls()).not.toContain("image_engine_ensure");
    expect(images.backend).toBe("cpu");
  });
});

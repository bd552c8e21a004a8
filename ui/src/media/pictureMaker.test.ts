/** @vitest-environment happy-dom */
import { afterEach, describe, expect, it, vi } from "vitest";
import type { RawProbe } from "../local";
import { PLAIN_PC } from "../local/testing/fakeCommands";
import { startedManager, testModel } from "../local/testing/manager";
import { IMAGE_MODELS, storedName, type ImageModel } from "./imageCatalog";
import { IMAGE_KEYS, ImageModels } from "./imageModels";
import type { MakeControl, MakerProgress } from "./imageTools";
import { MakingQueue, WAITING_NOTE, type MakerMemory } from "./makingQueue";
import type { PixelWork } from "./pictureCanvas";
import { IDLE_STOP_MS, PICTURE_TEXTS, PictureMaker } from "./pictureMaker";
import type { Size } from "./pictureSizes";
import { FakeImageEngine, STOPPED_JOB } from "./testing/engine";
import { MAC_M2, hardwareOf, scanned } from "./testing/hardware";

const flux = IMAGE_MODELS.find((model) => model.id === "image-flux2-klein-4b-q4")!;

function onDisk(model: ImageModel) {
  return scanned(
    model.id,
    model.files.map((file) => ({ name: storedName(file.path), sizeBytes: file.sizeBytes })),
  );
}

const disposers: Array<() => void> = [];

afterEach(() => {
  for (const dispose of disposers.splice(0)) dispose();
  vi.useRealTimers();
  localStorage.clear();
});

/** The pixel work of the page's canvas, which this environment lacks: it records what it is asked. */
class RecordedPixels implements PixelWork {
  covered: Array<{ bytes: number[]; size: Size }> = [];
  async cover(png: ArrayBuffer, size: Size): Promise<ArrayBuffer> {
    this.covered.push({ bytes: [...new Uint8Array(png)], size });
    return new Uint8Array([size.width % 256, size.height % 256]).buffer;
  }
  async overlay(png: ArrayBuffer): Promise<ArrayBuffer> {
    return png;
  }
}

interface Setup {
  probe?: RawProbe;
  downloaded?: ImageModel[];
  stored?: Record<string, string>;
  memory?: MakerMemory;
  queue?: MakingQueue;
}

async function maker({ probe = PLAIN_PC, downloaded = [flux], stored = {}, memory, queue }: Setup = {}) {
  for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
  const hardware = await hardwareOf(probe);
  const engine = new FakeImageEngine();
  engine.scanned = downloaded.map(onDisk);
  const images = new ImageModels(hardware, { commands: engine });
  await images.init();
  disposers.push(() => images.dispose());
  const pixels = new RecordedPixels();
  const pictures = new PictureMaker(
    images,
    memory ?? (hardware as unknown as MakerMemory),
    queue ?? new MakingQueue(),
    {
      api: engine,
      pixels,
    },
  );
  return { engine, images, pictures, pixels };
}

function control(): MakeControl & { notes: string[]; reports: MakerProgress[]; stop(): void } {
  const controller = new AbortController();
  const reports: MakerProgress[] = [];
  return {
    signal: controller.signal,
    progress: (report) => reports.push(report),
    reports,
    get notes() {
      return reports.flatMap((report) => (report.note === undefined ? [] : [report.note]));
    },
    stop: () => controller.abort(),
  };
}

const SQUARE = { width: 512, height: 512 };

describe("PictureMaker on this computer", () => {
  it("makes one picture, from installing the engine to the steps, and remembers the model and its speed", async () => {
    const { engine, images, pictures } = await maker();
    const asked = control();
    const making = pictures.place().create("a red fox", SQUARE, asked);
    const job = await engine.nextJob();
    job.progress({ step: 1, totalSteps: 4, preview: null });
    job.progress({ step: 2, totalSteps: 4, preview: "data:image/png;base64,AAAA" });
    job.finish(9);

    expect(await making).toEqual({
      id: expect.stringMatching(/^[0-9a-f]{24}$/),
      width: 512,
      height: 512,
      seed: 9,
      prompt: "a red fox",
      model: "FLUX.2 klein 4B",
    });
    expect(asked.notes).toEqual([
      "Getting the image engine ready (first time only)…",
      "Loading FLUX.2 klein 4B…",
      "Creating the image…",
      "Creating the image… step 1 of 4",
      "Creating the image… step 2 of 4",
    ]);
    expect(asked.reports.at(-2)).toEqual({ note: "Creating the image… step 1 of 4", step: 1, total: 4 });
    expect(asked.reports.at(-1)).toMatchObject({ step: 2, total: 4, preview: "data:image/png;base64,AAAA" });
    expect(engine.names()).toEqual(["ensureEngine", "running", "startServer", "generate"]);
    expect(engine.named("startServer")[0]).toEqual([
      {
        modelId: flux.id,
        backend: "cpu",
        files: [
          { role: "diffusion", name: "flux-2-klein-4b-Q4_0.gguf" },
          { role: "vae", name: "flux2-vae.safetensors" },
          { role: "llm", name: "Qwen3-4B-Q4_K_M.gguf" },
        ],
      },
    ]);
    expect(engine.named("generate")[0]![0]).toEqual({
      prompt: "a red fox",
      width: 512,
      height: 512,
      steps: 4,
      cfgScale: 1,
      sampleMethod: undefined,
    });
    expect(localStorage.getItem(IMAGE_KEYS.model)).toBe(flux.id);
    expect(images.measured(flux)).toBe(true);
  });

  it("runs two chats' pictures one after the other, telling the second one why it waits", async () => {
    const { engine, pictures } = await maker();
    const first = control();
    const second = control();
    const one = pictures.place("chat-model").create("one", SQUARE, first);
    const two = pictures.place("chat-model").create("two", SQUARE, second);

    const firstJob = await engine.nextJob(1);
    expect(second.notes).toEqual([WAITING_NOTE]);
    expect(engine.named("generate")).toHaveLength(1);
    firstJob.finish();
    expect((await one).prompt).toBe("one");

    (await engine.nextJob(2)).finish();
    expect((await two).prompt).toBe("two");
    // The engine still runs the model for the second picture: no loading again.
    expect(second.notes).toEqual([WAITING_NOTE, "Creating the image…"]);
    expect(engine.named("generate").map(([request]) => (request as { prompt: string }).prompt)).toEqual(["one", "two"]);
  });

  it("ends a picture stopped while it waits with 'stopped', without a word to the engine", async () => {
    const { engine, pictures } = await maker();
    const first = control();
    const second = control();
    const one = pictures.place().create("one", SQUARE, first);
    const two = pictures.place().create("two", SQUARE, second);
    const job = await engine.nextJob(1);
    const callsBefore = engine.calls.length;

    second.stop();
    await expect(two).rejects.toThrow("stopped");
    expect(engine.calls).toHaveLength(callsBefore);

    job.finish();
    await one;
    const third = pictures.place().create("three", SQUARE, control());
    (await engine.nextJob(2)).finish();
    expect((await third).prompt).toBe("three");
  });

  it("stops the engine's server when a running job is stopped", async () => {
    const { engine, pictures } = await maker();
    const asked = control();
    const making = pictures.place().create("one", SQUARE, asked);
    await engine.nextJob(1);
    asked.stop();
    await expect(making).rejects.toBe(STOPPED_JOB);
    expect(engine.names().at(-1)).toBe("stopServer");
    expect(engine.serving).toBeNull();
  });

  it("passes on the install's error, and keeps it in the settings", async () => {
    const { engine, images, pictures } = await maker();
    engine.installError = "The downloaded image engine did not match its published digest.";
    await expect(pictures.place().create("one", SQUARE, control())).rejects.toThrow(engine.installError);
    expect(images.engine).toEqual({ status: "error", error: engine.installError });
    expect(engine.names()).toEqual(["ensureEngine"]);
  });

  it("keeps the engine loaded for five minutes after a picture, then stops it", async () => {
    const { engine, pictures } = await maker();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const first = pictures.place().create("one", SQUARE, control());
    (await engine.nextJob(1)).finish();
    await first;

    await vi.advanceTimersByTimeAsync(IDLE_STOP_MS - 1000);
    const second = control();
    const making = pictures.place().create("two", SQUARE, second);
    (await engine.nextJob(2)).finish();
    await making;
    expect(second.notes).toEqual(["Creating the image…"]);
    expect(engine.named("startServer")).toHaveLength(1);

    // The second picture started the five minutes again.
    await vi.advanceTimersByTimeAsync(IDLE_STOP_MS - 1);
    expect(engine.names()).not.toContain("stopServer");
    await vi.advanceTimersByTimeAsync(1);
    expect(engine.names().slice(-2)).toEqual(["running", "stopServer"]);
    expect(engine.serving).toBeNull();
  });

  it("starts no idle stop while a chat model is paused for the picture; settling stops the engine and brings it back", async () => {
    const chat = testModel("chat-big", { sizeBytes: 9e9, sizeGB: 9 });
    const { fake, manager } = await startedManager([chat]);
    await manager.startChat(chat);
    const { engine, pictures } = await maker({ memory: manager });
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });

    const asked = control();
    const making = pictures.place(chat.id).create("one", SQUARE, asked);
    (await engine.nextJob(1)).finish();
    await making;
    expect(asked.notes).toContain("Pausing the chat model to make room in memory…");
    expect(manager.chatPaused).toBe(true);

    await vi.advanceTimersByTimeAsync(IDLE_STOP_MS * 2);
    expect(engine.names()).not.toContain("stopServer");

    vi.useRealTimers();
    await pictures.settle();
    expect(fake.named("stopImageServer")).toHaveLength(1);
    expect(fake.named("startServer")).toHaveLength(2);
    expect(manager.chatPaused).toBe(false);
  });
});

describe("PictureMaker placements", () => {
  const hosted = { id: "cloud-pix", name: "Cloud Pix" };

  it.each([
    {
      case: "a hosted model picked, a local model downloaded",
      picked: true,
      offered: [hosted],
      downloaded: [flux],
      where: "a few seconds on Talvoria Cloud",
      side: 1024,
      maxPixels: 2_100_000,
      elsewhere: "on this computer",
    },
    {
      case: "a hosted model on offer, no local model",
      picked: false,
      offered: [hosted],
      downloaded: [],
      where: "a few seconds on Talvoria Cloud",
      side: 1024,
      maxPixels: 2_100_000,
      elsewhere: undefined,
    },
    {
      case: "a hosted model on offer, not picked, a local model downloaded",
      picked: false,
      offered: [hosted],
      downloaded: [flux],
      where: "on this computer",
      side: 512,
      maxPixels: 1_100_000,
      elsewhere: "a few seconds on Talvoria Cloud",
    },
    {
      case: "neither",
      picked: false,
      offered: [],
      downloaded: [],
      where: "on this computer",
      side: 512,
      maxPixels: 1_100_000,
      elsewhere: undefined,
      unavailable: PICTURE_TEXTS.unavailable,
    },
  ])("$case", async ({ picked, offered, downloaded, where, side, maxPixels, elsewhere, unavailable }) => {
    const { images, pictures } = await maker({
      downloaded,
      stored: picked ? { [IMAGE_KEYS.cloud]: hosted.id } : {},
    });
    images.cloudModels = offered;
    const placement = pictures.place();
    expect(placement.duration(SQUARE)).toContain(where);
    expect({ side: placement.side, maxPixels: placement.maxPixels, unavailable: placement.unavailable }).toEqual({
      side,
      maxPixels,
      unavailable,
    });
    if (elsewhere === undefined) expect(placement.elsewhere).toBeUndefined();
    else expect(placement.elsewhere?.duration(SQUARE)).toContain(elsewhere);

    const tools = pictures.tools("draw a fox", [], undefined);
    expect(tools.available).toBe(unavailable === undefined);
    if (unavailable !== undefined) {
      const call = { id: "c", name: "create_image", arguments: '{"prompt":"a fox"}' };
      expect(tools.describe(call)).toEqual({ refuse: unavailable, answer: true });
    }
  });

  it("budgets a graphics processor's pictures at the large side and 2.1 megapixels", async () => {
    const { pictures } = await maker({ probe: MAC_M2 });
    expect(pictures.place()).toMatchObject({ side: 1024, maxPixels: 2_100_000 });
  });

  it("gives the local API a picture of the asked shape at the placement's budget, then settles", async () => {
    const { engine, pictures } = await maker();
    const making = pictures.picture("a wide fox", "16:9", new AbortController().signal);
    (await engine.nextJob(1)).finish();
    const made = await making;
    expect(made.width / made.height).toBeCloseTo(16 / 9, 1);
    expect(made.width * made.height).toBeLessThanOrEqual(1_100_000);

    const refused = await maker({ downloaded: [] });
    await expect(refused.pictures.picture("a fox", undefined, new AbortController().signal)).rejects.toThrow(
      PICTURE_TEXTS.unavailable,
    );
  });
});

describe("PictureMaker with a hosted model", () => {
  it("covers a hosted answer of another size to exactly the size asked, and stores it", async () => {
    const { engine, images, pictures, pixels } = await maker({ stored: { [IMAGE_KEYS.cloud]: "cloud-pix" } });
    images.cloudModels = [{ id: "cloud-pix", name: "Cloud Pix" }];
    const asked = control();
    const making = pictures.place().create("a fox", { width: 1344, height: 768 }, asked);
    await vi.waitFor(() => expect(engine.hosted).toHaveLength(1));
    expect(engine.hosted[0]!.request).toEqual({ model: "cloud-pix", prompt: "a fox", width: 1344, height: 768 });
    // The service answers a square picture.
    engine.hosted[0]!.resolve({ b64: btoa("\x89PNG square") });

    const made = await making;
    expect(made).toEqual({ id: made.id, width: 1344, height: 768, seed: 0, prompt: "a fox", model: "Cloud Pix" });
    expect(pixels.covered).toEqual([
      { bytes: [..."\x89PNG square"].map((c) => c.charCodeAt(0)), size: { width: 1344, height: 768 } },
    ]);
    expect([...new Uint8Array(engine.pictures.get(made.id)!)]).toEqual([1344 % 256, 768 % 256]);
    expect(asked.notes).toEqual(["Creating the image with Cloud Pix…"]);
    // Hosted pictures take no place in the queue and never touch the engine.
    expect(engine.names()).toEqual(["hostedImage", "add"]);
  });

  it("abandons a hosted request that is stopped: its late answer is never stored", async () => {
    const { engine, images, pictures } = await maker({ stored: { [IMAGE_KEYS.cloud]: "cloud-pix" } });
    images.cloudModels = [{ id: "cloud-pix", name: "Cloud Pix" }];
    const asked = control();
    const making = pictures.place().create("a fox", SQUARE, asked);
    await vi.waitFor(() => expect(engine.hosted).toHaveLength(1));
    asked.stop();
    await expect(making).rejects.toThrow("stopped");
    engine.hosted[0]!.resolve({ b64: btoa("late") });
    await Promise.resolve();
    expect(engine.names()).toEqual(["hostedImage"]);
  });
});

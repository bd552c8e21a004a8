/** @vitest-environment happy-dom */
import { afterEach, describe, expect, it } from "vitest";
import { fakeBackend, type FakeBackend, type Handler } from "../chat/testing/backend";
import { DOWNLOAD_TEXTS, type DownloadProgress, type ScannedModel } from "../local";
import { IMAGE_MODELS } from "./imageCatalog";
import { ImageModels } from "./imageModels";
import type { MediaHardware } from "./hardware";
import type { MediaModel, MediaModelFiles } from "./modelFiles";
import { hardwareOf, linuxPc } from "./testing/hardware";
import { VIDEO_MODELS } from "./videoCatalog";
import { VideoModels } from "./videoModels";
import { hubListingHandler, listedDigest } from "./testing/hubListing";

const zImage = IMAGE_MODELS[0]!;
const ltx = VIDEO_MODELS.find((model) => model.id === "video-ltx2.3-distilled-q4")!;

function ltxFile(folder: string, name: string, sizeBytes: number) {
  return {
    name,
    url: `https://huggingface.co/unsloth/LTX-2.3-GGUF/resolve/main/${folder}/${name}`,
    sizeBytes,
    sha256: listedDigest("unsloth/LTX-2.3-GGUF", `${folder}/${name}`),
  };
}

// Each kind with one model and the files its download asks for, as the backend receives them.
const KINDS = [
  {
    kind: "image",
    make: (hardware: MediaHardware, now: () => number): MediaModelFiles<MediaModel> =>
      new ImageModels(hardware, { now }),
    model: zImage,
    files: [
      {
        name: "z_image_turbo-Q4_K.gguf",
        url: "https://huggingface.co/leejet/Z-Image-Turbo-GGUF/resolve/main/z_image_turbo-Q4_K.gguf",
        sizeBytes: 3_864_250_304,
        sha256: listedDigest("leejet/Z-Image-Turbo-GGUF", "z_image_turbo-Q4_K.gguf"),
      },
      {
        name: "ae.safetensors",
        url: "https://huggingface.co/Comfy-Org/z_image_turbo/resolve/main/split_files/vae/ae.safetensors",
        sizeBytes: 335_304_388,
        sha256: listedDigest("Comfy-Org/z_image_turbo", "split_files/vae/ae.safetensors"),
      },
      {
        name: "Qwen3-4B-Instruct-2507-Q4_K_M.gguf",
        url: "https://huggingface.co/unsloth/Qwen3-4B-Instruct-2507-GGUF/resolve/main/Qwen3-4B-Instruct-2507-Q4_K_M.gguf",
        sizeBytes: 2_497_281_120,
        sha256: listedDigest("unsloth/Qwen3-4B-Instruct-2507-GGUF", "Qwen3-4B-Instruct-2507-Q4_K_M.gguf"),
      },
    ],
  },
  {
    kind: "video",
    make: (hardware: MediaHardware, now: () => number): MediaModelFiles<MediaModel> =>
      new VideoModels(hardware, { now }),
    model: ltx,
    files: [
      ltxFile("distilled-1.1", "ltx-2.3-22b-distilled-1.1-Q4_K_M.gguf", 14_194_441_248),
      ltxFile("vae", "ltx-2.3-22b-distilled_video_vae.safetensors", 1_452_256_522),
      ltxFile("vae", "ltx-2.3-22b-distilled_audio_vae.safetensors", 364_853_140),
      ltxFile("text_encoders", "ltx-2.3-22b-distilled_embeddings_connectors.safetensors", 2_312_144_712),
      {
        name: "gemma-3-12b-it-qat-UD-Q4_K_XL.gguf",
        url: "https://huggingface.co/unsloth/gemma-3-12b-it-qat-GGUF/resolve/main/gemma-3-12b-it-qat-UD-Q4_K_XL.gguf",
        sizeBytes: 7_432_229_248,
        sha256: listedDigest("unsloth/gemma-3-12b-it-qat-GGUF", "gemma-3-12b-it-qat-UD-Q4_K_XL.gguf"),
      },
    ],
  },
] as const;

let backend: FakeBackend | undefined;
// Started objects keep listening to the page's events until disposed.
const disposers: Array<() => void> = [];

afterEach(() => {
  for (const dispose of disposers.splice(0)) dispose();
  backend?.stop();
  backend = undefined;
});

async function started(kind: (typeof KINDS)[number], handlers: Record<string, Handler> = {}) {
  let clock = 0;
  const hardware = await hardwareOf(linuxPc(16));
  let disk: ScannedModel[] = [];
  const fake = fakeBackend({
    models_scan: () => disk,
    model_save_info: () => null,
    model_download: () => null,
    net_fetch: hubListingHandler(),
    model_pause: () => null,
    model_cancel: () => null,
    ...handlers,
  });
  backend = fake;
  const models = kind.make(hardware, () => clock);
  await models.init();
  disposers.push(() => models.dispose());
  return {
    models,
    calls: fake.calls,
    at: (ms: number) => (clock = ms),
    setDisk: (entries: ScannedModel[]) => (disk = entries),
    send: (progress: Partial<DownloadProgress>) =>
      globalThis.__talvoriaIpc!.event("download-progress", {
        modelId: kind.model.id,
        state: "downloading",
        receivedBytes: 0,
        totalBytes: kind.files.reduce((sum, file) => sum + file.sizeBytes, 0),
        error: null,
        ...progress,
      }),
  };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe.each(KINDS)("$kind model downloads", (kind) => {
  const total = kind.files.reduce((sum, file) => sum + file.sizeBytes, 0);

  it("saves the model's description, then asks for its files with the digests the hub lists", async () => {
    const { models, calls } = await started(kind);
    await models.download(kind.model);
    // Each repository's listing is read once.
    const listed = calls.filter((call) => call.name === "net_fetch").map((call) => (call.args as { url: string }).url);
    const repos = new Set(kind.files.map((file) => /^https:\/\/huggingface\.co\/([^/]+\/[^/]+)\//.exec(file.url)![1]));
    expect(listed.map((url) => /\/api\/models\/([^/?]+\/[^/?]+)\?/.exec(url)![1])).toEqual([...repos]);
    expect(calls.filter((call) => call.name !== "net_fetch").slice(1)).toEqual([
      {
        name: "model_save_info",
        args: { modelId: kind.model.id, info: { kind: kind.kind, id: kind.model.id, name: kind.model.name } },
      },
      { name: "model_download", args: { request: { modelId: kind.model.id, files: kind.files, sha256: null } } },
    ]);
    expect(models.downloads.get(kind.model.id)).toEqual({
      modelId: kind.model.id,
      state: "downloading",
      receivedBytes: 0,
      totalBytes: total,
      speedBps: 0,
      error: null,
    });
  });

  // The last file, as "{repo}/{path}" on the hub.
  const last = kind.files.at(-1)!;
  const lastPlace = last.url.replace("https://huggingface.co/", "").replace("/resolve/main/", "/");

  it.each([
    ["listed without a digest", { net_fetch: hubListingHandler([lastPlace]) }, DOWNLOAD_TEXTS.unchecked(last.name)],
    [
      "in a listing that cannot be read",
      {
        net_fetch: () => {
          throw "fetch failed";
        },
      },
      "Couldn't load this model's files from Hugging Face: the internet couldn't be reached; check the connection and try again.",
    ],
  ])("fetches nothing when a file is %s, and says why", async (_case, handlers, sentence) => {
    const { models, calls } = await started(kind, handlers);
    await models.download(kind.model);
    expect(calls.map((call) => call.name)).not.toContain("model_download");
    expect(models.downloads.get(kind.model.id)).toMatchObject({ state: "failed", error: sentence });
  });

  it("follows the progress with a speed, a failure and the end", async () => {
    const { models, calls, at, send, setDisk } = await started(kind);
    const record = () => models.downloads.get(kind.model.id);
    at(1_000);
    send({ receivedBytes: 1_000_000 });
    expect(record()).toMatchObject({ state: "downloading", receivedBytes: 1_000_000, speedBps: 0 });
    at(3_000);
    send({ receivedBytes: 9_000_000 });
    expect(record()).toMatchObject({ state: "downloading", receivedBytes: 9_000_000, speedBps: 4_000_000 });
    send({ state: "failed", receivedBytes: 9_000_000, error: "The download stopped: the disk is full." });
    expect(record()).toMatchObject({ state: "failed", speedBps: 0, error: "The download stopped: the disk is full." });

    // Another kind's events and other models' are not this object's.
    globalThis.__talvoriaIpc!.event("download-progress", { modelId: "chat-model", state: "downloading" });
    expect([...models.downloads.keys()]).toEqual([kind.model.id]);

    setDisk([
      {
        id: kind.model.id,
        source: "app",
        files: kind.files.map((file) => ({ name: file.name, sizeBytes: file.sizeBytes, partial: false })),
        info: null,
      },
    ]);
    const scans = calls.filter((call) => call.name === "models_scan").length;
    send({ state: "done", receivedBytes: total });
    expect(record()).toBeUndefined();
    await settle();
    expect(calls.filter((call) => call.name === "models_scan")).toHaveLength(scans + 1);
    expect(models.isDownloaded(kind.model)).toBe(true);
  });

  it("pauses, and cancels dropping the record", async () => {
    const { models, calls, send } = await started(kind);
    send({ receivedBytes: 5 });
    await models.pause(kind.model);
    send({ state: "paused", receivedBytes: 5 });
    expect(models.downloads.get(kind.model.id)).toMatchObject({ state: "paused", speedBps: 0 });
    await models.cancel(kind.model);
    expect(models.downloads.has(kind.model.id)).toBe(false);
    expect(calls.slice(1).map((call) => [call.name, call.args])).toEqual([
      ["model_pause", { modelId: kind.model.id }],
      ["model_cancel", { modelId: kind.model.id }],
      ["models_scan", {}],
    ]);
    send({ state: "cancelled" });
    expect(models.downloads.has(kind.model.id)).toBe(false);
  });

  it("shows a download that can't start as failed, without throwing", async () => {
    const refusal = "downloads are only allowed from huggingface.co: https://example.com/file.gguf";
    const { models } = await started(kind, { model_download: () => Promise.reject(refusal) });
    const sentence = "Downloads are only allowed from huggingface.co: https://example.com/file.gguf.";
    await expect(models.download(kind.model)).resolves.toBe(sentence);
    expect(models.error).toBeUndefined();
    expect(models.downloads.get(kind.model.id)).toMatchObject({ state: "failed", error: sentence });
  });
});

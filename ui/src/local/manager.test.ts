/** @vitest-environment happy-dom */
import { afterEach, describe, expect, it, vi } from "vitest";
import { setAnsweringTest } from "../chat";
import { builtInModel, type CatalogModel } from "./fit/catalog";
import type { ScannedModel } from "./commands";
import { SPEECH_MODEL_ID } from "./diskUsage";
import { DOWNLOAD_TEXTS, RESUME_DOWNLOADS_KEY } from "./downloads";
import type { WebTextTransport } from "./hub/hubTransport";
import { ModelManager } from "./manager";
import { MANAGER_TEXTS } from "./servers";
import { FakeCommands } from "./testing/fakeCommands";
import { testModel } from "./testing/manager";

// A 7-billion-parameter model of 6 GB: it needs 7 GB at an 8K context, so two of them do not fit
// in the 13 GB the plain test computer gives models, and one of 20 GB fits nowhere.
const entry = testModel;

function onDisk(model: CatalogModel, sizeBytes = model.sizeBytes, partial = false): ScannedModel {
  return { id: model.id, source: "app", files: [{ name: model.files[0]!, sizeBytes, partial }], info: model };
}

const A = entry("model-a");
const B = entry("model-b");
const LARGE = entry("model-large", { sizeBytes: 20e9, sizeGB: 20, quality: 5 });
const SEEING = entry("model-seeing", {
  vision: { file: "mmproj-seeing.gguf", sizeBytes: 800e6, sha256: null },
  capabilities: ["vision"],
});

async function ready(
  scanned: ScannedModel[] = [],
  setup?: (fake: FakeCommands) => void,
  transport: WebTextTransport = () => Promise.reject(new Error("offline")),
) {
  const fake = new FakeCommands();
  fake.scanned = scanned;
  setup?.(fake);
  let now = 1_000;
  const manager = new ModelManager({
    commands: fake,
    now: () => (now += 10),
    hub: { transport },
  });
  await manager.init();
  return { fake, manager };
}

afterEach(() => {
  localStorage.clear();
  setAnsweringTest(() => false);
});

describe("loading models and keeping them within memory", () => {
  it("adopts a server that runs already, after a reload of the page, without loading it again", async () => {
    const { fake, manager } = await ready([onDisk(A)], (fake) => {
      fake.running = [
        { role: "chat-model-a", modelId: "model-a", port: 41000, contextSize: 16384, vision: true, onCpu: false },
        { role: "autocomplete", modelId: "model-b", port: 41001, contextSize: 4096, vision: false, onCpu: false },
      ];
    });
    expect(manager.stateOf("model-a")).toEqual({
      status: "ready",
      modelId: "model-a",
      contextSize: 16384,
      vision: true,
      onCpu: false,
    });
    expect(manager.loadedIds).toEqual(["model-a"]);
    expect(manager.chatProvider("model-a")?.contextTokens).toBe(16384);
    expect(fake.named("startServer")).toEqual([]);
  });

  it("launches with the engine of this computer, the context for the model, and speculation for Qwen 3", async () => {
    const qwen = entry("qwen3-8b", { name: "Qwen3 8B" });
    const { fake, manager } = await ready([onDisk(qwen)]);
    await manager.startChat(qwen);
    expect(fake.named("ensureRuntime")).toEqual([["cpu", ["llama-b12110-bin-ubuntu-x64.tar.gz"]]]);
    expect(fake.named("startServer")).toEqual([
      [
        { role: "chat-qwen3-8b", modelId: "qwen3-8b", backend: "cpu", contextSize: 8192, speculate: true },
        "qwen3-8b.gguf",
      ],
    ]);
    expect(manager.chat).toMatchObject({ status: "ready", contextSize: 8192 });
    expect(localStorage.getItem("vl.chat.last")).toBe("qwen3-8b");
  });

  it("refuses a model that does not fit beside one that is answering, and leaves that one loaded", async () => {
    const { fake, manager } = await ready([onDisk(A), onDisk(B)]);
    await manager.startChat(A);
    manager.busyModel = (id) => id === "model-a";
    await manager.startChat(B);
    expect(manager.stateOf("model-b")).toEqual({
      status: "error",
      modelId: "model-b",
      error: MANAGER_TEXTS.noRoom,
    });
    expect(manager.stateOf("model-a").status).toBe("ready");
    expect(fake.named("stopServer")).toEqual([]);

    // Once that answer is over, the idle model makes room instead.
    manager.busyModel = () => false;
    await manager.startChat(B);
    expect(fake.named("stopServer")).toEqual([["chat-model-a"]]);
    expect(manager.loadedIds).toEqual(["model-b"]);
  });

  it("loads a model larger than the memory for models when nothing else is loaded", async () => {
    const { fake, manager } = await ready([onDisk(LARGE)]);
    expect(manager.memoryForModelsGB).toBeLessThan(20);
    await manager.startChat(LARGE);
    expect(manager.stateOf("model-large").status).toBe("ready");
    expect(fake.named("startServer")).toHaveLength(1);
  });

  it("makes a start that a stop overtook stale, and stops the server it brought up late", async () => {
    const { fake, manager } = await ready([onDisk(A)], (fake) => (fake.holdStarts = true));
    const starting = manager.startChat(A);
    await vi.waitFor(() => expect(fake.held).toHaveLength(1));
    expect(manager.stateOf("model-a").status).toBe("starting");
    await manager.stopChat("model-a");
    expect(manager.stateOf("model-a").status).toBe("off");

    fake.held[0]!.release();
    await starting;
    expect(manager.stateOf("model-a").status).toBe("off");
    expect(fake.named("stopServer")).toEqual([["chat-model-a"], ["chat-model-a"]]);
    expect(fake.running).toEqual([]);
  });

  it("resumes nothing after a pause for a picture when every model was stopped meanwhile", async () => {
    const { fake, manager } = await ready([onDisk(A)]);
    await manager.startChat(A);
    const progress: string[] = [];
    await manager.freeMemoryFor(10, false, "model-a", (text) => progress.push(text));
    expect(progress).toEqual([MANAGER_TEXTS.pausing]);
    expect(manager.loadedIds).toEqual([]);
    expect(manager.chatPaused).toBe(true);

    await manager.stopAll();
    await manager.settleChat();
    expect(fake.named("startServer")).toHaveLength(1);
    expect(manager.loadedIds).toEqual([]);
  });

  it("reloads the paused model once the picture is made, after stopping the image engine", async () => {
    const { fake, manager } = await ready([onDisk(A)]);
    await manager.startChat(A);
    await manager.freeMemoryFor(10, false, "model-a");
    await manager.settleChat();
    expect(fake.named("stopImageServer")).toHaveLength(1);
    expect(fake.named("startServer")).toHaveLength(2);
    expect(manager.stateOf("model-a").status).toBe("ready");
  });

  it("refuses to make room for a picture while the only loaded model answers another chat", async () => {
    const { manager } = await ready([onDisk(A)]);
    await manager.startChat(A);
    manager.busyModel = () => true;
    await expect(manager.freeMemoryFor(10, false, undefined)).rejects.toThrow(MANAGER_TEXTS.noRoomForPicture);
    expect(manager.loadedIds).toEqual(["model-a"]);
  });

  it("turns a model whose server died while answering into an error, without 'Error: ' in front", async () => {
    const { fake, manager } = await ready([onDisk(A)]);
    await manager.startChat(A);
    fake.chatFailure = "Error: The model stopped while answering (it may have run out of memory).";
    const provider = manager.chatProvider("model-a")!;
    const answer = provider.chat({ messages: [{ role: "user", content: "Hi" }] }, new AbortController().signal);
    await expect(answer.next()).rejects.toThrow("stopped while answering");
    expect(manager.stateOf("model-a")).toEqual({
      status: "error",
      modelId: "model-a",
      error: "The model stopped while answering (it may have run out of memory).",
    });
    expect(manager.chatProvider("model-a")).toBeUndefined();
  });

  it("shows a model as stopped the moment its server ends by itself, and only that model", async () => {
    const { fake, manager } = await ready([onDisk(A), onDisk(B)]);
    await manager.startChat(A);
    const stopped = "The model server stopped (the system stopped it). Load the model again to continue.";
    // News of another role for the same model (the completion server) leaves the chat model alone.
    fake.sendLoad({ role: "autocomplete", modelId: "model-a", loadedBytes: 0, totalBytes: 0, stopped });
    expect(manager.stateOf("model-a").status).toBe("ready");
    fake.sendLoad({ role: "chat-model-a", modelId: "model-a", loadedBytes: 0, totalBytes: 0, stopped });
    expect(manager.stateOf("model-a")).toEqual({ status: "error", modelId: "model-a", error: stopped });
    expect(manager.chatProvider("model-a")).toBeUndefined();
  });

  it("says what failed to read the hardware, and then loads and assesses nothing", async () => {
    const { fake, manager } = await ready([onDisk(A)], (fake) => {
      fake.probeAnswer = new Error("No such file or directory: /proc/meminfo");
    });
    expect(manager.error).toBe("Couldn't read this computer's hardware: the file is no longer there.");
    expect(manager.hardwareReady).toBe(false);
    await manager.rescan();
    expect(manager.assessments.size).toBe(0);
    expect(manager.library.map((view) => view.model.id)).toEqual(["model-a"]);
    await manager.startChat(A);
    expect(fake.named("startServer")).toEqual([]);
  });
});

describe("the library and its downloads", () => {
  it("shows a model whose file is complete but too short as a paused download", async () => {
    const { manager } = await ready([onDisk(A, 4e9), onDisk(B, 2e9, true), onDisk(LARGE)]);
    expect(manager.downloads.get("model-a")).toEqual({
      modelId: "model-a",
      state: "paused",
      receivedBytes: 4e9,
      totalBytes: 6e9,
      speedBps: 0,
      error: null,
    });
    expect(manager.downloads.get("model-b")).toMatchObject({ state: "paused", receivedBytes: 2e9 });
    expect(manager.downloads.has("model-large")).toBe(false);
    expect(manager.installed.map((view) => view.model.id)).toEqual(["model-large"]);
  });

  it("lists installed models before unfinished ones, each group by quality", async () => {
    const low = entry("low", { quality: 1 });
    const high = entry("high", { quality: 4 });
    const partLow = entry("part-low", { quality: 2 });
    const partHigh = entry("part-high", { quality: 6 });
    const { manager } = await ready([
      onDisk(low),
      onDisk(partLow, 1e9, true),
      onDisk(high),
      onDisk(partHigh, 1e9, true),
    ]);
    expect(manager.library.map((view) => [view.model.id, view.installed])).toEqual([
      ["high", true],
      ["low", true],
      ["part-high", false],
      ["part-low", false],
    ]);
  });

  it("starts again, once, the downloads that ran when the app restarted itself", async () => {
    localStorage.setItem(RESUME_DOWNLOADS_KEY, JSON.stringify(["model-a", "model-b"]));
    const { fake, manager } = await ready([onDisk(A, 3e9, true), onDisk(B)]);
    expect(localStorage.getItem(RESUME_DOWNLOADS_KEY)).toBeNull();
    expect(fake.named("saveInfo").map(([id]) => id)).toEqual(["model-a"]);
    expect(fake.named("download")).toEqual([
      [
        {
          modelId: "model-a",
          files: [
            {
              name: "model-a.gguf",
              url: "https://huggingface.co/maker/model-a/resolve/main/model-a.gguf",
              sizeBytes: 6e9,
            },
          ],
          sha256: null,
        },
      ],
    ]);
    expect(manager.downloads.get("model-a")).toMatchObject({ state: "downloading", receivedBytes: 3e9 });

    // The next restart resumes what is downloading then, and only that.
    manager.rememberDownloadsForRestart();
    expect(JSON.parse(localStorage.getItem(RESUME_DOWNLOADS_KEY)!)).toEqual(["model-a"]);
    await manager.rescan();
    expect(fake.named("download")).toHaveLength(1);
  });

  it("checks a built-in model and its add-on against the digests the hub lists now", async () => {
    const gemma = builtInModel("gemma-4-e2b-it-q4")!;
    const addOn = gemma.vision!;
    const asked: string[] = [];
    const listing: WebTextTransport = async (address) => {
      asked.push(address);
      const siblings = [
        { rfilename: "README.md", size: 100 },
        { rfilename: gemma.files[0], lfs: { size: gemma.sizeBytes, sha256: "AB".repeat(32) } },
        { rfilename: addOn.file, lfs: { size: addOn.sizeBytes, sha256: "cd".repeat(32) } },
      ];
      return { status: 200, text: JSON.stringify({ id: gemma.repo, siblings }), truncated: false };
    };
    const { fake, manager } = await ready([], undefined, listing);
    asked.length = 0;

    await manager.download(gemma);
    await manager.downloadVision(gemma);
    expect(asked).toEqual([
      expect.stringContaining(`/api/models/${gemma.repo}?blobs=true`),
      expect.stringContaining(`/api/models/${gemma.repo}?blobs=true`),
    ]);
    expect(fake.named("download")).toEqual([
      [
        {
          modelId: gemma.id,
          files: [
            {
              name: gemma.files[0],
              url: `https://huggingface.co/${gemma.repo}/resolve/main/${gemma.files[0]}`,
              sizeBytes: gemma.sizeBytes,
              sha256: "ab".repeat(32),
            },
          ],
          sha256: null,
        },
      ],
      [
        {
          modelId: `${gemma.id}.vision`,
          files: [
            {
              name: addOn.file,
              url: `https://huggingface.co/${gemma.repo}/resolve/main/${addOn.file}`,
              sizeBytes: addOn.sizeBytes,
              sha256: "cd".repeat(32),
            },
          ],
          sha256: null,
        },
      ],
    ]);
  });

  it.each([
    ["listed without a digest", [{ rfilename: "gemma-4-E2B-it-Q4_0.gguf", size: 2841481184 }], undefined],
    [
      "listed with a digest that is no SHA-256",
      [{ rfilename: "gemma-4-E2B-it-Q4_0.gguf", lfs: { size: 2841481184, sha256: "ab".repeat(20) } }],
      undefined,
    ],
    ["not listed", [{ rfilename: "other.gguf", lfs: { size: 1, sha256: "ab".repeat(32) } }], undefined],
    [
      "a listing that cannot be read",
      undefined,
      "Couldn't load this model's files from Hugging Face: the internet couldn't be reached; check the connection and try again.",
    ],
  ])("refuses to download a built-in model whose file is %s", async (_case, siblings, sentence) => {
    const gemma = builtInModel("gemma-4-e2b-it-q4")!;
    const listing: WebTextTransport = async () => {
      if (siblings === undefined) throw new Error("fetch failed");
      return { status: 200, text: JSON.stringify({ id: gemma.repo, siblings }), truncated: false };
    };
    const { fake, manager } = await ready([], undefined, listing);
    await manager.download(gemma);
    expect(fake.named("download")).toEqual([]);
    expect(manager.downloads.get(gemma.id)).toMatchObject({
      state: "failed",
      error: sentence ?? DOWNLOAD_TEXTS.unchecked(gemma.files[0]!),
    });
  });

  it("measures the download speed and restarts the chat model with vision once its add-on is in and it is idle", async () => {
    const { fake, manager } = await ready([onDisk(SEEING)]);
    await manager.startChat(SEEING);
    expect(manager.imageSupport).toBe("download");
    await manager.downloadVision(SEEING);
    fake.sendDownload({
      modelId: "model-seeing.vision",
      state: "downloading",
      receivedBytes: 0,
      totalBytes: 800e6,
      error: null,
    });
    fake.sendDownload({
      modelId: "model-seeing.vision",
      state: "downloading",
      receivedBytes: 1e6,
      totalBytes: 800e6,
      error: null,
    });
    expect(manager.visionDownload(SEEING)?.speedBps).toBe(100e6);
    expect(manager.imageSupport).toBe("downloading");

    let answering = true;
    setAnsweringTest((id) => answering && id === "model-seeing");
    fake.scanned = [
      onDisk(SEEING),
      {
        id: "model-seeing.vision",
        source: "app",
        files: [{ name: "mmproj-seeing.gguf", sizeBytes: 800e6, partial: false }],
        info: null,
      },
    ];
    fake.sendDownload({
      modelId: "model-seeing.vision",
      state: "done",
      receivedBytes: 800e6,
      totalBytes: 800e6,
      error: null,
    });
    await vi.waitFor(() => expect(manager.imageSupport).toBe("restart"));
    expect(fake.named("startServer")).toHaveLength(1);

    answering = false;
    await vi.waitFor(() => expect(manager.imageSupport).toBe("ready"), { timeout: 3000 });
    expect(fake.named("startServer")[1]).toEqual([
      expect.objectContaining({ role: "chat-model-seeing", mmproj: "mmproj-seeing.gguf" }),
      "model-seeing.gguf",
    ]);
  });

  it("tells how a model that is not running will read pictures once started", async () => {
    const addOn = {
      id: "model-seeing.vision",
      source: "app" as const,
      files: [{ name: "mmproj-seeing.gguf", sizeBytes: 800e6, partial: false }],
      info: null,
    };
    const { fake, manager } = await ready([onDisk(A), onDisk(SEEING)]);
    expect([manager.imageSupportOf(A.id), manager.imageSupportOf(SEEING.id), manager.imageSupportOf("gone")]).toEqual([
      "no",
      "download",
      "off",
    ]);
    fake.scanned = [onDisk(A), onDisk(SEEING), addOn];
    await manager.rescan();
    expect(manager.imageSupportOf(SEEING.id)).toBe("ready");
  });

  it("leaves the speech model's and the page's media models' downloads to their own services", async () => {
    const { fake, manager } = await ready();
    manager.mediaModel = (modelId) => modelId.startsWith("image-");
    for (const modelId of [SPEECH_MODEL_ID, "image-z", "model-a"]) {
      fake.sendDownload({ modelId, state: "downloading", receivedBytes: 1e6, totalBytes: 6e9, error: null });
    }
    expect([...manager.downloads.keys()]).toEqual(["model-a"]);
  });
});

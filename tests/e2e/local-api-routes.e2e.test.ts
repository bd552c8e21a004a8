// The local API's own routes in the real app, asked by a program from outside with plain HTTP and
// the key: the assistant sends a message in a chat that the window then shows (and streams a cloud
// model's refusal to the client), pictures and videos come from the stand-in image engine that the
// app installs and starts, and a model on this computer loads with progress lines. The video model
// is the smallest of the catalogue; the app offers it only on a computer with about 16 GB of memory
// or more, as it would for a user.

import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { appBinary, closeApp, dataFolder, openApp, waitFor, type Browser } from "./support/app";
import { placeChatModel } from "./support/models";
import { chatWithServer, inPage, invokeInPage, value } from "./support/page";
import { lastUserText, startProvider, type StandInProvider } from "./support/provider";
import { publishEngine, publishImageEngine } from "./support/release";

const MODEL = "fast-model";
const ENGINE_ASSET = "llama-b12110-bin-ubuntu-x64.tar.gz";
const IMAGE_ASSET = "sd-master-a1ded76-bin-Linux-Ubuntu-24.04-x86_64.zip";
// The models as a finished download leaves them: sparse files of the catalogue's sizes.
const MEDIA_MODELS: Record<string, Array<[string, number]>> = {
  "image-flux2-klein-4b-q4": [
    ["flux-2-klein-4b-Q4_0.gguf", 2_460_378_560],
    ["flux2-vae.safetensors", 336_211_292],
    ["Qwen3-4B-Q4_K_M.gguf", 2_497_281_312],
  ],
  "video-wan2.2-ti2v-5b-q8": [
    ["Wan2.2-TI2V-5B-Q8_0.gguf", 5_400_179_040],
    ["umt5-xxl-encoder-Q5_K_M.gguf", 4_145_878_880],
    ["wan2.2_vae.safetensors", 1_409_400_960],
    ["taew2_2.safetensors", 22_848_048],
  ],
};
const REFUSAL = "The stand-in refuses: too many requests this minute.";
// The start of a WebM file (its EBML header's id), then some bytes the stand-in engine made.
const CLIP = Buffer.concat([Buffer.from([0x1a, 0x45, 0xdf, 0xa3]), Buffer.from("a stand-in clip")]);

type Line = Record<string, unknown>;

// The lines of an ndjson body, each as its JSON value.
async function lines(answer: Response): Promise<Line[]> {
  const text = await answer.text();
  return text
    .split("\n")
    .filter((line) => line.trim() !== "")
    .map((line) => JSON.parse(line) as Line);
}

// The width and height of a PNG file, from its header.
function pngSize(bytes: Buffer): [number, number] {
  expect(bytes.subarray(1, 4).toString("latin1")).toBe("PNG");
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

function dataUrlBytes(url: unknown, type: string): Buffer {
  const prefix = `data:${type};base64,`;
  expect(String(url).startsWith(prefix)).toBe(true);
  return Buffer.from(String(url).slice(prefix.length), "base64");
}

describe("the local API's own routes", () => {
  let browser: Browser;
  let provider: StandInProvider;
  let port: number;
  let key: string;
  let cloudModel: string;
  const env = inject("appEnv");
  const data = dataFolder(env);

  const post = (path: string, body: unknown) =>
    fetch(`http://127.0.0.1:${port}${path}`, {
      method: "POST",
      headers: { Authorization: `Bearer ${key}`, "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });

  // What the stand-in image engine answers to the next job's polls.
  const scriptJob = (polls: unknown[]) => writeFileSync(env.TALVORIA_STAND_IN_JOBS!, JSON.stringify({ polls }));

  // The last job request the image engine got: its path and body.
  const lastJob = () => {
    const jobs = readFileSync(env.TALVORIA_STAND_IN_BODIES!, "utf8").trim().split("\n");
    return JSON.parse(jobs.at(-1)!) as { path: string; body: Record<string, unknown> };
  };

  // What the app keeps of made pictures and videos.
  const kept = () =>
    ["images", "videos"].flatMap((folder) =>
      existsSync(join(data, folder)) ? readdirSync(join(data, folder)).map((name) => `${folder}/${name}`) : [],
    );

  beforeAll(async () => {
    const standIns = join(dirname(appBinary()), "stand-in");
    publishEngine(inject("root"), ENGINE_ASSET, join(standIns, "llama-server"));
    publishImageEngine(inject("root"), IMAGE_ASSET, join(standIns, "sd-server"));
    placeChatModel(data, 1024 * 1024, 0.001);
    for (const [model, files] of Object.entries(MEDIA_MODELS)) {
      const folder = join(data, "models", model);
      mkdirSync(folder, { recursive: true });
      for (const [name, size] of files) execFileSync("truncate", ["-s", String(size), join(folder, name)]);
    }
    provider = await startProvider([MODEL], (body) =>
      lastUserText(body).includes("refuse")
        ? { pieces: [], failure: { status: 429, message: REFUSAL } }
        : { pieces: ["It is ", "a cat."] },
    );
    browser = await openApp(inject("driverPort"));
    await chatWithServer(browser, provider.baseUrl, MODEL);
    const connections = value(await invokeInPage<Array<{ id: string; kind: string }>>(browser, "cloud_connections"));
    cloudModel = `cloud/${connections.find((entry) => entry.kind === "custom")!.id}/${MODEL}`;
    port = value(await invokeInPage<number>(browser, "local_api_start", { port: 0, cors: false }));
    key = value(await invokeInPage<string>(browser, "local_api_key", { regenerate: false }));
  });

  afterAll(async () => {
    if (browser) await closeApp(browser, inject("driverGroup"));
    await provider?.stop();
  });

  it("sends a message through the assistant, streams the answer, and the window shows the chat", async () => {
    const chatId = "api-chat-0001";
    const answer = await post("/api/v1/assistant", {
      call: "send",
      chatId,
      text: "What is in the picture?",
      model: cloudModel,
    });
    expect([answer.status, answer.headers.get("content-type")]).toEqual([200, "application/x-ndjson"]);
    const sent = await lines(answer);
    expect(sent[0]).toMatchObject({ chatId, chatModel: cloudModel.replace(/^cloud\/([^/]+)\//, "$1:") });
    const entries = sent.filter((line) => "entry" in line).map((line) => line.entry as Line);
    expect(entries.at(-1)).toMatchObject({ status: "done", text: "It is a cat.", model: `${MODEL} (127.0.0.1)` });
    expect(sent.at(-1)).toMatchObject({ chatId, chatReady: true });

    // The chat is the user's like any other: listed for the client, and open in the window.
    const chats = await lines(await post("/api/v1/assistant", { call: "chats" }));
    const listed = (chats[0]!.chats as Array<{ id: string; title: string }>).find((chat) => chat.id === chatId);
    expect(listed).toBeDefined();
    await (await browser.$(`//aside//button[@title="${listed!.title}"]`)).click();
    await waitFor("the answer in the window", async () =>
      (await inPage<string>(browser, `return document.querySelector("main")?.innerText ?? "";`)).includes(
        "It is a cat.",
      ),
    );
  });

  it("streams the cloud model's refusal to the client, and refuses a model that isn't offered", async () => {
    const chatId = "api-chat-0002";
    const sent = await lines(
      await post("/api/v1/assistant", { call: "send", chatId, text: "Please refuse this", model: cloudModel }),
    );
    const last = sent.filter((line) => "entry" in line).at(-1)!.entry as Line;
    expect(last).toMatchObject({ status: "error" });
    expect(String(last.error)).toContain(REFUSAL);

    const missing = await post("/api/v1/assistant", {
      call: "send",
      chatId,
      text: "Hello",
      model: "cloud/nowhere/none",
    });
    expect([missing.status, await missing.json()]).toEqual([
      404,
      {
        error: {
          code: "MODEL_NOT_FOUND",
          message: "No model cloud/nowhere/none: see GET /v1/models.",
          type: "not_found_error",
        },
      },
    ]);
  });

  it("makes a picture on the image engine for the client and keeps nothing of it", async () => {
    scriptJob([{ status: "queued" }, { status: "completed", picture: { width: 1024, height: 1024 } }]);
    const answer = await post("/api/v1/images", { prompt: "a red fox in the snow" });
    expect(answer.status).toBe(200);
    const made = (await answer.json()) as Record<string, unknown>;
    const job = lastJob();
    expect(job.path).toBe("/sdcpp/v1/img_gen");
    expect(job.body).toMatchObject({ prompt: "a red fox in the snow" });
    expect(made).toMatchObject({ width: job.body.width, height: job.body.height, model: "FLUX.2 klein 4B" });
    expect(pngSize(dataUrlBytes(made.url, "image/png"))).toEqual([made.width, made.height]);
    expect(kept()).toEqual([]);
  });

  it("makes a video of the asked shape with its length capped, and streams a failed job's sentence", async () => {
    scriptJob([{ status: "completed", result: { b64_json: CLIP.toString("base64") } }]);
    const answer = await post("/api/v1/videos", { prompt: "waves on a beach", seconds: 60, shape: "portrait" });
    expect(answer.status).toBe(200);
    const made = (await answer.json()) as Record<string, unknown>;
    const job = lastJob();
    expect(job.path).toBe("/sdcpp/v1/vid_gen");
    const body = job.body as { prompt: string; width: number; height: number; video_frames: number; fps: number };
    expect(body.prompt).toBe("waves on a beach");
    expect(body.height).toBeGreaterThan(body.width);
    // Sixty seconds asked: the longest clip the model makes, five seconds at 24 frames a second.
    expect([body.video_frames, body.fps]).toEqual([121, 24]);
    expect(made).toMatchObject({ width: body.width, height: body.height, frames: body.video_frames, fps: body.fps });
    expect(dataUrlBytes(made.url, "video/webm")).toEqual(CLIP);
    expect(kept()).toEqual([]);

    scriptJob([{ status: "failed", error: "out of memory" }]);
    const failed = await post("/api/v1/images", { prompt: "a lighthouse", progress: true });
    expect([failed.status, failed.headers.get("content-type")]).toEqual([200, "application/x-ndjson"]);
    const sent = await lines(failed);
    expect(sent.at(-1)).toEqual({ error: expect.stringContaining("out of memory"), code: "MEDIA_FAILED" });
  });

  it("loads a model on this computer with progress lines, and refuses one that isn't here", async () => {
    // The stand-in engine finishes loading only once this file is gone.
    const hold = join(data, "models", "tiny-chat", "tiny-chat.gguf.hold");
    writeFileSync(hold, "");
    const answer = await post("/api/v1/models/load", { model: "local/tiny-chat", progress: true });
    expect([answer.status, answer.headers.get("content-type")]).toEqual([200, "application/x-ndjson"]);
    const reader = answer.body!.pipeThrough(new TextDecoderStream()).getReader();
    let text = "";
    while (!text.includes('"stage":"loading"')) {
      const { value: piece, done } = await reader.read();
      if (done) throw new Error(`The load ended before it reported loading: ${text}`);
      text += piece;
    }
    rmSync(hold);
    for (;;) {
      const { value: piece, done } = await reader.read();
      if (done) break;
      text += piece;
    }
    const sent = text
      .split("\n")
      .filter((line) => line.trim() !== "")
      .map((line) => JSON.parse(line) as Line);
    expect(sent[0]).toEqual({ progress: { stage: "engine" } });
    const loading = sent.slice(1, -1);
    expect(loading.length).toBeGreaterThan(0);
    expect(loading.every((line) => (line.progress as { stage: string }).stage === "loading")).toBe(true);
    // A percent once the engine has reported the model's size, never going back.
    const percents = loading.flatMap((line) => (line.progress as { percent?: number }).percent ?? []);
    expect(percents).toEqual([...percents].sort((a, b) => a - b));
    expect(percents.every((percent) => percent >= 0 && percent <= 100)).toBe(true);
    expect(sent.at(-1)).toEqual({
      model: expect.objectContaining({ id: "local/tiny-chat", name: "Tiny Chat", state: "loaded" }),
    });

    const missing = await post("/api/v1/models/load", { model: "local/not-here", progress: true });
    expect([missing.status, await missing.json()]).toEqual([
      404,
      {
        error: {
          code: "MODEL_NOT_FOUND",
          message: "No model local/not-here: see GET /v1/models.",
          type: "not_found_error",
        },
      },
    ]);
  });
});

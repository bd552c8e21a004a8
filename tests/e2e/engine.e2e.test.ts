// The user's whole way to a local answer in the real app: the engine installs itself from the
// release stand-in (tests/e2e/support/release.ts), a model starts on it, and its answer streams into
// a channel. First with the stand-in engine, whose faults include a stall that a cancel ends; then
// with only the digest the release's record publishes; then, when scripts/real-engine's folder is
// given, with the real llama.cpp server and a tiny model. Last, the image engine installs itself
// the same way from its zip, starts for a model, makes a picture that the user saves, and is gone
// after quitting.

import { copyFileSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { afterEach, describe, expect, inject, it } from "vitest";
import { appBinary, closeApp, dataFolder, openApp, waitFor, type Browser } from "./support/app";
import { answerPanels, inPage, shownPanels } from "./support/page";
import { publishEngine, publishImageEngine } from "./support/release";
import { processesRunning } from "./support/processes";

const ASSET = "llama-b12110-bin-ubuntu-x64.tar.gz";
const REAL_ENGINE = process.env.TALVORIA_REAL_ENGINE;
// Previews the stand-in image engine reports: a PNG and a JPEG header of 64 × 48, which the app
// judges by their size before passing them on.
const PNG_PREVIEW = "iVBORw0KGgoAAAANSUhEUgAAAEAAAAAwCAYAAAAAAAAA";
const JPEG_PREVIEW = "/9j/wAARCAAwAEADAAAAAAAAAAAA";

interface Outcome<T> {
  value?: T;
  rejection?: string;
  events: Array<Record<string, unknown>>;
  pieces?: string[];
}

// Installs the CPU engine through the page library, keeping the progress events.
function ensureEngine(browser: Browser): Promise<Outcome<null>> {
  return inPage<Outcome<null>>(
    browser,
    `const events = [];
     const stop = window.__talvoria.listen("runtime-progress", (payload) => events.push(payload));
     let outcome;
     try {
       outcome = { value: await window.__talvoria.invoke("runtime_ensure", { backend: "cpu", assets: [${JSON.stringify(ASSET)}] }), events };
     } catch (error) {
       outcome = { rejection: String(error), events };
     }
     stop();
     return outcome;`,
  );
}

function startModel(browser: Browser, file: string): Promise<Outcome<Record<string, unknown>>> {
  return inPage<Outcome<Record<string, unknown>>>(
    browser,
    `try {
       return { value: await window.__talvoria.invoke("server_start", {
         request: { role: "chat-tiny", modelId: "tiny", backend: "cpu", contextSize: 512 },
         file: ${JSON.stringify(file)},
       }), events: [] };
     } catch (error) {
       return { rejection: String(error), events: [] };
     }`,
  );
}

// Sends one chat and answers the pieces that arrived on its channel. With `cancelAfterFirst`, the
// chat is cancelled as soon as its first piece has arrived.
function chat(browser: Browser, body: Record<string, unknown>, cancelAfterFirst = false): Promise<Outcome<unknown>> {
  return inPage<Outcome<unknown>>(
    browser,
    `const pieces = [];
     const requestId = "e2e-" + Math.random();
     const channel = new window.__talvoria.Channel((piece) => {
       pieces.push(piece);
       if (${cancelAfterFirst} && pieces.length === 1) window.__talvoria.invoke("local_chat_cancel", { requestId });
     });
     try {
       const value = await window.__talvoria.invoke("local_chat", { requestId, role: "chat-tiny", body: ${JSON.stringify(body)}, onChunk: channel });
       return { value, pieces, events: [] };
     } catch (error) {
       return { rejection: String(error), pieces, events: [] };
     }`,
  );
}

function addModel(file: string, from?: string): void {
  const folder = join(dataFolder(inject("appEnv")), "models", "tiny");
  mkdirSync(folder, { recursive: true });
  if (from) copyFileSync(from, join(folder, file));
  else copyFileSync(join(dirname(appBinary()), "stand-in", "llama-server"), join(folder, file));
}

const BODY = { messages: [{ role: "user", content: "Hi" }], stream: true, stream_options: { include_usage: true } };

describe("the engine install and a local answer", () => {
  let browser: Browser | undefined;

  afterEach(async () => {
    if (browser) await closeApp(browser, inject("driverGroup"));
    browser = undefined;
  });

  it("install the stand-in engine from the release, start a model and stream an answer", async () => {
    const size = publishEngine(inject("root"), ASSET, join(dirname(appBinary()), "stand-in", "llama-server"));
    addModel("tiny.gguf");
    browser = await openApp(inject("driverPort"));

    const installed = await ensureEngine(browser);
    expect(installed.rejection).toBeUndefined();
    expect(installed.value).toBeNull();
    const phases = installed.events.map((event) => event.phase);
    expect(phases[0]).toBe("downloading");
    expect(phases.at(-2)).toBe("extracting");
    expect(installed.events.at(-1)).toEqual({
      backend: "cpu",
      phase: "ready",
      receivedBytes: 0,
      totalBytes: null,
      error: null,
    });
    expect(installed.events.at(-2)).toMatchObject({ receivedBytes: size, totalBytes: size });

    const started = await startModel(browser, "tiny.gguf");
    expect(started.rejection).toBeUndefined();

    const answered = await chat(browser, BODY);
    expect(answered.rejection).toBeUndefined();
    const text = answered.pieces!.join("");
    expect(text.indexOf('"content":"Hel"')).toBeGreaterThan(-1);
    expect(text.indexOf('"content":"Hel"')).toBeLessThan(text.indexOf('"content":"lo "'));
    expect(text.indexOf('"content":"lo "')).toBeLessThan(text.indexOf('"content":"café"'));
    expect(text.endsWith("data: [DONE]\n\n")).toBe(true);

    // A cancel closes the connection, which the engine sees.
    const closed = join(inject("root"), "closed");
    const cancelled = await chat(browser, { ...BODY, stand_in_fault: "stall", stand_in_closed_file: closed }, true);
    expect(cancelled.rejection).toBeUndefined();
    expect(cancelled.pieces!.length).toBeGreaterThan(0);
    await waitFor(
      "the engine to see the closed connection",
      () => existsSync(closed) && readFileSync(closed, "utf8").includes("closed"),
    );
  });

  it("install from the digest the release's record publishes when the app carries none", async () => {
    // The earlier test installed the engine with the digest in hand; this one has only the record.
    const size = publishEngine(inject("root"), ASSET, join(dirname(appBinary()), "stand-in", "llama-server"), {
      digest: "record",
    });
    rmSync(join(dataFolder(inject("appEnv")), "runtime", "b12110", "cpu", "ready"), { force: true });
    browser = await openApp(inject("driverPort"));

    const installed = await ensureEngine(browser);
    expect(installed.rejection).toBeUndefined();
    expect(installed.value).toBeNull();
    expect(installed.events.at(-2)).toMatchObject({ phase: "extracting", receivedBytes: size });
    expect(installed.events.at(-1)).toMatchObject({ phase: "ready", error: null });
    const started = await startModel(browser, "tiny.gguf");
    expect(started.rejection).toBeUndefined();
  });

  it.skipIf(!REAL_ENGINE)("install the real engine the same way and stream a real answer", async () => {
    // A second backend folder would need a second archive; the real engine replaces the stand-in.
    publishEngine(inject("root"), ASSET, join(REAL_ENGINE!, "bin", "llama-server"));
    addModel("real.gguf", join(REAL_ENGINE!, "tiny.gguf"));
    // The earlier test installed the stand-in; without its marker the install runs again.
    rmSync(join(dataFolder(inject("appEnv")), "runtime", "b12110", "cpu", "ready"), { force: true });
    browser = await openApp(inject("driverPort"));

    const installed = await ensureEngine(browser);
    expect(installed.rejection).toBeUndefined();
    expect(installed.events.at(-1)).toMatchObject({ phase: "ready" });

    const started = await startModel(browser, "real.gguf");
    expect(started.rejection).toBeUndefined();
    const answered = await chat(browser, { ...BODY, max_tokens: 8 });
    expect(answered.rejection).toBeUndefined();
    const text = answered.pieces!.join("");
    expect(text).toContain("chat.completion.chunk");
    expect(text).toContain('"timings"');
    expect(text.trimEnd().endsWith("data: [DONE]")).toBe(true);
  });
});

const IMAGE_ASSET = "sd-master-a1ded76-bin-Linux-Ubuntu-24.04-x86_64.zip";

// The processes running the installed image engine of the app's data folder.
function imageEngines(): number[] {
  const program = join(
    dataFolder(inject("appEnv")),
    "runtime",
    "sd-master-945-a1ded76",
    "cpu",
    "build",
    "bin",
    "sd-server",
  );
  return processesRunning(program);
}

describe("the image engine", () => {
  let browser: Browser | undefined;

  afterEach(async () => {
    if (browser) await closeApp(browser, inject("driverGroup"));
    browser = undefined;
  });

  it("installs from the release, starts for a placed model, and is gone after quitting", async () => {
    const size = publishImageEngine(inject("root"), IMAGE_ASSET, join(dirname(appBinary()), "stand-in", "sd-server"));
    const models = join(dataFolder(inject("appEnv")), "models", "flux");
    mkdirSync(models, { recursive: true });
    copyFileSync(join(dirname(appBinary()), "stand-in", "sd-server"), join(models, "flux.gguf"));
    browser = await openApp(inject("driverPort"));

    const installed = await inPage<Outcome<null>>(
      browser,
      `const events = [];
       const stop = window.__talvoria.listen("image-engine-progress", (payload) => events.push(payload));
       let outcome;
       try {
         outcome = { value: await window.__talvoria.invoke("image_engine_ensure", { backend: "cpu" }), events };
       } catch (error) {
         outcome = { rejection: String(error), events };
       }
       stop();
       return outcome;`,
    );
    expect(installed.rejection).toBeUndefined();
    expect(installed.value).toBeNull();
    expect(installed.events[0]).toMatchObject({ backend: "cpu", phase: "downloading", totalBytes: size });
    expect(installed.events.at(-2)).toEqual({
      backend: "cpu",
      phase: "extracting",
      receivedBytes: size,
      totalBytes: size,
      error: null,
    });
    expect(installed.events.at(-1)).toEqual({
      backend: "cpu",
      phase: "ready",
      receivedBytes: 0,
      totalBytes: null,
      error: null,
    });

    const started = await inPage<Outcome<null>>(
      browser,
      `try {
         const request = { modelId: "flux", backend: "cpu", files: [{ role: "diffusion", name: "flux.gguf" }] };
         return { value: await window.__talvoria.invoke("image_server_start", { request }), events: [] };
       } catch (error) {
         return { rejection: String(error), events: [] };
       }`,
    );
    expect(started.rejection).toBeUndefined();
    expect(started.value).toBeNull();
    expect(await inPage<unknown>(browser, `return await window.__talvoria.invoke("image_server_running", {});`)).toBe(
      "flux",
    );
    expect(imageEngines()).toHaveLength(1);

    // A picture: the stand-in reports steps with previews, then draws 1024 × 1024, which the app
    // cuts to the asked 1000 × 1000 and stores.
    const program = join(dataFolder(inject("appEnv")), "runtime", "sd-master-945-a1ded76", "cpu", "build", "bin");
    const working = (step: number, pass = 1) => ({
      status: "working",
      preview: { pass, step, b64_json: PNG_PREVIEW },
    });
    writeFileSync(
      join(program, "stand-in-jobs.json"),
      JSON.stringify({
        polls: [
          { status: "queued" },
          working(1),
          working(1),
          working(2),
          { status: "working", preview: { step: 3, b64_json: JPEG_PREVIEW } },
          { status: "completed", picture: { width: 1024, height: 1024 } },
        ],
      }),
    );
    const made = await inPage<{ value?: { id: string }; keys?: string[]; rejection?: string; steps: unknown[] }>(
      browser,
      `const steps = [];
       const onProgress = new window.__talvoria.Channel((message) => steps.push(message));
       const request = { prompt: "A cat, on the moon!", width: 1000, height: 1000, steps: 3, cfgScale: 7, seed: 11 };
       try {
         const value = await window.__talvoria.invoke("image_generate", { request, onProgress });
         return { value, keys: Object.keys(value), steps };
       } catch (error) {
         return { rejection: String(error), steps };
       }`,
    );
    expect(made.rejection).toBeUndefined();
    expect(made.value).toEqual({ id: made.value!.id, width: 1000, height: 1000, seed: 11 });
    // The member order as the page receives it (the driver's copy does not keep it).
    expect(made.keys).toEqual(["id", "width", "height", "seed"]);
    expect(made.steps).toEqual([
      { step: 1, totalSteps: 3, preview: `data:image/png;base64,${PNG_PREVIEW}` },
      { step: 2, totalSteps: 3, preview: `data:image/png;base64,${PNG_PREVIEW}` },
      { step: 3, totalSteps: 3, preview: `data:image/jpeg;base64,${JPEG_PREVIEW}` },
    ]);
    const stored = readFileSync(join(dataFolder(inject("appEnv")), "images", `${made.value!.id}.png`));
    const read = await inPage<number[]>(
      browser,
      `const bytes = new Uint8Array(await window.__talvoria.invoke("image_file", { id: ${JSON.stringify(made.value!.id)} }));
       return Array.from(bytes.subarray(0, 33)).concat([bytes.byteLength]);`,
    );
    expect(read).toEqual([...stored.subarray(0, 33), stored.length]);
    // The header holds the cut size: 1000 × 1000.
    expect(stored.readUInt32BE(16)).toBe(1000);
    expect(stored.readUInt32BE(20)).toBe(1000);

    // Saved where the user answers the panel; the name the user typed gets its extension.
    const saved = join(inject("root"), "saved-pictures");
    mkdirSync(saved, { recursive: true });
    await answerPanels(browser, join(saved, "moon"));
    expect(
      await inPage<unknown>(
        browser,
        `return await window.__talvoria.invoke("image_save", { id: ${JSON.stringify(made.value!.id)}, name: "A cat, on the moon!" });`,
      ),
    ).toBe(true);
    expect((await shownPanels(browser)).at(-1)).toEqual({
      panel: "save",
      title: "Save picture",
      filters: [{ name: "PNG image", extensions: ["png"] }],
      defaultName: "A cat on the moon.png",
    });
    expect(readFileSync(join(saved, "moon.png")).equals(stored)).toBe(true);

    await closeApp(browser, inject("driverGroup"));
    browser = undefined;
    await waitFor("the image engine to end with the app", () => imageEngines().length === 0);
  });
});

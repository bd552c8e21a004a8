// Dictation in the real app: the app's sound server is a private daemon whose default source
// hears what is played into its null sink (support/soundServer.ts), and a spoken sentence from
// espeak-ng is played there while the page watches the meter. When scripts/tiny-speech-model's
// file is given, the sentence is also written down by the real speech library with that tiny
// model in the better model's place, through the commands and through the microphone button
// beside Send.

import { execFile } from "node:child_process";
import { copyFile, mkdir, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { promisify } from "node:util";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, dataFolder, openApp, sleep, waitFor, type Browser } from "./support/app";
import { inPage, invokeInPage, shown, value } from "./support/page";
import { TEST_SINK } from "./support/soundServer";

const run = promisify(execFile);
const TINY_SPEECH_MODEL = process.env.TALVORIA_TINY_SPEECH_MODEL;

interface SpeechStatus {
  modelReady: boolean;
  using: "better" | "builtIn" | null;
  better: boolean;
  recording: boolean;
}

interface Level {
  level: number;
  seconds: number;
}

describe("microphone recording", () => {
  let browser: Browser;
  let folder: string;

  beforeAll(async () => {
    folder = await mkdtemp(join(tmpdir(), "talvoria-speech-"));
    browser = await openApp(inject("driverPort"));
  });

  afterAll(async () => {
    if (browser) await closeApp(browser, inject("driverGroup"));
    await rm(folder, { recursive: true, force: true });
  });

  it("speech_start sends the meter while a sentence plays, and speech_cancel ends it", async () => {
    const sentence = join(folder, "sentence.wav");
    await run("espeak-ng", ["-w", sentence, "Please write down what I am saying now."]);
    await inPage(
      browser,
      `window.__levels = []; window.__talvoria.listen("speech-level", (level) => window.__levels.push(level));`,
    );

    expect(value(await invokeInPage(browser, "speech_start"))).toBeNull();
    await run("paplay", [`--server=${inject("appEnv").PULSE_SERVER}`, `--device=${TEST_SINK}`, sentence]);
    const levels = await inPage<Level[]>(browser, "return window.__levels;");
    expect(value(await invokeInPage(browser, "speech_cancel"))).toBeNull();

    expect(levels.length).toBeGreaterThan(5);
    const seconds = levels.map((level) => level.seconds);
    expect(seconds).toEqual([...seconds].sort((a, b) => a - b));
    expect(Math.max(...levels.map((level) => level.level))).toBeGreaterThan(0.05);
    for (const level of levels) expect(level.level).toBeLessThanOrEqual(1);

    // The recording has ended: the meter stops and a second cancel has nothing to end.
    const count = await inPage<number>(browser, "return window.__levels.length;");
    await new Promise((resolve) => setTimeout(resolve, 400));
    expect(await inPage<number>(browser, "return window.__levels.length;")).toBeLessThanOrEqual(count + 1);
    expect(value(await invokeInPage(browser, "speech_cancel"))).toBeNull();
  });

  it.skipIf(!TINY_SPEECH_MODEL)(
    "speech_stop writes a spoken sentence down with the model that speech_status names",
    async () => {
      const status = async () => value(await invokeInPage<SpeechStatus>(browser, "speech_status"));
      expect(await status()).toEqual({ modelReady: false, using: null, better: false, recording: false });
      expect(await invokeInPage(browser, "speech_stop")).toEqual({ rejection: "Not recording." });

      const better = join(
        dataFolder(inject("appEnv")),
        "models",
        "whisper-large-v3-turbo",
        "ggml-large-v3-turbo-q5_0.bin",
      );
      await mkdir(dirname(better), { recursive: true });
      await copyFile(TINY_SPEECH_MODEL!, better);
      expect(await status()).toEqual({ modelReady: true, using: "better", better: true, recording: false });

      const sentence = join(folder, "dictation.wav");
      await run("espeak-ng", ["-w", sentence, "Please write this sentence down for me."]);
      expect(value(await invokeInPage(browser, "speech_start"))).toBeNull();
      expect((await status()).recording).toBe(true);
      await run("paplay", [`--server=${inject("appEnv").PULSE_SERVER}`, `--device=${TEST_SINK}`, sentence]);
      const text = value(await invokeInPage<string>(browser, "speech_stop"));

      // The tiny model's words are nonsense; what matters is that they came back as clean text.
      expect(typeof text).toBe("string");
      expect(text).toBe(text.trim().replace(/\s+/g, " "));
      expect(text).not.toMatch(/[[\]()]/);
      expect(await status()).toEqual({ modelReady: true, using: "better", better: true, recording: false });
    },
  );

  // The tiny model is made to write nothing down whatever it hears, so a dictation through the button
  // ends with the page's sentence for silence and leaves the typed words as they were.
  describe.skipIf(!TINY_SPEECH_MODEL)("the microphone button beside Send", () => {
    const MESSAGE = 'textarea[aria-label="Message"]';
    const MIC = 'button[aria-label="Speak your message"]';
    const STOP = 'button[aria-label="Stop and write it down (Esc cancels)"]';

    // What the button shows now: its clock and the width of its ring while recording.
    const meter = () =>
      inPage<{ clock: string | null; ring: number | null }>(
        browser,
        `const ring = document.querySelector(".mic-ring");
         return {
           clock: document.querySelector(".mic-clock")?.textContent ?? null,
           ring: ring ? parseFloat(getComputedStyle(ring).borderTopWidth) : null,
         };`,
      );
    const typed = () => inPage<string>(browser, `return document.querySelector(arguments[0]).value;`, MESSAGE);
    const recording = async () => value(await invokeInPage<{ recording: boolean }>(browser, "speech_status")).recording;

    beforeAll(async () => {
      const better = join(
        dataFolder(inject("appEnv")),
        "models",
        "whisper-large-v3-turbo",
        "ggml-large-v3-turbo-q5_0.bin",
      );
      await mkdir(dirname(better), { recursive: true });
      await copyFile(TINY_SPEECH_MODEL!, better);
      await shown(browser, MESSAGE);
    });

    it("records with a running clock and a ring that grows while a sentence plays, and has it written down", async () => {
      const box = await browser.$(MESSAGE);
      await box.click();
      await box.addValue("Start end");
      await browser.keys(["ArrowLeft", "ArrowLeft", "ArrowLeft", "ArrowLeft"]);

      await (await browser.$(MIC)).click();
      await shown(browser, `${STOP}[aria-pressed="true"]`);
      expect((await meter()).ring).toBe(2);

      const sentence = join(folder, "dictation.wav");
      await run("espeak-ng", ["-w", sentence, "Please write this sentence down for me."]);
      let playing = true;
      const played = run("paplay", [
        `--server=${inject("appEnv").PULSE_SERVER}`,
        `--device=${TEST_SINK}`,
        sentence,
      ]).finally(() => (playing = false));
      const seen: Array<{ clock: string | null; ring: number | null }> = [];
      while (playing) {
        seen.push(await meter());
        await sleep(100);
      }
      await played;
      // The sentence lasts a few seconds: the clock has run past its first second, and the ring grew.
      const clocks = seen.map((shown) => shown.clock ?? "");
      expect(clocks).toEqual([...clocks].sort());
      expect(clocks.at(-1)).not.toBe("0:00");
      expect(Math.max(...seen.map((shown) => shown.ring ?? 0))).toBeGreaterThan(2);

      await (await browser.$(STOP)).click();
      // Loading the model and writing the words down can take a while on a busy machine.
      await waitFor("the words to be written down", () => browser.$(MIC).isExisting(), 60_000);
      expect(await inPage<string>(browser, `return document.querySelector('[role="alert"]').textContent;`)).toBe(
        "Nothing was heard. Speak a little closer to the microphone and try again.",
      );
      expect(await typed()).toBe("Start end");
      expect(await recording()).toBe(false);
    });

    it("throws a second recording away with Escape", async () => {
      await (await browser.$(MIC)).click();
      await shown(browser, `${STOP}[aria-pressed="true"]`);
      expect(await recording()).toBe(true);
      await browser.keys(["Escape"]);
      await shown(browser, `${MIC}[aria-pressed="false"]`);
      expect(await recording()).toBe(false);
      expect(await typed()).toBe("Start end");
      expect(await inPage<number>(browser, `return document.querySelectorAll('[role="alert"]').length;`)).toBe(0);
    });
  });
});

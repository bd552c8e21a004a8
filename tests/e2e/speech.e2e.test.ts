// Recording the microphone in the real app: the app's sound server is a private daemon whose
// default source hears what is played into its null sink (support/soundServer.ts), and a spoken
// sentence from espeak-ng is played there while the page watches the meter.

import { execFile } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, openApp, type Browser } from "./support/app";
import { inPage, invokeInPage, value } from "./support/page";
import { TEST_SINK } from "./support/soundServer";

const run = promisify(execFile);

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
});

// Local model servers in the real app: the stand-in engine (tests/support/engine) is installed in
// the app's data folder as an engine install would leave it, and the page starts a model on it.

import { copyFileSync, mkdirSync, realpathSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { appBinary, appProcesses, closeApp, dataFolder, openApp, waitFor, type Browser } from "./support/app";
import { inPage, value } from "./support/page";
import { processesRunning } from "./support/processes";

const MODEL_BYTES = 16 * 1024 * 1024;

// The stand-in, where a finished install of the CPU engine keeps its program.
function installEngine(data: string): string {
  const engineFolder = join(data, "runtime", "b12110", "cpu");
  const program = join(engineFolder, "build", "bin", "llama-server");
  mkdirSync(dirname(program), { recursive: true });
  copyFileSync(join(dirname(appBinary()), "stand-in", "llama-server"), program);
  writeFileSync(join(engineFolder, "ready"), "");
  return realpathSync(program);
}

function addModel(data: string): void {
  mkdirSync(join(data, "models", "tiny"), { recursive: true });
  writeFileSync(join(data, "models", "tiny", "tiny.gguf"), Buffer.alloc(MODEL_BYTES, 1));
}

interface Started {
  outcome: { value: Record<string, unknown> } | { rejection: string };
  progress: Array<Record<string, unknown>>;
}

// Starts the model's chat server through the page library, keeping the progress events that
// arrived before the answer.
function startServer(browser: Browser): Promise<Started> {
  return inPage<Started>(
    browser,
    `const progress = [];
     const stop = window.__talvoria.listen("server-progress", (payload) => progress.push(payload));
     let outcome;
     try {
       outcome = { value: await window.__talvoria.invoke("server_start", {
         request: { role: "chat-tiny", modelId: "tiny", backend: "cpu", contextSize: 4096 },
         file: "tiny.gguf",
       }) };
     } catch (error) {
       outcome = { rejection: String(error) };
     }
     stop();
     return { outcome, progress };`,
  );
}

describe("local model servers", () => {
  const data = dataFolder(inject("appEnv"));
  let program: string;
  let browser: Browser | undefined;

  beforeAll(() => {
    program = installEngine(data);
    addModel(data);
  });

  afterAll(async () => {
    if (browser) await closeApp(browser, inject("driverGroup"));
  });

  it("start a model after reporting its loading, list it, and end with a normal quit", async () => {
    browser = await openApp(inject("driverPort"));
    const started = await startServer(browser);
    if ("rejection" in started.outcome) throw new Error(`server_start failed: ${started.outcome.rejection}`);
    const server = started.outcome.value;
    expect(server).toEqual({
      role: "chat-tiny",
      modelId: "tiny",
      port: server.port,
      contextSize: 4096,
      vision: false,
      onCpu: false,
    });
    expect(started.progress.length).toBeGreaterThan(0);
    for (const event of started.progress) {
      expect(event).toMatchObject({ role: "chat-tiny", modelId: "tiny", totalBytes: MODEL_BYTES });
    }

    const listed = value(
      await inPage<{ value: unknown } | { rejection: string }>(
        browser,
        `return { value: await window.__talvoria.invoke("servers_list") };`,
      ),
    );
    expect(listed).toEqual([server]);
    expect(processesRunning(program)).toHaveLength(1);

    await closeApp(browser, inject("driverGroup"));
    browser = undefined;
    expect(processesRunning(program)).toEqual([]);
  });

  it("sweep away, at the next start, a server that a killed app left behind", async () => {
    browser = await openApp(inject("driverPort"));
    const started = await startServer(browser);
    expect("value" in started.outcome).toBe(true);
    const [engine] = processesRunning(program);
    expect(engine).toBeDefined();

    // The app dies without its exit sequence; its engine keeps running.
    for (const pid of appProcesses(inject("driverGroup"))) process.kill(pid, "SIGKILL");
    await waitFor("the killed app to be gone", () => appProcesses(inject("driverGroup")).length === 0);
    await browser.deleteSession().catch(() => {});
    browser = undefined;
    expect(processesRunning(program)).toEqual([engine]);

    browser = await openApp(inject("driverPort"));
    await waitFor("the leftover engine to be stopped", () => processesRunning(program).length === 0, 10_000);
    const listed = await inPage<unknown>(browser, `return await window.__talvoria.invoke("servers_list");`);
    expect(listed).toEqual([]);
  });
});

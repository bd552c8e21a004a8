// What a streamed local answer costs the app, measured with the real llama.cpp server and its tiny
// model (scripts/real-engine) in the real app under Xvfb. The app installs the engine from the
// release stand-in and starts the model; then each round asks the same server the same thing
// (a 256-token answer, temperature 0) three ways, one after the other, in an order that alternates:
//   app:  `local_chat` from the page, its pieces reaching a channel handler that only keeps them;
//   idle: the page waits as long as the app arm took, through the same driver call (the baseline);
//   curl: `curl -N` straight to the engine.
// Everything the bench starts (the display server, the driver, the app and its WebKit processes,
// the engine, curl) runs on the same cores (taskset; TALVORIA_BENCH_CPUS or TALVORIA_BENCH_CORES,
// default 0-3), so processor time the app spends is taken from the engine.
// Figures:
//   processor time of the app's processes (the app and its WebKit processes, utime + stime from
//   /proc/<pid>/stat) per token of the answer drawn by the view, minus the idle baseline:
//   target <= 0.3 ms (and the same for the handler that draws nothing); for the drawn answer also
//   the frames drawn and the cost of one frame, the app and the web processes apart; and beside it
//   the floor: the bare window (build/talvoria_floor) drawn as the app draws here, drawing the same
//   answers from the same engine as text added to a text node once a frame;
//   tokens per second at the receiver (first piece to last) through local_chat against curl:
//   target >= 0.98x;
//   the engine's own reported speed (the timings of its final chunk) in both arms.
// Medians over the rounds (TALVORIA_BENCH_ROUNDS, default 6) after one unmeasured round. Prints
// figures and writes them to bench/out/stream_cost_bench.json; asserts nothing.
//
// Run: npm --prefix tests/e2e run bench:stream   (needs build/talvoria, or TALVORIA_APP, and
// build/talvoria_floor)

import { execFileSync, spawn } from "node:child_process";
import { copyFileSync, mkdirSync, readFileSync } from "node:fs";
import { createServer, request, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { join } from "node:path";
import {
  appProcesses,
  dataFolder,
  descendants,
  openApp,
  REPO_ROOT,
  startEnvironment,
  type Browser,
} from "../tests/e2e/support/app";
import { inPage, invokeInPage, value } from "../tests/e2e/support/page";
import { publishEngine } from "../tests/e2e/support/release";
import { closeBenchApp, exitWhenAppMissing, SAME_DRAWING, startFloor, WEB_PROCESS_ALLOCATOR } from "./app_window.mts";
import { spread, writeFigures } from "./figures.mts";
import { processorMs } from "./process_stat.mts";

const ROUNDS = Math.max(1, Number(process.env.TALVORIA_BENCH_ROUNDS) || 6);
const CPUS = process.env.TALVORIA_BENCH_CPUS ?? process.env.TALVORIA_BENCH_CORES ?? "0-3";
const TOKENS = 256;
const ASSET = "llama-b12110-bin-ubuntu-x64.tar.gz";
const ROLE = "chat-tiny";
const BODY = {
  messages: [{ role: "user", content: "Tell me a long story." }],
  stream: true,
  max_tokens: TOKENS,
  ignore_eos: true,
  temperature: 0,
  seed: 1,
};
const TARGETS = { appMsPerToken: 0.3, tokensPerSecondRatio: 0.98 };

// ---- processes ----------------------------------------------------------------------------------

interface Processes {
  app: number;
  web: number[]; // the app's WebKit processes
  engine: number;
}

function findProcesses(driverGroup: number): Processes {
  const app = appProcesses(driverGroup)[0];
  if (app === undefined) throw new Error("The app is not running.");
  const children = descendants(app);
  const engine = children.find((entry) => entry.name.startsWith("llama-server"));
  if (!engine) throw new Error("The engine did not start.");
  const web = children.filter((entry) => entry.name.startsWith("WebKit")).map((entry) => entry.pid);
  return { app, web, engine: engine.pid };
}

interface Sample {
  app: number;
  web: number;
  engine: number;
}

function sample(processes: Processes): Sample {
  return {
    app: processorMs(processes.app),
    web: processes.web.reduce((sum, pid) => sum + processorMs(pid), 0),
    engine: processorMs(processes.engine),
  };
}

function since(start: Sample, end: Sample): Sample {
  return { app: end.app - start.app, web: end.web - start.web, engine: end.engine - start.engine };
}

function pin(pid: number): void {
  execFileSync("taskset", ["-a", "-p", "-c", CPUS, String(pid)], { stdio: "ignore" });
}

function environmentOf(pid: number, name: string): string {
  const entries = readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
  const entry = entries.find((text) => text.startsWith(`${name}=`));
  if (entry === undefined) throw new Error(`The engine has no ${name}.`);
  return entry.slice(name.length + 1);
}

// ---- the arms -----------------------------------------------------------------------------------

interface Timings {
  predicted_n: number;
  predicted_per_second: number;
}

/** The timings the engine reports in its final chunk, from the end of the streamed text. */
function timingsIn(text: string): Timings {
  const lines = text.split("\n").filter((line) => line.startsWith("data: ") && line.includes('"timings"'));
  const last = lines.at(-1);
  if (!last) throw new Error(`The answer ended without the engine's timings: ${text.slice(-300)}`);
  return (JSON.parse(last.slice("data: ".length)) as { timings: Timings }).timings;
}

interface ArmRun {
  wallMs: number;
  spanMs: number; // first piece to last piece at the receiver
  timings: Timings;
  used: Sample;
  /** With the view drawing: the page's script time in the view's drawing calls, and their number. */
  scriptMs?: number;
  frames?: number;
}

// With `draw`, the pieces' text is drawn as the chat column draws a streamed answer: read from the
// stream's lines, and drawn once an animation frame with what has come in by then, in the main
// panel, through the page's answer probe (the chat column's own view of an entry).
async function appArm(browser: Browser, processes: Processes, round: number, draw = false): Promise<ArmRun> {
  // Each answer starts in an empty view, as a new entry of the chat column does: the last one's
  // drawing is taken away before the measuring starts.
  if (draw)
    await inPage(
      browser,
      `window.__talvoriaAnswer.clear();
       window.__talvoriaAnswer.show("", true);
       await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));`,
    );
  const before = sample(processes);
  const started = performance.now();
  const result = await inPage<
    { first: number; last: number; tail: string; scriptMs: number; frames: number } | { rejection: string }
  >(
    browser,
    `const [body, requestId, draw] = arguments;
     const pieces = [];
     let first = 0;
     let last = 0;
     let text = "";
     let partial = "";
     let frame = 0;
     let scriptMs = 0;
     let frames = 0;
     const probe = window.__talvoriaAnswer;
     const read = (piece) => {
       const lines = (partial + piece).split("\\n");
       partial = lines.pop();
       for (const line of lines) {
         if (!line.startsWith("data: {")) continue;
         text += JSON.parse(line.slice(6)).choices?.[0]?.delta?.content ?? "";
       }
       if (frame === 0)
         frame = requestAnimationFrame(() => {
           frame = 0;
           frames += 1;
           scriptMs += probe.show(text, true);
         });
     };
     const channel = new window.__talvoria.Channel((piece) => {
       last = performance.now();
       if (first === 0) first = last;
       pieces.push(piece);
       if (draw) read(piece);
     });
     try {
       await window.__talvoria.invoke("local_chat", { requestId, role: "${ROLE}", body, onChunk: channel });
     } catch (error) {
       return { rejection: String(error) };
     }
     if (draw) {
       cancelAnimationFrame(frame);
       scriptMs += probe.show(text, false);
       await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
     }
     return { first, last, tail: pieces.slice(-8).join(""), scriptMs, frames };`,
    BODY,
    `bench-${round}`,
    draw,
  );
  const wallMs = performance.now() - started;
  const used = since(before, sample(processes));
  if ("rejection" in result) throw new Error(`local_chat failed: ${result.rejection}`);
  return {
    wallMs,
    spanMs: result.last - result.first,
    timings: timingsIn(result.tail),
    used,
    scriptMs: result.scriptMs,
    frames: result.frames,
  };
}

async function idleArm(browser: Browser, processes: Processes, waitMs: number): Promise<ArmRun> {
  const before = sample(processes);
  const started = performance.now();
  await inPage(browser, `await new Promise((resolve) => setTimeout(resolve, arguments[0]));`, waitMs);
  const wallMs = performance.now() - started;
  return {
    wallMs,
    spanMs: 0,
    timings: { predicted_n: 0, predicted_per_second: 0 },
    used: since(before, sample(processes)),
  };
}

function curlArm(processes: Processes, port: number, key: string): Promise<ArmRun> {
  const before = sample(processes);
  const started = performance.now();
  const curl = spawn(
    "taskset",
    [
      "-c",
      CPUS,
      "curl",
      "-sSN",
      "-H",
      "Content-Type: application/json",
      "-H",
      `Authorization: Bearer ${key}`,
      "-d",
      JSON.stringify(BODY),
      `http://127.0.0.1:${port}/v1/chat/completions`,
    ],
    { stdio: ["ignore", "pipe", "pipe"] },
  );
  const chunks: Buffer[] = [];
  let first = 0;
  let last = 0;
  let errors = "";
  curl.stdout.on("data", (chunk: Buffer) => {
    last = performance.now();
    if (first === 0) first = last;
    chunks.push(chunk);
  });
  curl.stderr.on("data", (chunk: Buffer) => (errors += chunk.toString()));
  return new Promise((resolve, reject) => {
    curl.once("close", (code) => {
      if (code !== 0) {
        reject(new Error(`curl failed (${code}): ${errors}`));
        return;
      }
      const wallMs = performance.now() - started;
      const text = Buffer.concat(chunks).toString("utf8");
      resolve({ wallMs, spanMs: last - first, timings: timingsIn(text), used: since(before, sample(processes)) });
    });
  });
}

// ---- the floor: the bare window drawing the same answers ----------------------------------------

// The bare window (build/talvoria_floor --stream), drawn as the app draws here (without compositing,
// its web process with the app's allocator setting), asks a relay of this bench for each answer; the
// relay passes the same request to the same engine and the engine's events straight back. Its page
// draws them as the chat view draws the growing paragraph: text added to a text node once an
// animation frame. Its window, web and network processes together are set against the app's.
interface Floor {
  processes: Processes;
  /** Streams one answer to the page and waits until the page has drawn it and asks again. */
  answer(): Promise<ArmRun>;
  close(): Promise<void>;
}

async function openFloorStream(display: string, enginePort: number, key: string, engine: number): Promise<Floor> {
  let asking: ServerResponse | undefined;
  let onAsk: ((response: ServerResponse) => void) | undefined;
  const relay = createServer((incoming, response) => {
    incoming.resume();
    if (onAsk) onAsk(response);
    else asking = response;
    onAsk = undefined;
  });
  await new Promise<void>((resolve) => relay.listen(0, "127.0.0.1", resolve));
  const asked = () =>
    new Promise<ServerResponse>((resolve) => {
      if (asking) {
        resolve(asking);
        asking = undefined;
      } else onAsk = resolve;
    });
  const address = `http://127.0.0.1:${(relay.address() as AddressInfo).port}/answer`;
  const floor = startFloor(display, { ...SAME_DRAWING, ...WEB_PROCESS_ALLOCATOR }, ["--stream", address], "ignore");
  const close = async () => {
    await floor.close();
    relay.close();
  };
  try {
    let waiting = await asked();
    const window = descendants(floor.child.pid!).find((entry) => entry.name === "talvoria_floor");
    if (!window) throw new Error("The floor's process was not found under its session bus.");
    const processes: Processes = {
      app: window.pid,
      web: descendants(window.pid)
        .filter((entry) => entry.name.startsWith("WebKit"))
        .map((entry) => entry.pid),
      engine,
    };
    const answer = async (): Promise<ArmRun> => {
      const before = sample(processes);
      const started = performance.now();
      const chunks: Buffer[] = [];
      let first = 0;
      let last = 0;
      const forward = request(
        {
          host: "127.0.0.1",
          port: enginePort,
          path: "/v1/chat/completions",
          method: "POST",
          headers: { "Content-Type": "application/json", Authorization: `Bearer ${key}` },
        },
        (engineAnswer) => {
          waiting.writeHead(engineAnswer.statusCode ?? 502, {
            "Content-Type": "text/event-stream",
            "Access-Control-Allow-Origin": "*",
          });
          engineAnswer.on("data", (chunk: Buffer) => {
            last = performance.now();
            if (first === 0) first = last;
            chunks.push(chunk);
            waiting.write(chunk);
          });
          engineAnswer.on("end", () => waiting.end());
        },
      );
      forward.end(JSON.stringify(BODY));
      waiting = await asked();
      const wallMs = performance.now() - started;
      const text = Buffer.concat(chunks).toString("utf8");
      return { wallMs, spanMs: last - first, timings: timingsIn(text), used: since(before, sample(processes)) };
    };
    return { processes, answer, close };
  } catch (error) {
    await close();
    throw error;
  }
}

async function idleFor(processes: Processes, waitMs: number): Promise<ArmRun> {
  const before = sample(processes);
  const started = performance.now();
  await new Promise((resolve) => setTimeout(resolve, waitMs));
  return {
    wallMs: performance.now() - started,
    spanMs: 0,
    timings: { predicted_n: 0, predicted_per_second: 0 },
    used: since(before, sample(processes)),
  };
}

async function floorRounds(display: string, port: number, key: string, engine: number) {
  const floor = await openFloorStream(display, port, key, engine);
  try {
    for (const pid of [floor.processes.app, ...floor.processes.web]) pin(pid);
    // One unmeasured answer, as for the app.
    await floor.answer();
    const answers: ArmRun[] = [];
    const idles: ArmRun[] = [];
    for (let round = 0; round < ROUNDS; round++) {
      answers.push(await floor.answer());
      idles.push(await idleFor(floor.processes, answers.at(-1)!.wallMs));
    }
    return perTokenCosts(answers, idles);
  } finally {
    await floor.close();
  }
}

// ---- the run ------------------------------------------------------------------------------------

const median = (values: number[]): number => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 === 1 ? sorted[middle]! : (sorted[middle - 1]! + sorted[middle]!) / 2;
};
const round2 = (value: number): number => Math.round(value * 100) / 100;
const round3 = (value: number): number => Math.round(value * 1000) / 1000;

interface Rounds {
  apps: ArmRun[];
  views: ArmRun[];
  idles: ArmRun[];
  viewIdles: ArmRun[];
  curls: ArmRun[];
}

async function runRounds(browser: Browser, processes: Processes, port: number, key: string): Promise<Rounds> {
  // One unmeasured round warms the engine's cache and the page.
  await appArm(browser, processes, -1);
  // The answer probe draws in the page once its renderers have loaded.
  await inPage(
    browser,
    `while (window.__talvoriaAnswer === undefined) await new Promise((resolve) => setTimeout(resolve, 100));
     await window.__talvoriaAnswer.ready();`,
  );
  await appArm(browser, processes, -2, true);
  await curlArm(processes, port, key);

  const rounds: Rounds = { apps: [], views: [], idles: [], viewIdles: [], curls: [] };
  for (let round = 0; round < ROUNDS; round++) {
    if (round % 2 === 0) {
      rounds.apps.push(await appArm(browser, processes, round));
      rounds.views.push(await appArm(browser, processes, round + ROUNDS, true));
      rounds.curls.push(await curlArm(processes, port, key));
    } else {
      rounds.curls.push(await curlArm(processes, port, key));
      rounds.views.push(await appArm(browser, processes, round + ROUNDS, true));
      rounds.apps.push(await appArm(browser, processes, round));
    }
    rounds.idles.push(await idleArm(browser, processes, rounds.apps.at(-1)!.wallMs));
    rounds.viewIdles.push(await idleArm(browser, processes, rounds.views.at(-1)!.wallMs));
  }
  await inPage(browser, "window.__talvoriaAnswer.clear();");
  return rounds;
}

// Per round: the app's processor time over the answer minus the idle baseline over as long.
function perTokenCosts(runs: ArmRun[], baselines: ArmRun[]) {
  const costs = runs.map((run, index) => {
    const idle = baselines[index]!;
    const scale = run.wallMs / idle.wallMs;
    const tokens = run.timings.predicted_n;
    return {
      total: (run.used.app + run.used.web - (idle.used.app + idle.used.web) * scale) / tokens,
      app: (run.used.app - idle.used.app * scale) / tokens,
      web: (run.used.web - idle.used.web * scale) / tokens,
    };
  });
  return {
    total: round3(median(costs.map((entry) => entry.total))),
    app: round3(median(costs.map((entry) => entry.app))),
    webProcesses: round3(median(costs.map((entry) => entry.web))),
  };
}

// The same per drawn frame: what one frame of the view costs each process, the page's script
// included in the web process's share.
function perFrameCosts(runs: ArmRun[], baselines: ArmRun[]) {
  const perFrame = (run: ArmRun, index: number, take: (sample: Sample) => number) => {
    const idle = baselines[index]!;
    return (take(run.used) - take(idle.used) * (run.wallMs / idle.wallMs)) / run.frames!;
  };
  const of = (take: (sample: Sample) => number) => round3(median(runs.map((run, k) => perFrame(run, k, take))));
  return {
    total: of((sample) => sample.app + sample.web),
    app: of((sample) => sample.app),
    webProcesses: of((sample) => sample.web),
    viewScript: round3(median(runs.map((run) => run.scriptMs! / run.frames!))),
  };
}

function figuresOf({ apps, views, idles, viewIdles, curls }: Rounds) {
  const rate = (run: ArmRun) => (run.timings.predicted_n * 1000) / run.spanMs;
  const ratios = apps.map((app, index) => rate(app) / rate(curls[index]!));
  const engineRatios = apps.map(
    (app, index) => app.timings.predicted_per_second / curls[index]!.timings.predicted_per_second,
  );
  return {
    rounds: ROUNDS,
    cpus: CPUS,
    tokens: median(apps.map((app) => app.timings.predicted_n)),
    appMsPerToken: perTokenCosts(apps, idles),
    drawnMsPerToken: {
      ...perTokenCosts(views, viewIdles),
      viewScript: round3(median(views.map((view) => view.scriptMs! / view.timings.predicted_n))),
      frames: median(views.map((view) => view.frames!)),
    },
    drawnMsPerFrame: perFrameCosts(views, viewIdles),
    tokensPerSecond: {
      localChat: round2(median(apps.map(rate))),
      curl: round2(median(curls.map(rate))),
      ratio: round3(median(ratios)),
    },
    engineTokensPerSecond: {
      localChat: round2(median(apps.map((app) => app.timings.predicted_per_second))),
      curl: round2(median(curls.map((curl) => curl.timings.predicted_per_second))),
      ratio: round3(median(engineRatios)),
    },
    engineProcessorMsPerToken: {
      localChat: round3(median(apps.map((app) => app.used.engine / app.timings.predicted_n))),
      curl: round3(median(curls.map((curl) => curl.used.engine / curl.timings.predicted_n))),
    },
    answerMs: { localChat: spread(apps.map((app) => app.wallMs)), curl: spread(curls.map((curl) => curl.wallMs)) },
    targets: TARGETS,
  };
}

// Measured while looking for the drawn answer's cost (two to five answers each, cores 4-5), with
// the view arm changed by hand or its drawing replaced by a few lines of page script; printed with
// the figures. Between runs of this bench on a shared machine the figures move by about 0.1 ms.
const EXPLORED = [
  {
    setting: "the main panel and the message box's field uncontained (the page as it was)",
    gave: "1.76 ms a token drawn (app 0.37, WebKit 1.39), 67.5 frames",
    kept: "not kept: the panel is contained",
  },
  {
    setting: "the answer drawn at most every 50 ms instead of every animation frame",
    gave: "0.72 ms a token drawn (app 0.20, WebKit 0.53), 17 frames",
    kept: "not kept: the answer would grow in visibly larger steps",
  },
  {
    setting: "the answer drawn at most every 100 ms",
    gave: "0.70 ms a token drawn (app 0.22, WebKit 0.49), 9.5 frames",
    kept: "not kept: as above",
  },
  {
    setting: "the text put in a bare paragraph by script, a <span> around it (as each source line had)",
    gave: "1.45-1.56 ms a token; with the inline caret after it 1.52-1.56; with a bold word before it 1.78",
    kept: "not kept: any element in the growing paragraph makes WebKit lay all of it out again",
  },
  {
    setting: "the text in a bare paragraph, only text nodes and <br>, added to with appendData",
    gave: "0.98-1.25 ms a token (app 0.31-0.43, WebKit 0.66-0.82)",
    kept: "kept: the growing plain paragraph is drawn so",
  },
  {
    setting: "the same bare paragraph with its text set whole each frame (what React does to a text node)",
    gave: "1.64-1.88 ms a token",
    kept: "not kept: the paragraph's nodes are only added to while it streams",
  },
  {
    setting: "the caret placed over the end of the text (measured each frame) instead of inline",
    gave: "1.09-1.41 ms a token, against 1.56 with the caret inline",
    kept: "kept: drawn where the inline caret would be, to the quarter pixel (e2e answer test)",
  },
  {
    setting: "both of the above in the chat view, against the view before, the two builds run in turn four times each",
    gave: "1.31-1.80 ms a token, median 1.57 (app 0.39, WebKit 1.17; 5.3 ms a frame), against 1.99-2.48, median 2.05 (app 0.47, WebKit 1.59; 7.1 ms a frame)",
    kept: "kept",
  },
  {
    setting:
      "each full line of the growing paragraph moved into a block of its own, so that only the last line changes",
    gave: "1.17 ms a token against 1.37 for the same bare paragraph in the same session",
    kept: "not kept: within the noise, and copied text would gain line breaks while the answer streams",
  },
  {
    setting: "the window's costly paint removed: the panel's shadow, rounded corners and the shell's noise background",
    gave: "1.45-1.56 ms a token, as with them",
    kept: "not kept: no change",
  },
  {
    setting: "contain: strict on the view's holder, or contain: content on the answer",
    gave: "1.48-1.60 ms a token, against 1.72 in the same session",
    kept: "not kept: within the noise",
  },
  {
    setting: "WebKit's accessibility bus made unreachable (WEBKIT_A11Y_BUS_ADDRESS)",
    gave: "no change (0.98 ms a token for the bare paragraph)",
    kept: "not kept: no change",
  },
  {
    setting: "the floor: a frame callback with no change / a 10-pixel box's colour changed / its text changed",
    gave: "0.35-0.39 / 0.47-0.82 / 0.90-1.06 ms a token, 67-77 frames",
    kept: "measured: any drawn frame costs the two processes about 1 ms, so 256 tokens at the display's frame rate cannot reach 0.3 ms a token on this drawing path",
  },
];

function printFigures(figures: ReturnType<typeof figuresOf>, floor: ReturnType<typeof perTokenCosts>): void {
  console.log(
    `app processor time per token, drawn by the chat view  ${figures.drawnMsPerToken.total} ms (app ${figures.drawnMsPerToken.app}, WebKit ${figures.drawnMsPerToken.webProcesses}; target <= ${TARGETS.appMsPerToken})`,
  );
  console.log(
    `  of which the view's drawing calls in the page's script ${figures.drawnMsPerToken.viewScript} ms, in ${figures.drawnMsPerToken.frames} frames`,
  );
  const frame = figures.drawnMsPerFrame;
  console.log(
    `  per drawn frame                                  ${frame.total} ms (app ${frame.app}, WebKit ${frame.webProcesses}, script ${frame.viewScript})`,
  );
  console.log(
    `  the bare window drawing the same answer as text added to a text node once a frame, drawn the same way: ` +
      `${floor.total} ms (window ${floor.app}, WebKit ${floor.webProcesses}); the app ${(figures.drawnMsPerToken.total / floor.total).toFixed(2)} x it`,
  );
  console.log(
    `  the same, a handler that only keeps the pieces   ${figures.appMsPerToken.total} ms (app ${figures.appMsPerToken.app}, WebKit ${figures.appMsPerToken.webProcesses})`,
  );
  console.log(
    `tokens per second             local_chat ${figures.tokensPerSecond.localChat} · curl -N ${figures.tokensPerSecond.curl} · ratio ${figures.tokensPerSecond.ratio}x (target >= ${TARGETS.tokensPerSecondRatio})`,
  );
  console.log(
    `engine's own speed            local_chat ${figures.engineTokensPerSecond.localChat} · curl -N ${figures.engineTokensPerSecond.curl} tokens/s · ratio ${figures.engineTokensPerSecond.ratio}x`,
  );
  console.log(
    `engine processor per token    local_chat ${figures.engineProcessorMsPerToken.localChat} ms · curl -N ${figures.engineProcessorMsPerToken.curl} ms`,
  );
  console.log(`(${figures.tokens} tokens, ${ROUNDS} rounds, cores ${CPUS}, median per round)`);
  console.log("settings tried for the drawn answer:");
  for (const row of EXPLORED) console.log(`  ${row.setting}: ${row.gave}; ${row.kept}`);
}

async function main() {
  exitWhenAppMissing(true);
  // Everything the bench starts (the display server, the driver, the app, its WebKit processes and
  // the engine) inherits these cores; the app's processes and the engine are pinned again below.
  pin(process.pid);
  const engineFolder = execFileSync(join(REPO_ROOT, "scripts", "real-engine"), { encoding: "utf8" }).trim();
  // One engine thread: with one per core, each step of the tiny model waits for all of them, and
  // on shared cores an answer then takes seconds a token.
  const environment = await startEnvironment({ LLAMA_ARG_THREADS: "1" });
  let browser: Browser | undefined;
  try {
    publishEngine(environment.root, ASSET, join(engineFolder, "bin", "llama-server"));
    const models = join(dataFolder(environment.env), "models", "tiny");
    mkdirSync(models, { recursive: true });
    copyFileSync(join(engineFolder, "tiny.gguf"), join(models, "real.gguf"));

    browser = await openApp(environment.driverPort);
    value(await invokeInPage(browser, "runtime_ensure", { backend: "cpu", assets: [ASSET] }));
    const server = value(
      await invokeInPage<{ port: number }>(browser, "server_start", {
        request: { role: ROLE, modelId: "tiny", backend: "cpu", contextSize: 1024 },
        file: "real.gguf",
      }),
    );
    const processes = findProcesses(environment.driverGroup);
    for (const pid of [processes.app, ...processes.web, processes.engine]) pin(pid);
    const key = environmentOf(processes.engine, "LLAMA_API_KEY");

    const figures = figuresOf(await runRounds(browser, processes, server.port, key));
    const floor = await floorRounds(environment.display, server.port, key, processes.engine);
    printFigures(figures, floor);
    writeFigures("stream_cost_bench", { ...figures, floorDrawnMsPerToken: floor, explored: EXPLORED });
  } finally {
    await closeBenchApp(environment, browser);
  }
}

await main();

// Whole-app figures, measured against a floor in the same run: a bare GTK3 + WebKitGTK window of
// our own (build/talvoria_floor) that shows a static page. Absolute figures vary from machine to
// machine (these have no GPU: WebKit draws with llvmpipe), so each figure is also printed as the
// ratio app / floor, beside the target for that ratio.
//
// Floor and app run one after the other, each alone under Xvfb, several times (TALVORIA_BENCH_RUNS,
// default 3) after one unmeasured start of each, on the cores TALVORIA_BENCH_CORES names (default
// 0-3); the figures are medians over the runs.
//   floor: process start -> page loaded (its load-finished signal);
//   app:   process start -> first content frame (the frame after #root received its first element,
//          noted by the automation script) and -> first command answered (the first ipc: answer
//          the page received, from the page's resource timing);
//   both:  idle PSS of the whole process tree (PSS already shares pages between processes; threads
//          are not counted as processes) 12 s after the process started, and again once the app's
//          renderer preload has loaded its chunks.
// Then the breakdown: the app's own start-up steps (from its log), the page's timeline and chunks,
// and where each process's memory lies; then the bridge's round trip and raw-byte throughput,
// beside the same bodies echoed over a loopback TCP socket.
// Prints figures and writes them to bench/out/app_bench.json; asserts nothing.
//
// Run: npm --prefix tests/e2e run bench   (needs build/talvoria and build/talvoria_floor)

import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { createServer, type AddressInfo } from "node:net";
import { join } from "node:path";
import {
  appProcesses,
  closeApp,
  dataFolder,
  descendants,
  openApp,
  REPO_ROOT,
  sleep,
  startEnvironment,
  type Browser,
  type Environment,
} from "../tests/e2e/support/app";
import { inPage } from "../tests/e2e/support/page";
import { exitWhenAppMissing, startFloor } from "./app_window.mts";
import { ageMs } from "./process_stat.mts";
import { memoryParts, type Part } from "./smaps_breakdown.mts";

const RUNS = Math.max(1, Number(process.env.TALVORIA_BENCH_RUNS) || 3);
// Every process of the run (the driver, the app, the floor, WebKit's processes) shares these cores.
const CORES = process.env.TALVORIA_BENCH_CORES ?? "0-3";
const IDLE_AT_MS = 12_000;
const AFTER_PRELOAD_SETTLE_MS = 2_000;
const ROUND_TRIPS = 1000;
const BYTE_SIZES_MIB = [1, 16, 64];

const TARGETS = {
  firstContentFrame: 1.3,
  firstCommand: 1.1,
  idlePss: 1.15,
  bytesMiBPerSecond: 100,
};

// What each change to the page's start gave, measured while making it: the page's own part of the
// first content frame (the page's time origin -> first content frame), median of six starts on two
// cores after an unmeasured one, each build against the one before it in the same sitting. The
// run below prints the page's part as it is now beside what the target leaves it.
const PAGE_STEPS = [
  {
    step: "as it was: the panel's edge a box-shadow, the fonts loaded by the first layout",
    gave: "370 ms: #root filled at 241, the first frame painted 115 ms after it",
    kept: "the starting point",
  },
  {
    step: "the panel's edge shadow drawn from a picture blurred once, in nine pieces (the same pixels: at most 4 levels of 255 apart, 1 on almost all)",
    gave: "370 -> 270 ms: the first frame's paint 115 -> 20-40 ms",
    kept: "kept",
  },
  {
    step: "the first screen's three font files loaded with the document (hidden letters in each face in index.html)",
    gave: "270 -> 231 ms: the first layout 77 -> 18 ms, no fallback font in the first frame; the fonts' decoding adds 30 ms before the boot chunk runs",
    kept: "kept",
  },
  {
    step: "the same font files as <link rel=preload> instead",
    gave: "no change: the style sheet's font loads did not take the preloaded files, and the first layout stayed at 77 ms",
    kept: "not kept",
  },
  {
    step: "document.fonts.load() of the three faces first thing in the boot chunk instead",
    gave: "the first layout fast in 4 starts of 6, 80 ms in the others (the fonts arrived after it)",
    kept: "not kept",
  },
  {
    step: "the first screen rendered at once in the boot chunk (flushSync) rather than in React's next task",
    gave: "254 -> 274 ms",
    kept: "not kept",
  },
  {
    step: "the starts of the services the first screen does not show (picture and video models, updates, the local API, memory, connectors, the account service's configuration) left out altogether, as an upper bound of starting them after the first frame",
    gave: "238 and 239 -> 240 and 231 ms in two pairs of sittings: within the runs' spread",
    kept: "not done",
  },
  {
    step: "the chat's entry views, markdown and code rendering out of the boot chunk",
    gave: "about 60 KiB of its 718 (react-dom alone is 198): parsing the chunk is about 50 ms of the page's start, so about 4 ms",
    kept: "not done: the chat's automation imports them at start, and the chat's public entry offers no loader for them",
  },
  // Boot chunk sizes are the minified index-*.js; the page's part and the ratio are the medians of
  // three runs of this bench on four pinned cores (2-5), before: 626 ms (518-739) and 1.73 x.
  {
    step: "the change review and the views under a project answer in a chunk of their own, loaded once the first screen is drawn",
    gave: "boot chunk 739.9 -> 727.5 KB",
    kept: "kept",
  },
  {
    step: "the browser panel's view loaded the same way",
    gave: "727.5 -> 724.0 KB",
    kept: "kept",
  },
  {
    step: "the custom connectors' preset maker (and with it the tool results' formatting) loaded with the first answer that offers connector tools",
    gave: "724.0 -> 712.4 KB",
    kept: "kept",
  },
  {
    step: "the picture shapes in a module of their own, so that the size rules load with the picture tools rather than with the image models made at start",
    gave: "712.4 -> 708.3 KB; the four together: the page's part 626 -> 517 ms (495-529), first content 1.73 -> 1.34 x the floor, within the spread of the runs before",
    kept: "kept",
  },
  {
    step: "only the change set's summary loaded after the first screen, the panel and the answer views on first drawing",
    gave: "the panel an ended answer opens drew an empty first frame (the project e2e test saw it)",
    kept: "not kept: every view of the review loads after the first screen",
  },
  {
    step: "the model chip's menu in a chunk of its own, loaded once the first screen is drawn (the chip stays)",
    gave: "708.4 -> 703.2 KB",
    kept: "kept",
  },
  {
    step: "the knowledge section of the message box's menu loaded the same way (the scope chips stay)",
    gave: "703.2 -> 699.9 KB; with the menu: the page's part 517 -> 487 ms (448-590), 1.34 -> 1.43 x: within the runs' spread",
    kept: "kept",
  },
  {
    step: "all the kept moves together, the app before them and after them one after the other in the same sitting (two pairs of runs of this bench)",
    gave: "first content 1.50 and 1.67 -> 1.35 and 1.39 x the floor; the page's part 398 and 503 -> 361 and 437 ms; the boot chunk's evaluation 191 and 194 -> 146 and 221 ms",
    kept: "kept",
  },
  {
    step: "the update check (which asks the system's package database how this copy was installed: dpkg-query, about 280 ms of a processor) started after the first content frame instead of with the services",
    gave: "first content 1.48 and 1.50 -> 1.40 and 1.48 x the floor on two cores, the app's own 1118-1130 -> 1133-1247 ms: within the runs' spread",
    kept: "not kept",
  },
  {
    step: "where the page's part goes, marks put in the page by hand (four quiet starts on four cores)",
    gave: "index.html asked for 99-120 ms after the navigation starts (the web process still starting; the floor's page comes from memory without a request), the boot chunk served 10 ms later and its modules run 130 ms after that (their parse, the style sheet, the fonts' decoding), the modules' own code 32-41 ms, React's first render 50-70 ms (the services 20-25 of it, the rest React's own code run cold), its commit about 30 ms, the first content frame 45-60 ms after it",
    kept: "measured",
  },
  {
    step: "the network process started with the web context (a DNS prefetch of localhost), so that the page's first request does not wait for it",
    gave: "index.html asked for 88-132 ms after the navigation starts against 101-106 without: the wait is the web process's own",
    kept: "not kept",
  },
  {
    step: "the app without WebKit's DMA-BUF renderer where it has no graphics device (WEBKIT_DISABLE_DMABUF_RENDERER)",
    gave: "the window process's EGL set-up (200-250 ms, LLVM loaded) no longer comes before the page is asked for: first content 1252-1441 ms (median 1313) -> 1048-1282 ms (median 1211) over six starts each, about 1.27 x the floor as it starts by default; the floor started so loads in 721-790 ms against 938-1030",
    kept: "not kept: in this WebKit it turns accelerated compositing off for every view of the process, the browser panel's too, whose pages would then lose WebGL on such a machine",
  },
  {
    step: "the models on this computer (the catalogue, the fit, the hub's records, the servers: about 160 KB before minifying)",
    gave: "not measured",
    kept: "not done: the model manager made at start reads them synchronously in what the start screen and the model chip ask of it, so they move only with the manager itself",
  },
  {
    step: "the picture and video models' services (their catalogues and model files, about 27 KB before minifying)",
    gave: "not measured",
    kept: "not done: they are made at start, and the restart check and the model manager ask them synchronously which models are theirs",
  },
  {
    step: "the update banner, the web passages",
    gave: "not measured",
    kept: "not done: the account menu draws its update entry from the banner's module (the banner alone is about 1.5 KB), and the chat list takes the passage tools as synchronous tools when it is made",
  },
];

// ---- clocks and processes ----------------------------------------------------------------------

/** The wall-clock time (ms since 1970) at which the process started, on the page's clock. */
function startWallMs(pid: number): number {
  return Date.now() - ageMs(pid);
}

interface ProcessMemory {
  pid: number;
  name: string;
  pssKiB: number;
  anonKiB: number;
  fileKiB: number;
  shmemKiB: number;
  largest: { name: string; pssKiB: number }[];
  /** By kind of mapping: the program's file, libraries, heap and arenas, stacks, the rest. */
  parts: Part[];
}

function smapsField(text: string, field: string): number {
  const match = new RegExp(`^${field}:\\s+(\\d+) kB`, "m").exec(text);
  return match ? Number(match[1]) : 0;
}

function processMemory(pid: number, name: string): ProcessMemory | null {
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
    return {
      pid,
      name,
      pssKiB: smapsField(text, "Pss"),
      anonKiB: smapsField(text, "Pss_Anon"),
      fileKiB: smapsField(text, "Pss_File"),
      shmemKiB: smapsField(text, "Pss_Shmem"),
      largest: largestMappings(pid, 6),
      parts: memoryParts(pid),
    };
  } catch {
    return null;
  }
}

// The largest parts of a process's PSS, by mapping: a file's name, or the kind of anonymous
// memory ("[heap]" is malloc's main arena; unnamed regions hold the other arenas, JavaScriptCore's
// heap and JIT code, and thread stacks).
function largestMappings(pid: number, count: number): { name: string; pssKiB: number }[] {
  let text: string;
  try {
    text = readFileSync(`/proc/${pid}/smaps`, "utf8");
  } catch {
    return [];
  }
  const totals = new Map<string, number>();
  let current = "";
  for (const line of text.split("\n")) {
    const header = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \d+\s*(.*)$/.exec(line);
    if (header) {
      current = header[1]!.trim() || "[anonymous]";
      continue;
    }
    const pss = /^Pss:\s+(\d+) kB/.exec(line);
    if (pss) totals.set(current, (totals.get(current) ?? 0) + Number(pss[1]));
  }
  return [...totals.entries()]
    .map(([name, pssKiB]) => ({ name: name.replace(/^.*\//, ""), pssKiB }))
    .sort((a, b) => b.pssKiB - a.pssKiB)
    .slice(0, count);
}

/** The PSS of a process and all its descendants: processes only, so no thread is counted twice. */
function treeMemory(pid: number, name: string) {
  const rows = [{ pid, name }, ...descendants(pid)]
    .map((entry) => processMemory(entry.pid, entry.name))
    .filter((row): row is ProcessMemory => row !== null);
  return { rows, totalKiB: rows.reduce((sum, row) => sum + row.pssKiB, 0) };
}

type TreeMemory = ReturnType<typeof treeMemory>;

async function untilAge(pid: number, targetMs: number): Promise<void> {
  const wait = targetMs - ageMs(pid);
  if (wait > 0) await sleep(wait);
}

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle]! : (sorted[middle - 1]! + sorted[middle]!) / 2;
}

function percentile(sorted: number[], fraction: number): number {
  const index = Math.min(sorted.length - 1, Math.ceil(fraction * sorted.length) - 1);
  return sorted[Math.max(0, index)]!;
}

const mib = (kib: number) => (kib / 1024).toFixed(1);

// ---- the floor ---------------------------------------------------------------------------------

interface FloorRun {
  loadedMs: number;
  mainMs: number | null;
  firstFrameMs: number | null;
  idle: TreeMemory;
  later: TreeMemory;
}

async function runFloor(display: string, laterAtMs: (loadedAtMs: number) => number): Promise<FloorRun> {
  const { child, close } = startFloor(display, {}, [], ["ignore", "pipe", "pipe"]);
  let errors = "";
  child.stderr!.on("data", (chunk: Buffer) => (errors = (errors + chunk.toString()).slice(-4000)));
  try {
    let out = "";
    const loadedMs = await new Promise<number>((resolveLoad, reject) => {
      child.stdout!.on("data", (chunk: Buffer) => {
        out += chunk.toString();
        const match = /page loaded (\d+) ms/.exec(out);
        if (match) resolveLoad(Number(match[1]));
      });
      child.once("exit", (code) =>
        reject(new Error(`The floor ended (code ${code}) before its page loaded: ${errors.trim()}`)),
      );
      setTimeout(() => reject(new Error(`The floor's page did not load within 30 s: ${errors.trim()}`)), 30_000);
    });
    const pid = descendants(child.pid!).find((entry) => entry.name === "talvoria_floor")?.pid;
    if (pid === undefined) throw new Error("The floor's process was not found under its session bus.");
    await untilAge(pid, IDLE_AT_MS);
    const idle = treeMemory(pid, "talvoria_floor");
    await untilAge(pid, laterAtMs(loadedMs));
    const later = treeMemory(pid, "talvoria_floor");
    const frame = /first frame (\d+) ms/.exec(out);
    const entered = /main entered (\d+) ms/.exec(out);
    return {
      loadedMs,
      mainMs: entered ? Number(entered[1]) : null,
      firstFrameMs: frame ? Number(frame[1]) : null,
      idle,
      later,
    };
  } finally {
    await close();
  }
}

// ---- the app -----------------------------------------------------------------------------------

interface PageTimeline {
  origin: number;
  firstContentFrame: number | null;
  rootFilled: number | null;
  firstFrameStart: number | null;
  firstAnswer: number | null;
  preloaded: boolean;
  navigation: Record<string, number>;
}

// The page's own record of its start: navigation timing, the automation script's first content
// frame and first command answer, and whether the renderer preload has brought the math
// typesetter's style sheet in. Times are milliseconds from the page's time origin. (WebKit's
// resource timing leaves out the custom schemes that the page and its commands use.)
const PAGE_TIMELINE = `
  const navigation = performance.getEntriesByType("navigation")[0];
  const picked = {};
  if (navigation) {
    for (const key of ["responseEnd", "domInteractive", "domContentLoadedEventStart",
                       "domContentLoadedEventEnd", "loadEventEnd"]) picked[key] = navigation[key];
  }
  const typesetterSheet = document.querySelector('link[rel="stylesheet"][href*="/assets/katex-"]');
  return {
    origin: performance.timeOrigin,
    firstContentFrame: window.__talvoriaFirstContentFrame ?? null,
    rootFilled: window.__talvoriaRootFilled ?? null,
    firstFrameStart: window.__talvoriaFirstFrameStart ?? null,
    firstAnswer: window.__talvoriaFirstAnswer ?? null,
    preloaded: !!typesetterSheet && typesetterSheet.sheet !== null,
    navigation: picked,
  };`;

async function pageTimeline(browser: Browser): Promise<PageTimeline> {
  return inPage<PageTimeline>(browser, PAGE_TIMELINE);
}

interface AppRun {
  firstContentFrameMs: number | null;
  firstCommandMs: number | null;
  firstEchoMs: number;
  idle: TreeMemory;
  afterPreload: TreeMemory;
  afterPreloadAtMs: number;
  timeline: PageTimeline;
  startWall: number;
  pid: number;
  browser?: Browser;
}

async function runApp(environment: Environment, keepOpen: boolean): Promise<AppRun> {
  const browser = await openApp(environment.driverPort);
  // The harness's own first command, once the page reports itself ready: later than the page's
  // own first answer by the driver's polling (every 100 ms) and its round trips.
  await inPage(browser, `return await window.__talvoria.invoke("automation_echo", { value: 1 });`);
  const echoedWall = Date.now();
  const [pid] = appProcesses(environment.driverGroup);
  if (pid === undefined) throw new Error("The app's process was not found among the driver's children.");
  const startWall = startWallMs(pid);
  await untilAge(pid, IDLE_AT_MS);
  const idle = treeMemory(pid, "talvoria");
  // The renderer preload starts 3 s after boot: wait until it has brought its chunks in, then let
  // the page settle before the second reading.
  let timeline = await pageTimeline(browser);
  const deadline = Date.now() + 30_000;
  while (!timeline.preloaded && Date.now() < deadline) {
    await sleep(200);
    timeline = await pageTimeline(browser);
  }
  const afterPreloadAtMs = Math.max(IDLE_AT_MS, ageMs(pid)) + AFTER_PRELOAD_SETTLE_MS;
  await untilAge(pid, afterPreloadAtMs);
  const afterPreload = treeMemory(pid, "talvoria");

  const fromStart = (pageMs: number | null) => (pageMs === null ? null : timeline.origin + pageMs - startWall);
  const run: AppRun = {
    firstContentFrameMs: fromStart(timeline.firstContentFrame),
    firstCommandMs: fromStart(timeline.firstAnswer),
    firstEchoMs: echoedWall - startWall,
    idle,
    afterPreload,
    afterPreloadAtMs,
    timeline,
    startWall,
    pid,
  };
  if (keepOpen) run.browser = browser;
  else await closeApp(browser, environment.driverGroup);
  return run;
}

// The app's start-up records (target talvoria_lib) of the last run, as milliseconds from the
// process's start.
function startupSteps(environment: Environment, startWall: number): { ms: number; what: string }[] {
  const folder = join(dataFolder(environment.env), "logs");
  if (!existsSync(folder)) return [];
  const steps: { ms: number; what: string }[] = [];
  for (const file of readdirSync(folder).filter((name) => name.endsWith(".log"))) {
    for (const line of readFileSync(join(folder, file), "utf8").split("\n")) {
      const match = /^(\S+Z)\[talvoria_lib\]\[\w+\] (start-up: .*|setup finished)$/.exec(line);
      if (!match) continue;
      const ms = Date.parse(match[1]!) - startWall;
      if (ms >= -50 && ms < 60_000) steps.push({ ms, what: match[2]! });
    }
  }
  return steps.sort((a, b) => a.ms - b.ms);
}

// ---- the bridge --------------------------------------------------------------------------------

async function measureRoundTrips(browser: Browser) {
  const durations = await inPage<number[]>(
    browser,
    `const [count] = arguments;
     const durations = [];
     for (let i = 0; i < count; i++) {
       const started = performance.now();
       await window.__talvoria.invoke("automation_echo", { value: { index: i, text: "round trip" } });
       durations.push(performance.now() - started);
     }
     return durations;`,
    ROUND_TRIPS,
  );
  const sorted = [...durations].sort((a, b) => a - b);
  const meanMs = durations.reduce((sum, value) => sum + value, 0) / durations.length;
  return {
    calls: durations.length,
    p50Ms: percentile(sorted, 0.5),
    p99Ms: percentile(sorted, 0.99),
    meanMs,
  };
}

async function measureBytes(browser: Browser, sizeMiB: number) {
  const repeats = Math.max(2, Math.round(64 / sizeMiB));
  const result = await inPage<{ seconds: number; intact: boolean }>(
    browser,
    `const [size, repeats] = arguments;
     const bytes = new Uint8Array(size);
     for (let i = 0; i < size; i++) bytes[i] = (i * 31 + 7) & 255;
     let intact = true;
     const started = performance.now();
     for (let r = 0; r < repeats; r++) {
       const back = await window.__talvoria.invoke("automation_echo_bytes", bytes.buffer);
       intact = intact && back.byteLength === size;
     }
     return { seconds: (performance.now() - started) / 1000, intact };`,
    sizeMiB << 20,
    repeats,
  );
  return {
    sizeMiB,
    repeats,
    intact: result.intact,
    mibPerSecond: (sizeMiB * repeats) / result.seconds,
  };
}

// The same transfer over a loopback TCP socket: each body goes to an echoing peer and comes back
// whole before the next one is sent.
async function measureLoopback(sizeMiB: number) {
  const repeats = Math.max(2, Math.round(64 / sizeMiB));
  const size = sizeMiB << 20;
  const server = createServer((socket) => socket.pipe(socket));
  await new Promise<void>((resolveListen) => server.listen(0, "127.0.0.1", () => resolveListen()));
  const { port } = server.address() as AddressInfo;
  const { connect } = await import("node:net");
  const socket = connect(port, "127.0.0.1");
  await new Promise<void>((resolveConnect) => socket.once("connect", () => resolveConnect()));
  const body = Buffer.alloc(size, 7);
  const started = performance.now();
  for (let r = 0; r < repeats; r++) {
    let received = 0;
    const back = new Promise<void>((resolveBack) => {
      const onData = (chunk: Buffer) => {
        received += chunk.length;
        if (received >= size) {
          socket.off("data", onData);
          resolveBack();
        }
      };
      socket.on("data", onData);
    });
    socket.write(body);
    await back;
  }
  const seconds = (performance.now() - started) / 1000;
  socket.destroy();
  await new Promise<void>((resolveClose) => server.close(() => resolveClose()));
  return { sizeMiB, repeats, mibPerSecond: (sizeMiB * repeats) / seconds };
}

// ---- printing ----------------------------------------------------------------------------------

function ratioLine(what: string, app: number | null, floor: number, target: number, unit: (value: number) => string) {
  if (app === null) return `${what}: not measured`;
  const ratio = app / floor;
  return `${what}: app ${unit(app)}, floor ${unit(floor)}, ratio ${ratio.toFixed(2)} (target <= ${target}: ${ratio <= target ? "met" : "not met"})`;
}

const ms = (value: number) => `${value.toFixed(0)} ms`;
const mibOf = (value: number) => `${mib(value)} MiB`;

function printMemory(title: string, memory: TreeMemory) {
  console.log(`  ${title}: ${mib(memory.totalKiB)} MiB in ${memory.rows.length} processes`);
  for (const row of memory.rows) {
    console.log(
      `    ${row.name.padEnd(16)} ${mib(row.pssKiB).padStart(7)} MiB  (anonymous ${mib(row.anonKiB)}, files ${mib(row.fileKiB)}, shared memory ${mib(row.shmemKiB)})`,
    );
    console.log(`      largest: ${row.largest.map((part) => `${part.name} ${mib(part.pssKiB)}`).join(", ")}`);
    const kinds = row.parts.filter((part) => part.pssKiB >= 256);
    console.log(
      `      by kind: ${kinds.map((part) => `${part.kind} ${mibOf(part.pssKiB)} (anonymous ${mibOf(part.anonKiB)})`).join(", ")}`,
    );
  }
}

// The page's first chunks as the build wrote them: what the first frame has to fetch and evaluate.
function printFirstChunks() {
  const dist = join(REPO_ROOT, "ui", "dist");
  if (!existsSync(join(dist, "index.html"))) return;
  const page = readFileSync(join(dist, "index.html"), "utf8");
  const files = [...page.matchAll(/(?:src|href)="\/(assets\/[^"]+)"/g)].map((match) => match[1]!);
  const sizes = files.map((file) => {
    const bytes = readFileSync(join(dist, file));
    return `${file.replace("assets/", "")} ${(bytes.length / 1024).toFixed(0)} KiB${file.endsWith(".js") ? textWidth(bytes) : ""}`;
  });
  console.log(`  the first page's files: index.html ${(page.length / 1024).toFixed(1)} KiB, ${sizes.join(", ")}`);
}

// WebKit keeps a script's text in one byte a character only while every character fits in one
// (the build escapes the rest); a single wider one doubles the whole chunk in the web process.
function textWidth(bytes: Buffer): string {
  const wide = bytes.filter((byte) => byte >= 0x80).length;
  return wide === 0
    ? " (ASCII: one byte a character)"
    : ` (${wide} bytes outside ASCII: the whole chunk may be kept at two bytes a character)`;
}

function printTimeline(
  run: AppRun,
  steps: { ms: number; what: string }[],
  floorLoadedMs: number,
  floorFrameMs: number | null,
  floorMainMs: number | null,
) {
  const at = (pageMs: number) => run.timeline.origin + pageMs - run.startWall;
  const rows: { ms: number; what: string }[] = [...steps];
  rows.push({
    ms: at(0),
    what: "page: navigation starts (the page's time origin)",
  });
  const names: Record<string, string> = {
    responseEnd: "page: index.html received",
    domInteractive: "page: document parsed; the main chunk runs next",
    domContentLoadedEventStart: "page: the main chunk has run (DOMContentLoaded)",
    loadEventEnd: "page: load event done",
  };
  for (const [key, value] of Object.entries(run.timeline.navigation)) {
    if (value > 0 && names[key]) rows.push({ ms: at(value), what: names[key]! });
  }
  if (run.timeline.firstAnswer !== null)
    rows.push({
      ms: at(run.timeline.firstAnswer),
      what: "page: first command answered",
    });
  if (run.timeline.rootFilled !== null)
    rows.push({
      ms: at(run.timeline.rootFilled),
      what: "page: #root received its first element",
    });
  if (run.timeline.firstFrameStart !== null)
    rows.push({
      ms: at(run.timeline.firstFrameStart),
      what: "page: the next frame begins",
    });
  if (run.timeline.firstContentFrame !== null)
    rows.push({
      ms: at(run.timeline.firstContentFrame),
      what: "page: first content frame",
    });
  rows.push({
    ms: run.firstEchoMs,
    what: "harness: its first command answered (after the driver saw the page ready)",
  });
  console.log(
    `  the app's start, from the process's start (the log's steps at 1 ms, the process start at 10 ms); ` +
      (floorMainMs === null ? "" : `the floor entered main at ${ms(floorMainMs)}, `) +
      `the floor's page loaded at ${ms(floorLoadedMs)}` +
      (floorFrameMs === null ? ":" : ` and drew its first frame at ${ms(floorFrameMs)}:`),
  );
  for (const row of rows.sort((a, b) => a.ms - b.ms)) console.log(`    ${ms(row.ms).padStart(8)}  ${row.what}`);
  const parsed = run.timeline.navigation.domInteractive;
  const ran = run.timeline.navigation.domContentLoadedEventStart;
  if (parsed && ran)
    console.log(`  main chunk's evaluation (document parsed -> DOMContentLoaded): ${ms(ran - parsed)}`);
  printFirstChunks();
}

// The page's part of the first content frame beside what the target leaves it once the page has
// started, and the changes that brought it there.
function printPageSteps(apps: AppRun[], floorLoaded: number) {
  const pageStarts = apps.map((run) => run.timeline.origin - run.startWall);
  const pageParts = apps
    .map((run) => run.timeline.firstContentFrame)
    .filter((value): value is number => value !== null);
  if (!pageParts.length) return;
  const allowed = TARGETS.firstContentFrame * floorLoaded - median(pageStarts);
  console.log(
    `  the page's part (its time origin -> first content frame): ${ms(median(pageParts))}; the page starts ${ms(median(pageStarts))} ` +
      `after the process, which leaves ${ms(allowed)} for the target of ${TARGETS.firstContentFrame} x the floor`,
  );
  console.log("  what each change to the page's start gave:");
  for (const row of PAGE_STEPS) console.log(`    ${row.step}: ${row.gave}; ${row.kept}`);
}

// ---- main --------------------------------------------------------------------------------------

async function main() {
  exitWhenAppMissing(true);
  const pinned = spawnSync("taskset", ["-cp", CORES, String(process.pid)], { encoding: "utf8" });
  const environment = await startEnvironment();
  try {
    console.log(
      `floor and app, one after the other, ${RUNS} measured run(s) each after one unmeasured start; medians; ` +
        (pinned.status === 0 ? `pinned to cores ${CORES}.` : `not pinned to cores ${CORES} (${pinned.stderr.trim()}).`),
    );
    const laterAt = (loadedAtMs: number) =>
      Math.max(IDLE_AT_MS + AFTER_PRELOAD_SETTLE_MS, loadedAtMs + 3000 + AFTER_PRELOAD_SETTLE_MS);
    await runFloor(environment.display, () => IDLE_AT_MS);
    await runApp(environment, false);
    const floors: FloorRun[] = [];
    const apps: AppRun[] = [];
    for (let run = 0; run < RUNS; run++) {
      const app = await runApp(environment, run === RUNS - 1);
      apps.push(app);
      floors.push(await runFloor(environment.display, () => Math.max(laterAt(0), app.afterPreloadAtMs)));
      console.log(
        `  run ${run + 1}: floor loaded ${ms(floors.at(-1)!.loadedMs)}; app first command ${app.firstCommandMs === null ? "-" : ms(app.firstCommandMs)} ` +
          `(harness's ${ms(app.firstEchoMs)}), ` +
          `first content frame ${app.firstContentFrameMs === null ? "-" : ms(app.firstContentFrameMs)}; ` +
          `PSS floor ${mib(floors.at(-1)!.idle.totalKiB)} / app ${mib(app.idle.totalKiB)} MiB at 12 s, ` +
          `floor ${mib(floors.at(-1)!.later.totalKiB)} / app ${mib(app.afterPreload.totalKiB)} MiB after the preload (${ms(app.afterPreloadAtMs)})`,
      );
    }

    const floorLoaded = median(floors.map((run) => run.loadedMs));
    const present = (values: (number | null)[]) => values.filter((value): value is number => value !== null);
    const frames = present(apps.map((run) => run.firstContentFrameMs));
    // An app whose page does not note its first answer is measured by the harness's first command.
    const commands = present(apps.map((run) => run.firstCommandMs ?? run.firstEchoMs));
    const figures = {
      floorLoadedMs: floorLoaded,
      appFirstContentFrameMs: frames.length ? median(frames) : null,
      appFirstCommandMs: commands.length ? median(commands) : null,
      firstCommandFromPage: apps.every((run) => run.firstCommandMs !== null),
      floorIdleKiB: median(floors.map((run) => run.idle.totalKiB)),
      appIdleKiB: median(apps.map((run) => run.idle.totalKiB)),
      floorLaterKiB: median(floors.map((run) => run.later.totalKiB)),
      appAfterPreloadKiB: median(apps.map((run) => run.afterPreload.totalKiB)),
    };
    console.log("\nfigures (medians), app against the floor:");
    console.log(
      ratioLine(
        "process start -> first content frame / floor page loaded",
        figures.appFirstContentFrameMs,
        floorLoaded,
        TARGETS.firstContentFrame,
        ms,
      ),
    );
    console.log(
      ratioLine(
        "process start -> first command answered / floor page loaded",
        figures.appFirstCommandMs,
        floorLoaded,
        TARGETS.firstCommand,
        ms,
      ),
    );
    console.log(ratioLine("idle PSS at 12 s", figures.appIdleKiB, figures.floorIdleKiB, TARGETS.idlePss, mibOf));
    console.log(
      ratioLine(
        "idle PSS after the renderer preload",
        figures.appAfterPreloadKiB,
        figures.floorLaterKiB,
        TARGETS.idlePss,
        mibOf,
      ),
    );
    if (!figures.firstCommandFromPage)
      console.log("  (the first command is the harness's: this app's page does not note its first answer)");
    // Library pages are shared with every other WebKit program on the machine, so their share of
    // PSS moves with what else runs; the anonymous part is each tree's own.
    const anonymous = (memory: TreeMemory) => memory.rows.reduce((sum, row) => sum + row.anonKiB, 0);
    console.log(
      `  anonymous part of the PSS: at 12 s app ${mib(median(apps.map((run) => anonymous(run.idle))))} / floor ${mib(median(floors.map((run) => anonymous(run.idle))))} MiB, ` +
        `after the preload app ${mib(median(apps.map((run) => anonymous(run.afterPreload))))} / floor ${mib(median(floors.map((run) => anonymous(run.later))))} MiB`,
    );

    // The floor's load-finished signal comes before it has drawn anything: its first frame follows
    // later. Beside the targets, the app's first content frame against the floor's first frame
    // compares a drawn frame with a drawn frame.
    const floorFrames = floors.map((run) => run.firstFrameMs).filter((value): value is number => value !== null);
    if (figures.appFirstContentFrameMs !== null && floorFrames.length) {
      const floorFrame = median(floorFrames);
      console.log(
        `  first frame against first frame: app ${ms(figures.appFirstContentFrameMs)}, floor ${ms(floorFrame)}, ` +
          `ratio ${(figures.appFirstContentFrameMs / floorFrame).toFixed(2)}`,
      );
    }

    printPageSteps(apps, floorLoaded);

    const last = apps.at(-1)!;
    const floorMains = present(floors.map((run) => run.mainMs));
    console.log("\nbreakdown (the last run):");
    printTimeline(
      last,
      startupSteps(environment, last.startWall),
      floorLoaded,
      floorFrames.length ? median(floorFrames) : null,
      floorMains.length ? median(floorMains) : null,
    );
    console.log("  memory:");
    printMemory("floor at 12 s", floors.at(-1)!.idle);
    printMemory("app at 12 s", last.idle);
    printMemory("app after the renderer preload", last.afterPreload);

    console.log("\nthe bridge:");
    const roundTrips = await measureRoundTrips(last.browser!);
    console.log(
      `  automation_echo round trip over ${roundTrips.calls} calls: p50 ${roundTrips.p50Ms.toFixed(3)} ms, p99 ${roundTrips.p99Ms.toFixed(3)} ms, mean ${roundTrips.meanMs.toFixed(3)} ms`,
    );
    const bytes = [];
    for (const size of BYTE_SIZES_MIB) {
      const figure = await measureBytes(last.browser!, size);
      const loopback = await measureLoopback(size);
      bytes.push({ ...figure, loopbackMiBPerSecond: loopback.mibPerSecond });
      const met = size >= 1 && figure.mibPerSecond >= TARGETS.bytesMiBPerSecond;
      console.log(
        `  raw bytes page -> backend -> page, ${size} MiB x ${figure.repeats}: ${figure.mibPerSecond.toFixed(1)} MiB/s ` +
          `(target >= ${TARGETS.bytesMiBPerSecond}: ${met ? "met" : "not met"}); over a loopback socket: ${loopback.mibPerSecond.toFixed(1)} MiB/s` +
          (figure.intact ? "" : " (an answer came back with the wrong length)"),
      );
    }
    await closeApp(last.browser!, environment.driverGroup);

    const out = join(REPO_ROOT, "bench", "out");
    mkdirSync(out, { recursive: true });
    writeFileSync(
      join(out, "app_bench.json"),
      JSON.stringify(
        {
          runs: RUNS,
          targets: TARGETS,
          figures,
          perRun: apps.map((app, index) => ({
            floorLoadedMs: floors[index]!.loadedMs,
            floorFirstFrameMs: floors[index]!.firstFrameMs,
            appFirstContentFrameMs: app.firstContentFrameMs,
            appFirstCommandMs: app.firstCommandMs,
            appHarnessFirstCommandMs: app.firstEchoMs,
            floorIdleKiB: floors[index]!.idle.totalKiB,
            appIdleKiB: app.idle.totalKiB,
            floorLaterKiB: floors[index]!.later.totalKiB,
            appAfterPreloadKiB: app.afterPreload.totalKiB,
          })),
          roundTrips,
          bytes,
        },
        null,
        2,
      ) + "\n",
    );
  } finally {
    await environment.stop();
  }
}

main().catch((error: unknown) => {
  console.error(error);
  process.exitCode = 1;
});

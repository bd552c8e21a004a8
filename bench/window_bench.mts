// The window's weight beside a bare WebKitGTK window (build/talvoria_floor), side by side in one
// run: idle PSS of the app's whole process tree against the floor's, both read at the same moment
// while both windows are open, and the app's first content frame against the floor's page load.
//
// Every process runs on the same four cores (taskset). Each round opens one window, then the
// other while the first sits idle, the order alternating from round to round; the first content
// is timed while the other window is idle, and the memory read once both have settled (the app's
// renderer preload done and what start-up left behind given back), then taken apart by kind of
// mapping for each process. The memory is set against the floor painted as the app paints here
// (without compositing), the first content against the floor as it starts by default. Then the
// same is done for the variants that a switch of WebKit's or JavaScriptCore's own environment
// selects, and the table of the settings measured while the window's memory was taken apart is
// printed with what each gave and whether it was kept.
// Prints figures and writes them to bench/out/window_bench.json; asserts nothing.
//
// Run: npm --prefix tests/e2e run bench:window   (needs build/talvoria and build/talvoria_floor)

import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import {
  appProcesses,
  closeApp,
  dataFolder,
  descendants,
  openApp,
  sleep,
  startEnvironment,
  type Browser,
  type Environment,
} from "../tests/e2e/support/app";
import { placeChatModel } from "../tests/e2e/support/models";
import { inPage } from "../tests/e2e/support/page";
import { exitWhenAppMissing, SAME_DRAWING, startFloor, WEB_PROCESS_ALLOCATOR } from "./app_window.mts";
import { writeFigures } from "./figures.mts";
import {
  drawingProcesses,
  examplesShare,
  framesPerSecond,
  idleShare,
  repaintCost,
  shareWhile,
  withStyle,
  type DrawingProcesses,
  type IdleShare,
  type RepaintCost,
} from "./paint_cost.mts";
import { ageMs } from "./process_stat.mts";
import { memoryParts, type Part } from "./smaps_breakdown.mts";

const RUNS = Math.max(1, Number(process.env.TALVORIA_BENCH_RUNS) || 3);
const CORES = process.env.TALVORIA_BENCH_CORES ?? "0-3";
// The app's renderer preload starts 3 s after boot and the app gives back what start-up left
// behind 10 s after it; both windows are read after that.
const READ_AT_MS = 15_000;
const TARGETS = { idlePss: 1.15, firstContent: 1.3, repaintMs: 20, framesPerSecond: 50, examplesCorePercent: 3 };

// ---- processes and memory ----------------------------------------------------------------------

interface TreeMemory {
  pssKiB: number;
  anonKiB: number;
  rows: { pid: number; name: string; pssKiB: number; anonKiB: number; parts: Part[] }[];
}

/** PSS and its anonymous part for a process and its descendants (processes, not threads). */
function treeMemory(pid: number, name: string): TreeMemory {
  const rows = [];
  for (const entry of [{ pid, name }, ...descendants(pid)]) {
    try {
      const text = readFileSync(`/proc/${entry.pid}/smaps_rollup`, "utf8");
      const field = (key: string) => Number(new RegExp(`^${key}:\\s+(\\d+) kB`, "m").exec(text)?.[1] ?? 0);
      rows.push({ pid: entry.pid, name: entry.name, pssKiB: field("Pss"), anonKiB: field("Pss_Anon"), parts: [] });
    } catch {
      // It ended between the listing and the reading.
    }
  }
  return {
    pssKiB: rows.reduce((sum, row) => sum + row.pssKiB, 0),
    anonKiB: rows.reduce((sum, row) => sum + row.anonKiB, 0),
    rows,
  };
}

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle]! : (sorted[middle - 1]! + sorted[middle]!) / 2;
}

const mib = (kib: number) => `${(kib / 1024).toFixed(1)} MiB`;

// ---- the two windows ---------------------------------------------------------------------------

interface OpenWindow {
  pid: number;
  /** Process start -> the floor's page loaded, or the app's first content frame. */
  shownMs: number;
  close(): Promise<void>;
}

async function openFloor(display: string, extraEnv: Record<string, string>, args: string[] = []): Promise<OpenWindow> {
  const { child, close } = startFloor(display, extraEnv, args, ["ignore", "pipe", "pipe"]);
  try {
    let out = "";
    let errors = "";
    child.stderr!.on("data", (chunk: Buffer) => (errors = (errors + chunk.toString()).slice(-4000)));
    const shownMs = await new Promise<number>((resolveLoad, reject) => {
      child.stdout!.on("data", (chunk: Buffer) => {
        out += chunk.toString();
        const match = /page loaded (\d+) ms/.exec(out);
        if (match) resolveLoad(Number(match[1]));
      });
      child.once("exit", (code) => reject(new Error(`The floor ended (code ${code}): ${errors.trim()}`)));
      setTimeout(() => reject(new Error(`The floor's page did not load within 30 s: ${errors.trim()}`)), 30_000);
    });
    const pid = descendants(child.pid!).find((entry) => entry.name === "talvoria_floor")?.pid;
    if (pid === undefined) throw new Error("The floor's process was not found under its session bus.");
    return { pid, shownMs, close };
  } catch (error) {
    await close();
    throw error;
  }
}

async function openAppWindow(environment: Environment): Promise<OpenWindow> {
  const browser = await openApp(environment.driverPort);
  const close = () => closeApp(browser, environment.driverGroup);
  try {
    const [pid] = appProcesses(environment.driverGroup);
    if (pid === undefined) throw new Error("The app's process was not found among the driver's children.");
    const startWall = Date.now() - ageMs(pid);
    // The automation script notes the frame that first shows the page's content.
    let page = { origin: 0, frame: null as number | null };
    const deadline = Date.now() + 30_000;
    while (page.frame === null && Date.now() < deadline) {
      page = await inPage(
        browser,
        "return { origin: performance.timeOrigin, frame: window.__talvoriaFirstContentFrame ?? null };",
      );
      if (page.frame === null) await sleep(100);
    }
    if (page.frame === null) throw new Error("The app's page noted no first content frame within 30 s.");
    return { pid, shownMs: page.origin + page.frame - startWall, close };
  } catch (error) {
    await close();
    throw error;
  }
}

interface Round {
  appFirst: boolean;
  floorLoadedMs: number;
  appFirstContentMs: number;
  floor: TreeMemory;
  app: TreeMemory;
}

async function round(environment: Environment, appFirst: boolean, floorEnv: Record<string, string>): Promise<Round> {
  const opened: OpenWindow[] = [];
  try {
    const openOne = async (app: boolean) => {
      const window = app ? await openAppWindow(environment) : await openFloor(environment.display, floorEnv);
      opened.push(window);
      return window;
    };
    const first = await openOne(appFirst);
    const second = await openOne(!appFirst);
    const [app, floor] = appFirst ? [first, second] : [second, first];
    const wait = READ_AT_MS - Math.min(ageMs(app.pid), ageMs(floor.pid));
    if (wait > 0) await sleep(wait);
    // Both read at the same moment: one right after the other, with nothing started in between.
    const appMemory = treeMemory(app.pid, "talvoria");
    const floorMemory = treeMemory(floor.pid, "talvoria_floor");
    // Then where it lies, mapping by mapping, still with both open and idle.
    for (const row of [...appMemory.rows, ...floorMemory.rows]) row.parts = memoryParts(row.pid);
    return {
      appFirst,
      floorLoadedMs: floor.shownMs,
      appFirstContentMs: app.shownMs,
      floor: floorMemory,
      app: appMemory,
    };
  } finally {
    for (const window of opened.reverse()) await window.close();
  }
}

interface Figures {
  floorLoadedMs: number;
  appFirstContentMs: number;
  floorPssKiB: number;
  appPssKiB: number;
  floorAnonKiB: number;
  appAnonKiB: number;
  pssRatio: number;
  firstContentRatio: number;
}

async function measure(
  label: string,
  runs: number,
  appEnv: Record<string, string>,
  floorEnv: Record<string, string>,
): Promise<{ figures: Figures; last: Round }> {
  const environment = await startEnvironment(appEnv);
  try {
    // One unmeasured start of each brings the libraries and the page into the page cache.
    await round(environment, true, floorEnv);
    const rounds: Round[] = [];
    for (let index = 0; index < runs; index++) {
      const done = await round(environment, index % 2 === 1, floorEnv);
      rounds.push(done);
      console.log(
        `  ${label}, round ${index + 1} (${done.appFirst ? "app" : "floor"} first): floor loaded ${done.floorLoadedMs} ms, ` +
          `app first content ${done.appFirstContentMs.toFixed(0)} ms; PSS floor ${mib(done.floor.pssKiB)}, app ${mib(done.app.pssKiB)}`,
      );
    }
    const pick = (take: (done: Round) => number) => median(rounds.map(take));
    const figures: Figures = {
      floorLoadedMs: pick((done) => done.floorLoadedMs),
      appFirstContentMs: pick((done) => done.appFirstContentMs),
      floorPssKiB: pick((done) => done.floor.pssKiB),
      appPssKiB: pick((done) => done.app.pssKiB),
      floorAnonKiB: pick((done) => done.floor.anonKiB),
      appAnonKiB: pick((done) => done.app.anonKiB),
      // The ratio of each round, read at one moment, then their median.
      pssRatio: pick((done) => done.app.pssKiB / done.floor.pssKiB),
      firstContentRatio: pick((done) => done.appFirstContentMs / done.floorLoadedMs),
    };
    return { figures, last: rounds.at(-1)! };
  } finally {
    await environment.stop();
  }
}

// ---- what was tried ----------------------------------------------------------------------------

// Measured while the window's memory was taken apart (the app built with each setting, three
// starts each, the web process's anonymous memory at 15 s beside the app as it ships), for the
// settings that only a change to the app selects. The variants that an environment switch of
// WebKit's or JavaScriptCore's selects are measured again below, in this run.
const EXPLORED = [
  {
    setting: 'hardware acceleration policy "never" without a graphics device',
    gave: "web process anonymous 150 -> 52 MiB: the software-GL compositor's buffers and caches",
    kept: "kept",
  },
  {
    setting: "renderer preload (math typesetter and highlighter 3 s after boot) left out",
    gave: "-4.5 MiB anonymous",
    kept: "not kept: the first answer with math or code would wait for them",
  },
  {
    setting: "cache model web browser instead of document viewer",
    gave: "+5 MiB anonymous",
    kept: "document viewer kept",
  },
  {
    setting: "memory-pressure settings: limit 100 MB, thresholds 0.3 / 0.5, polled every 2 s",
    gave: "no change beyond the runs' spread (about 2 MiB)",
    kept: "not kept",
  },
  {
    setting: "Web Audio, media stream, Media Source, WebGL, encrypted media and media capabilities off",
    gave: "-2 MiB, within the runs' spread",
    kept: "not kept",
  },
  {
    setting: "HTML5 database, site-specific quirks, DNS prefetching, hyperlink auditing off",
    gave: "no change beyond the runs' spread",
    kept: "not kept",
  },
  {
    setting:
      "the C allocator capped at one arena per usable processor (two on the bench's cores) instead of eight per core",
    gave: "the window process's arenas 1.4-1.5 -> 0.4-0.8 MiB, 38 threads sharing them",
    kept: "kept",
  },
  {
    setting: "the allocator's free pages given back 10 s after start-up (malloc_trim)",
    gave: "the window process's main heap 7.7 -> 6.1-6.3 MiB",
    kept: "kept",
  },
  {
    setting:
      "the resident pages of the program's own code and read-only data dropped 10 s after start-up (they stay in the page cache)",
    gave: "the program's file 10.3-10.4 -> 1.0-2.9 MiB PSS: what start-up ran and the pages mapped around it, against what an idle window runs again",
    kept: "not kept: the pages stay in the kernel's page cache, so the machine's memory hardly changes (the kernel takes clean file pages back by itself when memory is short), and dropping a mapping's pages is only safe while nothing in the process writes or re-protects it",
  },
  {
    setting: "memory-pressure settings on the web context: limit 50 MB, thresholds 0.2 / 0.4, polled every second",
    gave: "web process -4 MiB, but it then collects at every poll: 1.5 % of a core at idle",
    kept: "not kept: an idle window must cost nothing",
  },
  {
    setting: "JavaScriptCore's large-heap floor lowered to 4 MiB (JSC_largeHeapSize)",
    gave:
      "no change beyond the runs' spread: its log shows the page's script heap collected at 5.4 MB and 7.7 MB live after a full collection, " +
      "so most of the web process's 28 MiB beyond the floor's is WebKit's own (document, style, layout, code, fonts), not garbage",
    kept: "not kept",
  },
  {
    setting: "a garbage collection of the page once start-up is done",
    gave: "not offered: WebKitGTK 4.1 has no call for it, and the page sees no collector of its own",
    kept: "not possible",
  },
  {
    setting: "WebKit without its DMA-BUF renderer, or Skia drawing on the processor (environment switches)",
    gave:
      "no saving (the GL stack and LLVM stay loaded in both trees; Skia on the processor +4 MiB in the web process); " +
      "without the DMA-BUF renderer the window process's EGL set-up (about 200 ms, LLVM loaded) moves from making the web context to showing the window, so the page is asked for no sooner",
    kept: "not kept",
  },
  {
    setting:
      "no EGL driver at all (so that neither the window nor the web process loads Mesa and LLVM, 8 MiB anonymous each)",
    gave: "the web process ends at start: WebKit needs an EGL display",
    kept: "not possible",
  },
  {
    setting:
      'the page\'s chunks written in ASCII (the build escapes other characters: one "…" made WebKit keep a whole chunk at two bytes a character)',
    gave: "the boot chunk's text in the web process 1.4 -> 0.7 MiB, and so every chunk the page loads later; within the runs' spread of the whole",
    kept: "kept",
  },
];

const VARIANTS: { label: string; appEnv: Record<string, string>; kept: string }[] = [
  {
    label: "JavaScriptCore without its JIT tiers (JSC_useJIT=0)",
    appEnv: { JSC_useJIT: "0" },
    kept: "not kept: every script of the page runs in the interpreter",
  },
  {
    label: "JavaScriptCore without its optimising tiers (JSC_useDFGJIT=0)",
    appEnv: { JSC_useDFGJIT: "0" },
    kept: "not kept: long answers' rendering loses its fastest code",
  },
];

// ---- drawing -----------------------------------------------------------------------------------

// The variants a style sheet added to the running page selects, read one after the other in the
// same window: the first is the app as it ships.
const DRAWING_VARIANTS = [
  {
    label: "as shipped: the panel and the message box's field contained, the panel's shadow drawn from a picture",
    css: "",
    kept: "kept",
  },
  {
    label: "the panel's shadow as a box-shadow again, contained",
    css: ".main-frame::before { display: none } .main { box-shadow: var(--shadow-sm) }",
    kept: "not kept: the same pixels, blurred again for each repaint that crosses the edge (the first frame's too)",
  },
  {
    label: "the message box's field uncontained",
    css: ".composer textarea { contain: none }",
    kept: "not kept: each letter of an example lays out and repaints the whole message box",
  },
  {
    label: "neither contained, the panel's shadow a box-shadow (the panel as it was)",
    css: ".main, .composer textarea { contain: none } .main-frame::before { display: none } .main { box-shadow: var(--shadow-sm) }",
    kept: "not kept: each change inside the panel repaints its edge and shadow",
  },
  {
    label: "the panel's shadow drawn under it by the frame's own pseudo element, nothing contained",
    css:
      ".main, .composer textarea { contain: none } .main-frame::before { display: none } .shell { position: relative } " +
      ".shell::before { content: ''; position: absolute; inset: 8px 8px 8px 260px; border-radius: 16px; box-shadow: var(--shadow-sm) }",
    kept: "not kept: the panel's repaint still crosses the shadow's rounded corners, so the shadow is painted as often",
  },
  {
    label: "nothing contained, the panel's shadow drawn from a picture",
    css: ".main, .composer textarea { contain: none }",
    kept: "a reference: what the containment still saves beside the cheaper shadow",
  },
  {
    label: "nothing contained, the panel without its shadow (a reference, not the look)",
    css: ".main, .composer textarea { contain: none } .main-frame::before { display: none }",
    kept: "a reference",
  },
];

// Measured while deciding, with builds that only a change to the app selects (same machine,
// Xvfb, no graphics device, three starts each).
const DRAWING_EXPLORED = [
  {
    setting: 'hardware acceleration policy left to WebKit (composited with software GL, as without "never")',
    gave:
      "one repaint of the panel 16.7 ms, 37.8 frames/s, examples typing 25.2 % of a core (web 23.7, app 1.4), " +
      "with the panel and the field contained; the web process 150 MiB anonymous against 52 (above)",
    kept: 'not kept: "never" paints the same pixels for a third of the memory and a tenth of the repaint',
  },
  {
    setting:
      "WebKit's processes started with the C allocator keeping up to 1 MiB of free heap at its top (glibc.malloc.trim_threshold), " +
      "where by default it gives back each frame's painting memory (about 200 KiB, three brk calls a frame, each stopping the processors that run the process's threads)",
    gave:
      "start screen typing examples: web process 4.1 -> 3.2 % of a core in the bench (3.0-3.5 against 3.5-5.0 % in single runs), " +
      "the web process's PSS unchanged (139.8 MiB either way)",
    kept: "kept: our own programs still start with the user's allocator settings",
  },
  {
    setting: "the same allocator setting in the window process too",
    gave: "app 1.9 -> 1.7 % of a core typing examples (within its runs' spread); a table import 0-4 % slower (large blocks no longer reused)",
    kept: "not kept",
  },
  {
    setting: "the examples rendered through the message box's state (the whole box rendered for each letter)",
    gave: "start screen typing examples: web process 46-47 %, app 1.7-1.9 % of a core with nothing contained",
    kept: "not kept: they are written into the placeholder directly",
  },
];

function share(figures: IdleShare): string {
  return `${(figures.web + figures.app).toFixed(2)} % (web ${figures.web.toFixed(1)}, app ${figures.app.toFixed(1)})`;
}

interface DrawingReading {
  label: string;
  kept: string;
  repaint: RepaintCost;
  framesPerSecond: number;
  /** The start screen with a usable model, its message box typing the examples. */
  examples: IdleShare;
  /** The start screen without a model: nothing moves. */
  quiet: IdleShare;
}

// Opens the app (with a usable model or without), waits until it has settled, reads each variant
// and closes it.
async function inApp<T>(
  withModel: boolean,
  read: (browser: Browser, processes: DrawingProcesses) => Promise<T>,
): Promise<T[]> {
  const environment = await startEnvironment();
  let browser: Browser | undefined;
  try {
    if (withModel) placeChatModel(dataFolder(environment.env), 16 * 1024 * 1024, 0.02);
    browser = await openApp(environment.driverPort);
    const [pid] = appProcesses(environment.driverGroup);
    if (pid === undefined) throw new Error("The app's process was not found among the driver's children.");
    const processes = drawingProcesses(pid);
    // Past the start, the renderer preload and the settling after them.
    await sleep(Math.max(0, 2 * READ_AT_MS - ageMs(pid)));
    const results: T[] = [];
    for (const variant of DRAWING_VARIANTS)
      results.push(await withStyle(browser, variant.css, () => read(browser!, processes)));
    return results;
  } finally {
    if (browser) await closeApp(browser, environment.driverGroup).catch(() => {});
    await environment.stop();
  }
}

async function drawing(): Promise<DrawingReading[]> {
  // Without a model nothing on the start screen moves: the repaints and frames are the probe's own.
  const still = await inApp(false, async (browser, processes) => ({
    quiet: await idleShare(browser, processes, 5),
    repaint: await repaintCost(browser, processes),
    framesPerSecond: await framesPerSecond(browser),
  }));
  const typing = await inApp(true, (browser, processes) => examplesShare(browser, processes));
  return DRAWING_VARIANTS.map((variant, index) => {
    const reading = { label: variant.label, kept: variant.kept, ...still[index]!, examples: typing[index]! };
    console.log(
      `  ${variant.label}: repaint ${reading.repaint.insideMs.toFixed(1)} ms (outside the panel ${reading.repaint.outsideMs.toFixed(1)} ms), ` +
        `${reading.framesPerSecond.toFixed(1)} frames/s, examples typing ${share(reading.examples)}, no model ${share(reading.quiet)}; ${variant.kept}`,
    );
    return reading;
  });
}

/**
 * The reference for the typed examples: the bare window drawn as the app draws here, its text box's
 * placeholder typing the same examples at the same pace; the share of a core of its window and web
 * processes over as long as the app's reading.
 */
async function floorTyping(): Promise<IdleShare> {
  const environment = await startEnvironment();
  try {
    const floor = await openFloor(environment.display, { ...SAME_DRAWING, ...WEB_PROCESS_ALLOCATOR }, ["--typing"]);
    try {
      const web = descendants(floor.pid).find((entry) => entry.name.startsWith("WebKitWebProces"));
      if (!web) throw new Error("The floor's web process was not found among its children.");
      // Past its start, as the app is read past its own.
      await sleep(Math.max(0, READ_AT_MS - ageMs(floor.pid)));
      return await shareWhile({ app: floor.pid, web: web.pid }, () => sleep(20_000));
    } finally {
      await floor.close();
    }
  } finally {
    await environment.stop();
  }
}

function printDrawing(shipped: DrawingReading, floor: IdleShare): void {
  const total = shipped.examples.web + shipped.examples.app;
  const verdict = (met: boolean, by: string) => (met ? "met" : `not met, by ${by}`);
  console.log(
    `one repaint of the main panel (web process): ${shipped.repaint.insideMs.toFixed(1)} ms (target <= ${TARGETS.repaintMs}: ` +
      `${verdict(shipped.repaint.insideMs <= TARGETS.repaintMs, (shipped.repaint.insideMs - TARGETS.repaintMs).toFixed(1))}); ` +
      `the same change outside the panel ${shipped.repaint.outsideMs.toFixed(1)} ms`,
  );
  console.log(
    `a view changed every frame: ${shipped.framesPerSecond.toFixed(1)} frames/s (target >= ${TARGETS.framesPerSecond}: ` +
      `${verdict(shipped.framesPerSecond >= TARGETS.framesPerSecond, (TARGETS.framesPerSecond - shipped.framesPerSecond).toFixed(1))})`,
  );
  console.log(
    `start screen typing its examples, web + app: ${share(shipped.examples)} of a core (target <= ${TARGETS.examplesCorePercent}: ` +
      `${verdict(total <= TARGETS.examplesCorePercent, (total - TARGETS.examplesCorePercent).toFixed(2))}); the same screen without a model ${share(shipped.quiet)}`,
  );
  console.log(
    `  the bare window typing the same examples into a text box's placeholder, drawn the same way: ${share(floor)} of a core; ` +
      `the app ${(total / (floor.web + floor.app)).toFixed(2)} x it`,
  );
}

// ---- main --------------------------------------------------------------------------------------

function ratioLine(what: string, ratio: number, target: number, detail: string): string {
  return `${what}: ratio ${ratio.toFixed(2)} (target <= ${target}: ${ratio <= target ? "met" : `not met, by ${(ratio - target).toFixed(2)}`}); ${detail}`;
}

async function main() {
  exitWhenAppMissing(true);
  // This process and all it starts (the driver, the app, the floor, WebKit's processes) share the
  // same four cores.
  const pinned = spawnSync("taskset", ["-cp", CORES, String(process.pid)], { encoding: "utf8" });
  console.log(
    pinned.status === 0
      ? `pinned to cores ${CORES}; ${RUNS} round(s) after one unmeasured one; medians.`
      : `could not pin to cores ${CORES} (${pinned.stderr.trim()}); ${RUNS} round(s); medians.`,
  );

  // TALVORIA_BENCH_PART=memory or =drawing reads only that part.
  const part = process.env.TALVORIA_BENCH_PART;
  const memory = part === "drawing" ? undefined : await memoryPart();
  const drawn = part === "memory" ? undefined : await drawingPart();
  writeFigures("window_bench", { runs: RUNS, cores: CORES, targets: TARGETS, ...memory, ...drawn });
}

// Each process of both trees, by kind of mapping (parts of at least half a MiB), and what the app's
// processes have beyond the floor's, kind by kind.
function printWhereMemoryLies(last: Round): void {
  console.log("  where the memory lies (the last round; PSS, anonymous part in brackets):");
  const part = (entry: Part) => `${entry.kind} ${mib(entry.pssKiB)} (${mib(entry.anonKiB)})`;
  for (const [name, memory] of [
    ["floor", last.floor],
    ["app", last.app],
  ] as const) {
    for (const row of memory.rows.filter((entry) => entry.pssKiB > 1024)) {
      const parts = row.parts.filter((entry) => entry.pssKiB >= 512).map(part);
      console.log(`    ${name}, ${row.name}: ${mib(row.pssKiB)} (${mib(row.anonKiB)}): ${parts.join(", ")}`);
    }
  }
  // The processes of the two trees matched by their role: the window's own, the network's, the web's.
  const role = (name: string) =>
    name.startsWith("WebKitWeb") ? "web" : name.startsWith("WebKitNet") ? "network" : "window";
  for (const which of ["window", "web", "network"]) {
    const sum = (memory: TreeMemory) => {
      const kinds = new Map<string, number>();
      for (const row of memory.rows.filter((entry) => role(entry.name) === which))
        for (const entry of row.parts) kinds.set(entry.kind, (kinds.get(entry.kind) ?? 0) + entry.pssKiB);
      return kinds;
    };
    const app = sum(last.app);
    const floor = sum(last.floor);
    const beyond = [...new Set([...app.keys(), ...floor.keys()])]
      .map((kind) => ({ kind, kib: (app.get(kind) ?? 0) - (floor.get(kind) ?? 0) }))
      .filter((entry) => Math.abs(entry.kib) >= 256)
      .sort((a, b) => b.kib - a.kib)
      .map((entry) => `${entry.kind} ${entry.kib >= 0 ? "+" : ""}${mib(entry.kib)}`);
    console.log(`    the app's ${which} process beyond the floor's: ${beyond.join(", ")}`);
  }
}

async function memoryPart() {
  // The app paints without compositing where there is no graphics device (as here): its memory is
  // set against the floor painted the same way; its first content against the floor as it starts
  // by default, as before.
  const same = await measure("against the floor drawn the same way", RUNS, {}, SAME_DRAWING);
  const shipped = await measure("against the floor drawn by default", RUNS, {}, {});
  const figures = shipped.figures;
  const sameDrawing = same.figures;
  console.log("\nthe app against the bare window:");
  console.log(
    ratioLine(
      "idle PSS of the whole process tree against the floor drawn the same way, read at the same moment",
      sameDrawing.pssRatio,
      TARGETS.idlePss,
      `app ${mib(sameDrawing.appPssKiB)}, floor ${mib(sameDrawing.floorPssKiB)} ` +
        `(anonymous: app ${mib(sameDrawing.appAnonKiB)}, floor ${mib(sameDrawing.floorAnonKiB)})`,
    ),
  );
  console.log(
    `  against the floor drawn by default (composited with software GL): ratio ${figures.pssRatio.toFixed(2)}; ` +
      `app ${mib(figures.appPssKiB)}, floor ${mib(figures.floorPssKiB)} (anonymous: app ${mib(figures.appAnonKiB)}, floor ${mib(figures.floorAnonKiB)})`,
  );
  console.log(
    ratioLine(
      "process start -> first content frame / floor's page loaded",
      figures.firstContentRatio,
      TARGETS.firstContent,
      `app ${figures.appFirstContentMs.toFixed(0)} ms, floor ${figures.floorLoadedMs.toFixed(0)} ms`,
    ),
  );
  printWhereMemoryLies(same.last);
  console.log("\nsettings measured while taking the window's memory apart:");
  for (const row of EXPLORED) console.log(`  ${row.setting}: ${row.gave}; ${row.kept}`);

  console.log("\nvariants selected by an environment switch, against the floor drawn the same way (one round each):");
  const variants = [];
  for (const variant of VARIANTS) {
    const { figures: measured } = await measure(variant.label, 1, variant.appEnv, SAME_DRAWING);
    variants.push({ label: variant.label, figures: measured, kept: variant.kept });
    console.log(
      `  ${variant.label}: idle PSS ratio ${measured.pssRatio.toFixed(2)} (app ${mib(measured.appPssKiB)}, anonymous ${mib(measured.appAnonKiB)}; ` +
        `floor ${mib(measured.floorPssKiB)}, anonymous ${mib(measured.floorAnonKiB)}), first content ratio ${measured.firstContentRatio.toFixed(2)} ` +
        `(app ${measured.appFirstContentMs.toFixed(0)} ms); ${variant.kept}`,
    );
  }

  return { figures, sameDrawing, explored: EXPLORED, variants };
}

async function drawingPart() {
  console.log("\ndrawing the window (software-painted, a usable model; the variants read in one window):");
  const drawn = await drawing();
  const floor = await floorTyping();
  console.log("\nthe window's drawing as shipped:");
  printDrawing(drawn[0]!, floor);
  console.log("settings measured while deciding how the window is drawn:");
  for (const row of DRAWING_EXPLORED) console.log(`  ${row.setting}: ${row.gave}; ${row.kept}`);
  return { drawing: drawn, floorTyping: floor, drawingExplored: DRAWING_EXPLORED };
}

main().catch((error: unknown) => {
  console.error(error);
  process.exitCode = 1;
});

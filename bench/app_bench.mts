// Whole-app figures, measured on the real app under Xvfb through WebKitWebDriver:
//   start: from asking for a session (the driver starts the app) to the first command answered,
//          and from the app process's own start time to that answer and to the window's first
//          paint (the first frame that shows the page's content); the target is 1.5 s for both;
//   memory: proportional set size of the app and its WebKit helper processes at idle;
//   round trip: automation_echo timed inside the page, p50 and p99;
//   bytes: raw-byte throughput page -> backend -> page.
// Prints figures and writes them to bench/out/app_bench.json; asserts nothing.
//
// Run: npm --prefix tests/e2e run bench   (needs build/talvoria, or TALVORIA_APP)

import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import {
  appProcesses,
  closeApp,
  descendants,
  missingPrerequisite,
  openApp,
  REPO_ROOT,
  startEnvironment,
  type Browser,
} from "../tests/e2e/support/app";
import { inPage } from "../tests/e2e/support/page";

const ROUND_TRIPS = 1000;
const START_TARGET_MS = 1500;
const BYTE_SIZES_MIB = [1, 16, 64];
const IDLE_SETTLE_MS = 3000;

function clockTicksSinceBoot(pid: number): number {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return Number(fields[19]); // starttime, the 22nd field of stat
}

function uptimeSeconds(): number {
  return Number(readFileSync("/proc/uptime", "utf8").split(" ")[0]);
}

// The wall-clock time of boot, in milliseconds since 1970, to place a process's start on the
// clock the page's performance.timeOrigin uses.
function bootTimeMs(): number {
  const match = /^btime (\d+)$/m.exec(readFileSync("/proc/stat", "utf8"));
  return match ? Number(match[1]) * 1000 : NaN;
}

function pssKiB(pid: number): number | null {
  try {
    const match = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
    return match ? Number(match[1]) : null;
  } catch {
    return null;
  }
}

function percentile(sorted: number[], fraction: number): number {
  const index = Math.min(sorted.length - 1, Math.ceil(fraction * sorted.length) - 1);
  return sorted[Math.max(0, index)]!;
}

const mib = (kib: number) => (kib / 1024).toFixed(1);

async function measureStart(driverPort: number, driverGroup: number) {
  const asked = performance.now();
  const browser = await openApp(driverPort);
  await inPage(browser, `return await window.__talvoria.invoke("automation_echo", { value: 1 });`);
  const answeredWall = performance.now();
  const answeredUptime = uptimeSeconds();
  const [appPid] = appProcesses(driverGroup);
  // /proc's start time counts clock ticks of 1/100 s, so these figures have that resolution.
  const sinceProcessStart = appPid === undefined ? null : (answeredUptime - clockTicksSinceBoot(appPid) / 100) * 1000;
  // The automation script notes the first frame that shows the page's content; that frame may
  // still be on its way when the first command has been answered.
  const frame = await inPage<{ origin: number; firstContentFrame: number | null }>(
    browser,
    `const deadline = performance.now() + 10000;
     while (window.__talvoriaFirstContentFrame === undefined && performance.now() < deadline) {
       await new Promise((resolve) => setTimeout(resolve, 20));
     }
     return { origin: performance.timeOrigin, firstContentFrame: window.__talvoriaFirstContentFrame ?? null };`,
  );
  const firstPaintFromProcessStartMs =
    appPid === undefined || frame.firstContentFrame === null
      ? null
      : frame.origin + frame.firstContentFrame - (bootTimeMs() + (clockTicksSinceBoot(appPid) / 100) * 1000);
  return {
    browser,
    appPid,
    fromSessionRequestMs: answeredWall - asked,
    fromProcessStartMs: sinceProcessStart,
    firstPaintFromProcessStartMs,
  };
}

function measureMemory(appPid: number) {
  const processes = [{ pid: appPid, name: "talvoria" }, ...descendants(appPid)];
  const rows = processes.map((entry) => ({ pid: entry.pid, name: entry.name, pssKiB: pssKiB(entry.pid) }));
  const totalKiB = rows.reduce((sum, row) => sum + (row.pssKiB ?? 0), 0);
  return { rows, totalKiB };
}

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
  // WebKit coarsens the page's clock; whole-millisecond durations show a 1 ms tick.
  const coarseClock = durations.every((value) => Math.abs(value - Math.round(value)) < 1e-6);
  return {
    calls: durations.length,
    p50Ms: percentile(sorted, 0.5),
    p99Ms: percentile(sorted, 0.99),
    maxMs: sorted.at(-1)!,
    meanMs,
    coarseClock,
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
  return { sizeMiB, repeats, intact: result.intact, mibPerSecond: (sizeMiB * repeats) / result.seconds };
}

async function main() {
  const missing = missingPrerequisite();
  if (missing) {
    console.error(missing);
    process.exit(1);
  }
  const environment = await startEnvironment();
  try {
    const start = await measureStart(environment.driverPort, environment.driverGroup);
    const againstTarget = (ms: number) => `${ms.toFixed(0)} ms (target ${START_TARGET_MS} ms: ${ms <= START_TARGET_MS ? "within" : "over"})`;
    console.log(`start to first command answered: ${start.fromSessionRequestMs.toFixed(0)} ms from the session request` +
      (start.fromProcessStartMs === null ? "" : `, ${againstTarget(start.fromProcessStartMs)} from the app process's start (10 ms resolution)`));
    console.log(start.firstPaintFromProcessStartMs === null
      ? "start to the window's first paint: the page noted no frame with content"
      : `start to the window's first paint (the first frame showing the page's content): ${againstTarget(start.firstPaintFromProcessStartMs)} from the app process's start`);

    await new Promise((resolve) => setTimeout(resolve, IDLE_SETTLE_MS));
    const memory = start.appPid === undefined ? null : measureMemory(start.appPid);
    if (memory) {
      console.log(`resident memory at idle (PSS): ${mib(memory.totalKiB)} MiB in ${memory.rows.length} processes`);
      for (const row of memory.rows) {
        console.log(`  ${row.name.padEnd(16)} pid ${String(row.pid).padStart(7)}  ${row.pssKiB === null ? "unreadable" : `${mib(row.pssKiB)} MiB`}`);
      }
    } else {
      console.log("resident memory at idle: the app's process was not found among the driver's children");
    }

    const roundTrips = await measureRoundTrips(start.browser);
    console.log(`automation_echo round trip over ${roundTrips.calls} calls: p50 ${roundTrips.p50Ms.toFixed(3)} ms, ` +
      `p99 ${roundTrips.p99Ms.toFixed(3)} ms, max ${roundTrips.maxMs.toFixed(3)} ms, mean ${roundTrips.meanMs.toFixed(3)} ms` +
      (roundTrips.coarseClock ? " (the page's clock ticks in whole milliseconds: the mean is the finer figure)" : ""));

    const bytes = [];
    for (const size of BYTE_SIZES_MIB) {
      const figure = await measureBytes(start.browser, size);
      bytes.push(figure);
      console.log(`raw bytes page -> backend -> page, ${size} MiB x ${figure.repeats}: ${figure.mibPerSecond.toFixed(1)} MiB/s` +
        (figure.intact ? "" : " (an answer came back with the wrong length)"));
    }

    await closeApp(start.browser, environment.driverGroup);
    const out = join(REPO_ROOT, "bench", "out");
    mkdirSync(out, { recursive: true });
    writeFileSync(join(out, "app_bench.json"), JSON.stringify({
      start: {
        fromSessionRequestMs: start.fromSessionRequestMs,
        fromProcessStartMs: start.fromProcessStartMs,
        firstPaintFromProcessStartMs: start.firstPaintFromProcessStartMs,
        targetMs: START_TARGET_MS,
      },
      memory, roundTrips, bytes,
    }, null, 2) + "\n");
  } finally {
    await environment.stop();
  }
}

main().catch((error: unknown) => {
  console.error(error);
  process.exitCode = 1;
});

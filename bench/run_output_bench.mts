// What a command run for a project that writes a great deal costs the app and the page, in the real
// app under Xvfb: one run that writes 2 GB, then eight such runs at once, each started from the page
// with a channel handler that only counts what reaches it, as the assistant's runs are.
// Figures, for each case:
//   the growth of the peak resident size of the app's process and of its WebKit processes over
//   their size before the runs (the peak is reset first, through /proc/<pid>/clear_refs), and
//   what they still hold a few seconds after the runs answered (target: tens of MB for both);
//   the seconds until every run answered, and the bytes that reached the page against the bytes
//   written (the rest was left out of what the page lagged behind, and counted).
// Prints figures and writes them to bench/out/run_output_bench.json; asserts nothing.
//
// Run: npm --prefix tests/e2e run bench:runoutput   (needs build/talvoria, or TALVORIA_APP;
// TALVORIA_BENCH_BYTES sets the bytes each run writes)

import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { appProcesses, descendants, openApp, sleep, startEnvironment, type Browser } from "../tests/e2e/support/app";
import { answerPanels, inPage, invokeInPage, value } from "../tests/e2e/support/page";
import { closeBenchApp, exitWhenAppMissing } from "./app_window.mts";
import { writeFigures } from "./figures.mts";

const BYTES = Number(process.env.TALVORIA_BENCH_BYTES) || 2_000_000_000;
const TARGET_MB = 50;

interface Processes {
  app: number;
  web: number[];
}

function findProcesses(driverGroup: number): Processes {
  const app = appProcesses(driverGroup)[0];
  if (app === undefined) throw new Error("The app is not running.");
  const web = descendants(app)
    .filter((entry) => entry.name.startsWith("WebKit"))
    .map((entry) => entry.pid);
  return { app, web };
}

// A field of /proc/<pid>/status in megabytes.
function statusMb(pid: number, field: "VmRSS" | "VmHWM"): number {
  const line = readFileSync(`/proc/${pid}/status`, "utf8")
    .split("\n")
    .find((entry) => entry.startsWith(`${field}:`));
  return line ? Number(line.replace(/\D+/g, "")) / 1024 : 0;
}

function resetPeak(pid: number): void {
  writeFileSync(`/proc/${pid}/clear_refs`, "5");
}

interface Growth {
  peakMb: number;
  heldMb: number;
}

interface CaseFigures {
  runs: number;
  seconds: number;
  bytesWritten: number;
  bytesToPage: number;
  app: Growth;
  web: Growth;
}

// Starts `runs` runs at once from the page and waits for every answer.
async function runAll(
  browser: Browser,
  projectId: string,
  runs: number,
): Promise<{ seconds: number; received: number }> {
  const seen = await inPage<{ seconds: number; received: number; failures: string[] }>(
    browser,
    `const [id, command, runs] = arguments;
     let received = 0;
     const started = performance.now();
     const failures = [];
     await Promise.all(Array.from({ length: runs }, async () => {
       const onOutput = new window.__talvoria.Channel((piece) => { received += piece.length; });
       try {
         await window.__talvoria.invoke("project_run", {
           id, requestId: crypto.randomUUID(), command, timeoutSecs: 600, onOutput,
         });
       } catch (error) {
         failures.push(String(error));
       }
     }));
     return { seconds: (performance.now() - started) / 1000, received, failures };`,
    projectId,
    `head -c ${BYTES} /dev/zero | tr '\\0' x`,
    runs,
  );
  if (seen.failures.length > 0) throw new Error(`A run failed: ${seen.failures[0]}`);
  return { seconds: seen.seconds, received: seen.received };
}

async function measure(browser: Browser, processes: Processes, projectId: string, runs: number): Promise<CaseFigures> {
  const all = [processes.app, ...processes.web];
  for (const pid of all) resetPeak(pid);
  const before = new Map(all.map((pid) => [pid, statusMb(pid, "VmRSS")]));
  const { seconds, received } = await runAll(browser, projectId, runs);
  const peak = new Map(all.map((pid) => [pid, statusMb(pid, "VmHWM")]));
  await sleep(3000);
  const growth = (pids: number[]): Growth => ({
    peakMb: Math.round(pids.reduce((sum, pid) => sum + peak.get(pid)! - before.get(pid)!, 0)),
    heldMb: Math.round(pids.reduce((sum, pid) => sum + statusMb(pid, "VmRSS") - before.get(pid)!, 0)),
  });
  return {
    runs,
    seconds: Math.round(seconds * 10) / 10,
    bytesWritten: BYTES * runs,
    bytesToPage: received,
    app: growth([processes.app]),
    web: growth(processes.web),
  };
}

async function main() {
  exitWhenAppMissing();
  const environment = await startEnvironment();
  let browser: Browser | undefined;
  try {
    browser = await openApp(environment.driverPort);
    const folder = mkdtempSync(join(environment.root, "loud-"));
    await answerPanels(browser, folder);
    const project = value(await invokeInPage<{ id: string }>(browser, "project_pick"));
    const processes = findProcesses(environment.driverGroup);
    const cases = [];
    for (const runs of [1, 8]) cases.push(await measure(browser, processes, project.id, runs));
    for (const figures of cases) {
      console.log(
        `${figures.runs} run(s) of ${BYTES / 1e9} GB: answered in ${figures.seconds} s; ` +
          `app +${figures.app.peakMb} MB at the peak, +${figures.app.heldMb} MB after; ` +
          `page (WebKit) +${figures.web.peakMb} MB at the peak, +${figures.web.heldMb} MB after ` +
          `(target: under ${TARGET_MB} MB); ${Math.round(figures.bytesToPage / 1e6)} MB reached the page`,
      );
    }
    writeFigures("run_output_bench", { bytesPerRun: BYTES, targetMb: TARGET_MB, cases });
  } finally {
    await closeBenchApp(environment, browser);
  }
}

await main();

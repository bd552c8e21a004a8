// Runs the real app for the end-to-end tests and the whole-app benchmarks: a private X display
// (Xvfb), a temporary HOME with its own XDG folders, a private session bus, and WebKitWebDriver,
// which starts the app with --automation for each session.

import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import {
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  readlinkSync,
  realpathSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { createServer, type Server } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { remote } from "webdriverio";
import { driverSocket, innerRelayArguments, NAME_SERVER_RESOLV_CONF, relay, type NamespacePlan } from "./namespace";
import { startReleaseStandIn } from "./release";

export const REPO_ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "../../..");
const DRIVER = "/usr/bin/WebKitWebDriver";
const KEYCHAIN_SCRIPT = join(REPO_ROOT, "tests/support/with-keychain.sh");
const NAMESPACE_SCRIPT = join(REPO_ROOT, "tests/support/with-net-namespace.sh");
const NAMESPACE_RELAY = join(REPO_ROOT, "tests/e2e/support/namespace.ts");
const TSX = join(REPO_ROOT, "tests/e2e/node_modules/.bin/tsx");

export type Browser = WebdriverIO.Browser;

/** The app under test: TALVORIA_APP, or the build in the repository. */
export function appBinary(): string {
  return process.env.TALVORIA_APP ?? join(REPO_ROOT, "build", "talvoria");
}

/** A sentence saying what is missing to run the app, or null when everything is there. */
export function missingPrerequisite(): string | null {
  const binary = appBinary();
  if (!existsSync(binary)) {
    return (
      `The end-to-end run needs the built app at ${binary}, and it is missing. ` +
      "Build it first (scripts/build, or: npm --prefix ui run build && cmake -S . -B build -G Ninja && ninja -C build talvoria), " +
      "or point TALVORIA_APP at a built app."
    );
  }
  for (const [tool, pkg] of [
    [DRIVER, "webkit2gtk-driver"],
    ["/usr/bin/Xvfb", "xvfb"],
    ["/usr/bin/dbus-run-session", "dbus"],
    ["/usr/bin/xdotool", "xdotool"],
    ["/usr/bin/gnome-keyring-daemon", "gnome-keyring"],
    ["/usr/bin/unshare", "util-linux"],
    ["/usr/sbin/ip", "iproute2"],
  ]) {
    if (!existsSync(tool!))
      return `The end-to-end run needs ${tool}: install the Debian package ${pkg} (scripts/install does).`;
  }
  return null;
}

export interface Environment {
  /** The folder holding HOME and the XDG folders; removed by stop(). */
  root: string;
  display: string;
  /** The environment the driver starts the app with. */
  env: Record<string, string>;
  driverPort: number;
  /** The process id of the session-bus wrapper whose descendants are the driver and the app. */
  driverGroup: number;
  stop(): Promise<void>;
}

export function freePort(): Promise<number> {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const address = server.address();
      server.close(() => {
        if (address && typeof address === "object") resolvePort(address.port);
        else reject(new Error("No free port was given."));
      });
    });
  });
}

export function sleep(milliseconds: number): Promise<void> {
  return new Promise((resolveSleep) => setTimeout(resolveSleep, milliseconds));
}

// Ends a process group this harness started: a polite signal first, then a forced one.
export async function stopGroup(child: ChildProcess): Promise<void> {
  if (child.pid === undefined || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise<void>((resolveExit) => child.once("exit", () => resolveExit()));
  try {
    process.kill(-child.pid, "SIGTERM");
  } catch {
    return;
  }
  const stillRunning = await Promise.race([exited.then(() => false), sleep(5000).then(() => true)]);
  if (stillRunning) {
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {
      // It ended between the check and the signal.
    }
    await exited;
  }
}

// Starts Xvfb on the first free display; it writes the display number to the given descriptor.
// `screen` is the display's size and depth, as Xvfb takes it.
export async function startXvfb(screen = "1400x1000x24"): Promise<{ process: ChildProcess; display: string }> {
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"], {
    detached: true,
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  let errors = "";
  xvfb.stderr!.on("data", (chunk: Buffer) => (errors += chunk.toString()));
  const display = await new Promise<string>((resolveDisplay, reject) => {
    let text = "";
    xvfb.stdio[3]!.on("data", (chunk: Buffer) => {
      text += chunk.toString();
      if (text.includes("\n")) resolveDisplay(`:${text.trim()}`);
    });
    xvfb.once("error", reject);
    xvfb.once("exit", (code) =>
      reject(new Error(`Xvfb ended (code ${code}) before it opened a display: ${errors.trim()}`)),
    );
  });
  return { process: xvfb, display };
}

export async function waitForDriver(port: number, driver: ChildProcess, log: () => string): Promise<void> {
  const deadline = Date.now() + 30_000;
  while (Date.now() < deadline) {
    if (driver.exitCode !== null) throw new Error(`WebKitWebDriver ended at start: ${log().trim()}`);
    try {
      const response = await fetch(`http://127.0.0.1:${port}/status`);
      if (response.ok) return;
    } catch {
      // Not listening yet.
    }
    await sleep(100);
  }
  throw new Error(`WebKitWebDriver did not answer on port ${port} within 30 seconds: ${log().trim()}`);
}

/**
 * Starts the display, the private folders and the driver. With a namespace plan, the driver and
 * the app it starts run inside the test network namespace (support/namespace.ts).
 */
export async function startEnvironment(
  extraEnv: Record<string, string> = {},
  plan?: NamespacePlan,
  screen?: string,
): Promise<Environment> {
  const missing = missingPrerequisite();
  if (missing) throw new Error(missing);

  const xvfb = await startXvfb(screen);
  const root = mkdtempSync(join(tmpdir(), "talvoria-e2e-"));
  const port = await freePort();
  const releases = await startReleaseStandIn(root);
  const env: Record<string, string> = { ...appEnvironment(root, xvfb.display), ...releases.env, ...extraEnv };

  // The driver starts the app as its own child, so the app inherits this environment and bus. The
  // bus has a keychain of its own (GNOME Keyring, unlocked), started by the keychain script's inner
  // half before the driver.
  let driverLog = "";
  const session = ["dbus-run-session", "--", KEYCHAIN_SCRIPT, DRIVER, `--port=${port}`, "--host=local"];
  let command = session;
  let outerRelay: Server | undefined;
  if (plan) {
    // Inside, the relay starts beside the session; outside, the driver is offered on `port`.
    const hosts = join(root, "hosts");
    writeFileSync(hosts, plan.hosts);
    if (plan.nameServer) {
      env.TALVORIA_NET_NAMESPACE_RESOLV_CONF = join(root, "resolv.conf");
      writeFileSync(env.TALVORIA_NET_NAMESPACE_RESOLV_CONF, NAME_SERVER_RESOLV_CONF);
    }
    const relayArguments = innerRelayArguments(root, plan, port).map((pair) => `'${pair}'`);
    command = [
      NAMESPACE_SCRIPT,
      hosts,
      "sh",
      "-c",
      `'${TSX}' '${NAMESPACE_RELAY}' ${relayArguments.join(" ")} & exec "$@"`,
      "sh",
      ...session,
    ];
    outerRelay = await relay(`tcp:127.0.0.1:${port}`, `unix:${driverSocket(root)}`);
  }
  const driver = spawn(command[0]!, command.slice(1), {
    detached: true,
    env: { ...env, TALVORIA_TEST_KEYCHAIN_SESSION: "inner" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const keepLog = (chunk: Buffer) => {
    driverLog = (driverLog + chunk.toString()).slice(-20_000);
    if (process.env.TALVORIA_E2E_VERBOSE) process.stderr.write(chunk);
  };
  driver.stdout!.on("data", keepLog);
  driver.stderr!.on("data", keepLog);

  const stop = async () => {
    await stopGroup(driver);
    outerRelay?.close();
    await stopGroup(xvfb.process);
    await releases.close();
    rmSync(root, { recursive: true, force: true });
  };
  try {
    await waitForDriver(port, driver, () => driverLog);
  } catch (error) {
    await stop();
    throw error;
  }
  return { root, display: xvfb.display, env, driverPort: port, driverGroup: driver.pid!, stop };
}

/**
 * The environment of an app whose HOME, XDG folders and runtime folder are made under `root`
 * (created here), on the display `display`.
 */
export function appEnvironment(root: string, display: string): Record<string, string> {
  const home = join(root, "home");
  const runtime = join(root, "runtime");
  for (const folder of [
    home,
    join(home, ".config"),
    join(home, ".local/share"),
    join(home, ".cache"),
    join(home, ".local/state"),
  ]) {
    mkdirSync(folder, { recursive: true });
  }
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  const env: Record<string, string> = {
    PATH: process.env.PATH ?? "/usr/bin:/bin",
    LANG: "C.UTF-8",
    HOME: home,
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_DATA_HOME: join(home, ".local/share"),
    XDG_CACHE_HOME: join(home, ".cache"),
    XDG_STATE_HOME: join(home, ".local/state"),
    XDG_RUNTIME_DIR: runtime,
    DISPLAY: display,
    GDK_BACKEND: "x11",
    NO_AT_BRIDGE: "1",
  };
  // The engine's thread count (scripts/test sets one) reaches the engines the app starts.
  if (process.env.LLAMA_ARG_THREADS) env.LLAMA_ARG_THREADS = process.env.LLAMA_ARG_THREADS;
  // The app's own settings (TALVORIA_*), sanitizer options and WebKit's switches pass through.
  for (const [name, value] of Object.entries(process.env)) {
    if (value !== undefined && /^(TALVORIA_|WEBKIT_|ASAN_|UBSAN_|LSAN_)/.test(name)) env[name] = value;
  }
  return env;
}

/** The data folder of the app (release identifier) for an environment made by appEnvironment. */
export function dataFolder(env: Record<string, string>): string {
  return join(env.XDG_DATA_HOME!, "com.talvoria.desktop");
}

export interface LaunchedApp {
  /** The app's own process id (inside its private session bus). */
  pid(): number | undefined;
  /** Resolves with the exit status once the app has ended. */
  exited: Promise<number | null>;
  hasEnded(): boolean;
  stdout(): string;
  stderr(): string;
  /** Ends the app if it still runs. */
  stop(): Promise<void>;
}

/** Starts the app directly (not through the driver) in `env`, inside a session bus of its own. */
export function launchApp(env: Record<string, string>, args: string[] = []): LaunchedApp {
  const child = spawn("dbus-run-session", ["--", appBinary(), ...args], {
    detached: true,
    env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  let errors = "";
  child.stdout!.on("data", (chunk: Buffer) => (out += chunk.toString()));
  child.stderr!.on("data", (chunk: Buffer) => (errors += chunk.toString()));
  let ended = false;
  const exited = new Promise<number | null>((resolveExit) =>
    child.once("exit", (code) => {
      ended = true;
      resolveExit(code);
    }),
  );
  return {
    pid: () => appProcesses(child.pid!)[0],
    exited,
    hasEnded: () => ended,
    stdout: () => out,
    stderr: () => errors,
    stop: () => stopGroup(child),
  };
}

/** Runs xdotool on the display and answers what it printed; a failure throws with its message. */
export function xdotool(display: string, ...args: string[]): string {
  const result = spawnSync("xdotool", args, { env: { ...process.env, DISPLAY: display }, encoding: "utf8" });
  if (result.status !== 0) throw new Error(`xdotool ${args.join(" ")} failed: ${result.stderr.trim()}`);
  return result.stdout.trim();
}

/** The visible top-level window of the process `pid`, once it has one. */
export async function windowOf(display: string, pid: number): Promise<string> {
  const deadline = Date.now() + 30_000;
  while (Date.now() < deadline) {
    if (!existsSync(`/proc/${pid}`)) throw new Error(`The process ${pid} ended before it showed a window.`);
    const found = spawnSync("xdotool", ["search", "--onlyvisible", "--pid", String(pid)], {
      env: { ...process.env, DISPLAY: display },
      encoding: "utf8",
    });
    const first = found.stdout.trim().split("\n")[0];
    if (found.status === 0 && first) return first;
    await sleep(100);
  }
  throw new Error(`The process ${pid} showed no window within 30 seconds.`);
}

/** Waits until `check` answers true; `what` names the wait in the error. */
export async function waitFor(
  what: string,
  check: () => boolean | Promise<boolean>,
  timeoutMs = 30_000,
): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`Waited ${timeoutMs / 1000} s for ${what}.`);
    await sleep(50);
  }
}

/** Opens a session: the driver starts the app with --automation and hands over its main view. */
export async function openApp(driverPort: number): Promise<Browser> {
  // WebKitGTK's own options are not among webdriverio's known capability names.
  const capabilities: WebdriverIO.Capabilities & { "webkitgtk:browserOptions": { binary: string; args: string[] } } = {
    browserName: "Talvoria",
    "webkitgtk:browserOptions": { binary: appBinary(), args: ["--automation"] },
    "wdio:enforceWebDriverClassic": true,
  };
  let browser: Browser;
  try {
    browser = await remote({
      hostname: "127.0.0.1",
      port: driverPort,
      path: "/",
      logLevel: process.env.TALVORIA_E2E_VERBOSE ? "info" : "warn",
      connectionRetryCount: 0,
      connectionRetryTimeout: 120_000,
      capabilities,
    });
  } catch (error) {
    throw new Error(
      `WebKitWebDriver could not open a session with ${appBinary()}: ${error instanceof Error ? error.message : String(error)}. ` +
        'Started with --automation, the app must allow automation on its web context, name itself "Talvoria" ' +
        "in automation-started (webkit_automation_session_set_application_info) and return its main view from the " +
        "session's create-web-view. Set TALVORIA_E2E_VERBOSE=1 to see the driver's and the app's output.",
    );
  }
  try {
    await browser.setTimeout({ script: 120_000 });
    await browser.waitUntil(
      // Ready means the page library is there and the page has rendered into #root.
      () =>
        browser.execute(
          "const root = document.getElementById('root');" +
            "return document.readyState === 'complete' && window.__talvoria !== undefined && !!root && root.childElementCount > 0;",
        ),
      {
        timeout: 30_000,
        interval: 100,
        timeoutMsg:
          "The app's page did not load its page library and render within 30 seconds " +
          "(is window.__TALVORIA_AUTOMATION__ set before the page's scripts run?).",
      },
    );
  } catch (error) {
    // The driver holds one session at a time: end this one so the next test file can start.
    await browser.deleteSession().catch(() => {});
    throw error;
  }
  return browser;
}

/** Ends the session and waits until the app has exited, so the next one starts afresh. */
export async function closeApp(browser: Browser, driverGroup: number): Promise<void> {
  await browser.deleteSession();
  const deadline = Date.now() + 15_000;
  while (appProcesses(driverGroup).length > 0) {
    if (Date.now() > deadline) throw new Error("The app was still running 15 seconds after its session ended.");
    await sleep(100);
  }
}

// ---- processes ----------------------------------------------------------------------------------

interface ProcessEntry {
  pid: number;
  parent: number;
  name: string;
}

function processTable(): ProcessEntry[] {
  const entries: ProcessEntry[] = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      // The command name is in parentheses and may itself hold spaces or parentheses.
      const close = stat.lastIndexOf(")");
      const fields = stat.slice(close + 2).split(" ");
      entries.push({ pid: Number(name), parent: Number(fields[1]), name: stat.slice(stat.indexOf("(") + 1, close) });
    } catch {
      // The process ended while the table was read.
    }
  }
  return entries;
}

/** The descendants of `pid` (not `pid` itself). */
export function descendants(pid: number): ProcessEntry[] {
  const table = processTable();
  const found: ProcessEntry[] = [];
  const parents = new Set([pid]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const entry of table) {
      if (parents.has(entry.parent) && !parents.has(entry.pid)) {
        parents.add(entry.pid);
        found.push(entry);
        grew = true;
      }
    }
  }
  return found;
}

/** The highest resident size each web process of the app has reached, in bytes. */
export function webPeaks(driverGroup: number): number[] {
  return descendants(driverGroup)
    .filter((entry) => entry.name.startsWith("WebKitWebProces"))
    .map((entry) => {
      const status = readFileSync(`/proc/${entry.pid}/status`, "utf8");
      return Number(/VmHWM:\s+(\d+) kB/.exec(status)?.[1] ?? 0) * 1024;
    });
}

/** The app's processes among the driver's descendants (the app itself, not its helpers). */
export function appProcesses(driverGroup: number): number[] {
  const binary = realpathSync(appBinary());
  return descendants(driverGroup)
    .filter((entry) => {
      try {
        return readlinkSync(`/proc/${entry.pid}/exe`) === binary;
      } catch {
        return false;
      }
    })
    .map((entry) => entry.pid);
}

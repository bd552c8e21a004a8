// The real program started directly, each case in a HOME of its own: what start-up leaves on disk,
// the fatal failures of setup, and the exit sequence.

import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, describe, expect, inject, it } from "vitest";
import {
  appBinary,
  appEnvironment,
  dataFolder,
  launchApp,
  REPO_ROOT,
  waitFor,
  windowOf,
  xdotool,
  type LaunchedApp,
} from "./support/app";

// "{time}[{target}][{level}] {message}", the time in UTC.
const LOG_LINE = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\[[\w:]+\]\[(trace|debug|info|warning|error|critical)\] .*$/;

const running: LaunchedApp[] = [];

afterEach(async () => {
  for (const app of running.splice(0)) await app.stop();
});

function freshEnvironment(): Record<string, string> {
  return appEnvironment(mkdtempSync(join(inject("root"), "start-")), inject("display"));
}

function start(env: Record<string, string>): LaunchedApp {
  const app = launchApp(env);
  running.push(app);
  return app;
}

function logOf(env: Record<string, string>): string {
  const file = join(dataFolder(env), "logs", "talvoria.log");
  return existsSync(file) ? readFileSync(file, "utf8") : "";
}

// Setup is over once it has written its last line.
async function startAndWaitForSetup(env: Record<string, string>): Promise<LaunchedApp> {
  const app = start(env);
  await waitFor("the end of setup in the log", async () => {
    if (app.hasEnded()) throw new Error(`The app ended during start-up: ${app.stderr()}`);
    return logOf(env).includes("[talvoria_lib][debug] setup finished");
  });
  return app;
}

// Quits as a person would: Ctrl+Q in the window.
async function quit(app: LaunchedApp): Promise<number | null> {
  const display = inject("display");
  const window = await windowOf(display, app.pid()!);
  xdotool(display, "windowfocus", "--sync", window);
  xdotool(display, "key", "--clearmodifiers", "ctrl+q");
  return app.exited;
}

describe("start-up", () => {
  it("creates the data folder, both databases and the log on a first start, and exits in order", async () => {
    const env = freshEnvironment();
    const app = await startAndWaitForSetup(env);
    const folder = dataFolder(env);
    for (const name of ["talvoria.db", "data.sqlite", "logs/talvoria.log"]) {
      expect(statSync(join(folder, name)).isFile(), name).toBe(true);
    }
    // A crash caught during this run leaves its marker; a normal exit removes it.
    writeFileSync(join(folder, "last-crash.txt"), "a caught crash\n");

    expect(await quit(app)).toBe(0);
    expect(existsSync(join(folder, "last-crash.txt"))).toBe(false);
    const lines = logOf(env).trimEnd().split("\n");
    for (const line of lines) expect(line).toMatch(LOG_LINE);
    // No warning on a first start; the exit steps in their order, the runtime last.
    expect(lines.filter((line) => line.includes("][warning] "))).toEqual([]);
    const exitLines = lines
      .filter((line) => line.includes("] exit: "))
      .map((line) => line.slice(line.indexOf("] exit: ") + 2));
    expect(exitLines).toEqual([
      "exit: stopping the page's running requests",
      "exit: step 1, stopping local model servers",
      "exit: step 2, stopping the image engine",
      "exit: step 3, stopping development servers",
      "exit: step 4, closing terminals",
      "exit: step 5, stopping local connectors",
      "exit: step 6, stopping the local API",
      "exit: step 7, removing the crash marker",
      "exit: stopping the asynchronous runtime",
    ]);
  });

  it("begins a new log when the file is found at its size limit", async () => {
    const env = freshEnvironment();
    const logs = join(dataFolder(env), "logs");
    mkdirSync(logs, { recursive: true });
    writeFileSync(join(logs, "talvoria.log"), "x".repeat(1_000_000));
    const app = await startAndWaitForSetup(env);
    const log = logOf(env);
    expect(log.includes("x".repeat(100))).toBe(false);
    expect(log.length).toBeLessThan(10_000);
    expect(await quit(app)).toBe(0);
  });

  it("moves the former product's folder and database into place before anything else uses them", async () => {
    const env = freshEnvironment();
    const former = join(env.XDG_DATA_HOME!, "com.vellisk.desktop");
    mkdirSync(former);
    writeFileSync(join(former, "kept.txt"), "from the former product\n");
    // Empty files are empty SQLite databases; the log must follow its main file.
    writeFileSync(join(former, "vellisk.db"), "");
    writeFileSync(join(former, "vellisk.db-wal"), "");

    const app = await startAndWaitForSetup(env);
    const folder = dataFolder(env);
    expect(existsSync(former)).toBe(false);
    expect(readFileSync(join(folder, "kept.txt"), "utf8")).toBe("from the former product\n");
    expect(existsSync(join(folder, "vellisk.db"))).toBe(false);
    expect(existsSync(join(folder, "vellisk.db-wal"))).toBe(false);
    // The moved file was opened and given the schema.
    expect(statSync(join(folder, "talvoria.db")).size).toBeGreaterThan(0);
    expect(await quit(app)).toBe(0);
  });

  it.each([
    ["talvoria.db", []],
    ["data.sqlite", ["talvoria.db"]],
  ])("stops with the fatal message when %s is not a database", async (name, openedBefore) => {
    const env = freshEnvironment();
    const folder = dataFolder(env);
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, name), "this is not a database ".repeat(200));
    const app = start(env);
    expect(await app.exited).toBe(101);
    expect(app.stderr()).toContain(
      "Failed to setup app: error encountered during setup hook: file is not a database\n",
    );
    for (const earlier of openedBefore) expect(statSync(join(folder, earlier)).size).toBeGreaterThan(0);
    // The failure left the bad file as it was.
    expect(readFileSync(join(folder, name), "utf8")).toBe("this is not a database ".repeat(200));
  });
});

describe("a user without a home folder", () => {
  // A user id that the password database does not know; only root can take one on.
  const strangerId = "54321";
  const canTakeOn = process.getuid?.() === 0 && spawnSync("getent", ["passwd", strangerId]).status !== 0;

  it.skipIf(!canTakeOn)("stops with the fatal message when neither HOME nor the password database gives one", () => {
    const env = freshEnvironment();
    for (const name of ["HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"]) delete env[name];
    const result = spawnSync(
      "setpriv",
      [`--reuid=${strangerId}`, `--regid=${strangerId}`, "--clear-groups", appBinary()],
      {
        env,
        encoding: "utf8",
        timeout: 30_000,
      },
    );
    expect(result.status, result.stderr).toBe(101);
    expect(result.stderr).toContain(
      "Failed to setup app: error encountered during setup hook: the data folder could not be found: HOME is not set and the " +
        "password database gives no home folder for this user (set HOME or XDG_DATA_HOME)\n",
    );
  });
});

describe("scripts/run's registration for talvoria:// links", () => {
  it("writes a desktop entry for the built program in the user's applications folder", () => {
    const env = freshEnvironment();
    delete env.CI;
    const result = spawnSync(join(REPO_ROOT, "scripts/install-desktop-entry"), [], { env, encoding: "utf8" });
    expect(result.status, result.stderr).toBe(0);
    const entry = readFileSync(join(env.XDG_DATA_HOME!, "applications", "talvoria.desktop"), "utf8");
    expect(entry.split("\n")).toEqual(
      expect.arrayContaining([
        "[Desktop Entry]",
        "Type=Application",
        `Exec=${join(REPO_ROOT, "build", "talvoria")} %u`,
        "MimeType=x-scheme-handler/talvoria;",
      ]),
    );
    const query = spawnSync("xdg-mime", ["query", "default", "x-scheme-handler/talvoria"], { env, encoding: "utf8" });
    // Without xdg-utils the entry alone is the registration.
    if (!query.error) expect(query.stdout.trim()).toBe("talvoria.desktop");
  });
});

// The app window under Xvfb as the page benches use it: a machine that cannot run the app ends the
// bench with the reason, and the window and its test environment close however the measuring ends.

import { spawn, type ChildProcess, type StdioOptions } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  appEnvironment,
  closeApp,
  missingPrerequisite,
  REPO_ROOT,
  sleep,
  type Browser,
  type Environment,
} from "../tests/e2e/support/app";

/** The bare GTK + WebKitGTK window that the whole-app benches weigh the app against. */
export const FLOOR_BINARY = process.env.TALVORIA_FLOOR ?? join(REPO_ROOT, "build", "talvoria_floor");

/** The floor painted as the app paints without a graphics device: straight into the window. */
export const SAME_DRAWING = { WEBKIT_DISABLE_COMPOSITING_MODE: "1" };

/** The allocator setting the app's web processes start with, for a floor that draws as they do. */
export const WEB_PROCESS_ALLOCATOR = { GLIBC_TUNABLES: "glibc.malloc.trim_threshold=1048576" };

export interface StartedFloor {
  /** The session bus's process, with the floor under it. */
  child: ChildProcess;
  /** Ends the floor and its session bus and removes its home. */
  close(): Promise<void>;
}

/** Starts the floor on `display` under a session bus of its own, with a home of its own. */
export function startFloor(
  display: string,
  extraEnv: Record<string, string>,
  args: string[],
  stdio: StdioOptions,
): StartedFloor {
  const root = mkdtempSync(join(tmpdir(), "talvoria-floor-"));
  const child = spawn("dbus-run-session", ["--", FLOOR_BINARY, ...args], {
    detached: true,
    env: { ...appEnvironment(root, display), ...extraEnv },
    stdio,
  });
  const ended = new Promise<void>((resolveEnd) => child.once("exit", () => resolveEnd()));
  const close = async () => {
    try {
      process.kill(-child.pid!, "SIGTERM");
    } catch {
      // It has ended already.
    }
    await Promise.race([ended, sleep(5000)]);
    rmSync(root, { recursive: true, force: true });
  };
  return { child, close };
}

/** Ends the process with the reason when this machine cannot run the app (or, with `floor`, the bare window). */
export function exitWhenAppMissing(floor = false): void {
  const missing =
    missingPrerequisite() ??
    (!floor || existsSync(FLOOR_BINARY)
      ? null
      : `The benchmark needs the floor program at ${FLOOR_BINARY}: ninja -C build talvoria_floor.`);
  if (missing) {
    console.error(missing);
    process.exit(1);
  }
}

/** Closes the app window, if one is open, and stops its test environment. */
export async function closeBenchApp(environment: Environment, browser: Browser | undefined): Promise<void> {
  if (browser) await closeApp(browser, environment.driverGroup).catch(() => {});
  await environment.stop();
}

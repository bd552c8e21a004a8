// The app window under Xvfb as the page benches use it: a machine that cannot run the app ends the
// bench with the reason, and the window and its test environment close however the measuring ends.

import { existsSync } from "node:fs";
import { join } from "node:path";
import { closeApp, missingPrerequisite, REPO_ROOT, type Browser, type Environment } from "../tests/e2e/support/app";

/** The bare GTK + WebKitGTK window that the whole-app benches weigh the app against. */
export const FLOOR_BINARY = process.env.TALVORIA_FLOOR ?? join(REPO_ROOT, "build", "talvoria_floor");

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

// The app window under Xvfb as the page benches use it: a machine that cannot run the app ends the
// bench with the reason, and the window and its test environment close however the measuring ends.

import { closeApp, missingPrerequisite, type Browser, type Environment } from "../tests/e2e/support/app";

/** Ends the process with the reason when this machine cannot run the app. */
export function exitWhenAppMissing(): void {
  const missing = missingPrerequisite();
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

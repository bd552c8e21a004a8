// One app session at a time for a test file that restarts the app between steps.

import { afterAll, inject } from "vitest";
import { closeApp, openApp, type Browser } from "./app";

export interface AppSession {
  /** Ends the open session (when there is one) and starts the app afresh. */
  restart(): Promise<Browser>;
  /** The open session. */
  current(): Browser;
}

/** Call at a file's top level: the session still open is closed after the file's tests. */
export function appSession(): AppSession {
  let browser: Browser | undefined;
  afterAll(async () => {
    if (browser) await closeApp(browser, inject("driverGroup"));
  });
  return {
    restart: async () => {
      if (browser) await closeApp(browser, inject("driverGroup"));
      browser = undefined;
      browser = await openApp(inject("driverPort"));
      return browser;
    },
    current: () => {
      if (!browser) throw new Error("The app isn't open.");
      return browser;
    },
  };
}

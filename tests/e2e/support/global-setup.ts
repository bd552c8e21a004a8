import type { TestProject } from "vitest/node";
import { startEnvironment, type NamespaceSpec } from "./app";
import { WEB_TOOLS_ENV, WEB_TOOLS_NAMESPACE } from "./webStandIns";
import { startHub } from "./hub";

declare module "vitest" {
  export interface ProvidedContext {
    driverPort: number;
    driverGroup: number;
    display: string;
    /** The environment the driver starts the app with (its HOME and XDG folders). */
    appEnv: Record<string, string>;
    /** A folder of the run, removed at its end. */
    root: string;
    /** The stand-in Hugging Face hub the app is pointed at (TALVORIA_HF_URL). */
    hubOrigin: string;
  }
}

// What one file's app needs set for its whole run, by the file's project name (its name without
// ".e2e.test.ts"). The app passes these on to the stand-in engines it starts.
const FILE_ENV: Record<string, Record<string, string>> = {
  // Answers that stream for several seconds, so that one can be stopped halfway.
  "local-chat": { TALVORIA_STAND_IN_PIECES: "300", TALVORIA_STAND_IN_PIECE_MS: "20" },
  "web-tools": WEB_TOOLS_ENV,
};

// Files whose app runs in a network namespace of its own, with stand-ins on public-looking hosts.
const FILE_NAMESPACE: Record<string, NamespaceSpec> = {
  "web-tools": WEB_TOOLS_NAMESPACE,
};

// One display, one private HOME and one driver for each test file (each file is a project of its
// own); a file opens its own sessions, each of which starts the app afresh.
export default async function setup(project: TestProject) {
  const hub = await startHub();
  const environment = await startEnvironment(
    { TALVORIA_HF_URL: hub.origin, ...FILE_ENV[project.name] },
    FILE_NAMESPACE[project.name],
  );
  project.provide("driverPort", environment.driverPort);
  project.provide("driverGroup", environment.driverGroup);
  project.provide("display", environment.display);
  project.provide("appEnv", environment.env);
  project.provide("root", environment.root);
  project.provide("hubOrigin", hub.origin);
  return async () => {
    await environment.stop();
    await hub.stop();
  };
}

import type { TestProject } from "vitest/node";
import { startEnvironment } from "./app";

declare module "vitest" {
  export interface ProvidedContext {
    driverPort: number;
    driverGroup: number;
  }
}

// One display, one private HOME and one driver for the whole run; each test file opens its own
// session, which starts the app afresh.
export default async function setup(project: TestProject) {
  const environment = await startEnvironment();
  project.provide("driverPort", environment.driverPort);
  project.provide("driverGroup", environment.driverGroup);
  return () => environment.stop();
}

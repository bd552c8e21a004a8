import { readdirSync } from "node:fs";
import { availableParallelism } from "node:os";
import { defineConfig } from "vitest/config";

// Every test file is a project of its own, so that support/global-setup.ts gives each file its own
// display, HOME, session bus with keychain, and driver: the driver holds one session at a time, and
// files that run side by side must not see each other's data. The files mostly wait on the app,
// so they run one per core (TALVORIA_JOBS overrides, as in scripts/test).
const files = readdirSync(import.meta.dirname)
  .filter((name) => name.endsWith(".e2e.test.ts"))
  .sort();
const workers = Number(process.env.TALVORIA_JOBS) || availableParallelism();

export default defineConfig({
  test: {
    root: import.meta.dirname,
    maxWorkers: Math.min(workers, files.length),
    testTimeout: 120_000,
    hookTimeout: 180_000,
    projects: files.map((file) => ({
      extends: true,
      test: {
        name: file.slice(0, -".e2e.test.ts".length),
        include: [file],
        globalSetup: ["./support/global-setup.ts"],
      },
    })),
  },
});

import { availableParallelism } from "node:os";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// The built page is compiled into the program and served from app://localhost/ under a policy that
// forbids inline scripts and data: fonts, so the build must emit only files: no module-preload
// polyfill script and no assets inlined as data: addresses.
export default defineConfig({
  base: "/",
  plugins: [react()],
  server: {
    port: 1420,
    strictPort: true,
  },
  build: {
    outDir: "dist",
    assetsDir: "assets",
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  test: {
    include: ["src/**/*.test.{ts,tsx}"],
    environment: "node",
    setupFiles: ["src/testSetup.ts"],
    // One file per core, not Vitest's cores minus one, which runs the files one by one on a
    // two-core machine. They stay in processes (not threads): a test that sets TZ changes the
    // time zone only in a process of its own. TALVORIA_JOBS overrides, as in scripts/test.
    maxWorkers: Number(process.env.TALVORIA_JOBS) || availableParallelism(),
  },
});

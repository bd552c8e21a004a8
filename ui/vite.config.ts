import { readFileSync } from "node:fs";
import { availableParallelism } from "node:os";
import { isAbsolute, join } from "node:path";
import react from "@vitejs/plugin-react";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import { FONT_SOURCES } from "./src/documents/fontSources.ts";

function fontSource(name: string): Buffer | undefined {
  const source = FONT_SOURCES[name];
  if (source === undefined) return undefined;
  return readFileSync(isAbsolute(source) ? source : join(import.meta.dirname, source));
}

// The document fonts come from npm and Debian packages; they are copied into the built page under
// "fonts/" (and served from there by the development server), never kept in the repository.
function documentFonts(): Plugin {
  return {
    name: "talvoria-document-fonts",
    configureServer(server) {
      server.middlewares.use("/fonts/", (request, response, next) => {
        const bytes = fontSource(decodeURIComponent((request.url ?? "").replace(/^\//, "").split("?")[0]!));
        if (bytes === undefined) return next();
        response.setHeader("Content-Type", "font/ttf");
        response.end(bytes);
      });
    },
    generateBundle() {
      for (const name of Object.keys(FONT_SOURCES)) {
        this.emitFile({ type: "asset", fileName: `fonts/${name}`, source: fontSource(name)! });
      }
    },
  };
}

// The built page is compiled into the program and served from app://localhost/ under a policy that
// forbids inline scripts and data: fonts, so the build must emit only files: no module-preload
// polyfill script and no assets inlined as data: addresses.
export default defineConfig({
  base: "/",
  plugins: [react(), documentFonts()],
  server: {
    port: 1420,
    strictPort: true,
  },
  build: {
    outDir: "dist",
    assetsDir: "assets",
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    // WebKit keeps a script's text as it decoded it: in one byte a character while every character
    // fits in one, in two otherwise. One "…" in a chunk would double the whole chunk's size in the
    // web process and send its parse down the slower two-byte path, so the chunks escape every
    // non-ASCII character.
    rolldownOptions: { output: { charset: "ascii" } },
  },
  // The document worker is a module worker whose chunks load like the page's own.
  worker: { format: "es", rolldownOptions: { output: { charset: "ascii" } } },
  test: {
    include: ["src/**/*.test.{ts,tsx}"],
    environment: "node",
    setupFiles: ["src/testSetup.ts"],
    // The whole-page tests render the App with every service, which takes seconds on a busy
    // two-core machine. The limit only ends a test that hangs; speed is the benchmarks' matter.
    testTimeout: 20_000,
    // One file per core, not Vitest's cores minus one, which runs the files one by one on a
    // two-core machine. They stay in processes (not threads): a test that sets TZ changes the
    // time zone only in a process of its own. TALVORIA_JOBS overrides, as in scripts/test.
    maxWorkers: Number(process.env.TALVORIA_JOBS) || availableParallelism(),
  },
});

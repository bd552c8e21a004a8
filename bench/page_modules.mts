// The front end's modules loaded in Node the way its tests load them, through Vite's server-side
// loader, with the document fonts read from disk: for the benchmarks that time page code outside
// the window.
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { REPO_ROOT } from "../tests/e2e/support/app";

export interface PageModules {
  ssrLoadModule(path: string): Promise<Record<string, any>>;
  close(): Promise<void>;
}

// The part of Vite's Node interface used here. Vite belongs to the ui package, so its types are
// not at hand here.
interface ViteNode {
  createServer(options: object): Promise<PageModules>;
}

export async function openPageModules(): Promise<PageModules> {
  const ui = join(REPO_ROOT, "ui");
  const vite = (await import(pathToFileURL(join(ui, "node_modules/vite/dist/node/index.js")).href)) as ViteNode;
  const server = await vite.createServer({
    root: ui,
    configFile: false,
    logLevel: "error",
    server: { middlewareMode: true },
    appType: "custom",
  });
  try {
    (await server.ssrLoadModule("/src/documents/testing/fonts.ts")).readFontsFromDisk();
  } catch (error) {
    await server.close();
    throw error;
  }
  return server;
}

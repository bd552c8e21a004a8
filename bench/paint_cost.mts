// What drawing the app's window costs, read from a running app under Xvfb: the processor time of
// one repaint of the main panel, the frames a second of a view changed every frame, and the share
// of a core the app and its web process spend while the window sits idle. Shared by the window
// and app benches; measures and returns figures, prints nothing.

import type { Browser } from "../tests/e2e/support/app";
import { descendants } from "../tests/e2e/support/app";
import { inPage } from "../tests/e2e/support/page";
import { processorMs } from "./process_stat.mts";

export interface DrawingProcesses {
  app: number;
  web: number;
}

/** The app and the web process that draws its page. */
export function drawingProcesses(app: number): DrawingProcesses {
  const web = descendants(app).find((entry) => entry.name.startsWith("WebKitWebProces"));
  if (!web) throw new Error("The app's web process was not found among its children.");
  return { app, web: web.pid };
}

// A probe line placed inside the panel (or, for the reference, beside it in the sidebar): each
// change of its text is a change inside that subtree, as a streamed word or a typed example is.
const PLACE_PROBE = `
  const [inside] = arguments;
  const parent = document.querySelector(inside ? ".main" : ".sidebar");
  if (!parent) throw new Error("The window shows no " + (inside ? "main panel" : "sidebar") + ".");
  document.getElementById("paint-probe")?.remove();
  const probe = document.createElement("div");
  probe.id = "paint-probe";
  probe.style.cssText = "flex:none;height:18px;overflow:hidden;padding:0 24px;font-size:13px;pointer-events:none";
  probe.textContent = "0";
  parent.append(probe);`;

const REMOVE_PROBE = `document.getElementById("paint-probe")?.remove();`;

/** Processor time the web and app processes spend while `work` runs, in ms. */
async function spent(processes: DrawingProcesses, work: () => Promise<unknown>) {
  const web = processorMs(processes.web);
  const app = processorMs(processes.app);
  const started = performance.now();
  await work();
  return {
    web: processorMs(processes.web) - web,
    app: processorMs(processes.app) - app,
    wallMs: performance.now() - started,
  };
}

export interface RepaintCost {
  /** Processor time of the web process for one change of a line inside the panel, in ms. */
  insideMs: number;
  /** The same change of a line in the sidebar, outside the panel. */
  outsideMs: number;
}

// Changes the probe's text every `everyMs`, `count` times, from a timer in the page (so each
// change is drawn on its own); the idle baseline over as long is taken away.
async function changesCost(browser: Browser, processes: DrawingProcesses, inside: boolean, count: number) {
  const everyMs = 120;
  await inPage(browser, PLACE_PROBE, inside);
  const wait = `await new Promise((resolve) => setTimeout(resolve, arguments[0]));`;
  const idle = await spent(processes, () => inPage(browser, wait, count * everyMs));
  const busy = await spent(processes, () =>
    inPage(
      browser,
      `const [count, everyMs] = arguments;
       const probe = document.getElementById("paint-probe");
       for (let index = 1; index <= count; index++) {
         await new Promise((resolve) => setTimeout(resolve, everyMs));
         probe.textContent = String(index * 7919);
       }`,
      count,
      everyMs,
    ),
  );
  await inPage(browser, REMOVE_PROBE);
  return Math.max(0, busy.web - (idle.web * busy.wallMs) / idle.wallMs) / count;
}

export async function repaintCost(browser: Browser, processes: DrawingProcesses, count = 40): Promise<RepaintCost> {
  return {
    insideMs: await changesCost(browser, processes, true, count),
    outsideMs: await changesCost(browser, processes, false, count),
  };
}

/** Frames a second of a line inside the panel whose text changes in every animation frame. */
export async function framesPerSecond(browser: Browser, seconds = 4): Promise<number> {
  await inPage(browser, PLACE_PROBE, true);
  const frames = await inPage<number>(
    browser,
    `const [ms] = arguments;
     const probe = document.getElementById("paint-probe");
     return await new Promise((resolve) => {
       let frames = 0;
       let start = 0;
       const step = (now) => {
         if (start === 0) start = now;
         else frames += 1;
         probe.textContent = String(frames * 7919);
         if (now - start >= ms) resolve(frames / ((now - start) / 1000));
         else requestAnimationFrame(step);
       };
       requestAnimationFrame(step);
     });`,
    seconds * 1000,
  );
  await inPage(browser, REMOVE_PROBE);
  return frames;
}

export interface IdleShare {
  /** Per cent of one core. */
  web: number;
  app: number;
}

/** The share of a core each process spends over `seconds` with nothing driving the page. */
export async function idleShare(browser: Browser, processes: DrawingProcesses, seconds = 10): Promise<IdleShare> {
  return shareWhile(processes, () =>
    inPage(browser, `await new Promise((resolve) => setTimeout(resolve, arguments[0]));`, seconds * 1000),
  );
}

/** The share of a core (in %) the web and app processes take while `work` runs. */
export async function shareWhile(processes: DrawingProcesses, work: () => Promise<unknown>): Promise<IdleShare> {
  const used = await spent(processes, work);
  return { web: (used.web * 100) / used.wallMs, app: (used.app * 100) / used.wallMs };
}

// ---- a whole reading, with a style sheet added for a variant -------------------------------------

/** Runs `read` with `css` added to the page, and takes it away again. */
export async function withStyle<T>(browser: Browser, css: string, read: () => Promise<T>): Promise<T> {
  await inPage(
    browser,
    `const style = document.createElement("style");
     style.id = "paint-variant";
     style.textContent = arguments[0];
     document.head.append(style);`,
    css,
  );
  try {
    return await read();
  } finally {
    await inPage(browser, `document.getElementById("paint-variant")?.remove();`);
  }
}

const BOX = 'textarea[aria-label="Message"]';

/** The share of a core while the start screen's message box types its examples (a usable model). */
export async function examplesShare(browser: Browser, processes: DrawingProcesses): Promise<IdleShare> {
  // Between two examples the placeholder is the box's own for a moment.
  const typing = await inPage<string>(
    browser,
    `const [selector] = arguments;
     for (let tries = 0; tries < 50; tries++) {
       const shown = document.querySelector(selector)?.placeholder ?? "";
       if (shown.includes("—")) return shown;
       await new Promise((resolve) => setTimeout(resolve, 100));
     }
     return document.querySelector(selector)?.placeholder ?? "";`,
    BOX,
  );
  if (!typing.includes("—")) throw new Error(`The message box types no examples (its placeholder is "${typing}").`);
  return idleShare(browser, processes, 20);
}

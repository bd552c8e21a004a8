// A picture of the app's page as the X display shows it, for the tests that check drawn pixels.
// WebKit is not asked for a snapshot of the view: drawn without a graphics device, the view never
// answers one, and the display shows what the user sees anyway.

import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { inject } from "vitest";
import { appProcesses, REPO_ROOT, sleep, windowOf, xdotool, type Browser } from "./app";
import { inPage } from "./page";

/** Where the app's page lies on the display: its top-left corner and its size, in display pixels. */
export async function pageOnScreen(
  browser: Browser,
): Promise<{ left: number; top: number; width: number; height: number; ratio: number }> {
  const display = inject("display");
  const [pid] = appProcesses(inject("driverGroup"));
  if (pid === undefined) throw new Error("The app's process was not found, so its window cannot be found.");
  const window = await windowOf(display, pid);
  const geometry = Object.fromEntries(
    xdotool(display, "getwindowgeometry", "--shell", window)
      .split("\n")
      .map((line) => line.split("="))
      .map(([key, number]) => [key, Number(number)]),
  ) as Record<string, number>;
  const page = await inPage<{ width: number; height: number; ratio: number }>(
    browser,
    "return { width: window.innerWidth, height: window.innerHeight, ratio: window.devicePixelRatio };",
  );
  // The page fills the window below the menu bar.
  const width = Math.round(page.width * page.ratio);
  const height = Math.round(page.height * page.ratio);
  return { left: geometry.X!, top: geometry.Y! + geometry.HEIGHT! - height, width, height, ratio: page.ratio };
}

/** The app's page as a PNG picture at the display's pixels, the way takeScreenshot gives it. */
export async function pagePicture(browser: Browser): Promise<Buffer> {
  const display = inject("display");
  const { left, top, width, height } = await pageOnScreen(browser);
  const folder = mkdtempSync(join(tmpdir(), "talvoria-picture-"));
  try {
    const file = join(folder, "page.png");
    execFileSync(join(REPO_ROOT, "tests/e2e/support/screen_picture.py"), [left, top, width, height, file].map(String), {
      env: { ...process.env, DISPLAY: display },
    });
    return readFileSync(file);
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

/** Sizes the app's window as a user would drag it, and waits until the page has the new size. */
export async function sizeWindow(page: Browser, width: number, height: number): Promise<void> {
  const display = inject("display");
  const [pid] = appProcesses(inject("driverGroup"));
  if (pid === undefined) throw new Error("The app's process was not found, so its window cannot be sized.");
  xdotool(display, "windowsize", await windowOf(display, pid), String(width), String(height));
  await page.waitUntil(() => inPage<boolean>(page, "return window.innerWidth === arguments[0];", width), {
    timeout: 10_000,
    timeoutMsg: `The page did not take the window's width of ${width} px within 10 seconds.`,
  });
  // The side panel's width follows the workspace's a frame later, and the display a little after.
  await settled(page);
  await sleep(300);
  await settled(page);
}

export function settled(page: Browser): Promise<unknown> {
  return inPage(page, "await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));");
}

// A picture of the app's page as the X display shows it, for the tests that check drawn pixels.
// WebKit is not asked for a snapshot of the view: drawn without a graphics device, the view never
// answers one, and the display shows what the user sees anyway.

import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { inject } from "vitest";
import { appProcesses, REPO_ROOT, windowOf, xdotool, type Browser } from "./app";
import { inPage } from "./page";

/** The app's page as a PNG picture at the display's pixels, the way takeScreenshot gives it. */
export async function pagePicture(browser: Browser): Promise<Buffer> {
  const display = inject("display");
  const [pid] = appProcesses(inject("driverGroup"));
  if (pid === undefined) throw new Error("The app's process was not found, so its window cannot be pictured.");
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
  const left = geometry.X!;
  const top = geometry.Y! + geometry.HEIGHT! - height;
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

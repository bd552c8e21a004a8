// Drops files on the window as a file manager would: a small GTK window of ours offers the files
// as a drag source, and the real pointer carries them from it onto the page.

import { spawn, type ChildProcess } from "node:child_process";
import { join } from "node:path";
import { REPO_ROOT, sleep, windowOf, xdotool } from "./app";

/** Starts the drag source offering `paths` at the top right of the screen, once it is shown. */
export async function startDragSource(display: string, paths: string[]): Promise<ChildProcess> {
  const source = spawn(join(REPO_ROOT, "tests/e2e/support/drag_source.py"), ["1220", "20", ...paths], {
    env: { ...process.env, DISPLAY: display, NO_AT_BRIDGE: "1" },
    stdio: ["ignore", "pipe", "inherit"],
  });
  await windowOf(display, source.pid!);
  return source;
}

/** Presses the button in the drag source, moves in steps through each point, and releases. */
export async function dragFromSource(display: string, points: [number, number][]): Promise<void> {
  xdotool(display, "mousemove", "--sync", "1300", "100");
  xdotool(display, "mousedown", "1");
  let [x, y] = [1300, 100];
  for (const [toX, toY] of points) {
    for (let step = 1; step <= 10; step++) {
      xdotool(
        display,
        "mousemove",
        "--sync",
        String(Math.round(x + ((toX - x) * step) / 10)),
        String(Math.round(y + ((toY - y) * step) / 10)),
      );
      await sleep(20);
    }
    [x, y] = [toX, toY];
  }
  await sleep(200);
  xdotool(display, "mouseup", "1");
}

// What an app that makes pictures and videos needs at start: the stand-in image engine reads its
// job script from the file TALVORIA_STAND_IN_JOBS, writes a line for each start to
// TALVORIA_STAND_IN_RECORD and each job's request to TALVORIA_STAND_IN_BODIES, and takes a second
// to load its model (TALVORIA_STAND_IN_UNAVAILABLE_MS), long enough for the window to show the
// loading note. The app passes these on to the engine it installs and starts; the test reads the
// paths back from the app's environment.

import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { REPO_ROOT } from "./app";

export function startPictureStandIns(): Promise<{ env: Record<string, string>; stop(): Promise<void> }> {
  const folder = mkdtempSync(join(tmpdir(), "talvoria-pictures-"));
  return Promise.resolve({
    env: {
      TALVORIA_STAND_IN_JOBS: join(folder, "jobs.json"),
      TALVORIA_STAND_IN_RECORD: join(folder, "starts.jsonl"),
      TALVORIA_STAND_IN_UNAVAILABLE_MS: "1000",
      TALVORIA_STAND_IN_BODIES: join(folder, "bodies.jsonl"),
    },
    stop: async () => rmSync(folder, { recursive: true, force: true }),
  });
}

/** Puts a picture on the display's clipboard; the owner must live until the paste took it. */
export async function clipboardPicture(path: string, display: string): Promise<ChildProcess> {
  const owner = spawn(join(REPO_ROOT, "tests/e2e/support/clipboard_image.py"), [path], {
    env: { ...process.env, DISPLAY: display },
    stdio: ["ignore", "pipe", "inherit"],
  });
  await new Promise<void>((resolve, reject) => {
    owner.stdout!.on("data", (chunk: Buffer) => {
      if (chunk.toString().includes("ready")) resolve();
    });
    owner.once("exit", (code) =>
      reject(new Error(`The clipboard helper ended (code ${code}) before it held the picture.`)),
    );
  });
  return owner;
}

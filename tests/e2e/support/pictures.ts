// What an app that makes pictures and videos needs at start: the stand-in image engine reads its
// job script from the file TALVORIA_STAND_IN_JOBS, writes a line for each start to
// TALVORIA_STAND_IN_RECORD and each job's request to TALVORIA_STAND_IN_BODIES, and takes a second
// to load its model (TALVORIA_STAND_IN_UNAVAILABLE_MS), long enough for the window to show the
// loading note. The app passes these on to the engine it installs and starts; the test reads the
// paths back from the app's environment.

import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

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

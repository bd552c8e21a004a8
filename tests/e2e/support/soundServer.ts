// A private sound server for the files that record the microphone: tests/support/sound-server.sh
// starts a PulseAudio daemon with one null sink whose monitor is the default source, and the app
// reaches it through PULSE_SERVER, read once at its start. Sound played into the sink with
// `paplay` is what the app hears.

import { execFile } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { REPO_ROOT } from "./app";

const run = promisify(execFile);
const SCRIPT = join(REPO_ROOT, "tests/support/sound-server.sh");

/** The sink that sound is played into. */
export const TEST_SINK = "talvoria_test";

export interface SoundServer {
  env: Record<string, string>;
  stop(): Promise<void>;
}

/** Starts a daemon whose sink takes 48 kHz stereo 16-bit sound. */
export async function startSoundServer(): Promise<SoundServer> {
  const folder = await mkdtemp(join(tmpdir(), "talvoria-sound-"));
  const { stdout } = await run(SCRIPT, ["start", join(folder, "server"), "s16le", "48000", "2"]);
  const address = stdout.trim().split("\n").pop() ?? "";
  return {
    env: { PULSE_SERVER: address },
    stop: async () => {
      await run(SCRIPT, ["stop", join(folder, "server")]);
      await rm(folder, { recursive: true, force: true });
    },
  };
}

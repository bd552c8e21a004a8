// Computers for the media models' tests: the model manager started as the page starts it, over the
// local-model stand-in, with the hardware report of the computer wanted; and the models folder as
// the scan lists a model's files.

import type { RawProbe, ScannedModel } from "../../local";
import { PLAIN_PC } from "../../local/testing/fakeCommands";
import { startedManager } from "../../local/testing/manager";
import type { MediaHardware } from "../hardware";

const GIB = 1024 ** 3;

/** A Linux computer without a graphics card, with this much memory in GiB. */
export function linuxPc(memoryGiB: number): RawProbe {
  return { ...PLAIN_PC, totalMemoryBytes: memoryGiB * GIB };
}

/** An Apple M2 (memory bandwidth 100 GB/s) with 32 GiB: the engine runs on its graphics processor. */
export const MAC_M2: RawProbe = {
  platform: "darwin",
  arch: "arm64",
  threads: 8,
  totalMemoryBytes: 32 * GIB,
  freeDiskBytes: 500e9,
  cpuBrand: "Apple M2",
};

/** The model manager after its start on the computer of `probe`. */
export async function hardwareOf(probe: RawProbe): Promise<MediaHardware> {
  const { manager } = await startedManager([], (fake) => {
    fake.probeAnswer = probe;
  });
  return manager;
}

/** A model's folder as the scan lists it: the files given, finished unless marked partial. */
export function scanned(
  id: string,
  files: ReadonlyArray<{ name: string; sizeBytes: number; partial?: boolean }>,
): ScannedModel {
  return {
    id,
    source: "app",
    files: files.map(({ name, sizeBytes, partial }) => ({ name, sizeBytes, partial: partial ?? false })),
    info: null,
  };
}

// What the picture and video settings take from the model manager: this computer's hardware
// profile and the chat engine's build, and from them the image engine's build, where it runs, the
// memory it may use and how fast that memory is.

import { backendPlacement, modelsBandwidth, type EngineBackend, type HardwareProfile } from "../local";
import type { Observable } from "../lib/service";

/** The model manager as the media settings read it. */
export interface MediaHardware extends Observable {
  readonly profile: HardwareProfile | undefined;
  readonly backend: EngineBackend | undefined;
}

/** The memory bandwidth the estimates assume before the hardware is known, in GB/s. */
export const UNKNOWN_BANDWIDTH_GBS = 45;

/**
 * The image engine's build for this computer, once its profile is known. On a Mac it is the chat
 * engine's own; elsewhere the engine has only a processor build, so it runs there whatever the chat
 * engine runs on.
 */
export function imageEngineBackend(hardware: MediaHardware): EngineBackend | undefined {
  const profile = hardware.profile;
  if (profile === undefined) return undefined;
  return profile.os === "darwin" ? hardware.backend : "cpu";
}

/** Whether the image engine runs on the graphics processor. */
export function imageEngineOnGpu(hardware: MediaHardware): boolean {
  const profile = hardware.profile;
  const backend = imageEngineBackend(hardware);
  return profile !== undefined && backend !== undefined && backendPlacement(backend, profile) === "gpu";
}

/** The memory bandwidth, in GB/s, of the side the engine runs on. */
export function engineBandwidthGBs(hardware: MediaHardware): number {
  const profile = hardware.profile;
  return profile === undefined ? UNKNOWN_BANDWIDTH_GBS : modelsBandwidth(profile, imageEngineOnGpu(hardware));
}

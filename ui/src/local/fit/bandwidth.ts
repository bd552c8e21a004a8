// Memory bandwidth decides how fast a model writes: every generated token reads the model's active
// weights once. No system tool reports it, so it is looked up from the chip or card name, or worked
// out from the memory modules where the system lists them.

import type { GpuVendor } from "./hardwareTypes";

/** `value` rounded to one decimal, halves upwards (the one rounding every figure here uses). */
export function roundToTenth(value: number): number {
  return Math.round(value * 10) / 10;
}

export const BYTES_PER_GIB = 1024 ** 3;

/** The bandwidth assumed where nothing better is known: two channels of ordinary DDR4. */
export const FALLBACK_BANDWIDTH_GBS = 45;

// Unified-memory bandwidth of Apple's chips by generation: base, Pro, Max, Ultra.
const APPLE_BANDWIDTH: Record<number, readonly [number, number, number, number]> = {
  1: [68, 200, 400, 800],
  2: [100, 200, 400, 800],
  3: [100, 150, 400, 800],
  4: [120, 273, 546, 1092],
  5: [153, 300, 600, 1200],
};
// A chip newer than the table is at least as fast as the newest one in it.
const NEWEST_APPLE_GENERATION = 5;
const APPLE_TIERS = ["", "pro", "max", "ultra"];

/** The unified-memory bandwidth in GB/s of an Apple chip by its brand text ("Apple M3 Pro"). */
export function appleBandwidth(brand: string): number {
  const match = /M(\d+)\s*(Pro|Max|Ultra)?/i.exec(brand);
  if (!match) return 100;
  const row = APPLE_BANDWIDTH[Number(match[1])] ?? APPLE_BANDWIDTH[NEWEST_APPLE_GENERATION]!;
  return row[APPLE_TIERS.indexOf((match[2] ?? "").toLowerCase())]!;
}

// Tried in order, so that a "Ti" model is found before the plain one whose name it starts with.
// A space between words in a card's name may be missing or doubled.
const GPU_BANDWIDTH: readonly [RegExp, number][] = [
  [/RTX\s*5090/i, 1792],
  [/RTX\s*5080/i, 960],
  [/RTX\s*5070\s*Ti/i, 896],
  [/RTX\s*5070/i, 672],
  [/RTX\s*5060\s*Ti/i, 448],
  [/RTX\s*5060/i, 448],
  [/RTX\s*4090/i, 1008],
  [/RTX\s*4080/i, 717],
  [/RTX\s*4070\s*Ti/i, 504],
  [/RTX\s*4070/i, 504],
  [/RTX\s*4060\s*Ti/i, 288],
  [/RTX\s*4060/i, 272],
  [/RTX\s*3090/i, 936],
  [/RTX\s*3080/i, 760],
  [/RTX\s*3070/i, 448],
  [/RTX\s*3060/i, 360],
  [/RX\s*9070/i, 640],
  [/RX\s*7900\s*XTX/i, 960],
  [/RX\s*7900/i, 800],
  [/RX\s*7800/i, 624],
  [/RX\s*7700/i, 432],
  [/RX\s*7600/i, 288],
  [/Arc.*A770/i, 560],
  [/Arc.*A750/i, 512],
  [/Arc.*B580/i, 456],
  [/Arc.*B570/i, 380],
];

// Laptop versions of a card run narrower memory at lower clocks than the desktop card of that name.
const LAPTOP_GPU = /laptop|mobile|max-q/i;
const LAPTOP_FACTOR = 0.7;

/** A graphics card's memory bandwidth in GB/s, from its name. */
export function gpuBandwidth(name: string, vendor: GpuVendor): number {
  const row = GPU_BANDWIDTH.find(([pattern]) => pattern.test(name));
  const value = row ? row[1] : vendor === "intel" ? 200 : 300;
  return LAPTOP_GPU.test(name) ? Math.round(value * LAPTOP_FACTOR) : value;
}

// SMBIOS memory type codes of the types that matter here.
const MEMORY_TYPES: Record<number, string> = {
  24: "DDR3",
  26: "DDR4",
  27: "LPDDR",
  28: "LPDDR2",
  29: "LPDDR3",
  30: "LPDDR4",
  34: "DDR5",
  35: "LPDDR5",
};

export interface MemoryModule {
  /** Configured speed in MT/s; 0 when the system does not know it. */
  speed: number;
  /** The SMBIOS memory type code. */
  type: number;
}

export interface ModuleMemory {
  type: string | null;
  speedMTs: number | null;
  channels: number | null;
  bandwidthGBs: number;
  bandwidthEstimated: boolean;
}

/** Type, speed and bandwidth of the installed memory from its modules. */
export function memoryFromModules(modules: readonly MemoryModule[]): ModuleMemory {
  const known = modules.filter((module) => module.speed > 0);
  const first = known[0];
  if (!first) {
    return {
      type: null,
      speedMTs: null,
      channels: null,
      bandwidthGBs: FALLBACK_BANDWIDTH_GBS,
      bandwidthEstimated: true,
    };
  }
  const type = MEMORY_TYPES[first.type] ?? null;
  const speed = Math.max(...known.map((module) => module.speed));
  // Soldered LPDDR is wired as (at least) two channels whatever the module count says; slotted
  // memory gets a channel per module, and desktop boards have two.
  const channels = type?.startsWith("LPDDR") ? 2 : Math.min(known.length, 2);
  return {
    type,
    speedMTs: speed,
    channels,
    bandwidthGBs: roundToTenth((speed * 8 * channels) / 1000),
    bandwidthEstimated: false,
  };
}

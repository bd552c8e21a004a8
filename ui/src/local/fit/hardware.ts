// The hardware profile: what the fit and speed estimates know of this computer, made from the
// backend's raw report. Each edition's backend reports what its system offers; the profile has one
// shape on all of them.

import {
  BYTES_PER_GIB,
  FALLBACK_BANDWIDTH_GBS,
  appleBandwidth,
  memoryFromModules,
  roundToTenth,
  type ModuleMemory,
} from "./bandwidth";
import type { CpuInfo, GpuInfo, HardwareProfile, MemoryInfo, RawProbe } from "./hardwareTypes";
import { linuxGpus, parseCpuinfo, parseNvidiaList, parseWmi } from "./systemReports";

const UNKNOWN_CPU = "Unknown CPU";

// Without module details the memory is taken to be ordinary dual-channel memory.
const ESTIMATED_MEMORY: ModuleMemory = {
  type: null,
  speedMTs: null,
  channels: null,
  bandwidthGBs: FALLBACK_BANDWIDTH_GBS,
  bandwidthEstimated: true,
};

interface PlatformPart {
  cpu: CpuInfo;
  memory: ModuleMemory;
  gpus: GpuInfo[];
  unifiedMemory: boolean;
  gpuWorkingSetGB?: number;
}

function windowsPart(raw: RawProbe): PlatformPart {
  const nvidia = parseNvidiaList(raw.windows?.nvidiaList ?? null, raw.windows?.nvidiaHeader ?? null);
  const wmi = parseWmi(raw.windows?.wmiJson ?? null, nvidia.length > 0);
  return {
    cpu: {
      model: wmi.cpuName ?? raw.cpuBrand ?? UNKNOWN_CPU,
      cores: wmi.cores ?? raw.threads,
      threads: raw.threads,
      avx2: null,
      avx512: null,
    },
    memory: memoryFromModules(wmi.modules),
    gpus: [...nvidia, ...wmi.gpus],
    unifiedMemory: false,
  };
}

function linuxPart(raw: RawProbe): PlatformPart {
  const linux = raw.linux;
  const cpuinfo = parseCpuinfo(linux?.cpuinfo ?? null);
  return {
    cpu: {
      model: cpuinfo.model ?? raw.cpuBrand ?? UNKNOWN_CPU,
      cores: cpuinfo.cores ?? raw.threads,
      threads: raw.threads,
      ...(raw.engineThreads !== undefined && { engineThreads: raw.engineThreads }),
      avx2: cpuinfo.avx2,
      avx512: cpuinfo.avx512,
    },
    memory: ESTIMATED_MEMORY,
    gpus: linuxGpus(linux?.nvidiaList ?? null, linux?.nvidiaHeader ?? null, linux?.drm ?? null, linux?.vulkan ?? null),
    unifiedMemory: false,
  };
}

function macPart(raw: RawProbe): PlatformPart {
  const appleSilicon = raw.platform === "darwin" && raw.arch === "arm64";
  const bandwidth = appleSilicon ? appleBandwidth(raw.cpuBrand ?? "") : FALLBACK_BANDWIDTH_GBS;
  const part: PlatformPart = {
    cpu: { model: raw.cpuBrand ?? UNKNOWN_CPU, cores: raw.threads, threads: raw.threads, avx2: null, avx512: null },
    memory: { ...ESTIMATED_MEMORY, bandwidthGBs: bandwidth, bandwidthEstimated: !appleSilicon },
    gpus: appleSilicon
      ? [
          {
            vendor: "apple",
            name: `${raw.cpuBrand ?? "Apple Silicon"} GPU`,
            vramGB: null,
            integrated: true,
            bandwidthGBs: bandwidth,
          },
        ]
      : [],
    unifiedMemory: appleSilicon,
  };
  if (appleSilicon && raw.gpuWorkingSetBytes !== undefined) {
    part.gpuWorkingSetGB = roundToTenth(raw.gpuWorkingSetBytes / 1e9);
  }
  return part;
}

/** The profile of the computer described by `raw`, scanned at `now`. */
export function mapHardwareProbe(raw: RawProbe, now: Date): HardwareProfile {
  const part = raw.platform === "win32" ? windowsPart(raw) : raw.platform === "linux" ? linuxPart(raw) : macPart(raw);
  const memory: MemoryInfo = { totalGB: roundToTenth(raw.totalMemoryBytes / BYTES_PER_GIB), ...part.memory };
  const profile: HardwareProfile = {
    scannedAt: now.toISOString(),
    os: raw.platform,
    arch: raw.arch,
    freeDiskGB: typeof raw.freeDiskBytes === "number" ? roundToTenth(raw.freeDiskBytes / 1e9) : null,
    cpu: part.cpu,
    memory,
    gpus: part.gpus,
    unifiedMemory: part.unifiedMemory,
  };
  if (part.gpuWorkingSetGB !== undefined) profile.gpuWorkingSetGB = part.gpuWorkingSetGB;
  return profile;
}

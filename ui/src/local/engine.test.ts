import { describe, expect, it } from "vitest";
import {
  backendLabel,
  backendPlacement,
  ENGINE_BUILD,
  engineAssets,
  pickEngineBackend,
  type EngineBackend,
  type EnginePreference,
} from "./engine";
import type { GpuInfo, HardwareProfile } from "./fit/hardwareTypes";

function profile(os: string, arch: string, gpus: GpuInfo[] = []): HardwareProfile {
  return {
    scannedAt: "2026-12-14T17:00:00.000Z",
    os,
    arch,
    freeDiskGB: 500,
    cpu: { model: "CPU", cores: 8, threads: 16, avx2: true, avx512: false },
    memory: { totalGB: 32, type: null, speedMTs: null, channels: null, bandwidthGBs: 45, bandwidthEstimated: true },
    gpus,
    unifiedMemory: false,
  };
}

function nvidia(cudaVersion: string | undefined, computeCap: number | undefined, fields: Partial<GpuInfo> = {}) {
  const gpu: GpuInfo = { vendor: "nvidia", name: "RTX", vramGB: 8, integrated: false, bandwidthGBs: 272, ...fields };
  if (cudaVersion !== undefined) gpu.cudaVersion = cudaVersion;
  if (computeCap !== undefined) gpu.computeCap = computeCap;
  return gpu;
}

const RADEON: GpuInfo = { vendor: "amd", name: "Radeon", vramGB: 8, integrated: false, bandwidthGBs: 256 };
const SMALL_RADEON: GpuInfo = { ...RADEON, vramGB: 1.5 };
const UNKNOWN_VRAM: GpuInfo = { ...RADEON, vramGB: null };
const INTEL_IGPU: GpuInfo = { vendor: "intel", name: "Iris", vramGB: null, integrated: true, bandwidthGBs: null };

describe("pickEngineBackend", () => {
  it.each<[string, HardwareProfile, EnginePreference, EngineBackend]>([
    ["a Mac, whatever is asked", profile("darwin", "x64"), "cpu", "metal"],
    ["a Mac on auto", profile("darwin", "arm64"), "auto", "metal"],
    ["CUDA 13 on recent cards", profile("linux", "x64", [nvidia("13.0", 8.9)]), "auto", "cuda-13"],
    [
      "CUDA 13 held back by an old second card",
      profile("linux", "x64", [nvidia("13.0", 8.9), nvidia("13.0", 6.1)]),
      "auto",
      "cuda-12",
    ],
    ["a card without a compute capability", profile("linux", "x64", [nvidia("13.1", undefined)]), "auto", "cuda-12"],
    ["CUDA 12", profile("win32", "x64", [nvidia("12.4", 8.6)]), "auto", "cuda-12"],
    ["a driver too old for CUDA", profile("linux", "x64", [nvidia("11.8", 8.6)]), "auto", "vulkan"],
    ["no CUDA version at all", profile("linux", "x64", [nvidia(undefined, 8.6, { vramGB: 1 })]), "auto", "cpu"],
    [
      "the first NVIDIA card's driver decides",
      profile("linux", "x64", [nvidia("11.0", 8.6), nvidia("13.0", 8.6)]),
      "auto",
      "vulkan",
    ],
    [
      "an integrated NVIDIA part is no CUDA choice",
      profile("linux", "x64", [nvidia("13.0", 8.7, { integrated: true })]),
      "auto",
      "cpu",
    ],
    ["a discrete AMD card", profile("linux", "x64", [INTEL_IGPU, RADEON]), "auto", "vulkan"],
    ["a card below 2 GB", profile("linux", "x64", [SMALL_RADEON]), "auto", "cpu"],
    ["a card of unknown memory", profile("linux", "x64", [UNKNOWN_VRAM]), "auto", "cpu"],
    ["an ARM computer on auto", profile("linux", "arm64", [nvidia("13.0", 8.7)]), "auto", "cpu"],
    ["Vulkan asked for on x64", profile("linux", "x64"), "vulkan", "vulkan"],
    ["Vulkan asked for on ARM", profile("linux", "arm64", [RADEON]), "vulkan", "cpu"],
    ["CUDA asked for without a card", profile("linux", "x64", [RADEON]), "cuda", "cpu"],
    ["CUDA asked for on ARM", profile("linux", "arm64", [nvidia("13.0", 8.7)]), "cuda", "cuda-13"],
    ["Metal asked for off a Mac", profile("linux", "x64", [RADEON]), "metal", "cpu"],
    ["the processor asked for", profile("win32", "x64", [nvidia("13.0", 8.9)]), "cpu", "cpu"],
  ])("%s", (_name, target, preference, expected) => {
    expect(pickEngineBackend(target, preference)).toBe(expected);
  });

  it("decides by itself when not asked", () => {
    expect(pickEngineBackend(profile("linux", "x64", [RADEON]))).toBe("vulkan");
  });
});

describe("backendLabel and backendPlacement", () => {
  it.each<[EngineBackend, string, string, string]>([
    ["cpu", "CPU", "cpu", "cpu"],
    ["vulkan", "Vulkan (GPU)", "gpu", "gpu"],
    ["cuda-12", "CUDA 12 (NVIDIA GPU)", "gpu", "gpu"],
    ["cuda-13", "CUDA 13 (NVIDIA GPU)", "gpu", "gpu"],
    ["metal", "Metal (Apple GPU)", "gpu", "cpu"],
  ])("%s", (backend, label, onArm, onIntel) => {
    expect(backendLabel(backend)).toBe(label);
    expect(backendPlacement(backend, { arch: "arm64" })).toBe(onArm);
    expect(backendPlacement(backend, { arch: "x64" })).toBe(onIntel);
  });
});

// The archives the release publishes; the backend knows a digest for exactly these.
const PUBLISHED = new Set([
  "llama-b12110-bin-win-cpu-x64.zip",
  "llama-b12110-bin-win-cpu-arm64.zip",
  "llama-b12110-bin-win-vulkan-x64.zip",
  "llama-b12110-bin-win-cuda-12.4-x64.zip",
  "cudart-llama-bin-win-cuda-12.4-x64.zip",
  "llama-b12110-bin-win-cuda-13.4-x64.zip",
  "cudart-llama-bin-win-cuda-13.4-x64.zip",
  "llama-b12110-bin-macos-arm64.tar.gz",
  "llama-b12110-bin-macos-x64.tar.gz",
  "llama-b12110-bin-ubuntu-x64.tar.gz",
  "llama-b12110-bin-ubuntu-arm64.tar.gz",
  "llama-b12110-bin-ubuntu-vulkan-x64.tar.gz",
  "llama-b12110-bin-ubuntu-vulkan-arm64.tar.gz",
  "llama-b12110-bin-ubuntu-cuda-12.8-x64.tar.gz",
  "cudart-llama-b12110-bin-ubuntu-cuda-12.8-x64.tar.gz",
  "llama-b12110-bin-ubuntu-cuda-13.4-x64.tar.gz",
  "cudart-llama-b12110-bin-ubuntu-cuda-13.4-x64.tar.gz",
  "llama-b12110-bin-ubuntu-cuda-13.4-arm64.tar.gz",
  "cudart-llama-b12110-bin-ubuntu-cuda-13.4-arm64.tar.gz",
]);

describe("engineAssets", () => {
  it.each<[EngineBackend, string, string, string[]]>([
    ["cpu", "linux", "x64", ["llama-b12110-bin-ubuntu-x64.tar.gz"]],
    ["metal", "linux", "arm64", ["llama-b12110-bin-ubuntu-arm64.tar.gz"]],
    ["vulkan", "linux", "arm64", ["llama-b12110-bin-ubuntu-vulkan-arm64.tar.gz"]],
    [
      "cuda-12",
      "linux",
      "arm64",
      ["llama-b12110-bin-ubuntu-cuda-12.8-x64.tar.gz", "cudart-llama-b12110-bin-ubuntu-cuda-12.8-x64.tar.gz"],
    ],
    [
      "cuda-13",
      "linux",
      "arm64",
      ["llama-b12110-bin-ubuntu-cuda-13.4-arm64.tar.gz", "cudart-llama-b12110-bin-ubuntu-cuda-13.4-arm64.tar.gz"],
    ],
    ["metal", "win32", "arm64", ["llama-b12110-bin-win-cpu-arm64.zip"]],
    ["vulkan", "win32", "arm64", ["llama-b12110-bin-win-vulkan-x64.zip"]],
    ["cuda-13", "win32", "x64", ["llama-b12110-bin-win-cuda-13.4-x64.zip", "cudart-llama-bin-win-cuda-13.4-x64.zip"]],
    ["cuda-12", "darwin", "x64", ["llama-b12110-bin-macos-x64.tar.gz"]],
  ])("%s on %s %s", (backend, os, arch, expected) => {
    expect(engineAssets(backend, os, arch, ENGINE_BUILD)).toEqual(expected);
  });

  it("names only published archives, and every one of them somewhere", () => {
    const backends: EngineBackend[] = ["cpu", "metal", "vulkan", "cuda-12", "cuda-13"];
    const named = new Set<string>();
    for (const os of ["linux", "win32", "darwin"]) {
      for (const arch of ["x64", "arm64"]) {
        for (const backend of backends) {
          for (const asset of engineAssets(backend, os, arch, ENGINE_BUILD)) {
            expect(PUBLISHED, `${backend} on ${os} ${arch}`).toContain(asset);
            named.add(asset);
          }
        }
      }
    }
    expect(named).toEqual(PUBLISHED);
  });
});

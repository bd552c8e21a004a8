// The llama.cpp engine this computer runs: which build of it suits the hardware, what that build is
// called in the interface, whether it runs the model on the graphics card, and which release
// archives make it up. The backend downloads and checks the archives; the page only names them.

import type { HardwareProfile, Placement } from "./fit/hardwareTypes";

/** The engine release this version of the app installs; the backend carries the same value. */
export const ENGINE_BUILD = "b12110";

export type EngineBackend = "cpu" | "metal" | "vulkan" | "cuda-12" | "cuda-13";

/** What the user may ask for; "auto" lets the hardware decide. */
export type EnginePreference = "auto" | "cpu" | "vulkan" | "cuda" | "metal";

/** The payload of "runtime-progress" while an engine (llama.cpp, or MLX as "mlx") installs. */
export interface RuntimeProgress {
  backend: string;
  phase: "downloading" | "extracting" | "installing" | "ready" | "failed";
  receivedBytes: number;
  totalBytes: number | null;
  error: string | null;
}

// The CUDA 13 build drops the oldest cards: every NVIDIA card in use must be at least this recent.
const CUDA_13_MIN_COMPUTE = 7.5;
const MIN_DISCRETE_VRAM_GB = 2;

function cudaMajor(version: string | undefined): number {
  const major = Number.parseInt((version ?? "").split(".")[0] ?? "", 10);
  return Number.isFinite(major) ? major : 0;
}

/** The CUDA build the NVIDIA cards here can run, if any. */
function cudaChoice(profile: HardwareProfile): EngineBackend | undefined {
  const cards = profile.gpus.filter((gpu) => gpu.vendor === "nvidia" && !gpu.integrated);
  const first = cards[0];
  if (!first) return undefined;
  const major = cudaMajor(first.cudaVersion);
  const oldest = Math.min(...cards.map((gpu) => gpu.computeCap ?? 0));
  if (major >= 13 && oldest >= CUDA_13_MIN_COMPUTE) return "cuda-13";
  if (major >= 12) return "cuda-12";
  return undefined;
}

function hasUsableDiscreteGpu(profile: HardwareProfile): boolean {
  return profile.gpus.some(
    (gpu) => !gpu.integrated && gpu.vendor !== "apple" && gpu.vramGB !== null && gpu.vramGB >= MIN_DISCRETE_VRAM_GB,
  );
}

/** The engine build for this computer; a Mac always runs the Metal build. */
export function pickEngineBackend(profile: HardwareProfile, preference: EnginePreference = "auto"): EngineBackend {
  if (profile.os === "darwin") return "metal";
  const x64 = profile.arch === "x64";
  switch (preference) {
    case "cpu":
    case "metal":
      return "cpu";
    case "vulkan":
      return x64 ? "vulkan" : "cpu";
    case "cuda":
      return cudaChoice(profile) ?? "cpu";
    case "auto":
      if (!x64) return "cpu";
      return cudaChoice(profile) ?? (hasUsableDiscreteGpu(profile) ? "vulkan" : "cpu");
  }
}

const BACKEND_LABELS: Record<EngineBackend, string> = {
  cpu: "CPU",
  vulkan: "Vulkan (GPU)",
  "cuda-12": "CUDA 12 (NVIDIA GPU)",
  "cuda-13": "CUDA 13 (NVIDIA GPU)",
  metal: "Metal (Apple GPU)",
};

export function backendLabel(backend: EngineBackend): string {
  return BACKEND_LABELS[backend];
}

/** Where a build runs the model: the Metal build uses the GPU only on Apple Silicon. */
export function backendPlacement(backend: EngineBackend, profile: Pick<HardwareProfile, "arch">): Placement {
  if (backend === "cpu") return "cpu";
  if (backend === "metal") return profile.arch === "arm64" ? "gpu" : "cpu";
  return "gpu";
}

/** The release archives that make up a build of the engine for this system, in install order. */
export function engineAssets(backend: EngineBackend, os: string, arch: string, build: string): string[] {
  const a = arch === "arm64" ? "arm64" : "x64";
  if (os === "darwin") return [`llama-${build}-bin-macos-${a}.tar.gz`];
  if (os === "win32") {
    switch (backend) {
      case "cpu":
      case "metal":
        return [`llama-${build}-bin-win-cpu-${a}.zip`];
      case "vulkan":
        return [`llama-${build}-bin-win-vulkan-x64.zip`];
      case "cuda-12":
        return [`llama-${build}-bin-win-cuda-12.4-x64.zip`, "cudart-llama-bin-win-cuda-12.4-x64.zip"];
      case "cuda-13":
        return [`llama-${build}-bin-win-cuda-13.4-x64.zip`, "cudart-llama-bin-win-cuda-13.4-x64.zip"];
    }
  }
  switch (backend) {
    case "cpu":
    case "metal":
      return [`llama-${build}-bin-ubuntu-${a}.tar.gz`];
    case "vulkan":
      return [`llama-${build}-bin-ubuntu-vulkan-${a}.tar.gz`];
    case "cuda-12":
      return [
        `llama-${build}-bin-ubuntu-cuda-12.8-x64.tar.gz`,
        `cudart-llama-${build}-bin-ubuntu-cuda-12.8-x64.tar.gz`,
      ];
    case "cuda-13":
      return [
        `llama-${build}-bin-ubuntu-cuda-13.4-${a}.tar.gz`,
        `cudart-llama-${build}-bin-ubuntu-cuda-13.4-${a}.tar.gz`,
      ];
  }
}

// What the backend reports about this computer, and the profile the page makes of it. The raw report
// is the answer of the `hardware_probe` command: its keys and their meaning are shared with the
// backend, so a change here is a change of that command too.

/** The Windows edition's extra texts: each is null when its tool was missing or failed. */
export interface WindowsRaw {
  /** Processor, video controllers, display-driver registry keys and memory modules, as JSON. */
  wmiJson: string | null;
  /** nvidia-smi's CSV of name, total memory in MiB and compute capability, without header or units. */
  nvidiaList: string | null;
  /** nvidia-smi's plain report, for its "CUDA Version:". */
  nvidiaHeader: string | null;
}

/** The Linux edition's extra texts: each is null when its source was missing or failed. */
export interface LinuxRaw {
  /** The text of /proc/cpuinfo. */
  cpuinfo: string | null;
  nvidiaList: string | null;
  nvidiaHeader: string | null;
  /** One tab-separated line per DRM card: card, vendor id, device id, video memory bytes, device name. */
  drm: string | null;
  /** The text of `vulkaninfo --summary`. */
  vulkan: string | null;
}

/** The answer of `hardware_probe`. */
export interface RawProbe {
  /** "darwin", "win32" or "linux". */
  platform: string;
  /** "arm64" or "x64". */
  arch: string;
  /** The threads the system offers to the process; 1 when unknown. */
  threads: number;
  /** The threads a local engine is started with: the physical cores the process may use. */
  engineThreads?: number;
  totalMemoryBytes: number;
  /** Free bytes on the volume holding the models folder; null when no volume matched. */
  freeDiskBytes: number | null;
  cpuBrand: string | null;
  /** Metal's recommended working set of the default GPU; only on a Mac that reports one. */
  gpuWorkingSetBytes?: number;
  windows?: WindowsRaw;
  linux?: LinuxRaw;
}

export type GpuVendor = "nvidia" | "amd" | "intel" | "apple" | "other";

export interface GpuInfo {
  vendor: GpuVendor;
  name: string;
  /** Video memory in binary gigabytes, one decimal; null when unknown or shared with the system. */
  vramGB: number | null;
  integrated: boolean;
  bandwidthGBs: number | null;
  cudaVersion?: string;
  computeCap?: number;
}

export interface CpuInfo {
  model: string;
  cores: number;
  threads: number;
  /** The threads a local engine runs here, where the backend says. */
  engineThreads?: number;
  /** Null where the platform gives no instruction-set flags. */
  avx2: boolean | null;
  avx512: boolean | null;
}

export interface MemoryInfo {
  /** Installed memory in binary gigabytes, one decimal. */
  totalGB: number;
  type: string | null;
  speedMTs: number | null;
  channels: number | null;
  bandwidthGBs: number;
  bandwidthEstimated: boolean;
}

export type Placement = "gpu" | "partial" | "cpu";

/** A speed measured while chatting with a local model, kept per model id. */
export interface SpeedRecord {
  modelId: string;
  /** "mlx" for MLX models, else the llama.cpp backend the model ran on. */
  backend: string;
  placement: Placement;
  quant?: string;
  tokPerSec: number;
  promptTokPerSec: number;
  effectiveBandwidthGBs: number;
  activeParamsB?: number;
  totalParamsB?: number;
  /** When it was measured, as an ISO 8601 text. */
  at: string;
}

export type SpeedRecords = Record<string, SpeedRecord>;

export interface HardwareProfile {
  scannedAt: string;
  os: string;
  arch: string;
  /** Free space for models in decimal gigabytes, one decimal; null when unknown. */
  freeDiskGB: number | null;
  cpu: CpuInfo;
  memory: MemoryInfo;
  gpus: GpuInfo[];
  unifiedMemory: boolean;
  /** Apple Silicon only: the memory Metal lets the GPU use, in decimal gigabytes. */
  gpuWorkingSetGB?: number;
  /** Added by the model manager: the speeds measured here, by model id. */
  benchmarks?: SpeedRecords;
}

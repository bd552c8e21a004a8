// Readers of the texts that system tools print about processors and graphics cards. Each tool sees
// only part of the picture (nvidia-smi only NVIDIA cards, the kernel's DRM cards no names without
// the PCI database, Vulkan no memory in its summary), so the Linux list is merged from all three.
// Every reader takes whatever the tool printed and skips what it cannot read.

import { BYTES_PER_GIB, gpuBandwidth, roundToTenth, type MemoryModule } from "./bandwidth";
import type { GpuInfo, GpuVendor } from "./hardwareTypes";

function lines(text: string | null): string[] {
  return (text ?? "").split(/\r?\n/);
}

// ---- NVIDIA -----------------------------------------------------------------------------------------

/** The NVIDIA cards of nvidia-smi's name, memory and compute-capability list. */
export function parseNvidiaList(list: string | null, header: string | null): GpuInfo[] {
  const cudaVersion = /CUDA Version:\s*([\d.]+)/.exec(header ?? "")?.[1];
  const gpus: GpuInfo[] = [];
  for (const line of lines(list)) {
    if (line.trim() === "") continue;
    const [name = "", memory = "", capability = ""] = line.split(",").map((field) => field.trim());
    if (name === "") continue;
    const mebibytes = memory === "" ? NaN : Number(memory);
    const computeCap = Number.parseFloat(capability);
    const gpu: GpuInfo = {
      vendor: "nvidia",
      name,
      vramGB: Number.isFinite(mebibytes) ? roundToTenth(mebibytes / 1024) : null,
      integrated: false,
      bandwidthGBs: gpuBandwidth(name, "nvidia"),
    };
    if (cudaVersion !== undefined) gpu.cudaVersion = cudaVersion;
    if (Number.isFinite(computeCap) && computeCap !== 0) gpu.computeCap = computeCap;
    gpus.push(gpu);
  }
  return gpus;
}

// ---- Linux: /proc/cpuinfo ----------------------------------------------------------------------------

export interface CpuinfoSummary {
  model: string | null;
  cores: number | null;
  avx2: boolean | null;
  avx512: boolean | null;
}

/** The processor's name, physical core count and AVX support from /proc/cpuinfo. */
export function parseCpuinfo(text: string | null): CpuinfoSummary {
  let model: string | null = null;
  let flags: string[] | null = null;
  const cores = new Set<string>();
  // Each logical processor is a block of "key : value" lines ended by a blank line; a physical core
  // is one (physical id, core id) pair, however many threads it runs.
  let physicalId = "";
  let coreId: string | null = null;
  const endBlock = () => {
    if (coreId !== null) cores.add(`${physicalId}/${coreId}`);
    physicalId = "";
    coreId = null;
  };
  for (const line of lines(text)) {
    const colon = line.indexOf(":");
    if (colon < 0) {
      if (line.trim() === "") endBlock();
      continue;
    }
    const key = line.slice(0, colon).trim();
    const value = line.slice(colon + 1).trim();
    if (key === "model name" && model === null) model = value;
    else if (key === "flags" && flags === null) flags = value.split(/\s+/);
    else if (key === "physical id") physicalId = value;
    else if (key === "core id") coreId = value;
  }
  endBlock();
  return {
    model: model === "" ? null : model,
    cores: cores.size > 0 ? cores.size : null,
    avx2: flags === null ? null : flags.includes("avx2"),
    avx512: flags === null ? null : flags.includes("avx512f"),
  };
}

// ---- Linux: DRM cards and Vulkan devices -------------------------------------------------------------

const PCI_VENDORS: Record<string, Exclude<GpuVendor, "apple" | "other">> = {
  "0x10de": "nvidia",
  "0x1002": "amd",
  "0x8086": "intel",
};

const VENDOR_WORDS: Record<string, string> = { nvidia: "NVIDIA", amd: "AMD", intel: "Intel" };

// Software renderers and the display adapters of virtual machines are no use for models.
const VIRTUAL_DEVICE = /llvmpipe|softpipe|swiftshader|virtio|virtualbox|vmware|bochs|hyper-v|microsoft basic/i;

// A card smaller than this is the slice of system memory an integrated GPU reports.
const DISCRETE_MEMORY_BYTES = 2e9;

/** A Linux GPU; `madeUpName` marks a name we made from the card because no database named it. */
interface FoundGpu extends GpuInfo {
  madeUpName?: boolean;
}

function gpuFromMemory(vendor: GpuVendor, name: string, bytes: number): FoundGpu {
  if (bytes >= DISCRETE_MEMORY_BYTES) {
    return {
      vendor,
      name,
      vramGB: roundToTenth(bytes / BYTES_PER_GIB),
      integrated: false,
      bandwidthGBs: gpuBandwidth(name, vendor),
    };
  }
  return { vendor, name, vramGB: null, integrated: true, bandwidthGBs: null };
}

function parseDrm(text: string | null, skipNvidia: boolean): FoundGpu[] {
  const gpus: FoundGpu[] = [];
  for (const line of lines(text)) {
    if (line.trim() === "") continue;
    const [card = "", vendorId = "", , memory = "", ...rest] = line.split("\t");
    const vendor = PCI_VENDORS[vendorId.trim().toLowerCase()];
    if (vendor === undefined || (vendor === "nvidia" && skipNvidia)) continue;
    const deviceName = rest.join("\t").trim();
    const name = deviceName || `${VENDOR_WORDS[vendor]} GPU (${card.trim()})`;
    if (VIRTUAL_DEVICE.test(name)) continue;
    const bytes = Number(memory.trim());
    const gpu = gpuFromMemory(vendor, name, Number.isFinite(bytes) ? bytes : 0);
    if (!deviceName) gpu.madeUpName = true;
    gpus.push(gpu);
  }
  return gpus;
}

function vendorFromName(name: string): GpuVendor {
  if (/nvidia|geforce|quadro|rtx/i.test(name)) return "nvidia";
  if (/amd|radeon|instinct/i.test(name)) return "amd";
  if (/intel|iris|uhd|arc/i.test(name)) return "intel";
  return "other";
}

// How far below a heap's size line its flags may come in vulkaninfo's report.
const HEAP_FLAG_DISTANCE = 6;

function parseVulkanDevice(block: string[]): FoundGpu | undefined {
  const field = (key: string) => {
    const pattern = new RegExp(`^\\s*${key}\\s*=\\s*(.*?)\\s*$`);
    for (const line of block) {
      const match = pattern.exec(line);
      if (match) return match[1]!;
    }
    return undefined;
  };
  const name = field("deviceName");
  if (!name || VIRTUAL_DEVICE.test(name)) return undefined;
  const vendorId = /^(0x[0-9a-f]+)/i.exec(field("vendorID") ?? "")?.[1]?.toLowerCase();
  const vendor = (vendorId !== undefined ? PCI_VENDORS[vendorId] : undefined) ?? vendorFromName(name);
  if (vendor === "other") return undefined;
  for (let index = 0; index < block.length; index += 1) {
    const size = /^\s*size\s*=\s*(\d+)/.exec(block[index]!);
    if (!size) continue;
    const following = block.slice(index + 1, index + 1 + HEAP_FLAG_DISTANCE);
    if (following.some((line) => line.includes("MEMORY_HEAP_DEVICE_LOCAL_BIT"))) {
      return gpuFromMemory(vendor, name, Number(size[1]));
    }
  }
  const integrated = !(field("deviceType") ?? "").includes("DISCRETE");
  return { vendor, name, vramGB: null, integrated, bandwidthGBs: null };
}

function parseVulkan(text: string | null): FoundGpu[] {
  const blocks: string[][] = [];
  for (const line of lines(text)) {
    if (/^GPU\d+:/.test(line)) blocks.push([]);
    else blocks.at(-1)?.push(line);
  }
  return blocks.map(parseVulkanDevice).filter((gpu) => gpu !== undefined);
}

// Two reports of one card's memory differ by rounding and by what the driver keeps for itself.
const SAME_MEMORY_GB = 0.6;

function sameCard(known: FoundGpu, vulkan: FoundGpu): boolean {
  if (known.vramGB !== null && vulkan.vramGB !== null) return Math.abs(known.vramGB - vulkan.vramGB) <= SAME_MEMORY_GB;
  return known.name === vulkan.name;
}

/** Every graphics card of a Linux computer, each once, from nvidia-smi, the DRM cards and Vulkan. */
export function linuxGpus(
  nvidiaList: string | null,
  nvidiaHeader: string | null,
  drm: string | null,
  vulkan: string | null,
): GpuInfo[] {
  const nvidia = parseNvidiaList(nvidiaList, nvidiaHeader);
  const known: FoundGpu[] = [...nvidia, ...parseDrm(drm, nvidia.length > 0)];
  const added: FoundGpu[] = [];
  for (const device of parseVulkan(vulkan)) {
    const sameVendor = known.filter((gpu) => gpu.vendor === device.vendor);
    let match = sameVendor.find((gpu) => sameCard(gpu, device));
    if (!match && device.vramGB === null) {
      match =
        sameVendor.find((gpu) => gpu.madeUpName === true && gpu.integrated === device.integrated) ??
        (sameVendor.length === 1 ? sameVendor[0] : undefined);
    }
    if (!match) added.push(device);
    else if (match.madeUpName) {
      // The bandwidth came from the made-up name, which no table row matches; the real name may.
      match.name = device.name;
      if (match.bandwidthGBs !== null) match.bandwidthGBs = gpuBandwidth(device.name, match.vendor);
      delete match.madeUpName;
    }
  }
  return [...known, ...added].map(({ madeUpName: _, ...gpu }) => gpu);
}

// ---- Windows: WMI ---------------------------------------------------------------------------------------

export interface WmiSummary {
  cpuName: string | null;
  cores: number | null;
  gpus: GpuInfo[];
  modules: MemoryModule[];
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function text(value: unknown): string {
  return typeof value === "string" ? value.trim() : "";
}

function numberOf(value: unknown): number | null {
  const number = typeof value === "string" && value.trim() !== "" ? Number(value) : value;
  return typeof number === "number" && Number.isFinite(number) ? number : null;
}

// PowerShell writes a list of one as the element alone, so a single object counts as a list of it.
function records(value: unknown): Record<string, unknown>[] {
  const list = Array.isArray(value) ? value : [value];
  return list.filter(isRecord);
}

// Adapters that show a screen without being a GPU: the basic driver, remote and virtual displays.
const NOT_A_GPU = /basic display|basic render|remote display|virtual|parsec|citrix|vmware|hyper-v|dameware|splashtop/i;

function controllerVendor(name: string, vendor: string, pnp: string): GpuVendor {
  const words = `${name} ${vendor}`.toLowerCase();
  const device = pnp.toUpperCase();
  if (words.includes("nvidia") || device.includes("VEN_10DE")) return "nvidia";
  if (/amd|radeon|advanced micro/.test(words) || device.includes("VEN_1002")) return "amd";
  if (words.includes("intel") || device.includes("VEN_8086")) return "intel";
  return "other";
}

function isIntegrated(vendor: GpuVendor, name: string): boolean {
  if (vendor === "intel") return !/Arc.*\b[AB]\d{3}\b/i.test(name);
  if (vendor === "amd") return !/\bRX\b|Radeon Pro|Instinct/i.test(name);
  return false;
}

/**
 * Processor, graphics cards and memory modules from the Windows edition's WMI report. NVIDIA
 * controllers are left out when nvidia-smi already listed cards (`nvidiaListed`): its list is
 * more exact and comes first.
 */
export function parseWmi(json: string | null, nvidiaListed: boolean): WmiSummary {
  let report: Record<string, unknown> = {};
  try {
    const parsed: unknown = JSON.parse(json ?? "");
    if (isRecord(parsed)) report = parsed;
  } catch {
    // A report that cannot be read tells nothing; the other sources still do.
  }
  const registry = records(report.reg);
  const gpus: GpuInfo[] = [];
  for (const controller of records(report.vc)) {
    const name = text(controller.name);
    if (name === "" || NOT_A_GPU.test(name)) continue;
    const vendor = controllerVendor(name, text(controller.vendor), text(controller.pnp));
    if (vendor === "nvidia" && nvidiaListed) continue;
    const integrated = isIntegrated(vendor, name);
    const driver = registry.find((entry) => text(entry.desc) === name);
    const bytes = driver ? (numberOf(driver.qw) ?? numberOf(driver.mem)) : null;
    gpus.push({
      vendor,
      name,
      vramGB: !integrated && bytes !== null && bytes > 0 ? roundToTenth(bytes / BYTES_PER_GIB) : null,
      integrated,
      bandwidthGBs: integrated ? null : gpuBandwidth(name, vendor),
    });
  }
  const modules = records(report.mem).map((module) => ({
    speed: numberOf(module.speed) ?? 0,
    type: numberOf(module.type) ?? 0,
  }));
  const cores = numberOf(report.cores);
  return {
    cpuName: text(report.cpuName) || null,
    cores: cores !== null && cores > 0 ? cores : null,
    gpus,
    modules,
  };
}

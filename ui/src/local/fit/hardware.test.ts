import { describe, expect, it } from "vitest";
import { mapHardwareProbe } from "./hardware";
import type { LinuxRaw, RawProbe } from "./hardwareTypes";

const NOW = new Date("2026-12-14T17:00:00.000Z");
const GIB = 1024 ** 3;

function raw(fields: Partial<RawProbe>): RawProbe {
  return {
    platform: "linux",
    arch: "x64",
    threads: 8,
    totalMemoryBytes: 32 * GIB,
    freeDiskBytes: 512_345_678_901,
    cpuBrand: "Some CPU",
    ...fields,
  };
}

function linux(fields: Partial<LinuxRaw>): RawProbe {
  return raw({
    linux: { cpuinfo: null, nvidiaList: null, nvidiaHeader: null, drm: null, vulkan: null, ...fields },
  });
}

// Two cores with two threads each; the first processor's flags name avx2 but not avx512f.
const CPUINFO = [0, 1, 2, 3]
  .map((cpu) =>
    [
      `processor\t: ${cpu}`,
      "vendor_id\t: GenuineIntel",
      "model name\t: 12th Gen Intel(R) Core(TM) i5-12400  ",
      "physical id\t: 0",
      `core id\t\t: ${cpu % 2}`,
      `flags\t\t: fpu vme sse2 avx avx2 avx512${cpu === 0 ? "bw" : "f"} fma`,
      "",
    ].join("\n"),
  )
  .join("\n");

const NVIDIA_LIST = "NVIDIA GeForce RTX 4070, 12282, 8.9\n\n";
const NVIDIA_HEADER = [
  "Mon Dec 14 17:00:00 2026",
  "+---------------------------------------------------------------------------------------+",
  "| NVIDIA-SMI 535.183.01             Driver Version: 535.183.01   CUDA Version: 12.2     |",
].join("\n");

// The integrated Intel card has no name (no PCI database) and no video memory of its own.
const DRM = ["card0\t0x8086\t0x4680\t0", "card1\t0x10de\t0x2786\t0\tAD104 [GeForce RTX 4070]", ""].join("\n");

const VULKAN_SUMMARY = `==========
VULKANINFO
==========

Vulkan Instance Version: 1.3.239

Devices:
========
GPU0:
\tapiVersion         = 1.3.242
\tvendorID           = 0x10de
\tdeviceID           = 0x2786
\tdeviceType         = PHYSICAL_DEVICE_TYPE_DISCRETE_GPU
\tdeviceName         = NVIDIA GeForce RTX 4070
GPU1:
\tvendorID           = 0x8086
\tdeviceID           = 0x4680
\tdeviceType         = PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU
\tdeviceName         = Intel(R) UHD Graphics 730 (ADL-S GT1)
GPU2:
\tvendorID           = 0x10005
\tdeviceType         = PHYSICAL_DEVICE_TYPE_CPU
\tdeviceName         = llvmpipe (LLVM 15.0.6, 256 bits)
`;

const RTX_4070 = {
  vendor: "nvidia",
  name: "NVIDIA GeForce RTX 4070",
  vramGB: 12,
  integrated: false,
  bandwidthGBs: 504,
  cudaVersion: "12.2",
  computeCap: 8.9,
};

describe("mapHardwareProbe on Linux", () => {
  it("keeps the threads the backend starts the engine with", () => {
    const profile = mapHardwareProbe({ ...linux({ cpuinfo: CPUINFO }), engineThreads: 2 }, NOW);
    expect(profile.cpu.engineThreads).toBe(2);
  });

  it("lists a card seen by nvidia-smi, DRM and Vulkan once, and names the unnamed card after Vulkan", () => {
    const profile = mapHardwareProbe(
      linux({
        cpuinfo: CPUINFO,
        nvidiaList: NVIDIA_LIST,
        nvidiaHeader: NVIDIA_HEADER,
        drm: DRM,
        vulkan: VULKAN_SUMMARY,
      }),
      NOW,
    );
    expect(profile).toEqual({
      scannedAt: "2026-12-14T17:00:00.000Z",
      os: "linux",
      arch: "x64",
      freeDiskGB: 512.3,
      cpu: { model: "12th Gen Intel(R) Core(TM) i5-12400", cores: 2, threads: 8, avx2: true, avx512: false },
      memory: {
        totalGB: 32,
        type: null,
        speedMTs: null,
        channels: null,
        bandwidthGBs: 45,
        bandwidthEstimated: true,
      },
      gpus: [
        RTX_4070,
        {
          vendor: "intel",
          name: "Intel(R) UHD Graphics 730 (ADL-S GT1)",
          vramGB: null,
          integrated: true,
          bandwidthGBs: null,
        },
      ],
      unifiedMemory: false,
    });
  });

  it("falls back to the probe's brand and thread count without cpuinfo, and lists no GPU without tools", () => {
    const profile = mapHardwareProbe(linux({}), NOW);
    expect(profile.cpu).toEqual({ model: "Some CPU", cores: 8, threads: 8, avx2: null, avx512: null });
    expect(profile.gpus).toEqual([]);
    const bare = mapHardwareProbe(raw({ cpuBrand: null, freeDiskBytes: null, arch: "arm64" }), NOW);
    expect(bare.cpu.model).toBe("Unknown CPU");
    expect(bare.freeDiskGB).toBeNull();
    expect(bare.arch).toBe("arm64");
  });

  it("reads DRM cards: discrete by memory, vendors by id, virtual and unknown vendors skipped", () => {
    const drm = [
      "card0\t0x1002\t0x744c\t25753026560\tNavi 31 [Radeon RX 7900 XT/7900 XTX]",
      "card1\t0x1002\t0x164e\t536870912\tRaphael",
      "card2\t0x1AF4\t0x1050\t0\tVirtio GPU",
      "card3\t0x1234\t0x1111\t0\tbochs-drm",
      "card4\t0x10DE\t0x2786\t0",
    ].join("\n");
    expect(mapHardwareProbe(linux({ drm }), NOW).gpus).toEqual([
      {
        vendor: "amd",
        name: "Navi 31 [Radeon RX 7900 XT/7900 XTX]",
        vramGB: 24,
        integrated: false,
        bandwidthGBs: 800,
      },
      { vendor: "amd", name: "Raphael", vramGB: null, integrated: true, bandwidthGBs: null },
      { vendor: "nvidia", name: "NVIDIA GPU (card4)", vramGB: null, integrated: true, bandwidthGBs: null },
    ]);
  });

  it("takes a Vulkan card's memory from its device-local heap and matches cards by memory size", () => {
    const vulkan = `GPU0:
\tvendorID   = 0x1002
\tdeviceType = PHYSICAL_DEVICE_TYPE_DISCRETE_GPU
\tdeviceName = AMD Radeon RX 7800 XT (RADV NAVI32)
\tmemoryHeaps: count = 2
\t\tmemoryHeaps[0]:
\t\t\tsize   = 16368271360 (0x3cfa00000) (15.24 GiB)
\t\t\tbudget = 16107765760
\t\t\tusage  = 0
\t\t\tflags: count = 1
\t\t\t\tMEMORY_HEAP_DEVICE_LOCAL_BIT
GPU1:
\tvendorID   = 0x8086
\tdeviceType = PHYSICAL_DEVICE_TYPE_DISCRETE_GPU
\tdeviceName = Intel(R) Arc(TM) A380 Graphics (DG2)
\tmemoryHeaps[0]:
\t\tsize   = 8573157376
\t\tflags: count = 0
\t\t\tNone
GPU2:
\tdeviceName = Some Unknown Accelerator
`;
    // DRM knows the first card's memory (within 0.6 GB of Vulkan's figure) but not its name, so the
    // card takes Vulkan's name and the bandwidth that name gives.
    const drm = "card0\t0x1002\t0x747e\t16573005824";
    expect(mapHardwareProbe(linux({ drm, vulkan }), NOW).gpus).toEqual([
      {
        vendor: "amd",
        name: "AMD Radeon RX 7800 XT (RADV NAVI32)",
        vramGB: 15.4,
        integrated: false,
        bandwidthGBs: 624,
      },
      // No device-local heap: discrete by its device type, memory unknown.
      {
        vendor: "intel",
        name: "Intel(R) Arc(TM) A380 Graphics (DG2)",
        vramGB: null,
        integrated: false,
        bandwidthGBs: null,
      },
    ]);
  });
});

describe("mapHardwareProbe on Windows", () => {
  const wmi = {
    cpuName: " AMD Ryzen 7 7800X3D 8-Core Processor ",
    cores: 8,
    vc: [
      { name: "NVIDIA GeForce RTX 4090", vendor: "NVIDIA", pnp: "PCI\\VEN_10DE&DEV_2684" },
      { name: "AMD Radeon(TM) Graphics", vendor: "Advanced Micro Devices, Inc.", pnp: "PCI\\VEN_1002&DEV_164E" },
      { name: "Microsoft Basic Display Adapter", vendor: "(Standard display types)", pnp: "ROOT\\BASICDISPLAY" },
      { name: "Parsec Virtual Display Adapter", vendor: "Parsec Cloud, Inc.", pnp: "ROOT\\DISPLAY" },
      { name: "  ", vendor: "", pnp: "" },
    ],
    reg: [{ desc: "NVIDIA GeForce RTX 4090", qw: 25757220864, mem: null }],
    mem: [
      { speed: 6000, type: 34 },
      { speed: 6000, type: 34 },
    ],
  };

  it("lists an NVIDIA card that nvidia-smi and WMI both report once, first, and reads the memory modules", () => {
    const profile = mapHardwareProbe(
      raw({
        platform: "win32",
        threads: 16,
        windows: {
          wmiJson: JSON.stringify(wmi),
          nvidiaList: "NVIDIA GeForce RTX 4090, 24564, 8.9",
          nvidiaHeader: "| NVIDIA-SMI 560.94    Driver Version: 560.94    CUDA Version: 12.6 |",
        },
      }),
      NOW,
    );
    expect(profile.cpu).toEqual({
      model: "AMD Ryzen 7 7800X3D 8-Core Processor",
      cores: 8,
      threads: 16,
      avx2: null,
      avx512: null,
    });
    expect(profile.memory).toEqual({
      totalGB: 32,
      type: "DDR5",
      speedMTs: 6000,
      channels: 2,
      bandwidthGBs: 96,
      bandwidthEstimated: false,
    });
    expect(profile.gpus).toEqual([
      {
        vendor: "nvidia",
        name: "NVIDIA GeForce RTX 4090",
        vramGB: 24,
        integrated: false,
        bandwidthGBs: 1008,
        cudaVersion: "12.6",
        computeCap: 8.9,
      },
      { vendor: "amd", name: "AMD Radeon(TM) Graphics", vramGB: null, integrated: true, bandwidthGBs: null },
    ]);
    expect(profile.unifiedMemory).toBe(false);
  });

  it("takes controllers from WMI alone without nvidia-smi, with memory from the driver's registry key", () => {
    const alone = {
      cpuName: "Intel(R) Core(TM) Ultra 7 155H",
      // PowerShell writes a list of one as the object itself.
      vc: { name: "Intel(R) Arc(TM) A770 Graphics", vendor: "Intel Corporation", pnp: "PCI\\VEN_8086&DEV_56A0" },
      reg: { desc: "Intel(R) Arc(TM) A770 Graphics", qw: null, mem: 4293918720 },
    };
    const profile = mapHardwareProbe(
      raw({ platform: "win32", windows: { wmiJson: JSON.stringify(alone), nvidiaList: null, nvidiaHeader: null } }),
      NOW,
    );
    expect(profile.cpu.cores).toBe(8);
    expect(profile.gpus).toEqual([
      { vendor: "intel", name: "Intel(R) Arc(TM) A770 Graphics", vramGB: 4, integrated: false, bandwidthGBs: 560 },
    ]);
    expect(profile.memory.bandwidthEstimated).toBe(true);
  });

  it.each([
    ["NVIDIA Quadro RTX 4000", "", "PCI\\VEN_10DE", "nvidia", false],
    ["Intel(R) Iris(R) Xe Graphics", "Intel Corporation", "", "intel", true],
    ["AMD Radeon RX 6600", "", "", "amd", false],
    ["AMD Radeon Pro W6800", "", "", "amd", false],
    ["Display controller", "", "PCI\\VEN_1002&DEV_73FF", "amd", true],
    ["Moore Threads MTT S80", "Moore Threads", "", "other", false],
  ])("a controller named %s is vendor %s", (name, vendor, pnp, expected, integrated) => {
    const wmiJson = JSON.stringify({ vc: [{ name, vendor, pnp }] });
    const [gpu] = mapHardwareProbe(
      raw({ platform: "win32", windows: { wmiJson, nvidiaList: null, nvidiaHeader: null } }),
      NOW,
    ).gpus;
    expect(gpu?.vendor).toBe(expected);
    expect(gpu?.integrated).toBe(integrated);
  });

  it("counts an unreadable WMI report as empty", () => {
    const profile = mapHardwareProbe(
      raw({ platform: "win32", windows: { wmiJson: "{not json", nvidiaList: null, nvidiaHeader: null } }),
      NOW,
    );
    expect(profile.cpu).toEqual({ model: "Some CPU", cores: 8, threads: 8, avx2: null, avx512: null });
    expect(profile.gpus).toEqual([]);
    expect(profile.memory.bandwidthGBs).toBe(45);
  });
});

describe("mapHardwareProbe on a Mac", () => {
  it("gives Apple Silicon one unified GPU with the chip's bandwidth and the Metal working set", () => {
    const profile = mapHardwareProbe(
      raw({
        platform: "darwin",
        arch: "arm64",
        threads: 12,
        totalMemoryBytes: 18 * GIB,
        cpuBrand: "Apple M3 Pro",
        gpuWorkingSetBytes: 12_713_115_648,
      }),
      NOW,
    );
    expect(profile).toMatchObject({
      cpu: { model: "Apple M3 Pro", cores: 12, threads: 12, avx2: null, avx512: null },
      memory: { totalGB: 18, bandwidthGBs: 150, bandwidthEstimated: false, type: null },
      gpus: [{ vendor: "apple", name: "Apple M3 Pro GPU", vramGB: null, integrated: true, bandwidthGBs: 150 }],
      unifiedMemory: true,
      gpuWorkingSetGB: 12.7,
    });
  });

  it("names an unnamed chip's GPU and leaves the working set out when Metal reports none", () => {
    const profile = mapHardwareProbe(raw({ platform: "darwin", arch: "arm64", cpuBrand: null }), NOW);
    expect(profile.gpus[0]?.name).toBe("Apple Silicon GPU");
    expect(profile.memory.bandwidthGBs).toBe(100);
    expect(profile).not.toHaveProperty("gpuWorkingSetGB");
  });

  it("gives an Intel Mac the estimated bandwidth, no GPU and no unified memory", () => {
    const profile = mapHardwareProbe(
      raw({
        platform: "darwin",
        arch: "x64",
        cpuBrand: "Intel(R) Core(TM) i9-9880H",
        gpuWorkingSetBytes: 1_500_000_000,
      }),
      NOW,
    );
    expect(profile.memory).toMatchObject({ bandwidthGBs: 45, bandwidthEstimated: true });
    expect(profile.gpus).toEqual([]);
    expect(profile.unifiedMemory).toBe(false);
    expect(profile).not.toHaveProperty("gpuWorkingSetGB");
  });
});

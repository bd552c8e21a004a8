import { describe, expect, it } from "vitest";
import { appleBandwidth, gpuBandwidth, memoryFromModules, roundToTenth } from "./bandwidth";

describe("roundToTenth", () => {
  it.each([
    [0.25, 0.3],
    [89.64, 89.6],
    [11.994, 12],
    [1.05, 1.1],
    [-0.25, -0.2],
  ])("%s rounds to %s", (value, rounded) => {
    expect(roundToTenth(value)).toBe(rounded);
  });
});

describe("appleBandwidth", () => {
  it.each([
    ["Apple M3 Pro", 150],
    ["Apple M1", 68],
    ["Apple M1 Ultra", 800],
    ["apple m4 max", 546],
    ["Apple M2Pro", 200],
    ["Apple M5", 153],
    ["Apple M7", 153],
    ["Apple M7 Max", 600],
    ["Apple processor", 100],
    ["", 100],
  ])("%s has %s GB/s", (brand, bandwidth) => {
    expect(appleBandwidth(brand)).toBe(bandwidth);
  });
});

describe("gpuBandwidth", () => {
  it.each([
    ["NVIDIA GeForce RTX 4070 Ti Laptop GPU", "nvidia", 353],
    ["NVIDIA GeForce RTX 4070 Ti", "nvidia", 504],
    ["NVIDIA GeForce RTX 5070 Ti", "nvidia", 896],
    ["NVIDIA GeForce RTX 5070", "nvidia", 672],
    ["NVIDIA GeForce RTX4090", "nvidia", 1008],
    ["NVIDIA GeForce RTX 3060 Max-Q", "nvidia", 252],
    ["AMD Radeon RX 7900 XTX", "amd", 960],
    ["AMD Radeon RX 7900 GRE", "amd", 800],
    ["Intel(R) Arc(TM) A770 Graphics", "intel", 560],
    ["Intel(R) Arc(TM) B580 Graphics", "intel", 456],
    ["Intel(R) UHD Graphics 770", "intel", 200],
    ["NVIDIA Quadro P2000 Mobile", "nvidia", 210],
    ["Matrox G200", "other", 300],
  ] as const)("%s (%s) has %s GB/s", (name, vendor, bandwidth) => {
    expect(gpuBandwidth(name, vendor)).toBe(bandwidth);
  });
});

describe("memoryFromModules", () => {
  it.each([
    [
      "two DDR5 modules at 5600 MT/s",
      [
        { speed: 5600, type: 34 },
        { speed: 5600, type: 34 },
      ],
      { type: "DDR5", speedMTs: 5600, channels: 2, bandwidthGBs: 89.6, bandwidthEstimated: false },
    ],
    [
      "one LPDDR5 module at 6400 MT/s (two channels)",
      [{ speed: 6400, type: 35 }],
      { type: "LPDDR5", speedMTs: 6400, channels: 2, bandwidthGBs: 102.4, bandwidthEstimated: false },
    ],
    [
      "one DDR4 module",
      [{ speed: 3200, type: 26 }],
      { type: "DDR4", speedMTs: 3200, channels: 1, bandwidthGBs: 25.6, bandwidthEstimated: false },
    ],
    [
      "four modules of mixed speed, the first known type and the highest speed",
      [
        { speed: 0, type: 34 },
        { speed: 2666, type: 26 },
        { speed: 3200, type: 34 },
        { speed: 3200, type: 34 },
      ],
      { type: "DDR4", speedMTs: 3200, channels: 2, bandwidthGBs: 51.2, bandwidthEstimated: false },
    ],
    [
      "an unknown type code",
      [{ speed: 4800, type: 99 }],
      { type: null, speedMTs: 4800, channels: 1, bandwidthGBs: 38.4, bandwidthEstimated: false },
    ],
    [
      "modules without a speed",
      [{ speed: 0, type: 34 }],
      { type: null, speedMTs: null, channels: null, bandwidthGBs: 45, bandwidthEstimated: true },
    ],
    ["no modules", [], { type: null, speedMTs: null, channels: null, bandwidthGBs: 45, bandwidthEstimated: true }],
  ])("%s", (_, modules, memory) => {
    expect(memoryFromModules(modules)).toEqual(memory);
  });
});

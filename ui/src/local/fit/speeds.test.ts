/** @vitest-environment happy-dom */
import { afterEach, describe, expect, it } from "vitest";
import type { SpeedRecord } from "./hardwareTypes";
import { loadSpeeds, nextSpeedRecord, sameSpeeds, saveSpeeds, SPEEDS_KEY, type SpeedSample } from "./speeds";

afterEach(() => localStorage.clear());

const NOW = new Date("2026-12-14T17:00:00.000Z");
const DENSE = { id: "dense", quant: "Q4_K_M", sizeGB: 4, activeParamsB: 7, totalParamsB: 7 };
const MOE = { id: "moe", quant: "Q4_K_M", sizeGB: 18, activeParamsB: 3, totalParamsB: 30 };
const ON_CARD = { backend: "cuda", placement: "gpu" } as const;

function sample(read: [number, number], write: [number, number]): SpeedSample {
  return { read: { tokens: read[0], ms: read[1] }, write: { tokens: write[0], ms: write[1] } };
}

function stored(fields: Partial<SpeedRecord>): SpeedRecord {
  return {
    modelId: "dense",
    backend: "cuda",
    placement: "gpu",
    quant: "Q4_K_M",
    tokPerSec: 50,
    promptTokPerSec: 1000,
    effectiveBandwidthGBs: 333.3,
    activeParamsB: 7,
    totalParamsB: 7,
    at: "2026-12-01T00:00:00.000Z",
    ...fields,
  };
}

describe("nextSpeedRecord", () => {
  it("makes a first record from one answer's rates", () => {
    expect(nextSpeedRecord(undefined, DENSE, ON_CARD, sample([1000, 500], [100, 2000]), NOW)).toEqual({
      modelId: "dense",
      backend: "cuda",
      placement: "gpu",
      quant: "Q4_K_M",
      tokPerSec: 50,
      promptTokPerSec: 2000,
      // 50 tokens/s × 4 GB read per token / 0.6
      effectiveBandwidthGBs: 333.3,
      activeParamsB: 7,
      totalParamsB: 7,
      at: "2026-12-14T17:00:00.000Z",
    });
  });

  it.each([
    ["150 prompt tokens give no read rate", sample([150, 100], [100, 2000]), { tokPerSec: 50, promptTokPerSec: 1000 }],
    ["31 answer tokens give no write rate", sample([1000, 500], [31, 100]), { tokPerSec: 50, promptTokPerSec: 1400 }],
    ["a zero duration gives no rate", sample([1000, 0], [100, 2000]), { tokPerSec: 50, promptTokPerSec: 1000 }],
    ["both rates blend 60:40", sample([200, 100], [32, 320]), { tokPerSec: 70, promptTokPerSec: 1400 }],
  ])("%s", (_, timing, speeds) => {
    expect(nextSpeedRecord(stored({}), DENSE, ON_CARD, timing, NOW)).toMatchObject(speeds);
  });

  it("gives nothing when the answer was too short for either rate", () => {
    expect(nextSpeedRecord(stored({}), DENSE, ON_CARD, sample([199, 100], [31, 100]), NOW)).toBeUndefined();
  });

  it.each([
    ["another placement", stored({ placement: "cpu" })],
    ["another backend", stored({ backend: "vulkan" })],
  ])("starts afresh from a record of %s", (_, previous) => {
    const next = nextSpeedRecord(previous, DENSE, ON_CARD, sample([100, 100], [100, 1000]), NOW);
    expect(next).toMatchObject({ tokPerSec: 100, promptTokPerSec: 0 });
  });

  it("takes a new rate alone where the record had no figure yet", () => {
    const next = nextSpeedRecord(stored({ promptTokPerSec: 0 }), DENSE, ON_CARD, sample([1000, 1000], [0, 0]), NOW);
    expect(next).toMatchObject({ tokPerSec: 50, promptTokPerSec: 1000 });
  });

  it("works out the bandwidth on the processor with its penalty, and 0 without a write speed", () => {
    const onCpu = { backend: "cpu", placement: "cpu" } as const;
    // 10 tokens/s × 1.8 GB read per token / (0.6 × 0.42)
    expect(nextSpeedRecord(undefined, MOE, onCpu, sample([0, 0], [100, 10000]), NOW)?.effectiveBandwidthGBs).toBe(71.4);
    expect(nextSpeedRecord(undefined, MOE, onCpu, sample([1000, 1000], [0, 0]), NOW)?.effectiveBandwidthGBs).toBe(0);
  });

  it("leaves the quantisation out when the model has none", () => {
    const { quant: _, ...unquantised } = DENSE;
    const next = nextSpeedRecord(undefined, unquantised, ON_CARD, sample([0, 0], [100, 1000]), NOW);
    expect(next).not.toHaveProperty("quant");
  });
});

describe("sameSpeeds", () => {
  it.each([
    [stored({ tokPerSec: 52.5, promptTokPerSec: 950 }), true],
    [stored({ tokPerSec: 47.4 }), false],
    [stored({ promptTokPerSec: 1053 }), false],
    [stored({ placement: "partial" }), false],
    [stored({ backend: "vulkan" }), false],
  ])("%o says the same as the stored record: %s", (other, same) => {
    expect(sameSpeeds(stored({}), other)).toBe(same);
  });
});

describe("loadSpeeds and saveSpeeds", () => {
  it("keeps what was saved", () => {
    saveSpeeds({ dense: stored({}) });
    expect(loadSpeeds()).toEqual({ dense: stored({}) });
  });

  it("drops records it cannot use", () => {
    localStorage.setItem(
      SPEEDS_KEY,
      JSON.stringify({
        good: stored({}),
        noSpeed: { ...stored({}), tokPerSec: "fast" },
        noTime: { ...stored({}), at: 5 },
        elsewhere: { ...stored({}), placement: "npu" },
        notARecord: 3,
      }),
    );
    expect(Object.keys(loadSpeeds())).toEqual(["good"]);
  });

  it.each(["not json", "[1]", "null"])("reads %s as no records", (text) => {
    localStorage.setItem(SPEEDS_KEY, text);
    expect(loadSpeeds()).toEqual({});
  });
});

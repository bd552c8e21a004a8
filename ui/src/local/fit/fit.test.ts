import { describe, expect, it } from "vitest";
import { builtInModelList } from "./catalog";
import {
  assessAll,
  assessModel,
  autoContextSize,
  comfortLimitGB,
  contextChoices,
  contextToUse,
  fitsBeside,
  gbAmountText,
  gbText,
  memoryNeededGB,
  modelBudget,
  modelFitRating,
  modelSizeText,
  rateModels,
  recommendBadge,
  runsWell,
  speedSummary,
  tokPerSecText,
  type Assessment,
  type FitModel,
} from "./fit";
import type { GpuInfo, HardwareProfile, SpeedRecord } from "./hardwareTypes";

const GB_PER_GIB = 1024 ** 3 / 1e9;

function profile(fields: Partial<HardwareProfile> = {}): HardwareProfile {
  return {
    scannedAt: "2026-12-14T17:00:00.000Z",
    os: "linux",
    arch: "x64",
    freeDiskGB: 500,
    cpu: { model: "CPU", cores: 8, threads: 16, avx2: true, avx512: false },
    memory: {
      totalGB: 32,
      type: null,
      speedMTs: null,
      channels: null,
      bandwidthGBs: 45,
      bandwidthEstimated: true,
    },
    gpus: [],
    unifiedMemory: false,
    ...fields,
  };
}

const CARD_8GB: GpuInfo = { vendor: "nvidia", name: "RTX 4060", vramGB: 8, integrated: false, bandwidthGBs: 272 };

function mac(totalGB: number, gpuWorkingSetGB?: number): HardwareProfile {
  return profile({
    os: "darwin",
    arch: "arm64",
    cpu: { model: "Apple M3 Pro", cores: 12, threads: 12, avx2: null, avx512: null },
    memory: { ...profile().memory, totalGB, bandwidthGBs: 150, bandwidthEstimated: false },
    gpus: [{ vendor: "apple", name: "Apple M3 Pro GPU", vramGB: null, integrated: true, bandwidthGBs: 150 }],
    unifiedMemory: true,
    ...(gpuWorkingSetGB === undefined ? {} : { gpuWorkingSetGB }),
  });
}

const PC_WITH_CARD = profile({ gpus: [CARD_8GB] });

function model(fields: Partial<FitModel> = {}): FitModel {
  return {
    id: "dense-7b",
    name: "Dense 7B",
    roles: ["chat"],
    sizeGB: 4,
    kvCacheGBPer8k: 0.5,
    totalParamsB: 7,
    activeParamsB: 7,
    quality: 3,
    commercialUse: true,
    quant: "Q4_K_M",
    ...fields,
  };
}

function record(fields: Partial<SpeedRecord>): SpeedRecord {
  return {
    modelId: "dense-7b",
    backend: "cuda",
    placement: "gpu",
    quant: "Q4_K_M",
    tokPerSec: 0,
    promptTokPerSec: 0,
    effectiveBandwidthGBs: 0,
    activeParamsB: 7,
    totalParamsB: 7,
    at: "2026-12-01T00:00:00.000Z",
    ...fields,
  };
}

function assess(target: HardwareProfile, subject: FitModel, options: Partial<Parameters<typeof assessModel>[3]> = {}) {
  return assessModel(subject, target, modelBudget(target, true), { contextSize: 8192, ...options });
}

describe("modelBudget", () => {
  it("gives a 16 GB Mac that reports its working set all of it", () => {
    const budget = modelBudget(mac(16, 11.5), true);
    expect(budget).toMatchObject({ kind: "apple", measured: true, primaryBandwidth: 150, spillGB: 0 });
    expect(budget.primaryGB).toBeCloseTo(11.155, 10);
    expect(comfortLimitGB(budget)).toBeCloseTo(11.155, 10);
  });

  it("gives a 16 GB Mac without a working set 70 % of its memory, and 90 % of that comfortably", () => {
    const budget = modelBudget(mac(16), true);
    expect(budget.measured).toBe(false);
    expect(budget.primaryGB).toBeCloseTo(16 * GB_PER_GIB * 0.7 * 0.97, 10);
    expect(comfortLimitGB(budget)).toBeCloseTo(16 * GB_PER_GIB * 0.7 * 0.97 * 0.9, 10);
  });

  it("gives a PC with 32 GB of RAM and an 8 GB card the card's memory and the RAM beyond it", () => {
    const budget = modelBudget(PC_WITH_CARD, true);
    expect(budget).toMatchObject({ kind: "gpu", primaryBandwidth: 272, cpuBandwidth: 45 });
    expect(budget.primaryGB).toBeCloseTo(8 * GB_PER_GIB - 0.5, 10);
    expect(budget.spillGB).toBeCloseTo(32 * GB_PER_GIB - 4, 10);
    expect(comfortLimitGB(budget)).toBeCloseTo((8 * GB_PER_GIB - 0.5) * 0.75, 10);
  });

  it("picks the largest usable card and runs on the processor without one", () => {
    const cards: GpuInfo[] = [
      { vendor: "intel", name: "UHD", vramGB: null, integrated: true, bandwidthGBs: null },
      { vendor: "amd", name: "small", vramGB: 1.5, integrated: false, bandwidthGBs: 100 },
      { vendor: "amd", name: "unknown bandwidth", vramGB: 16, integrated: false, bandwidthGBs: null },
      CARD_8GB,
    ];
    expect(modelBudget(profile({ gpus: cards }), true)).toMatchObject({ kind: "gpu", primaryBandwidth: 300 });
    const cpu = modelBudget(profile({ gpus: cards.slice(0, 2), memory: { ...profile().memory, totalGB: 8 } }), true);
    const ram = 8 * GB_PER_GIB;
    expect(cpu).toEqual({
      kind: "cpu",
      primaryGB: ram - ram * 0.4,
      primaryBandwidth: 45,
      spillGB: 0,
      cpuBandwidth: 45,
      maxModelGB: ram * 0.4,
    });
    expect(comfortLimitGB(cpu)).toBeCloseTo(ram * 0.4, 10);
    // Turning the card off runs everything on the processor, even on a Mac.
    expect(modelBudget(PC_WITH_CARD, false).kind).toBe("cpu");
    expect(modelBudget(mac(16, 11.5), false).kind).toBe("cpu");
  });

  it("keeps at least 1.5 GB for the system on a small computer", () => {
    const small = profile({ memory: { ...profile().memory, totalGB: 2 } });
    expect(modelBudget(small, true).primaryGB).toBeCloseTo(2 * GB_PER_GIB - 1.5, 10);
  });
});

describe("memoryNeededGB", () => {
  it("adds the context cache, the overhead and, when asked, the vision add-on", () => {
    const vision = { file: "mmproj.gguf", sizeBytes: 900_000_000, sha256: null };
    expect(memoryNeededGB(model(), 8192)).toBeCloseTo(5, 10);
    expect(memoryNeededGB(model(), 32768)).toBeCloseTo(6.5, 10);
    expect(memoryNeededGB(model({ vision }), 8192, true)).toBeCloseTo(7.9, 10);
    expect(memoryNeededGB(model({ vision }), 8192)).toBeCloseTo(5, 10);
    expect(memoryNeededGB(model(), 8192, true)).toBeCloseTo(5, 10);
  });
});

describe("assessModel", () => {
  it("runs a model that fits on the card at the card's bandwidth", () => {
    expect(assess(PC_WITH_CARD, model())).toEqual({
      modelId: "dense-7b",
      requiredGB: 5,
      recommendedFor: [],
      measured: false,
      // 272 GB/s × 0.6 / 4 GB read per token; 40 × 272 per billion active parameters.
      estTokPerSec: 40.8,
      estPromptTokPerSec: 1554.3,
      firstWordsSec: 0.5,
      placement: "gpu",
      status: "compatible",
    });
  });

  it("places a 12 GB model partly on an 8 GB card and partly in RAM", () => {
    const big = assess(PC_WITH_CARD, model({ sizeGB: 12, kvCacheGBPer8k: 0 }));
    const share = (8 * GB_PER_GIB - 0.5) / 12.5;
    expect(big.placement).toBe("partial");
    expect(big.estTokPerSec).toBe(Math.round((0.6 / ((12 * share) / 272 + (12 * (1 - share)) / 45)) * 10) / 10);
    expect(big.status).toBe("slow");
    expect(big.reason).toBe("Slow on this machine (~5 tokens/s)");
  });

  it("reads only a mixture-of-experts model's active share per token", () => {
    const moe = model({ sizeGB: 18, kvCacheGBPer8k: 0, totalParamsB: 30, activeParamsB: 3 });
    const big = profile({ gpus: [{ ...CARD_8GB, vramGB: 24, bandwidthGBs: 900 }] });
    // 18 GB × 3 / 30 = 1.8 GB a token: 900 × 0.6 / 1.8.
    expect(assess(big, moe).estTokPerSec).toBe(300);
  });

  it.each([
    [
      "a model that holds only 2K tokens",
      model({ contextMax: 2048 }),
      "Holds only 2K tokens: Talvoria needs at least 4K for its instructions and an answer",
    ],
    [
      "a test model",
      model({ totalParamsB: 0.05, activeParamsB: 0.05 }),
      "A test model for engine developers: it answers nonsense",
    ],
    [
      "a model bigger than card and RAM together",
      model({ sizeGB: 40 }),
      "Needs ~41 GB; the graphics card and RAM have about 38 GB for models",
    ],
  ])("finds %s incompatible", (_, subject, reason) => {
    expect(assess(PC_WITH_CARD, subject)).toMatchObject({
      status: "incompatible",
      placement: "cpu",
      estTokPerSec: 0,
      reason,
    });
  });

  it.each([
    [mac(16, 11.5), "Needs ~20 GB; this Mac gives models about 11 GB of its 16 GB unified memory"],
    [
      profile({ memory: { ...profile().memory, totalGB: 16 } }),
      "Needs ~20 GB RAM; this PC has about 13 GB free for models",
    ],
  ])("words the memory a too-big model lacks by the kind of computer", (target, reason) => {
    expect(assess(target, model({ sizeGB: 19.5, kvCacheGBPer8k: 0 })).reason).toBe(reason);
  });

  it("checks the free disk space only for models not yet installed", () => {
    const full = profile({ freeDiskGB: 4.1, gpus: [CARD_8GB] });
    expect(assess(full, model())).toMatchObject({
      status: "incompatible",
      reason: "Needs 4.2 GB free disk space (4.1 GB available)",
    });
    expect(assess(full, model(), { installedIds: ["dense-7b"] }).status).toBe("compatible");
    expect(assess(profile({ freeDiskGB: null, gpus: [CARD_8GB] }), model()).status).toBe("compatible");
  });

  it("uses a measurement of the model only where it was taken in the same placement", () => {
    const measured = record({ tokPerSec: 12.34, promptTokPerSec: 400 });
    const here = assess(profile({ gpus: [CARD_8GB], benchmarks: { "dense-7b": measured } }), model());
    expect(here).toMatchObject({ measured: true, estTokPerSec: 12.3, estPromptTokPerSec: 400, firstWordsSec: 2 });
    const elsewhere = assess(
      profile({ gpus: [CARD_8GB], benchmarks: { "dense-7b": { ...measured, placement: "cpu" } } }),
      model(),
    );
    expect(elsewhere).toMatchObject({ measured: false, estTokPerSec: 40.8 });
  });

  it("keeps the estimate for a figure the measurement does not have yet", () => {
    const writeOnly = record({ tokPerSec: 20, promptTokPerSec: 0 });
    const here = assess(profile({ gpus: [CARD_8GB], benchmarks: { "dense-7b": writeOnly } }), model());
    expect(here).toMatchObject({ measured: true, estTokPerSec: 20, estPromptTokPerSec: 1554.3 });
  });

  it("estimates from the speeds measured with other models on this computer", () => {
    const benchmarks = {
      older: record({ modelId: "older", effectiveBandwidthGBs: 100, at: "2026-11-01T00:00:00.000Z", quant: "Q8_0" }),
      newer: record({ modelId: "newer", effectiveBandwidthGBs: 150, at: "2026-12-01T00:00:00.000Z", quant: "Q8_0" }),
      sameQuant: record({ modelId: "same", effectiveBandwidthGBs: 200, at: "2026-10-01T00:00:00.000Z" }),
      mlx: record({ modelId: "mlx", backend: "mlx", effectiveBandwidthGBs: 999, at: "2026-12-02T00:00:00.000Z" }),
      prompt: record({ modelId: "prompt", promptTokPerSec: 1000, activeParamsB: 3, totalParamsB: 3 }),
    };
    const target = profile({ gpus: [CARD_8GB], benchmarks });
    // The same quantisation wins over a newer record; MLX records count only for MLX models.
    expect(assess(target, model())).toMatchObject({ estTokPerSec: 30, estPromptTokPerSec: 428.6 });
    expect(assess(target, model({ quant: "Q6_K" })).estTokPerSec).toBe(22.5);
    expect(assess(target, model({ format: "mlx" })).estTokPerSec).toBe(149.9);
  });

  it("estimates the processor's prompt speed from its physical cores", () => {
    const cpuOnly = (cores: number, threads: number, arch = "x64") =>
      assess(profile({ arch, cpu: { ...profile().cpu, cores, threads } }), model({ activeParamsB: 1, totalParamsB: 1 }))
        .estPromptTokPerSec;
    expect(cpuOnly(6, 12)).toBe(270);
    expect(cpuOnly(8, 8)).toBe(180);
    expect(cpuOnly(8, 8, "arm64")).toBe(360);
    expect(cpuOnly(2, 2)).toBe(90);
  });

  it("counts the threads the engine is started with where the backend gives them", () => {
    // Eight cores in the computer, but this program may use two: the engine runs two threads.
    const allowed = profile({ cpu: { ...profile().cpu, cores: 8, threads: 16, engineThreads: 2 } });
    expect(assess(allowed, model({ activeParamsB: 1, totalParamsB: 1 })).estPromptTokPerSec).toBe(90);
  });

  it("applies the processor penalties only when ranking for speed, and then limits the first words", () => {
    const moe = model({ sizeGB: 18, kvCacheGBPer8k: 0, totalParamsB: 30, activeParamsB: 3 });
    const cpu = profile({ cpu: { ...profile().cpu, cores: 4, threads: 8 } });
    expect(assess(cpu, moe)).toMatchObject({ estTokPerSec: 15, estPromptTokPerSec: 60, status: "compatible" });
    const ranked = assess(cpu, moe, { fastBest: true });
    expect(ranked).toMatchObject({
      estTokPerSec: 6.3,
      estPromptTokPerSec: 18,
      firstWordsSec: 44.4,
      status: "compatible",
    });
    const dense = assess(cpu, model({ sizeGB: 2, activeParamsB: 3, totalParamsB: 3 }), { fastBest: true });
    expect(dense).toMatchObject({ estTokPerSec: 8.1, estPromptTokPerSec: 60, status: "compatible" });
    // 45 per core × 4 cores / 12 billion parameters: 15 tokens/s, so 53 s before the first words.
    const slowStart = assess(cpu, model({ sizeGB: 2, activeParamsB: 12, totalParamsB: 12 }), { fastBest: true });
    expect(slowStart).toMatchObject({
      firstWordsSec: 53.3,
      status: "slow",
      reason: "Slow on this computer (first words in ~53 s, then ~8 tokens/s)",
    });
    expect(assess(cpu, model({ sizeGB: 2, activeParamsB: 12, totalParamsB: 12 })).status).toBe("compatible");
  });

  it("holds autocomplete models to 15 tokens/s and chat models to 5", () => {
    const cpu = profile();
    const subject = model({ sizeGB: 2.5, kvCacheGBPer8k: 0 });
    expect(assess(cpu, { ...subject, roles: ["autocomplete"] }).status).toBe("slow");
    expect(assess(cpu, { ...subject, roles: ["chat", "autocomplete"] }).status).toBe("compatible");
  });
});

describe("modelFitRating", () => {
  it.each([
    [model(), "comfortable"],
    [model({ sizeGB: 6 }), "fits"],
    [model({ sizeGB: 12 }), "fits"],
    [model({ sizeGB: 40 }), "no"],
  ])("rates %o as %s on an 8 GB card", (subject, rating) => {
    expect(modelFitRating(subject, PC_WITH_CARD, { contextSize: 8192 })).toBe(rating);
  });
});

describe("recommendations", () => {
  const autocomplete = (id: string, quality: number, sizeGB: number): FitModel =>
    model({ id, name: id, roles: ["autocomplete"], quality, sizeGB, kvCacheGBPer8k: 0 });
  const chat = (id: string, quality: number, sizeGB: number, fields: Partial<FitModel> = {}): FitModel =>
    model({ id, name: id, quality, sizeGB, kvCacheGBPer8k: 0, ...fields });

  function rated(target: HardwareProfile, models: FitModel[], fastBest = false) {
    const assessments = rateModels(target, { models }, { contextSize: 8192, fastBest });
    return new Map(assessments.map((assessment) => [assessment.modelId, assessment]));
  }

  it("recommends the strongest comfortable model of each role, leaving room for autocomplete", () => {
    const models = [
      autocomplete("complete-small", 1, 0.5),
      autocomplete("complete-big", 3, 1.5),
      chat("chat-best", 5, 4.5),
      chat("chat-fits-beside", 4, 3.5, { purpose: "general" }),
      chat("chat-private", 5, 2, { commercialUse: false }),
      chat("chat-partial", 5, 12),
    ];
    const result = rated(PC_WITH_CARD, models);
    expect(result.get("complete-big")).toMatchObject({
      status: "recommended",
      recommendedFor: ["autocomplete"],
      reason: "Best fit for autocomplete on this machine",
    });
    // The best chat model (5 GB) fits the comfortable 6.1 GB alone, but not beside the 2 GB autocomplete model.
    expect(result.get("chat-fits-beside")).toMatchObject({
      status: "recommended",
      recommendedFor: ["chat"],
      reason: "Best everyday assistant for this computer: the strongest model that runs comfortably here",
    });
    expect(result.get("chat-best")?.status).toBe("compatible");
    expect(result.get("chat-private")?.status).toBe("compatible");
  });

  it("falls back to the whole limit for chat, and on a measured Mac prefers a chat model writing 15 tokens/s", () => {
    const fallback = rated(PC_WITH_CARD, [autocomplete("complete", 1, 3), chat("coder", 3, 4)]);
    expect(fallback.get("coder")).toMatchObject({
      recommendedFor: ["chat"],
      reason: "Best fit for chat & code generation on this machine",
    });
    const onMac = rated(mac(64, 48), [chat("strong-slow", 5, 10), chat("quick", 3, 4)]);
    expect(onMac.get("strong-slow")?.estTokPerSec).toBe(9);
    expect(onMac.get("quick")?.status).toBe("recommended");
    expect(onMac.get("strong-slow")?.status).toBe("compatible");
  });

  it("ranks for speed: the most accurate model that runs well, and a quicker good one beside it", () => {
    const models = [chat("accurate", 5, 4.5), chat("quicker", 3, 1.5), chat("weak", 2, 0.5)];
    const result = rated(PC_WITH_CARD, models, true);
    const accurate = result.get("accurate")!;
    expect(accurate).toMatchObject({ status: "recommended", recommendedFor: ["chat"] });
    expect(accurate.reason).toBe(`The most accurate model that runs well here (${speedSummary(accurate)})`);
    expect(accurate.fastest).toBeUndefined();
    const quicker = result.get("quicker")!;
    expect(quicker).toMatchObject({ status: "compatible", fastest: true });
    expect(quicker.reason).toBe(`The quickest good model here (${speedSummary(quicker)}); less accurate than the best`);
    expect(result.get("weak")?.fastest).toBeUndefined();
  });

  it("calls the best model also the fastest when no good model is quicker", () => {
    const result = rated(PC_WITH_CARD, [chat("only", 4, 3), chat("weak", 2, 0.5)], true);
    const only = result.get("only")!;
    expect(only.fastest).toBe(true);
    expect(only.reason).toBe(
      `The most accurate model that runs well here, and no good model is quicker (${speedSummary(only)})`,
    );
  });

  it("puts the small Gemma first on a computer without a graphics card", () => {
    const cpu = profile({ memory: { ...profile().memory, totalGB: 16 } });
    const models = builtInModelList().filter((entry) => entry.purpose === "general");
    const assessments = rateModels(cpu, { models }, { contextSize: 8192, fastBest: true });
    const gemma = assessments.find((assessment) => assessment.modelId === "gemma-4-e2b-it-q4")!;
    expect(gemma.status).toBe("recommended");
    expect(gemma.reason).toBe(`Recommended on a computer without a graphics card (${speedSummary(gemma)})`);
  });

  it("recommends the model that answers soonest when none runs well", () => {
    const slowPc = profile({ memory: { ...profile().memory, totalGB: 16, bandwidthGBs: 10 } });
    const result = rated(slowPc, [chat("big", 4, 5), chat("small", 3, 2.5)], true);
    const small = result.get("small")!;
    expect(small.status).toBe("recommended");
    expect(small.reason).toBe(
      `No model runs quickly on this computer; this one answers soonest (${speedSummary(small)})`,
    );
    expect(result.get("big")?.status).toBe("slow");
  });

  it.each([
    [true, true, { kind: "best", label: "Best and fastest on this computer" }],
    [true, false, { kind: "best", label: "Best for this computer" }],
    [false, true, { kind: "fastest", label: "Fastest on this computer" }],
  ])("badges best %s, fastest %s", (best, fastest, badge) => {
    expect(recommendBadge(best, fastest)).toMatchObject(badge);
  });

  it("gives no badge to a model that is neither", () => {
    expect(recommendBadge(false, false)).toBeUndefined();
  });
});

describe("runsWell", () => {
  const base: Assessment = {
    modelId: "m",
    requiredGB: 1,
    recommendedFor: [],
    measured: false,
    estTokPerSec: 6,
    estPromptTokPerSec: 100,
    firstWordsSec: 30,
    placement: "cpu",
    status: "compatible",
  };
  it.each([
    [base, true],
    [{ ...base, estTokPerSec: 5.9 }, false],
    [{ ...base, estTokPerSec: 5, placement: "gpu" as const }, true],
    [{ ...base, firstWordsSec: 30.1 }, false],
    [{ ...base, status: "slow" as const }, false],
    [{ ...base, status: "recommended" as const }, true],
  ])("%o runs well: %s", (assessment, well) => {
    expect(runsWell(assessment)).toBe(well);
  });
});

describe("context sizes", () => {
  const coder = model({ sizeGB: 4, kvCacheGBPer8k: 1 });

  it("starts with the largest context that leaves 15 % of the memory free", () => {
    // Card: 8.09 GB; × 0.85 = 6.88 GB. 16K needs 6.5 GB, 32K 8.5 GB.
    expect(autoContextSize({ ...coder, contextMax: 131072 }, PC_WITH_CARD)).toBe(16384);
    expect(autoContextSize({ ...coder, contextMax: 131072 }, PC_WITH_CARD, true, true)).toBe(16384);
    expect(autoContextSize({ ...coder, contextMax: 131072 }, profile({ gpus: [{ ...CARD_8GB, vramGB: 24 }] }))).toBe(
      32768,
    );
    // Without a known maximum the automatic choice stays at 8K.
    expect(autoContextSize(coder, profile({ gpus: [{ ...CARD_8GB, vramGB: 24 }] }))).toBe(8192);
    expect(autoContextSize({ ...coder, contextMax: 4096 }, PC_WITH_CARD)).toBe(4096);
    expect(autoContextSize({ ...coder, sizeGB: 20, contextMax: 131072 }, PC_WITH_CARD)).toBe(8192);
  });

  it("offers the sizes up to the model's maximum, 32K when it is unknown, each with its fit", () => {
    expect(contextChoices(coder, PC_WITH_CARD).map(({ size, fit }) => [size, fit])).toEqual([
      [4096, "ok"],
      [8192, "ok"],
      [16384, "ok"],
      [32768, "tight"],
    ]);
    const huge = { ...coder, contextMax: 1048576, kvCacheGBPer8k: 2.5 };
    expect(contextChoices(huge, PC_WITH_CARD).map(({ size, fit }) => [size, fit])).toEqual([
      [4096, "ok"],
      [8192, "tight"],
      [16384, "tight"],
      [32768, "tight"],
      [65536, "tight"],
      [131072, "no"],
    ]);
    expect(contextChoices(huge, PC_WITH_CARD)[0]?.needGB).toBeCloseTo(5.75, 10);
  });

  it("uses the chosen size when it fits, capped at the model's maximum or 32K", () => {
    expect(contextToUse("auto", { ...coder, contextMax: 131072 }, PC_WITH_CARD)).toBe(16384);
    expect(contextToUse(131072, coder, PC_WITH_CARD)).toBe(32768);
    expect(contextToUse(65536, { ...coder, contextMax: 40960 }, PC_WITH_CARD)).toBe(40960);
    expect(contextToUse(4096, { ...coder, contextMax: 131072 }, PC_WITH_CARD)).toBe(4096);
    // 131072 tokens need 44.5 GB, more than card and RAM hold together.
    const huge = { ...coder, contextMax: 1048576, kvCacheGBPer8k: 2.5 };
    expect(contextToUse(131072, huge, PC_WITH_CARD)).toBe(8192);
    expect(contextToUse(65536, huge, PC_WITH_CARD)).toBe(65536);
  });
});

describe("fitsBeside", () => {
  it("fits models into the memory for models, loaded ones included", () => {
    expect(fitsBeside(PC_WITH_CARD, true, 3, 5)).toBe(true);
    expect(fitsBeside(PC_WITH_CARD, true, 3.1, 5)).toBe(false);
    expect(fitsBeside(PC_WITH_CARD, false, 3.1, 5)).toBe(true);
  });
});

describe("display forms", () => {
  it.each([
    [12.34, "12"],
    [10, "10"],
    [4.15, "4.2"],
    [8, "8.0"],
  ])("%s GB shows as %s", (gb, text) => {
    expect(gbText(gb)).toBe(text);
  });

  it.each([
    [12.34, "12 GB"],
    [0.1, "0.1 GB"],
    [0.099, "99 MB"],
    [0.0042, "4 MB"],
    [0.0004, "400 KB"],
  ])("an amount of %s GB reads %s, never 0.0 GB", (gb, text) => {
    expect(gbAmountText(gb)).toBe(text);
  });

  it.each([
    [{ sizeBytes: 4 * 1024 * 1024, sizeGB: 0 }, "4 MB"],
    [{ sizeBytes: 95_000_000, sizeGB: 0.1 }, "0.1 GB"],
    [{ sizeBytes: 531_068_128, sizeGB: 0.53 }, "0.5 GB"],
    [{ sizeBytes: 18_556_689_568, sizeGB: 18.56 }, "19 GB"],
  ])("a model of %o reads %s", (model, text) => {
    expect(modelSizeText(model)).toBe(text);
  });

  it.each([
    [0.44, "0.4"],
    [0.96, "1.0"],
    [1.4, "1"],
    [40.8, "41"],
  ])("%s tokens/s shows as %s", (rate, text) => {
    expect(tokPerSecText(rate)).toBe(text);
  });
});

describe("assessAll", () => {
  it("assesses every model against one budget, the card unless turned off", () => {
    const models = [model(), model({ id: "other" })];
    expect(assessAll(PC_WITH_CARD, models, { contextSize: 8192 }).map((a) => a.placement)).toEqual(["gpu", "gpu"]);
    expect(assessAll(PC_WITH_CARD, models, { contextSize: 8192, useGpu: false }).map((a) => a.placement)).toEqual([
      "cpu",
      "cpu",
    ]);
  });
});

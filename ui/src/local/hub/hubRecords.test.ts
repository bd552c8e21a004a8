import { describe, expect, it } from "vitest";
import { validCatalogEntry } from "../fit/catalog";
import type { FitRating } from "../fit/fit";
import type { GgufValue } from "./gguf";
import {
  buildDetails,
  catalogEntry,
  chooseVersion,
  curateList,
  ggufVersions,
  mlxFiles,
  mlxQuant,
  purposeLabel,
  quantOf,
  sortResults,
  toHubRepo,
  visionAddOn,
  type HubRepo,
  type HubSibling,
  type HubVersion,
} from "./hubRecords";

const TEMPLATE = "{% if tools %}{{ tools }}{% endif %}<think>";
const NOW = Date.parse("2026-12-14T12:00:00Z");
const DIGEST = "a".repeat(64);

function gguf(id: string, extra: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    id,
    gguf: { total: 7_600_000_000, architecture: "qwen2", context_length: 32768, chat_template: TEMPLATE },
    ...extra,
  };
}

function repo(raw: Record<string, unknown>): HubRepo {
  const record = toHubRepo(raw);
  if (record === undefined) throw new Error(`${String(raw.id)} was not offered`);
  return record;
}

/** A file of a details answer; a null digest leaves the file without one. */
function file(rfilename: string, size: number, sha256: string | null = DIGEST): HubSibling {
  return { rfilename, size, lfs: sha256 !== null ? { size, sha256 } : { size } };
}

describe("toHubRepo", () => {
  it.each([
    ["an owner-less id", { id: "model-GGUF", gguf: { chat_template: TEMPLATE } }],
    ["a GGUF repository without a chat template", { id: "acme/Chat-7B-GGUF", gguf: { total: 7e9 } }],
    ["an embedding model", gguf("Qwen/Qwen3-Embedding-8B-GGUF")],
    ["a speech model", gguf("acme/speech-7B-GGUF")],
    ["a 0.05B model named so", { id: "acme/Tiny-0.05B-GGUF", gguf: { chat_template: TEMPLATE } }],
    ["a 0.05B model by its GGUF total", gguf("acme/Tiny-GGUF", { gguf: { total: 5e7, chat_template: TEMPLATE } })],
    ["a speech pipeline", gguf("acme/Talker-7B-GGUF", { pipeline_tag: "text-to-speech" })],
    ["a drafting model", gguf("acme/Qwen3-8B-draft-GGUF")],
  ])("does not offer %s", (_, raw) => {
    expect(toHubRepo(raw)).toBeUndefined();
  });

  it("reads a quantizer's upload of a maker's model", () => {
    const record = repo(
      gguf("unsloth/Qwen3-30B-A3B-Instruct-2507-GGUF", {
        author: "unsloth",
        gguf: { total: 30_532_122_624, architecture: "qwen3moe", context_length: 262144, chat_template: TEMPLATE },
        pipeline_tag: "text-generation",
        cardData: { base_model: ["Qwen/Qwen3-30B-A3B-Instruct-2507"], license: "apache-2.0" },
        downloads: 1200,
        createdAt: "2026-07-01T00:00:00.000Z",
      }),
    );
    expect(record).toEqual({
      id: "unsloth/Qwen3-30B-A3B-Instruct-2507-GGUF",
      author: "unsloth",
      name: "Qwen3-30B-A3B-Instruct-2507",
      maker: "Qwen (Alibaba)",
      format: "gguf",
      trusted: true,
      knownMaker: true,
      baseKey: "qwen3-30b-a3b-instruct-2507",
      variant: false,
      totalParamsB: 30.53,
      activeParamsB: 3,
      architecture: "qwen3moe",
      contextMax: 262144,
      capabilities: ["tools", "thinking"],
      license: "apache-2.0",
      commercialUse: true,
      purpose: "general",
      downloads: 1200,
      likes: 0,
      createdAt: "2026-07-01T00:00:00.000Z",
    });
  });

  it.each([
    // id, extra fields, expected subset
    ["acme/google_gemma-3-4b-it-Q4_K_M-GGUF", {}, { name: "gemma-3-4b-it", maker: "acme", trusted: false }],
    [
      "mlx-community/Qwen3-4B-Instruct-4bit",
      { gguf: undefined, library_name: "mlx" },
      {
        format: "mlx",
        name: "Qwen3-4B-Instruct",
        baseKey: "mlx-community/qwen3-4b-instruct-4bit#mlx",
        totalParamsB: 4,
      },
    ],
    ["someone/Chat-mlx-8B-bf16", { gguf: undefined }, { format: "mlx", name: "Chat-mlx-8B" }],
    [
      "acme/Model-7B-GGUF",
      { cardData: { base_model: "mistralai/Base-7B", license: "other", license_name: "mnpl-0.1" } },
      { maker: "Mistral AI", knownMaker: true, variant: true, license: "mnpl-0.1", commercialUse: false },
    ],
    [
      "acme/Model-7B-GGUF",
      { cardData: { license: ["cc-by-nc-4.0"] } },
      { license: "cc-by-nc-4.0", commercialUse: false },
    ],
    ["google/gemma-3n-E4B-it-GGUF", {}, { maker: "Google", knownMaker: true, activeParamsB: 4, license: "unknown" }],
    ["acme/Devstral-Small-GGUF", {}, { purpose: "coding" }],
    ["acme/UI-TARS-7B-GGUF", {}, { purpose: "agent" }],
    ["acme/Helper-7B-GGUF", { tags: ["GUI-Agent"] }, { purpose: "agent" }],
    ["acme/Seer-7B-GGUF", { pipeline_tag: "image-text-to-text" }, { capabilities: ["tools", "thinking", "vision"] }],
  ])("reads %s", (id, extra, expected) => {
    expect(repo(gguf(id, extra))).toMatchObject(expected);
  });

  it("keeps a drafting architecture's numbers out of the record", () => {
    const record = repo({
      id: "acme/Helper-8B-GGUF",
      gguf: { total: 1e9, architecture: "eagle3", chat_template: "x" },
    });
    expect(record.totalParamsB).toBe(8);
    expect(record.architecture).toBeUndefined();
  });
});

describe("curateList and sortResults", () => {
  const base = { cardData: { base_model: "Qwen/Qwen3-8B" } };
  const unsloth = repo(gguf("unsloth/Qwen3-8B-GGUF", { ...base, author: "unsloth", downloads: 100, likes: 5 }));
  const ggml = repo(gguf("ggml-org/Qwen3-8B-GGUF", { ...base, author: "ggml-org", downloads: 40, likes: 9 }));
  const variant = repo(gguf("ggml-org/Qwen3-8B-abliterated-GGUF", { ...base, downloads: 1 }));
  const stranger = repo(gguf("someone/Qwen3-8B-GGUF", { ...base, downloads: 9999 }));
  const unknownMaker = repo(
    gguf("unsloth/Other-8B-GGUF", { cardData: { base_model: "acme/Other-8B" }, downloads: 5000 }),
  );

  it("merges the uploads of one model into the best publisher's record with summed downloads", () => {
    const list = curateList([unsloth, stranger, variant, ggml, unknownMaker]);
    expect(list.map((record) => [record.id, record.downloads, record.likes])).toEqual([
      ["ggml-org/Qwen3-8B-GGUF", 10140, 9],
      ["unsloth/Other-8B-GGUF", 5000, 0],
    ]);
  });

  it("drops untrusted publishers and orders known makers first", () => {
    const other = repo(gguf("google/gemma-3-4b-it-GGUF", { downloads: 10 }));
    expect(curateList([unknownMaker, stranger, other]).map((record) => record.id)).toEqual([
      "google/gemma-3-4b-it-GGUF",
      "unsloth/Other-8B-GGUF",
    ]);
  });

  it("sorts search results trusted first, then by downloads", () => {
    expect(sortResults([stranger, unsloth, ggml]).map((record) => record.id)).toEqual([
      "unsloth/Qwen3-8B-GGUF",
      "ggml-org/Qwen3-8B-GGUF",
      "someone/Qwen3-8B-GGUF",
    ]);
  });
});

describe("quantOf and mlxQuant", () => {
  it.each([
    ["Qwen3-8B-Q4_K_M.gguf", "Q4_K_M"],
    ["sub/model.ud-iq2_xxs.gguf", "UD-IQ2_XXS"],
    ["gpt-oss-20b-MXFP4.gguf", "MXFP4"],
    ["model-Q8_0-00001-of-00002.gguf", "Q8_0"],
    ["model.gguf", "GGUF"],
    ["modelQ4_K_M.gguf", "GGUF"],
  ])("labels %s as %s", (path, label) => {
    expect(quantOf(path)).toBe(label);
  });

  it.each([
    ["mlx-community/Qwen3-4B-4bit", "4-bit"],
    ["mlx-community/Qwen3-4B-8-bits", "8-bit"],
    ["mlx-community/Qwen3-4B-bf16", "BF16"],
    ["mlx-community/Qwen3-4B-fp16", "F16"],
    ["mlx-community/Qwen3-4B", "MLX"],
  ])("labels %s as %s", (id, label) => {
    expect(mlxQuant(id)).toBe(label);
  });
});

describe("ggufVersions", () => {
  it("offers complete split groups and single files, smallest first, without helper files", () => {
    const versions = ggufVersions([
      file("big/model-Q8_0-00002-of-00002.gguf", 400),
      file("big/model-Q8_0-00001-of-00002.gguf", 500, null),
      file("model-Q4_K_M.gguf", 500),
      file("mmproj-model-f16.gguf", 100),
      file("model-F32.gguf", 1800),
      file("README.md", 10),
    ]);
    expect(versions).toEqual([
      { quant: "Q4_K_M", paths: ["model-Q4_K_M.gguf"], sizeBytes: 500, sha256: DIGEST },
      {
        quant: "Q8_0",
        paths: ["big/model-Q8_0-00001-of-00002.gguf", "big/model-Q8_0-00002-of-00002.gguf"],
        sizeBytes: 900,
        sha256: null,
        sizes: [500, 400],
        fileSha256: [null, DIGEST],
      },
    ]);
  });

  it("drops a split group with a part missing", () => {
    const versions = ggufVersions([
      file("model-Q8_0-00001-of-00003.gguf", 300),
      file("model-Q8_0-00002-of-00003.gguf", 300),
      file("model-Q4_K_M.gguf", 400),
    ]);
    expect(versions.map((version) => version.quant)).toEqual(["Q4_K_M"]);
  });

  it("drops a version under one twentieth of the largest", () => {
    const versions = ggufVersions([file("m-IQ1_S.gguf", 100), file("m-Q2_K.gguf", 105), file("m-BF16.gguf", 2100)]);
    expect(versions.map((version) => version.quant)).toEqual(["Q2_K", "BF16"]);
  });

  it("labels all but the last of a shared quantisation by their file names", () => {
    const versions = ggufVersions([
      file("a/Model-Q4_K_M.gguf", 100),
      file("b/Other-Q4_K_M.gguf", 110),
      file("c/Third-Q4_K_M.gguf", 120),
    ]);
    expect(versions.map((version) => version.quant)).toEqual(["Model-Q4_K_M", "Other-Q4_K_M", "Q4_K_M"]);
  });

  it("refuses paths that could leave the model's folder", () => {
    expect(ggufVersions([file("a/b/c/d.gguf", 10), file("../x-Q4_0.gguf", 10), file(".hidden.gguf", 10)])).toEqual([]);
  });
});

describe("visionAddOn", () => {
  it("prefers the Q8_0 projector, keeps its folder and needs a digest", () => {
    const siblings = [
      file("mmproj-F16.gguf", 600),
      file("vision/mmproj-Q8_0.gguf", 300),
      file("mmproj-BF16.gguf", 200, null),
    ];
    expect(visionAddOn(siblings)).toEqual({
      file: "mmproj-Q8_0.gguf",
      path: "vision/mmproj-Q8_0.gguf",
      sizeBytes: 300,
      sha256: DIGEST,
    });
  });

  it("takes the smallest when no preferred quantisation exists", () => {
    expect(visionAddOn([file("mmproj-a-Q6_K.gguf", 300), file("mmproj-b-Q5_K_M.gguf", 200)])?.file).toBe(
      "mmproj-b-Q5_K_M.gguf",
    );
  });
});

describe("mlxFiles", () => {
  const upload = [
    file("model-00002-of-00002.safetensors", 200, DIGEST.toUpperCase()),
    file("config.json", 2, "not-a-digest"),
    file("model-00001-of-00002.safetensors", 300),
    file("tokenizer.json", 5),
    file("README.md", 1),
    file("LICENSE.txt", 1),
    file("sub/extra.json", 1),
  ];

  it("takes the top-level files a model needs, weights last", () => {
    expect(mlxFiles(upload)).toEqual({
      paths: ["config.json", "tokenizer.json", "model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"],
      sizes: [2, 5, 300, 200],
      sha256: [null, DIGEST, DIGEST, DIGEST],
      sizeBytes: 507,
    });
  });

  it.each([
    ["code of its own", [...upload, file("modeling_custom.PY", 1)]],
    ["no weights", upload.filter((sibling) => !sibling.rfilename.endsWith(".safetensors"))],
    ["no config", upload.filter((sibling) => sibling.rfilename !== "config.json")],
  ])("offers nothing for a repository with %s", (_, siblings) => {
    expect(mlxFiles(siblings)).toBeUndefined();
  });
});

describe("buildDetails", () => {
  it("reads a GGUF repository's versions and fills the gaps from its header", () => {
    const meta = new Map<string, GgufValue>([
      ["general.architecture", "qwen3moe"],
      ["qwen3moe.context_length", 40960n],
      ["qwen3moe.expert_count", 128],
      ["qwen3moe.expert_used_count", 8],
      ["qwen3moe.block_count", 48],
      ["qwen3moe.attention.head_count", 32],
      ["qwen3moe.attention.head_count_kv", 4],
      ["qwen3moe.attention.key_length", 128],
    ]);
    const answer = {
      id: "unsloth/Qwen3-30B-A3B-GGUF",
      gguf: { chat_template: TEMPLATE },
      siblings: [file("Qwen3-30B-A3B-Q4_K_M.gguf", 1000), file("mmproj-F16.gguf", 50)],
    };
    expect(buildDetails(answer, meta)).toEqual({
      versions: [{ quant: "Q4_K_M", paths: ["Qwen3-30B-A3B-Q4_K_M.gguf"], sizeBytes: 1000, sha256: DIGEST }],
      vision: { file: "mmproj-F16.gguf", sizeBytes: 50, sha256: DIGEST },
      contextMax: 40960,
      architecture: "qwen3moe",
      // 48 layers × 4 heads × 256 × 2 bytes × 8192 tokens
      kvCacheGBPer8k: 0.81,
      expertShare: 0.0625,
    });
  });

  it("reads an MLX repository's files, configuration and template", () => {
    const answer = {
      id: "mlx-community/Seer-4B-4bit",
      library_name: "mlx",
      siblings: [file("config.json", 1), file("model.safetensors", 100)],
    };
    const config = JSON.stringify({
      num_hidden_layers: 2,
      num_attention_heads: 4,
      head_dim: 64,
      model_type: "seer",
      vision_config: {},
    });
    const details = buildDetails(answer, undefined, { config, template: "{{ tools }}" });
    expect(details).toMatchObject({
      versions: [{ quant: "4-bit", paths: ["config.json", "model.safetensors"], sizeBytes: 101, sha256: null }],
      architecture: "seer",
      capabilities: ["tools", "vision"],
    });
    expect(buildDetails(answer).capabilities).toBeUndefined();
  });
});

describe("catalogEntry", () => {
  it("writes the summary's size phrase for mixtures of experts and effective sizes", () => {
    const moe = repo(gguf("Qwen/Qwen3-30B-A3B-GGUF", { gguf: { chat_template: TEMPLATE } }));
    expect(catalogEntry(moe, undefined, undefined, undefined, NOW).summary).toBe(
      "A 30B mixture-of-experts (about 3B active) model by Qwen (Alibaba) that uses tools such as web search and can think before answering.",
    );
    const effective = repo(
      gguf("google/gemma-3n-E4B-it-GGUF", {
        gguf: { total: 6.9e9, chat_template: "<start_of_turn>" },
        pipeline_tag: "image-text-to-text",
      }),
    );
    const entry = catalogEntry(effective, undefined, undefined, undefined, NOW);
    expect(entry.activeParamsB).toBe(4);
    expect(entry.summary).toBe("A 4B (effective size) model by Google that reads images.");
    const unsized = repo({ id: "acme/Helper-Coder-GGUF", gguf: { chat_template: "x" } });
    expect(catalogEntry(unsized, undefined, undefined, undefined, NOW).summary).toBe("A coding model by acme.");
  });

  it("builds a valid entry from an estimated version", () => {
    const record = repo(gguf("ggml-org/Qwen3-8B-GGUF", { createdAt: "2026-10-01T00:00:00Z" }));
    const entry = catalogEntry(record, undefined, undefined, undefined, NOW);
    expect(validCatalogEntry(entry)).toBe(true);
    expect(entry).toMatchObject({
      id: "ggml-org-qwen3-8b-gguf-q4_k_m",
      files: ["Qwen3-8B.gguf"],
      quant: "Q4_K_M",
      sizeBytes: 5035000000,
      sizeGB: 5.04,
      sha256: null,
      totalParamsB: 7.6,
      activeParamsB: 7.6,
      kvCacheGBPer8k: 0.61,
      // log2(7.6 + 1) + 1 (under 200 days old)
      quality: 4.1,
      hf: { author: "ggml-org", trusted: true, downloads: 0, likes: 0, createdAt: "2026-10-01T00:00:00Z" },
    });
  });

  it("takes a chosen split version with its files, folder and the details' numbers", () => {
    const record = repo(gguf("unsloth/Big-70B-GGUF", { pipeline_tag: "image-text-to-text" }));
    const version: HubVersion = {
      quant: "Q4_K_M",
      paths: ["Q4/Big-Q4_K_M-00001-of-00002.gguf", "Q4/Big-Q4_K_M-00002-of-00002.gguf"],
      sizeBytes: 40e9,
      sha256: null,
      sizes: [20e9, 20e9],
      fileSha256: [DIGEST, null],
    };
    const entry = catalogEntry(
      record,
      version,
      { versions: [version], kvCacheGBPer8k: 1.25, expertShare: 0.25 },
      undefined,
      NOW,
    );
    expect(validCatalogEntry(entry)).toBe(true);
    expect(entry).toMatchObject({
      files: ["Big-Q4_K_M-00001-of-00002.gguf", "Big-Q4_K_M-00002-of-00002.gguf"],
      paths: version.paths,
      fileSizes: [20e9, 20e9],
      fileSha256: [DIGEST, null],
      kvCacheGBPer8k: 1.25,
      // 7.6 × (0.05 + 0.95 × 0.25)
      activeParamsB: 2.18,
      // Details without a projector take "vision" away.
      capabilities: ["tools", "thinking"],
    });
  });

  it("keeps long ids at 100 characters with a stable hash", () => {
    const record = repo(gguf(`acme/${"Very-Long-Model-Name-".repeat(6)}7B-GGUF`));
    const first = catalogEntry(record, undefined, undefined, undefined, NOW).id;
    expect(first).toMatch(/^acme-very-long-model-name-very-long[a-z0-9._-]{56}-[0-9a-z]+$/);
    expect(first.slice(0, 92)).toBe(`acme-${"very-long-model-name-".repeat(6)}`.slice(0, 91) + "-");
    expect(first.length).toBeLessThanOrEqual(100);
    expect(catalogEntry(record, undefined, undefined, undefined, NOW).id).toBe(first);
    expect(validCatalogEntry(catalogEntry(record, undefined, undefined, undefined, NOW))).toBe(true);
  });

  it("gives an MLX entry its format and the label's size", () => {
    const record = repo({ id: "mlx-community/Qwen3-8B-4bit", library_name: "mlx", createdAt: "2024-01-01T00:00:00Z" });
    const entry = catalogEntry(record, undefined, undefined, undefined, NOW);
    expect(entry).toMatchObject({
      format: "mlx",
      id: "mlx-community-qwen3-8b-4bit-mlx",
      files: ["config.json"],
      sizeBytes: 4.5e9,
    });
    // log2(8 + 1) + 0 (old) − 2 (no tools)
    expect(entry.quality).toBe(1.17);
  });
});

describe("chooseVersion", () => {
  const gb = (bits: number) => (7 * 1e9 * bits) / 8;
  const versions: HubVersion[] = [4.2, 5.1, 7.6].map((bits) => ({
    quant: `V${bits}`,
    paths: [`m-${bits}.gguf`],
    sizeBytes: gb(bits),
    sha256: null,
  }));

  it.each<[string, (version: HubVersion) => FitRating, string | undefined]>([
    ["all comfortable", () => "comfortable", "V5.1"],
    ["only the smallest comfortable", (version) => (version.quant === "V4.2" ? "comfortable" : "fits"), "V4.2"],
    ["none comfortable, all fit", () => "fits", "V5.1"],
    ["none fits", () => "no", "V4.2"],
  ])("picks among 4.2, 5.1 and 7.6 bits with %s", (_, rating, quant) => {
    expect(chooseVersion(versions, 7, rating)?.quant).toBe(quant);
  });

  it("passes over legacy quantisations and takes the first above the target when none is in range", () => {
    const legacy: HubVersion = { quant: "Q5_0", paths: ["q.gguf"], sizeBytes: gb(5.2), sha256: null };
    expect(chooseVersion([...versions, legacy], 7, () => "comfortable")?.quant).toBe("V5.1");
    expect(chooseVersion(versions.slice(2), 7, () => "comfortable")?.quant).toBe("V7.6");
    expect(chooseVersion([], 7, () => "comfortable")).toBeUndefined();
  });
});

it("labels purposes, a missing one as general", () => {
  expect([purposeLabel("coding"), purposeLabel("agent"), purposeLabel(undefined)]).toEqual([
    "Coding",
    "Computer-use agent",
    "Everyday assistant",
  ]);
});

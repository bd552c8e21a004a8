import { describe, expect, it } from "vitest";
import { BUILT_IN_CATALOG } from "./builtInCatalog";
import {
  builtInModel,
  builtInModelList,
  checkedCatalogEntry,
  parseCatalog,
  validCatalogEntry,
  type CatalogModel,
} from "./catalog";

const DIGEST = "ab".repeat(32);

const ENTRY: CatalogModel = {
  id: "tiny-coder-q4",
  name: "Tiny Coder",
  repo: "someone/Tiny-Coder-GGUF",
  files: ["Tiny-Coder-Q4_K_M.gguf"],
  sizeBytes: 1_000_000_000,
  sizeGB: 1,
  roles: ["chat"],
  totalParamsB: 1.5,
  activeParamsB: 1.5,
  kvCacheGBPer8k: 0.2,
  quality: 2,
};

const MLX_ENTRY = {
  ...ENTRY,
  id: "tiny-mlx",
  format: "mlx",
  files: ["config.json", "tokenizer.json", "chat_template.jinja", "merges.txt", "vocab.txt", "model.safetensors"],
};

describe("validCatalogEntry", () => {
  it.each([
    ["a minimal GGUF entry", ENTRY],
    ["an MLX entry with its side files", MLX_ENTRY],
    [
      "files in folders with their sizes and digests",
      {
        ...ENTRY,
        files: ["a-00001-of-00002.gguf", "a-00002-of-00002.gguf"],
        paths: ["Q4_K_M/a-00001-of-00002.gguf", "Q4_K_M/a-00002-of-00002.gguf"],
        fileSizes: [5, 0],
        fileSha256: [DIGEST, null],
      },
    ],
    ["an unknown digest", { ...ENTRY, sha256: null }],
  ])("accepts %s", (_, entry) => {
    expect(validCatalogEntry(entry)).toBe(true);
  });

  it.each([
    ["a file that climbs out of the folder", { ...ENTRY, files: ["../x.gguf"] }],
    ["an id with ..", { ...ENTRY, id: "a..b" }],
    ["an id with a slash", { ...ENTRY, id: "a/b" }],
    ["a path of four segments", { ...ENTRY, paths: ["a/b/c/Tiny-Coder-Q4_K_M.gguf"] }],
    ["a path whose last segment is another file", { ...ENTRY, paths: ["a/Other.gguf"] }],
    ["a path with a .. segment", { ...ENTRY, paths: ["../Tiny-Coder-Q4_K_M.gguf"] }],
    ["an MLX entry listing model.json", { ...MLX_ENTRY, files: ["model.json", "model.safetensors"] }],
    ["an MLX file of another kind", { ...MLX_ENTRY, files: ["run.sh"] }],
    ["a GGUF entry listing a safetensors file", { ...ENTRY, files: ["model.safetensors"] }],
    ["no files", { ...ENTRY, files: [] }],
    ["file sizes of another length", { ...ENTRY, fileSizes: [1, 2] }],
    ["a negative file size", { ...ENTRY, fileSizes: [-1] }],
    ["a short file digest", { ...ENTRY, fileSha256: ["abc"] }],
    ["a short digest", { ...ENTRY, sha256: "abc" }],
    ["a repository without an owner", { ...ENTRY, repo: "Tiny-Coder-GGUF" }],
    ["an unknown format", { ...ENTRY, format: "onnx" }],
    ["an unknown role", { ...ENTRY, roles: ["chat", "embedding"] }],
    ["a size of 0", { ...ENTRY, sizeGB: 0 }],
    ["no active parameters", { ...ENTRY, activeParamsB: undefined }],
    ["no quality", { ...ENTRY, quality: "good" }],
    ["no name", { ...ENTRY, name: undefined }],
    ["a list", [ENTRY]],
  ])("refuses %s", (_, entry) => {
    expect(validCatalogEntry(entry)).toBe(false);
  });
});

describe("checkedCatalogEntry", () => {
  it("cleans the optional fields and carries the others unchanged", () => {
    const entry = {
      ...ENTRY,
      capabilities: ["tools", "audio"],
      purpose: "toy",
      contextMax: -1,
      summary: 3,
      publisher: "Someone",
      family: "tiny",
      tags: ["fast"],
      vision: { file: "mmproj-F16.gguf", sizeBytes: 900 },
      hf: { author: "someone", trusted: "yes", downloads: "12", likes: 4, createdAt: 5, extra: true },
    };
    expect(checkedCatalogEntry(entry)).toEqual({
      ...ENTRY,
      capabilities: ["tools"],
      publisher: "Someone",
      family: "tiny",
      tags: ["fast"],
      hf: { author: "someone", trusted: false, downloads: 0, likes: 4 },
    });
  });

  it.each([
    [{ file: "mmproj.gguf", sizeBytes: 9, sha256: DIGEST, path: "vision/mmproj.gguf" }, true],
    // A digest we could not check is written as null: the add-on stays and is checked by size.
    [{ file: "mmproj.gguf", sizeBytes: 9, sha256: null }, true],
    [{ file: "mmproj.gguf", sizeBytes: 9 }, false],
    [{ file: "mmproj.gguf", sizeBytes: 0, sha256: DIGEST }, false],
    [{ file: "../mmproj.gguf", sizeBytes: 9, sha256: DIGEST }, false],
    [{ file: "mmproj.gguf", sizeBytes: 9, sha256: DIGEST, path: "vision/other.gguf" }, false],
  ])("keeps the vision add-on %o: %s", (vision, kept) => {
    const entry = checkedCatalogEntry({ ...ENTRY, vision });
    expect(entry?.id).toBe(ENTRY.id);
    expect(entry?.vision).toEqual(kept ? vision : undefined);
  });

  it("drops a capabilities value that is not a list, and keeps a Hugging Face record's numbers", () => {
    const entry = checkedCatalogEntry({
      ...ENTRY,
      capabilities: "tools",
      hf: { author: "someone", trusted: true, downloads: 10, likes: 2, createdAt: "2026-01-01" },
    });
    expect(entry).not.toHaveProperty("capabilities");
    expect(entry?.hf).toEqual({ author: "someone", trusted: true, downloads: 10, likes: 2, createdAt: "2026-01-01" });
    expect(checkedCatalogEntry({ ...ENTRY, hf: { author: 1 } })).not.toHaveProperty("hf");
  });

  it("gives nothing for an invalid entry", () => {
    expect(checkedCatalogEntry({ ...ENTRY, files: ["../x.gguf"] })).toBeUndefined();
  });
});

describe("parseCatalog", () => {
  it.each([
    [null, "Invalid catalog: missing models array"],
    ["catalog", "Invalid catalog: missing models array"],
    [{ schemaVersion: 1 }, "Invalid catalog: missing models array"],
    [{ schemaVersion: 1, models: {} }, "Invalid catalog: missing models array"],
    [{ schemaVersion: 2, models: [] }, "Unsupported catalog schemaVersion 2"],
    [{ models: [] }, "Unsupported catalog schemaVersion undefined"],
    [{ schemaVersion: "1", models: [] }, "Unsupported catalog schemaVersion 1"],
  ])("refuses %o with %s", (document, message) => {
    expect(() => parseCatalog(document)).toThrow(new Error(message));
  });

  it("drops invalid entries, and everyday and agent models unless asked for them", () => {
    const document = {
      schemaVersion: 1,
      updatedAt: "2026-10-01",
      runtime: { llamaCppBuild: "b1234" },
      models: [
        ENTRY,
        { ...ENTRY, id: "bad", files: ["../x.gguf"] },
        { ...ENTRY, id: "everyday", purpose: "general" },
        { ...ENTRY, id: "agent", purpose: "agent" },
        { ...ENTRY, id: "coder", purpose: "coding" },
      ],
    };
    const ids = (options?: { includeGeneral?: boolean }) => parseCatalog(document, options).models.map((m) => m.id);
    expect(ids()).toEqual(["tiny-coder-q4", "coder"]);
    expect(ids({ includeGeneral: true })).toEqual(["tiny-coder-q4", "everyday", "agent", "coder"]);
    expect(parseCatalog(document)).toMatchObject({ updatedAt: "2026-10-01", runtime: { llamaCppBuild: "b1234" } });
  });

  it.each([
    [{ llamaCppBuild: "b12345678" }, ""],
    [{ llamaCppBuild: "12345" }, ""],
    [{ llamaCppBuild: 5 }, ""],
    [undefined, ""],
    [{ llamaCppBuild: "b7" }, "b7"],
  ])("reads the engine build of %o as %o", (runtime, build) => {
    const parsed = parseCatalog({ schemaVersion: 1, runtime, models: [] });
    expect(parsed.runtime.llamaCppBuild).toBe(build);
    expect(parsed.updatedAt).toBe("");
  });
});

describe("the built-in catalogue", () => {
  it("holds its 19 models, every one valid, and the 12 coding models without the everyday ones", () => {
    const models = builtInModelList();
    expect(models).toHaveLength(19);
    expect(models.map((model) => model.id)).toEqual(BUILT_IN_CATALOG.models.map((model) => model.id));
    expect(parseCatalog(BUILT_IN_CATALOG).models).toHaveLength(12);
    expect(parseCatalog(BUILT_IN_CATALOG)).toMatchObject({
      updatedAt: "2026-10-01",
      runtime: { llamaCppBuild: "b11201" },
    });
  });

  it("keeps the five vision add-ons although their digests are not known", () => {
    const withVision = builtInModelList().filter((model) => model.vision);
    expect(withVision.map((model) => [model.id, model.vision?.sizeBytes])).toEqual([
      ["gemma-4-e2b-it-q4", 557368064],
      ["gemma-4-e4b-it-q4", 559874816],
      ["qwen3.5-9b-q4", 918166080],
      ["gemma-4-26b-a4b-it-q4", 806408320],
      ["qwen3.6-35b-a3b-q4", 614194304],
    ]);
  });

  it("finds an entry by id", () => {
    expect(builtInModel("gpt-oss-20b-mxfp4")).toMatchObject({
      name: "gpt-oss 20B",
      repo: "ggml-org/gpt-oss-20b-GGUF",
      files: ["gpt-oss-20b-MXFP4.gguf"],
      sizeBytes: 12109566624,
      sizeGB: 12.11,
      totalParamsB: 20.9,
      activeParamsB: 3.6,
      purpose: "general",
      capabilities: ["tools", "thinking"],
      contextMax: 131072,
      contextDefault: 8192,
    });
    expect(builtInModel("no-such-model")).toBeUndefined();
  });
});

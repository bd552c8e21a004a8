import { describe, expect, it } from "vitest";
import type { RuntimeProgress } from "./engine";
import { modelStatusSummary, type ModelSlotState, type ModelStatusSource } from "./modelStatus";

function manager(chat: ModelSlotState, others: Record<string, ModelSlotState> = {}): ModelStatusSource {
  return {
    chat,
    stateOf: (id) => others[id] ?? { status: "off" },
    known: new Map([["qwen3-8b", { name: "Qwen3 8B" }]]),
  };
}

function installing(backend: string, receivedBytes: number, totalBytes: number | null): ModelSlotState {
  const progress: RuntimeProgress = { backend, phase: "downloading", receivedBytes, totalBytes, error: null };
  return { status: "installing-engine", modelId: "qwen3-8b", progress };
}

describe("modelStatusSummary", () => {
  it.each<[string, ModelSlotState, object]>([
    ["no model", { status: "off" }, { kind: "none", modelName: "", short: "No model" }],
    [
      "an engine download with a size",
      installing("cuda-13", 423, 1000),
      { kind: "installing", modelName: "Qwen3 8B", pct: 42, short: "Engine 42%" },
    ],
    [
      "an engine download without a size",
      installing("cpu", 423, null),
      { kind: "installing", pct: undefined, short: "Installing engine" },
    ],
    ["an engine download of size 0", installing("cpu", 0, 0), { pct: undefined, short: "Installing engine" }],
    ["the MLX install", installing("mlx", 5, 10), { kind: "installing", pct: 50, short: "MLX 50%" }],
    ["the MLX install before a size", installing("mlx", 0, null), { short: "Installing MLX" }],
    [
      "the engine before its first event",
      { status: "installing-engine", modelId: "qwen3-8b" },
      { kind: "installing", short: "Installing engine" },
    ],
    [
      "a load under way",
      { status: "starting", modelId: "qwen3-8b", loadedBytes: 333, totalBytes: 1000 },
      { kind: "loading", pct: 33, short: "Loading 33%" },
    ],
    [
      "a load that read everything but is not ready yet",
      { status: "starting", modelId: "qwen3-8b", loadedBytes: 1000, totalBytes: 1000 },
      { pct: 99, short: "Loading 99%" },
    ],
    [
      "a load of unknown size",
      { status: "starting", modelId: "qwen3-8b", loadedBytes: 10, totalBytes: null },
      { pct: undefined, short: "Loading" },
    ],
    ["a ready model", { status: "ready", modelId: "qwen3-8b" }, { kind: "ready", modelName: "Qwen3 8B", short: "On" }],
    [
      "a model that failed, unknown to the manager",
      { status: "error", modelId: "my-own", error: "The model server stopped." },
      { kind: "error", modelName: "my-own", short: "Didn't start", error: "The model server stopped." },
    ],
  ])("shows %s", (_name, chat, expected) => {
    expect(modelStatusSummary(manager(chat))).toMatchObject(expected);
  });

  it("reads the named model's slot instead of the chat's", () => {
    const other: ModelSlotState = { status: "starting", modelId: "qwen3-8b" };
    const source = manager({ status: "ready", modelId: "gemma" }, { "qwen3-8b": other });
    expect(modelStatusSummary(source, "qwen3-8b")).toEqual({
      kind: "loading",
      modelName: "Qwen3 8B",
      pct: undefined,
      short: "Loading",
    });
    expect(modelStatusSummary(source, "absent")).toEqual({ kind: "none", modelName: "absent", short: "No model" });
  });
});

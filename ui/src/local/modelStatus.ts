// What the model indicator shows: the state of the chat model's slot (or of one named model) in a
// few words, with a percentage while the engine installs or the model loads.

import type { RuntimeProgress } from "./engine";

/** A model slot's state as the model manager keeps it; a model without a slot is "off". */
export type ModelSlotState =
  | { status: "off"; modelId?: string | undefined }
  | { status: "installing-engine"; modelId: string; progress?: RuntimeProgress | undefined }
  | { status: "starting"; modelId: string; loadedBytes?: number | undefined; totalBytes?: number | null | undefined }
  | { status: "ready"; modelId: string }
  | { status: "error"; modelId: string; error: string };

/** The part of the model manager the indicator reads. */
export interface ModelStatusSource {
  /** The state of the chat's slot. */
  readonly chat: ModelSlotState;
  stateOf(modelId: string): ModelSlotState;
  readonly known: ReadonlyMap<string, { name: string }>;
}

export type ModelStatusKind = "none" | "installing" | "loading" | "ready" | "error";

export interface ModelStatusSummary {
  kind: ModelStatusKind;
  modelName: string;
  pct?: number | undefined;
  short: string;
  error?: string | undefined;
}

const MAX_LOADING_PCT = 99;

function percentOf(part: number | undefined, whole: number | null | undefined): number | undefined {
  if (whole === undefined || whole === null || whole <= 0) return undefined;
  return Math.floor(((part ?? 0) / whole) * 100);
}

export function modelStatusSummary(manager: ModelStatusSource, modelId?: string): ModelStatusSummary {
  const state = modelId === undefined ? manager.chat : manager.stateOf(modelId);
  const id = state.modelId ?? modelId;
  const modelName = id === undefined ? "" : (manager.known.get(id)?.name ?? id);
  switch (state.status) {
    case "off":
      return { kind: "none", modelName, short: "No model" };
    case "installing-engine": {
      const progress = state.progress;
      const pct = percentOf(progress?.receivedBytes, progress?.totalBytes);
      const mlx = progress?.backend === "mlx";
      const short =
        pct === undefined ? (mlx ? "Installing MLX" : "Installing engine") : `${mlx ? "MLX" : "Engine"} ${pct}%`;
      return { kind: "installing", modelName, pct, short };
    }
    case "starting": {
      const loaded = percentOf(state.loadedBytes, state.totalBytes);
      const pct = loaded === undefined ? undefined : Math.min(MAX_LOADING_PCT, loaded);
      return { kind: "loading", modelName, pct, short: pct === undefined ? "Loading" : `Loading ${pct}%` };
    }
    case "ready":
      return { kind: "ready", modelName, short: "On" };
    case "error":
      return { kind: "error", modelName, short: "Didn't start", error: state.error };
  }
}

// The backend's local-model commands and events, one call each, for the model manager.

import { invoke, listen, type UnlistenFn } from "../bridge";
import type { EngineBackend, RuntimeProgress } from "./engine";

export interface LocalCommands {
  /** Installs the engine build from these release archives; resolves once it is ready. */
  ensureRuntime(backend: EngineBackend, assets: string[]): Promise<void>;
  /** Hands every "runtime-progress" payload to `callback` until the returned function is called. */
  onRuntime(callback: (progress: RuntimeProgress) => void): UnlistenFn;
}

export const localCommands: LocalCommands = {
  ensureRuntime: async (backend, assets) => {
    await invoke("runtime_ensure", { backend, assets });
  },
  onRuntime: (callback) => listen<RuntimeProgress>("runtime-progress", callback),
};

import { afterEach, describe, expect, it } from "vitest";
import { fakeShell, type FakeShell } from "../chat/models/testing/shell";
import { localCommands } from "./commands";
import type { RuntimeProgress } from "./engine";

let shell: FakeShell | undefined;

afterEach(() => {
  shell?.stop();
  shell = undefined;
});

const ASSETS = ["llama-b12110-bin-ubuntu-x64.tar.gz"];

describe("localCommands", () => {
  it("installs the engine through runtime_ensure and passes its sentence on", async () => {
    shell = fakeShell({
      runtime_ensure: (args) => {
        if (args.backend === "vulkan") throw "The chat engine download stalled; check the connection and try again.";
        return null;
      },
    });
    await expect(localCommands.ensureRuntime("cpu", ASSETS)).resolves.toBeUndefined();
    await expect(localCommands.ensureRuntime("vulkan", ASSETS)).rejects.toBe(
      "The chat engine download stalled; check the connection and try again.",
    );
    expect(shell.calls[0]).toEqual({ name: "runtime_ensure", args: { backend: "cpu", assets: ASSETS } });
  });

  it("hands on runtime-progress payloads until told to stop", () => {
    const seen: RuntimeProgress[] = [];
    const stop = localCommands.onRuntime((progress) => seen.push(progress));
    const progress: RuntimeProgress = {
      backend: "cpu",
      phase: "downloading",
      receivedBytes: 1,
      totalBytes: 2,
      error: null,
    };
    globalThis.__talvoriaIpc?.event("runtime-progress", progress);
    globalThis.__talvoriaIpc?.event("server-progress", { role: "chat-x" });
    stop();
    globalThis.__talvoriaIpc?.event("runtime-progress", { ...progress, phase: "ready" });
    expect(seen).toEqual([progress]);
  });
});

import { afterEach, describe, expect, it } from "vitest";
import { Channel, invoke } from "../../bridge";
import { commandStream } from "./bridge";
import { ANSWER_TOO_LARGE } from "./streams";
import { fakeShell, gate, type FakeShell } from "./testing/shell";

let shell: FakeShell | undefined;

afterEach(() => {
  shell?.stop();
  shell = undefined;
});

describe("commandStream", () => {
  it("fails and cancels the command once when its reader lets too much wait unread", async () => {
    const cancelled = gate<string>();
    shell = fakeShell({
      long_command: async (args, send) => {
        for (let piece = 0; piece < 4; piece += 1) send(args.onChunk, "z".repeat(1024 * 1024));
        await cancelled.promise;
        return null;
      },
      long_command_cancel: (args) => {
        cancelled.open(args.requestId as string);
        return null;
      },
    });
    const command = commandStream(
      (requestId, onMessage) =>
        invoke("long_command", { requestId, onChunk: new Channel<string>((text) => onMessage(text)) }),
      (requestId) => invoke("long_command_cancel", { requestId }),
      new AbortController().signal,
      2 * 1024 * 1024,
    );
    // Nothing reads until the command has answered.
    await command.finish();
    await expect(command.stream.getReader().read()).rejects.toThrow(ANSWER_TOO_LARGE);
    const names = shell.calls.map((call) => call.name);
    expect(names).toEqual(["long_command", "long_command_cancel"]);
    expect(shell.calls[1]!.args.requestId).toBe(shell.calls[0]!.args.requestId);
  });
});

/** @vitest-environment happy-dom */
import { afterEach, describe, expect, it } from "vitest";
import { ChatList, memoryConversationStore, ModelRegistry } from "../chat";
import { startedManager, testModel } from "../local/testing/manager";
import { passageTools } from "../web";
import { installPhoneBridge, NOT_UNDERSTOOD, PHONE_OFF_KEY, setPhoneAllowed, type BridgeCommands } from "./phoneBridge";

// The backend's bridge commands, recorded; requests and cancellations arrive when the test sends them.
function fakeBridge() {
  const calls: unknown[][] = [];
  let request: ((request: { id: string; body: unknown }) => void) | undefined;
  let cancel: ((id: string) => void) | undefined;
  let ended: () => void = () => undefined;
  const commands: BridgeCommands = {
    enable: async (on) => calls.push(["enable", on]),
    send: async (id, line) => calls.push(["send", id, JSON.parse(line)]),
    end: async (id) => {
      calls.push(["end", id]);
      ended();
    },
    onRequest: (listener) => {
      request = listener;
      return () => (request = undefined);
    },
    onCancel: (listener) => {
      cancel = listener;
      return () => (cancel = undefined);
    },
  };
  return {
    calls,
    commands,
    /** Relays a request and waits until it has ended. */
    relay: (id: string, body: unknown) =>
      new Promise<void>((resolve) => {
        ended = resolve;
        request?.({ id, body });
      }),
    cancel: (id: string) => cancel?.(id),
    get listening() {
      return request !== undefined && cancel !== undefined;
    },
  };
}

async function services() {
  const { manager } = await startedManager([testModel("m1")]);
  const choice = new ModelRegistry({ has: () => false, modelToLoad: undefined, chatProvider: () => undefined });
  const chats = new ChatList(() => undefined, memoryConversationStore(), {}, { passages: passageTools });
  await chats.ready;
  return { models: manager, choice, chats };
}

afterEach(() => localStorage.clear());

describe("the phone bridge", () => {
  it("tells the backend the stored switch at install and off when removed", async () => {
    const bridge = fakeBridge();
    localStorage.setItem(PHONE_OFF_KEY, "1");
    const remove = installPhoneBridge(await services(), bridge.commands);
    expect(bridge.listening).toBe(true);
    remove();
    expect(bridge.listening).toBe(false);
    expect(bridge.calls).toEqual([
      ["enable", false],
      ["enable", false],
    ]);

    await setPhoneAllowed(true, bridge.commands);
    expect(localStorage.getItem(PHONE_OFF_KEY)).toBeNull();
    await setPhoneAllowed(false, bridge.commands);
    expect(localStorage.getItem(PHONE_OFF_KEY)).toBe("1");
    expect(bridge.calls.slice(2)).toEqual([
      ["enable", true],
      ["enable", false],
    ]);
  });

  it("answers each request with its lines, or the refusal line, and always ends it", async () => {
    const bridge = fakeBridge();
    installPhoneBridge(await services(), bridge.commands);
    await bridge.relay("r1", { call: "status" });
    await bridge.relay("r2", { call: "reboot" });
    await bridge.relay("r3", { call: "open", chatId: "chat-0001" });
    bridge.cancel("r1");
    expect(bridge.calls).toEqual([
      ["enable", true],
      ["send", "r1", expect.objectContaining({ models: [expect.objectContaining({ id: "m1" })], loaded: null })],
      ["end", "r1"],
      ["send", "r2", { error: NOT_UNDERSTOOD }],
      ["end", "r2"],
      ["send", "r3", { error: "That chat is no longer in the app." }],
      ["end", "r3"],
    ]);
  });
});

// The page's side of the phone bridge: it switches the backend's relay loop on or off as the user
// chose, answers each relayed request with the remote assistant calls, sends their lines back to
// the backend for posting, and stops a call's work when the phone gives up.

import { invoke, listen } from "../bridge";
import { errorText } from "../lib/errors";
import { readStored, removeStored, writeStored } from "../lib/storage";
import { check, remoteHandler, type RemoteServices } from "./remoteCalls";

/** "1" while the user has turned phone access off; anything else, or nothing, means on. */
export const PHONE_OFF_KEY = "vl.remote.off";
export const NOT_UNDERSTOOD = "The request was not understood. Update the app on your phone.";

/** The backend's side of the bridge. */
export interface BridgeCommands {
  enable(on: boolean): Promise<unknown>;
  send(id: string, line: string): Promise<unknown>;
  end(id: string): Promise<unknown>;
  onRequest(listener: (request: { id: string; body: unknown }) => void): () => void;
  onCancel(listener: (id: string) => void): () => void;
}

export const backendBridgeCommands: BridgeCommands = {
  enable: (on) => invoke("bridge_enable", { on }),
  send: (id, line) => invoke("bridge_send", { id, line }),
  end: (id) => invoke("bridge_end", { id }),
  onRequest: (listener) =>
    listen<unknown>("bridge-request", (payload) => {
      if (typeof payload !== "object" || payload === null) return;
      const { id, body } = payload as { id?: unknown; body?: unknown };
      if (typeof id === "string") listener({ id, body });
    }),
  onCancel: (listener) =>
    listen<unknown>("bridge-cancel", (id) => {
      if (typeof id === "string") listener(id);
    }),
};

function ignore(): void {
  // The relay loop handles delivery; a line or switch the backend cannot take is dropped.
}

/** Whether the user lets the phone use this computer; unreadable storage counts as yes. */
export function phoneAllowed(): boolean {
  return readStored(PHONE_OFF_KEY) !== "1";
}

/** Keeps the user's choice and switches the relay loop to it. */
export async function setPhoneAllowed(on: boolean, commands: BridgeCommands = backendBridgeCommands): Promise<void> {
  if (on) removeStored(PHONE_OFF_KEY);
  else writeStored(PHONE_OFF_KEY, "1");
  await commands.enable(on).catch(ignore);
}

/**
 * Answers relayed requests from now on and switches the relay loop to the user's choice. The
 * returned function switches the loop off and stops listening.
 */
export function installPhoneBridge(
  services: RemoteServices,
  commands: BridgeCommands = backendBridgeCommands,
): () => void {
  const handler = remoteHandler(services);
  const cancels = new Map<string, () => void>();

  async function answer(id: string, body: unknown): Promise<void> {
    // Each send waits for the one before, so that the lines reach the backend in order.
    let chain: Promise<unknown> = Promise.resolve();
    const send = (line: string) => {
      chain = chain.then(() => commands.send(id, line)).catch(ignore);
    };
    try {
      const call = check(body);
      if (call === undefined) throw new Error(NOT_UNDERSTOOD);
      await handler.run(call, send, (cancel) => {
        if (cancel) cancels.set(id, cancel);
        else cancels.delete(id);
      });
    } catch (error) {
      send(JSON.stringify({ error: errorText(error) }));
    } finally {
      await chain;
      await commands.end(id).catch(ignore);
    }
  }

  const stopRequests = commands.onRequest(({ id, body }) => void answer(id, body));
  const stopCancels = commands.onCancel((id) => cancels.get(id)?.());
  void commands.enable(phoneAllowed()).catch(ignore);
  return () => {
    void commands.enable(false).catch(ignore);
    stopRequests();
    stopCancels();
  };
}

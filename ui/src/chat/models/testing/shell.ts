// A stand-in for the desktop shell's command scheme that also streams channel messages, the way the
// backend's cloud_chat relays a reply: the page library runs unchanged, each command is answered by
// its handler here, and the handler's channel messages reach the page before the answer does.

import { vi } from "vitest";

export type Send = (channel: unknown, text: string) => void;
export type CommandHandler = (args: Record<string, unknown>, send: Send) => unknown;

export interface FakeShell {
  /** Every call made, in order: the command's name and its JSON arguments. */
  calls: { name: string; args: Record<string, unknown> }[];
  stop(): void;
}

// Delivered later, as the shell's evaluated scripts are.
function deliver(id: number, index: number, value: unknown): void {
  setTimeout(() => globalThis.__talvoriaIpc?.channel(id, index, value), 0);
}

/** Makes the page believe it runs in the shell; a handler's thrown text is the command's error. */
export function fakeShell(handlers: Record<string, CommandHandler>): FakeShell {
  const calls: FakeShell["calls"] = [];
  globalThis.__TALVORIA_SHELL__ = true;
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    const name = decodeURIComponent(url.replace(/^ipc:\/\/localhost\//, ""));
    const args = JSON.parse(String(init.body)) as Record<string, unknown>;
    calls.push({ name, args });
    const sent = new Map<number, number>();
    const send: Send = (channel, text) => {
      const id = (channel as { __channel: number }).__channel;
      const index = sent.get(id) ?? 0;
      sent.set(id, index + 1);
      deliver(id, index, text);
    };
    const headers = (contentType: string) => ({
      "Content-Type": contentType,
      "x-talvoria-channels": [...sent.entries()].map(([id, count]) => `${id}:${count}`).join(","),
    });
    const handler = handlers[name];
    if (!handler) return new Response(`Command ${name} not found`, { status: 400, headers: headers("text/plain") });
    try {
      const answer = await handler(args, send);
      return new Response(JSON.stringify(answer ?? null), { headers: headers("application/json") });
    } catch (error) {
      return new Response(String(error), { status: 400, headers: headers("text/plain") });
    }
  });
  return {
    calls,
    stop() {
      globalThis.__TALVORIA_SHELL__ = undefined;
      vi.unstubAllGlobals();
    },
  };
}

/** A promise with its resolve function, for handlers that wait for the test. */
export function gate<T = void>(): { promise: Promise<T>; open: (value: T) => void } {
  let open!: (value: T) => void;
  const promise = new Promise<T>((resolve) => (open = resolve));
  return { promise, open };
}

// A stand-in for the desktop shell's command scheme in component tests: the page library runs
// unchanged and its requests are answered here, command by command.

import { vi } from "vitest";

/** Answers one command from its arguments and its request headers (lower-case names). */
export type Handler = (args: unknown, headers: Record<string, string>) => unknown;

export interface FakeBackend {
  /** Every call made, in order: the command's name and its JSON arguments. */
  calls: { name: string; args: unknown }[];
  stop(): void;
}

/**
 * Makes the page believe it runs in the shell and answers each command with its handler: a
 * returned ArrayBuffer travels as raw bytes, anything else as JSON; a thrown text is the error.
 * A command without a handler fails as the shell does.
 */
export function fakeBackend(handlers: Record<string, Handler>): FakeBackend {
  const calls: FakeBackend["calls"] = [];
  globalThis.__TALVORIA_SHELL__ = true;
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    const name = decodeURIComponent(url.replace(/^ipc:\/\/localhost\//, ""));
    const args: unknown = typeof init.body === "string" ? JSON.parse(init.body) : init.body;
    calls.push({ name, args });
    const handler = handlers[name];
    if (!handler) return new Response(`Command ${name} not found`, { status: 400 });
    try {
      const headers = Object.fromEntries(new Headers(init.headers).entries());
      const answer = await handler(args, headers);
      if (answer instanceof ArrayBuffer) {
        return new Response(answer, { headers: { "Content-Type": "application/octet-stream" } });
      }
      return new Response(JSON.stringify(answer ?? null), { headers: { "Content-Type": "application/json" } });
    } catch (error) {
      return new Response(String(error), { status: 400 });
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

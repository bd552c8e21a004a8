// The backend's local API commands in small, for the tests of the settings and their page: a
// server slot that a start fills and a stop empties, ports that another program holds, a key in
// place of the keychain's, and a request log. Every call is recorded; a command named in `failing`
// fails with the backend's words.

import type { LocalApiCommands, LogEntry, Serving } from "../localApiSettings";

export class LocalApiStandIn implements LocalApiCommands {
  calls: string[] = [];
  /** Ports another program listens on. */
  busy = new Set<number>();
  failing = new Set<"key" | "log" | "clearLog">();
  server: Serving | undefined = undefined;
  entries: LogEntry[] = [];
  currentKey = "tv-" + "0".repeat(48);
  /** The most commands that ran at the same time. */
  mostAtOnce = 0;
  private atOnce = 0;
  private keysMade = 0;

  // Each command answers a turn later, as the real bridge does, so that overlapping calls show.
  private async run<T>(call: string, answer: () => T): Promise<T> {
    this.calls.push(call);
    this.atOnce += 1;
    this.mostAtOnce = Math.max(this.mostAtOnce, this.atOnce);
    try {
      await new Promise((resolve) => setTimeout(resolve, 0));
      return answer();
    } finally {
      this.atOnce -= 1;
    }
  }

  start = (port: number, cors: boolean) =>
    this.run(`start ${port}${cors ? " cors" : ""}`, () => {
      // A start always stops the server that ran first, even when it then fails.
      this.server = undefined;
      if (this.busy.has(port)) throw `Port ${port} is busy: another program uses it. Pick another port.`;
      this.server = { port, cors };
      return port;
    });

  stop = () =>
    this.run("stop", () => {
      this.server = undefined;
    });

  key = (regenerate: boolean) =>
    this.run(regenerate ? "new key" : "key", () => {
      if (this.failing.has("key")) throw "The key couldn't be saved in the keychain: the keyring is locked";
      if (regenerate) {
        this.keysMade += 1;
        this.currentKey = "tv-" + String(this.keysMade).padStart(48, "0");
      }
      return this.currentKey;
    });

  log = () =>
    this.run("log", () => {
      if (this.failing.has("log")) throw "poisoned lock: another task failed inside";
      return this.entries.map((entry) => ({ ...entry }));
    });

  clearLog = () =>
    this.run("clear log", () => {
      if (this.failing.has("clearLog")) throw "poisoned lock: another task failed inside";
      this.entries = [];
    });
}

/** A logged request; `at` is a fixed moment unless given. */
export function logEntry(change: Partial<LogEntry> = {}): LogEntry {
  return {
    at: Date.UTC(2026, 0, 5, 9, 30, 0),
    method: "GET",
    path: "/v1/models",
    model: null,
    status: 200,
    ms: 3,
    error: null,
    ...change,
  };
}

// The local API's settings as the user chose them, and the backend's server kept in step with
// them. The backend never starts the server by itself: this object starts it from the saved
// switch when the page starts, and starts, restarts or stops it after every change.

import { invoke } from "../bridge";
import { errorText } from "../lib/errors";
import { Service } from "../lib/service";
import { readStoredJson, writeStored } from "../lib/storage";

export const STORAGE_KEY = "vl.localApi";
export const DEFAULT_PORT = 47820;
export const LOWEST_PORT = 1024;
export const HIGHEST_PORT = 65535;

export interface LocalApiChoice {
  /** The server should run. */
  on: boolean;
  port: number;
  /** "Load models when asked": a request for a downloaded model that isn't running loads it. */
  jit: boolean;
  /** "Browser pages": web pages may call the API. */
  cors: boolean;
}

/** What a running server was started with. */
export interface Serving {
  port: number;
  cors: boolean;
}

/** One request in the server's log, oldest first as the backend keeps them. */
export interface LogEntry {
  /** Milliseconds since 1970 when the request was logged. */
  at: number;
  method: string;
  path: string;
  model: string | null;
  status: number;
  /** Milliseconds until the reply's head was ready. */
  ms: number;
  /** The status's reason for a failed request. */
  error: string | null;
}

/** The backend's local API commands. */
export interface LocalApiCommands {
  /** Starts (or restarts) the server; answers the port it listens on. */
  start(port: number, cors: boolean): Promise<number>;
  stop(): Promise<void>;
  /** The key, a new one when `regenerate` is true. */
  key(regenerate: boolean): Promise<string>;
  log(): Promise<LogEntry[]>;
  clearLog(): Promise<void>;
}

export const backendLocalApiCommands: LocalApiCommands = {
  start: (port, cors) => invoke<number>("local_api_start", { port, cors }),
  stop: () => invoke<null>("local_api_stop").then(() => undefined),
  key: (regenerate) => invoke<string>("local_api_key", { regenerate }),
  log: () => invoke<LogEntry[]>("local_api_log"),
  clearLog: () => invoke<null>("local_api_log_clear").then(() => undefined),
};

export function isValidPort(port: number): boolean {
  return Number.isInteger(port) && port >= LOWEST_PORT && port <= HIGHEST_PORT;
}

/**
 * The settings as stored: each field is read on its own, so one bad field never costs the others;
 * stored text that is not a JSON object gives every default.
 */
export function readChoice(stored: unknown): LocalApiChoice {
  const fields = typeof stored === "object" && stored !== null ? (stored as Record<string, unknown>) : {};
  const port = fields["port"];
  return {
    on: fields["on"] === true,
    port: typeof port === "number" && isValidPort(port) ? port : DEFAULT_PORT,
    jit: fields["jit"] !== false,
    cors: fields["cors"] === true,
  };
}

export class LocalApiSettings extends Service {
  saved: LocalApiChoice;
  /** What the server this object started runs with; absent while it is stopped. */
  serving: Serving | undefined = undefined;
  /** The last start or stop failure, kept until an application succeeds. */
  error: string | undefined = undefined;
  /** The key, once asked for. */
  key: string | undefined = undefined;
  /** The request log as last read. */
  log: LogEntry[] = [];

  // Applications run one after another, each after the one queued before it has settled.
  private queue: Promise<void> = Promise.resolve();
  // Log reads may overlap (the timer, a clear); only the newest one asked may set the list.
  private logAsked = 0;
  private logShown = 0;

  constructor(private readonly commands: LocalApiCommands) {
    super();
    this.saved = readChoice(readStoredJson(STORAGE_KEY));
  }

  /** The port the server listens on, absent while it is stopped. */
  get running(): number | undefined {
    return this.serving?.port;
  }

  /** Saves the change (a failure to store it only keeps it for this run) and applies the settings. */
  update(change: Partial<LocalApiChoice>): Promise<void> {
    this.saved = { ...this.saved, ...change };
    writeStored(STORAGE_KEY, JSON.stringify(this.saved));
    this.changed();
    return this.apply();
  }

  /** Brings the server in line with the saved settings, after the applications already queued. */
  apply(): Promise<void> {
    const next = this.queue.then(() => this.applyNow());
    this.queue = next;
    return next;
  }

  /**
   * Reads the key, or makes a new one; answers the failure's sentence to the view that asked, which
   * shows it there, or nothing when the key is shown.
   */
  async showKey(regenerate = false): Promise<string | undefined> {
    try {
      this.key = await this.commands.key(regenerate);
      return undefined;
    } catch (failure) {
      return errorText(failure);
    } finally {
      this.changed();
    }
  }

  /** Reads the log again; a failed read keeps the list shown. */
  async refreshLog(): Promise<void> {
    this.logAsked += 1;
    const asked = this.logAsked;
    try {
      const entries = await this.commands.log();
      if (asked > this.logShown) {
        this.logShown = asked;
        this.log = entries;
      }
    } catch {
      // The previous list stays: the next read will bring it up to date.
    }
    this.changed();
  }

  async clearLog(): Promise<void> {
    try {
      await this.commands.clearLog();
    } catch {
      // Reading the log again shows what is really there.
    }
    await this.refreshLog();
  }

  // Never rejects: every failure is kept in `error`, so the queue goes on after it.
  private async applyNow(): Promise<void> {
    const wanted: Serving | undefined = this.saved.on ? { port: this.saved.port, cors: this.saved.cors } : undefined;
    const serving = this.serving;
    const same =
      wanted === undefined
        ? serving === undefined
        : serving !== undefined && serving.port === wanted.port && serving.cors === wanted.cors;
    // A recorded failure makes every application try again, even with unchanged settings.
    if (same && this.error === undefined) return;
    try {
      if (wanted !== undefined) {
        const port = await this.commands.start(wanted.port, wanted.cors);
        this.serving = { port, cors: wanted.cors };
      } else {
        await this.commands.stop();
        this.serving = undefined;
      }
      this.error = undefined;
    } catch (failure) {
      this.serving = undefined;
      this.error = errorText(failure);
    }
    this.changed();
  }
}

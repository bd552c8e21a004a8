// The page's one store of connectors: the saved connections as the backend keeps them, each one's
// tool list and (for GitHub) repository names, and the state of the sign-in and add flows that the
// Connectors settings page shows.

import { errorText } from "../lib/errors";
import { forConnectors } from "../lib/links";
import { Service } from "../lib/service";
import { cancellableCall } from "../lib/stop";
import { readStoredJson, removeStored } from "../lib/storage";
import type { ConnectorBackend } from "./backend";
import type { generatedPreset } from "./customPreset";
import { readInstallEntry, type ServerEntry } from "./mcpJson";
import { connectionName, isCustom, slug } from "./names";
import type { ConnectorTools } from "./toolset";
import type { Connection, Launch, Preset, Probe, ServerCaller, ServerTool, Target } from "./types";

/** The account of every program the user added on this computer: the app's own label. */
const LOCAL_ACCOUNT = "this-computer";

/** The built-in connectors' ids; custom connectors may not take them as names. */
export const BUILT_IN_IDS: readonly string[] = ["github"];

/** Where an earlier version kept read-only flags: {"readOnly": ["{id}:{account}", …]}. */
export const LEGACY_KEY = "vl.connectors";

export const NAME_NEEDED = "Give it a name.";
export const nameTaken = (handle: string) => `Another connector is already called “@${handle}”. Choose another name.`;

const RISKY_OFF =
  ' Merging and deleting are turned off for this account: when asked, say the user can turn on "Allow merging and deleting" in Settings → Connectors.';

const DAY_MS = 86_400_000;
const MINUTE_MS = 60_000;

/** The key caches use for a connection. */
export function connectionKey(connection: Pick<Connection, "id" | "account">): string {
  return `${connection.id}:${connection.account}`;
}

interface Names {
  names: string[] | undefined;
  at: number;
}

// A custom connection's generated preset, kept while what it was made from stays the same.
interface CachedPreset {
  name: string;
  tools: ServerTool[];
  off: string;
  threshold: number;
  preset: Preset;
}

/** What a change answered, or why it failed as a sentence. */
export type Outcome<T> = { value: T } | { failure: string };

export interface ConnectorListOptions {
  /** The clock, in milliseconds; the name lists age by it. */
  now?: () => number;
}

export class ConnectorList extends Service {
  /** The saved connections, in the backend's order (added and reconnected ones at the end). */
  connections: Connection[] = [];
  /** The built-in connector whose browser sign-in runs, "custom" for a custom server's, or none. */
  connecting: string | undefined = undefined;
  /**
   * Why the list couldn't be read, the last browser sign-in failed, or an install link can't be
   * offered: what the store itself learnt. A failed change goes to the view that asked for it.
   */
  error: string | undefined = undefined;
  /** A custom server that finished its browser sign-in and now waits for a name. */
  signedIn: Probe | undefined = undefined;
  /** The server an install link offers, waiting for the user. */
  installing: ServerEntry | undefined = undefined;
  /** Counts the links read, offered or refused: each opens the page, and a new offer a fresh form. */
  linkCount = 0;
  /** Where the backend kept a saved list it couldn't read, until the user dismisses the notice. */
  setAside: string | undefined = undefined;

  private readonly toolLists = new Map<string, ServerTool[]>();
  private readonly nameLists = new Map<string, Names>();
  private readonly presets = new Map<string, CachedPreset>();
  /**
   * The presets of the built-in connectors, by id. They come with the code of the connector tools,
   * which loads with the first answer that asks for them, not with the page.
   */
  private builtIn: Record<string, Preset> = {};
  private readonly stops: Array<() => void> = [];
  private readonly now: () => number;

  constructor(
    private readonly backend: ConnectorBackend,
    options: ConnectorListOptions = {},
  ) {
    super();
    this.now = options.now ?? Date.now;
  }

  /** Listens to the backend, loads the connections, and then their tools and names in the background. */
  async init(): Promise<void> {
    this.stops.push(
      this.backend.onConnected((connection) => this.onConnected(connection)),
      this.backend.onConnectError((failure) => {
        this.connecting = undefined;
        this.error = failure.error;
        this.changed();
      }),
      this.backend.onSignedIn((probe) => {
        this.connecting = undefined;
        this.error = undefined;
        this.signedIn = probe;
        this.changed();
      }),
      this.backend.onInstallLink((link) => this.onInstallLink(link)),
    );
    let loaded = false;
    try {
      this.connections = await this.backend.list();
      loaded = true;
      // Asked after the list: reading it is what sets an unreadable one aside.
      this.setAside = (await this.backend.setAside()) ?? undefined;
    } catch (failure) {
      this.error = errorText(failure);
    }
    if (loaded) await this.migrateReadOnly();
    this.changed();
    for (const connection of this.connections) {
      void this.loadTools(connection);
      void this.loadNames(connection);
    }
  }

  /** Stops listening to the backend. */
  dispose(): void {
    this.stops.splice(0).forEach((stop) => stop());
  }

  /** The custom connections, oldest first. */
  get custom(): Connection[] {
    return this.connections
      .filter(isCustom)
      .sort((a, b) => a.connectedAt - b.connectedAt || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  }

  toolsOf(connection: Connection): ServerTool[] | undefined {
    return this.toolLists.get(connectionKey(connection));
  }

  /** The repository names last read for a connection, if any were. */
  namesOf(connection: Connection): string[] | undefined {
    return this.nameLists.get(connectionKey(connection))?.names;
  }

  allowsChanges(connection: Connection): boolean {
    return connection.readOnly !== true;
  }

  allowsRisky(connection: Connection): boolean {
    return this.allowsChanges(connection) && connection.allowRisky === true;
  }

  toolOn(connection: Connection, name: string): boolean {
    return !(connection.offTools ?? []).includes(name);
  }

  // ---- built-in connectors ------------------------------------------------------------------

  /**
   * Starts a built-in connector's browser sign-in; the backend reports the result by event. Answers
   * why it couldn't start, or nothing.
   */
  async connect(id: string): Promise<string | undefined> {
    return this.ran(async () => {
      this.connecting = id;
      this.error = undefined;
      this.changed();
      try {
        await this.backend.connect(id);
      } catch (failure) {
        this.connecting = undefined;
        throw failure;
      }
    });
  }

  /** Stops the running browser sign-in, of a built-in connector or of a custom server. */
  async cancelConnect(): Promise<string | undefined> {
    return this.ran(async () => {
      this.connecting = undefined;
      await this.backend.cancelConnect();
    });
  }

  /** Connects GitHub with a pasted token, on github.com or on an Enterprise host. */
  async connectToken(token: string, host?: string): Promise<string | undefined> {
    return this.ran(async () => {
      const connection = await this.backend.connectToken(token, host);
      this.added(connection, undefined, undefined);
    });
  }

  // ---- changes to a connection --------------------------------------------------------------

  async disconnect(connection: Connection): Promise<string | undefined> {
    return this.ran(async () => {
      await this.backend.disconnect(connection.id, connection.account);
      this.forget(connection);
    });
  }

  /** Removes every connection, as the backend lists them now, one after another. */
  async removeAll(): Promise<string | undefined> {
    return this.ran(async () => {
      const listed = await this.backend.list();
      for (const connection of listed) await this.backend.disconnect(connection.id, connection.account);
      this.connections = [];
      this.toolLists.clear();
      this.nameLists.clear();
      removeStored(LEGACY_KEY);
    });
  }

  async setAllowsChanges(connection: Connection, on: boolean): Promise<string | undefined> {
    return this.saved(() => this.backend.setReadOnly(connection.id, connection.account, !on));
  }

  async setAllowsRisky(connection: Connection, on: boolean): Promise<string | undefined> {
    return this.saved(() => this.backend.allowRisky(connection.id, connection.account, on));
  }

  async setToolOn(connection: Connection, name: string, on: boolean): Promise<string | undefined> {
    const off = (connection.offTools ?? []).filter((tool) => tool !== name);
    if (!on) off.push(name);
    return this.saved(() => this.backend.setToolsOff(connection.id, connection.account, off));
  }

  /** Renames a custom connection; a name another connector has is refused. */
  async rename(connection: Connection, name: string): Promise<string | undefined> {
    const problem = this.nameProblem(name, connection);
    if (problem !== undefined) return problem;
    return this.saved(() => this.backend.rename(connection.id, connection.account, name));
  }

  // ---- custom servers -----------------------------------------------------------------------

  /** Why a connector can't be called `name` (`except` being the one it replaces), or nothing. */
  nameProblem(name: string, except?: Connection): string | undefined {
    if (name.trim() === "") return NAME_NEEDED;
    const handle = slug(name);
    const exceptKey = except === undefined ? undefined : connectionKey(except);
    const taken =
      BUILT_IN_IDS.includes(handle) ||
      this.custom.some((other) => connectionKey(other) !== exceptKey && slug(connectionName(other)) === handle);
    return taken ? nameTaken(handle) : undefined;
  }

  /** Checks a server address (with a token when one is given). */
  async probe(url: string, token?: string): Promise<Outcome<Probe>> {
    this.signedIn = undefined;
    return this.attempt(() => this.backend.probe(url, token));
  }

  /** Starts a custom server's browser sign-in; its probe arrives as `signedIn`. */
  async signIn(url: string, clientId?: string, clientSecret?: string): Promise<string | undefined> {
    this.connecting = "custom";
    this.signedIn = undefined;
    this.error = undefined;
    return this.ran(async () => {
      try {
        await this.backend.signIn(url, clientId, clientSecret);
      } catch (failure) {
        this.connecting = undefined;
        throw failure;
      }
    });
  }

  /** Adds a checked server at an address, or reconnects `replacing` to it. */
  async addCustom(probe: Probe, name: string, replacing?: Connection): Promise<string | undefined> {
    return this.add(probe, name, replacing, () => this.backend.addCustom(name, probe.url, replacing?.id));
  }

  /** Starts a program on this computer and lists its tools. */
  async probeLocal(launch: Launch, replacing?: Connection): Promise<Outcome<Probe>> {
    return this.attempt(() => this.backend.probeLocal(launch, replacing?.id));
  }

  /** Stops the program that a check started and that was not added. */
  async cancelLocal(): Promise<string | undefined> {
    return this.ran(() => this.backend.cancelLocal());
  }

  /** Adds a checked program on this computer, or saves `replacing` with its new command. */
  async addLocal(probe: Probe, name: string, launch: Launch, replacing?: Connection): Promise<string | undefined> {
    return this.add(probe, name, replacing, () => this.backend.addLocal(name, launch, replacing?.id));
  }

  /** Drops the server an install link offered. */
  dismissInstall(): void {
    this.installing = undefined;
    this.changed();
  }

  /** Hides the notice of a list that couldn't be read; the kept copy stays. */
  async dismissSetAside(): Promise<string | undefined> {
    return this.ran(async () => {
      await this.backend.dismissSetAside();
      this.setAside = undefined;
    });
  }

  // ---- the assistant's view -----------------------------------------------------------------

  /**
   * The tools the assistant is offered for one connection; `generate` makes a custom server's from
   * its tool list (its code loads with the first answer that offers connector tools).
   */
  presetOf(connection: Connection, threshold: number, generate: typeof generatedPreset): Preset | undefined {
    if (!isCustom(connection)) return this.builtIn[connection.id];
    const tools = this.toolsOf(connection);
    if (tools === undefined) return undefined;
    const name = connectionName(connection);
    const off = (connection.offTools ?? []).join("\n");
    const key = connectionKey(connection);
    const cached = this.presets.get(key);
    if (
      cached &&
      cached.name === name &&
      cached.tools === tools &&
      cached.off === off &&
      cached.threshold === threshold
    ) {
      return cached.preset;
    }
    const on = tools.filter((tool) => this.toolOn(connection, tool.name));
    const preset = generate(slug(name), name, connection.url ?? "this computer", connection.id, on, threshold);
    this.presets.set(key, { name, tools, off, threshold, preset });
    return preset;
  }

  /** The connector tool set for one chat answer, with its guidance, or none. */
  async tools(
    message: string,
    local: boolean,
    contextTokens: number | undefined,
  ): Promise<{ tools: ConnectorTools; hint: string } | undefined> {
    const [{ githubPreset }, { SMALL_MODEL_TOOLS, connectorTools, isSmallModel }, presets] = await Promise.all([
      import("./github"),
      import("./toolset"),
      import("./customPreset"),
    ]);
    this.builtIn = { github: githubPreset };
    const threshold = isSmallModel(local, contextTokens) ? SMALL_MODEL_TOOLS : presets.TOOL_THRESHOLD;
    const targets: Target[] = [];
    for (const connection of this.connections) {
      this.refresh(connection);
      const preset = this.presetOf(connection, threshold, presets.generatedPreset);
      if (preset === undefined) continue;
      const custom = isCustom(connection);
      let offered = preset;
      if (!this.allowsChanges(connection)) {
        offered = { ...preset, tools: preset.tools.filter((tool) => tool.review === undefined) };
      } else if (!custom && !this.allowsRisky(connection)) {
        offered = { ...preset, tools: preset.tools.filter((tool) => !tool.risky), hint: preset.hint + RISKY_OFF };
      }
      const serverTools = this.toolsOf(connection);
      targets.push({
        preset: offered,
        account: connection.account,
        custom: custom && connection.account === LOCAL_ACCOUNT,
        login: connection.login,
        available: custom || serverTools === undefined ? undefined : new Set(serverTools.map((tool) => tool.name)),
        names: custom ? undefined : this.namesOf(connection),
        server: this.caller(connection),
      });
    }
    const set = connectorTools(message, targets, { local, contextTokens });
    return set && { tools: set, hint: set.hint() };
  }

  // Each call has a request id of its own, through which stopping the answer ends the call.
  private caller(connection: Connection): ServerCaller {
    return {
      call: async (name, args, signal) => {
        // A stopped answer starts no more calls (a tool's own run may make several).
        if (signal?.aborted) throw new Error("The answer was stopped.");
        return await cancellableCall(
          signal,
          (requestId) => this.backend.call(requestId, connection.id, connection.account, name, args),
          (requestId) => this.backend.cancelCall(requestId),
        );
      },
    };
  }

  /**
   * Starts the loads a connection's tools need before they are offered: its tool list when none is
   * held, its names when none were read or they are a day old.
   */
  refresh(connection: Connection): void {
    const key = connectionKey(connection);
    if (!this.toolLists.has(key)) void this.loadTools(connection);
    const names = this.nameLists.get(key);
    if (names === undefined || this.now() - names.at > DAY_MS) void this.loadNames(connection);
  }

  // ---- inside -------------------------------------------------------------------------------

  private onConnected(connection: Connection): void {
    this.connecting = undefined;
    this.error = undefined;
    this.placeAtEnd(connection);
    this.toolLists.delete(connectionKey(connection));
    this.nameLists.delete(connectionKey(connection));
    void this.loadTools(connection);
    void this.loadNames(connection);
    this.changed();
  }

  private onInstallLink(link: string): void {
    if (!forConnectors(link)) return;
    const entry = readInstallEntry(link);
    if ("problem" in entry) {
      this.error = entry.problem;
    } else {
      this.installing = entry;
    }
    this.linkCount += 1;
    this.changed();
  }

  // Sets the listed legacy read-only flags that are not set yet; the old key goes once all are set.
  private async migrateReadOnly(): Promise<void> {
    const stored = readStoredJson(LEGACY_KEY);
    if (typeof stored !== "object" || stored === null || !("readOnly" in stored)) return;
    const keys = (stored as { readOnly: unknown }).readOnly;
    if (!Array.isArray(keys)) return;
    let allSet = true;
    for (const key of keys) {
      const connection = this.connections.find((candidate) => connectionKey(candidate) === key);
      if (connection === undefined || connection.readOnly === true) continue;
      try {
        this.replace(await this.backend.setReadOnly(connection.id, connection.account, true));
      } catch {
        allSet = false;
      }
    }
    if (allSet) removeStored(LEGACY_KEY);
  }

  private has(key: string): boolean {
    return this.connections.some((connection) => connectionKey(connection) === key);
  }

  private async loadTools(connection: Connection): Promise<void> {
    const key = connectionKey(connection);
    try {
      const tools = await this.backend.tools(connection.id, connection.account, false);
      if (!this.has(key)) return;
      this.toolLists.set(key, tools);
      if (isCustom(connection)) this.changed();
    } catch {
      // The list is read again when the assistant next needs it.
    }
  }

  private async loadNames(connection: Connection): Promise<void> {
    const key = connectionKey(connection);
    const previous = this.nameLists.get(key)?.names;
    this.nameLists.set(key, { names: previous, at: this.now() });
    try {
      const names = await this.backend.names(connection.id, connection.account);
      if (this.has(key)) this.nameLists.set(key, { names, at: this.now() });
    } catch {
      // Count the old names as fresh for one more minute only, so that the next use retries soon.
      if (this.has(key)) this.nameLists.set(key, { names: previous, at: this.now() - DAY_MS + MINUTE_MS });
    }
  }

  private async add(
    probe: Probe,
    name: string,
    replacing: Connection | undefined,
    save: () => Promise<Connection>,
  ): Promise<string | undefined> {
    const problem = this.nameProblem(name, replacing);
    if (problem !== undefined) return problem;
    return this.ran(async () => {
      const connection = await save();
      this.added(connection, probe.tools, replacing);
      this.signedIn = undefined;
      this.installing = undefined;
    });
  }

  // A new or reconnected connection goes to the end of the list with fresh caches.
  private added(connection: Connection, tools: ServerTool[] | undefined, replacing: Connection | undefined): void {
    if (replacing !== undefined && connectionKey(replacing) !== connectionKey(connection)) this.forget(replacing);
    this.placeAtEnd(connection);
    const key = connectionKey(connection);
    this.nameLists.delete(key);
    if (tools !== undefined) {
      this.toolLists.set(key, tools);
    } else {
      this.toolLists.delete(key);
      void this.loadTools(connection);
      void this.loadNames(connection);
    }
  }

  private placeAtEnd(connection: Connection): void {
    const key = connectionKey(connection);
    this.connections = [...this.connections.filter((other) => connectionKey(other) !== key), connection];
  }

  private replace(connection: Connection): void {
    const key = connectionKey(connection);
    this.connections = this.connections.map((other) => (connectionKey(other) === key ? connection : other));
  }

  private forget(connection: Connection): void {
    const key = connectionKey(connection);
    this.connections = this.connections.filter((other) => connectionKey(other) !== key);
    this.toolLists.delete(key);
    this.nameLists.delete(key);
  }

  // A change whose answer is the saved connection.
  private saved(save: () => Promise<Connection>): Promise<string | undefined> {
    return this.ran(async () => {
      this.replace(await save());
    });
  }

  // A change that answers its failure's sentence, or nothing when it succeeded.
  private async ran(action: () => Promise<unknown>): Promise<string | undefined> {
    const outcome = await this.attempt(action);
    return "failure" in outcome ? outcome.failure : undefined;
  }

  // Every change runs here. Its failure is answered to the view that asked for it, which shows it
  // where the user acted; the store keeps none, so it shows on no other page and not after a return.
  private async attempt<T>(action: () => Promise<T>): Promise<Outcome<T>> {
    try {
      return { value: await action() };
    } catch (failure) {
      return { failure: errorText(failure) };
    } finally {
      this.changed();
    }
  }
}

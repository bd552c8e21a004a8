// The backend's connector commands kept in memory, for the store's and the page's tests: each
// command answers from the saved list and is recorded; a name in `failing` makes it fail.

import type { ConnectError, ConnectorBackend } from "../backend";
import type { Connection, Probe, ServerTool } from "../types";

export const readTool: ServerTool = { name: "search", description: "Finds things", inputSchema: {}, readOnly: true };

export class MemoryBackend implements ConnectorBackend {
  saved: Connection[];
  calls: string[] = [];
  failing = new Set<string>();
  names_: string[] = ["acme/site"];
  private handlers: Record<string, (value: never) => void> = {};

  constructor(saved: Connection[]) {
    this.saved = saved.map((connection) => ({ ...connection }));
  }

  private async run<T>(name: string, answer: () => T): Promise<T> {
    this.calls.push(name);
    await Promise.resolve();
    if (this.failing.has(name)) throw new Error(`The ${name} call failed.`);
    return answer();
  }

  private update(id: string, account: string, change: Partial<Connection>): Connection {
    const index = this.saved.findIndex((c) => c.id === id && c.account === account);
    if (index < 0) throw new Error("That connector isn't connected any more.");
    this.saved[index] = { ...this.saved[index]!, ...change };
    return { ...this.saved[index]! };
  }

  emit(event: "connected" | "error" | "signedIn" | "link", value: Connection | ConnectError | Probe | string): void {
    (this.handlers[event] as (value: unknown) => void)(value);
  }

  list = () => this.run("list", () => this.saved.map((c) => ({ ...c })));
  /** Where the backend kept a saved list it couldn't read. */
  setAsideKey: string | null = null;
  setAside = () => this.run("setAside", () => this.setAsideKey);
  dismissSetAside = () =>
    this.run("dismissSetAside", () => {
      this.setAsideKey = null;
    });
  connect = (id: string) => this.run(`connect ${id}`, () => undefined);
  cancelConnect = () => this.run("cancelConnect", () => undefined);
  disconnect = (id: string, account: string) =>
    this.run(`disconnect ${id}`, () => {
      this.saved = this.saved.filter((c) => !(c.id === id && c.account === account));
    });
  allowRisky = (id: string, account: string, allow: boolean) =>
    this.run("allowRisky", () => this.update(id, account, { allowRisky: allow }));
  tools = (id: string) => this.run(`tools ${id}`, () => [readTool]);
  names = (id: string) => this.run(`names ${id}`, () => [...this.names_]);
  call = () => this.run("call", () => ({ text: "", isError: false }));
  cancelCall = () => this.run("cancelCall", () => undefined);
  /** What a check answers: its needs and tools. */
  probed: { needs: string; tools: ServerTool[]; serverName?: string } = { needs: "ready", tools: [readTool] };
  probe = (url: string) => this.run("probe", () => ({ url, ...this.probed }));
  signIn = () => this.run("signIn", () => undefined);
  addCustom = (name: string, url: string, replace?: string) =>
    this.run("addCustom", () => {
      const connection: Connection = { id: replace ?? "c-00000000c3", account: "new", connectedAt: 30, url, name };
      this.saved = [...this.saved.filter((c) => c.id !== connection.id), connection];
      return { ...connection };
    });
  rename = (id: string, account: string, name: string) => this.run("rename", () => this.update(id, account, { name }));
  probeLocal = () => this.run("probeLocal", () => ({ url: "npx", ...this.probed }));
  cancelLocal = () => this.run("cancelLocal", () => undefined);
  addLocal = (name: string) =>
    this.run("addLocal", () => ({
      id: "c-00000000d4",
      account: "this-computer",
      connectedAt: 40,
      command: "npx",
      name,
    }));
  setReadOnly = (id: string, account: string, readOnly: boolean) =>
    this.run(`setReadOnly ${id}`, () => this.update(id, account, { readOnly }));
  setToolsOff = (id: string, account: string, off: string[]) =>
    this.run("setToolsOff", () => this.update(id, account, { offTools: off }));
  connectToken = () =>
    this.run("connectToken", () => ({ id: "github", account: "hubot", connectedAt: 50, byToken: true }));
  onConnected = (handler: (connection: Connection) => void) => this.on("connected", handler);
  onConnectError = (handler: (failure: ConnectError) => void) => this.on("error", handler);
  onSignedIn = (handler: (probe: Probe) => void) => this.on("signedIn", handler);
  onInstallLink = (handler: (link: string) => void) => this.on("link", handler);

  private on(event: string, handler: (value: never) => void) {
    this.handlers[event] = handler;
    return () => delete this.handlers[event];
  }
}

// The connector commands and events of the backend, one operation each, and the substitute that
// answers in a plain browser, where there is no backend: it lists nothing and refuses every change.

import { invoke, listen, type UnlistenFn } from "../bridge";
import { currentDeepLinks, onDeepLinks } from "../lib/links";
import type { CallResult, Connection, Launch, Probe, ServerTool } from "./types";

/** What "connector-connect-error" carries. */
export interface ConnectError {
  id: string;
  error: string;
}

export interface ConnectorBackend {
  list(): Promise<Connection[]>;
  /** Where a saved list that couldn't be read was kept, until dismissed; null when none was. */
  setAside(): Promise<string | null>;
  dismissSetAside(): Promise<void>;
  /** Starts a built-in connector's browser sign-in; the result arrives as an event. */
  connect(id: string): Promise<void>;
  cancelConnect(): Promise<void>;
  disconnect(id: string, account: string): Promise<void>;
  allowRisky(id: string, account: string, allow: boolean): Promise<Connection>;
  tools(id: string, account: string, refresh?: boolean): Promise<ServerTool[]>;
  names(id: string, account: string): Promise<string[]>;
  call(
    requestId: string,
    id: string,
    account: string,
    name: string,
    args: Record<string, unknown>,
  ): Promise<CallResult>;
  cancelCall(requestId: string): Promise<void>;
  probe(url: string, token?: string): Promise<Probe>;
  /** Starts a custom server's browser sign-in; the result arrives as an event. */
  signIn(url: string, clientId?: string, clientSecret?: string): Promise<void>;
  addCustom(name: string, url: string, replace?: string): Promise<Connection>;
  rename(id: string, account: string, name: string): Promise<Connection>;
  probeLocal(launch: Launch, replace?: string): Promise<Probe>;
  cancelLocal(): Promise<void>;
  addLocal(name: string, launch: Launch, replace?: string): Promise<Connection>;
  setReadOnly(id: string, account: string, readOnly: boolean): Promise<Connection>;
  setToolsOff(id: string, account: string, off: string[]): Promise<Connection>;
  connectToken(token: string, host?: string): Promise<Connection>;
  onConnected(handler: (connection: Connection) => void): UnlistenFn;
  onConnectError(handler: (failure: ConnectError) => void): UnlistenFn;
  onSignedIn(handler: (probe: Probe) => void): UnlistenFn;
  /** The links that started the app, then those of every later launch, one per call. */
  onInstallLink(handler: (link: string) => void): UnlistenFn;
}

const nothing = () => undefined;

export const desktopConnectorBackend: ConnectorBackend = {
  list: () => invoke<Connection[]>("connectors_list"),
  setAside: () => invoke<string | null>("connectors_set_aside"),
  dismissSetAside: () => invoke("connectors_set_aside_dismiss").then(nothing),
  connect: (id) => invoke("connector_connect", { id }).then(nothing),
  cancelConnect: () => invoke("connector_cancel_connect").then(nothing),
  disconnect: (id, account) => invoke("connector_disconnect", { id, account }).then(nothing),
  allowRisky: (id, account, allow) => invoke<Connection>("connector_allow_risky", { id, account, allow }),
  tools: (id, account, refresh = false) => invoke<ServerTool[]>("connector_tools", { id, account, refresh }),
  names: (id, account) => invoke<string[]>("connector_names", { id, account }),
  call: (requestId, id, account, name, args) =>
    invoke<CallResult>("connector_call", { requestId, id, account, name, arguments: args }),
  cancelCall: (requestId) => invoke("connector_call_cancel", { requestId }).then(nothing),
  probe: (url, token) => invoke<Probe>("connector_probe", { url, token: token ?? null }),
  signIn: (url, clientId, clientSecret) =>
    invoke("connector_sign_in", { url, clientId: clientId ?? null, clientSecret: clientSecret ?? null }).then(nothing),
  addCustom: (name, url, replace) =>
    invoke<Connection>("connector_add_custom", { name, url, replace: replace ?? null }),
  rename: (id, account, name) => invoke<Connection>("connector_rename", { id, account, name }),
  probeLocal: (launch, replace) =>
    invoke<Probe>("connector_probe_local", {
      command: launch.command,
      args: launch.args,
      env: launch.env,
      replace: replace ?? null,
    }),
  cancelLocal: () => invoke("connector_cancel_local").then(nothing),
  addLocal: (name, launch, replace) =>
    invoke<Connection>("connector_add_local", {
      name,
      command: launch.command,
      args: launch.args,
      env: launch.env,
      replace: replace ?? null,
    }),
  setReadOnly: (id, account, readOnly) => invoke<Connection>("connector_set_read_only", { id, account, readOnly }),
  setToolsOff: (id, account, off) => invoke<Connection>("connector_set_tools_off", { id, account, off }),
  connectToken: (token, host) => invoke<Connection>("connector_connect_token", { token, host: host ?? null }),
  onConnected: (handler) => listen<Connection>("connector-connected", handler),
  onConnectError: (handler) => listen<ConnectError>("connector-connect-error", handler),
  onSignedIn: (handler) => listen<Probe>("connector-signed-in", handler),
  onInstallLink: (handler) => {
    let stopped = false;
    void currentDeepLinks().then((links) => {
      if (!stopped) links.forEach((link) => handler(link));
    });
    const stop = onDeepLinks((links) => links.forEach((link) => handler(link)));
    return () => {
      stopped = true;
      stop();
    };
  },
};

export const DESKTOP_ONLY = "Connectors work in the desktop app.";

const refused = () => Promise.reject(new Error(DESKTOP_ONLY));
const noListener = (): UnlistenFn => () => {};

/** The bridge outside the app: every read answers empty, every change fails with one sentence. */
export const browserConnectorBackend: ConnectorBackend = {
  list: () => Promise.resolve([]),
  setAside: () => Promise.resolve(null),
  dismissSetAside: () => Promise.resolve(),
  connect: refused,
  cancelConnect: () => Promise.resolve(),
  disconnect: refused,
  allowRisky: refused,
  tools: () => Promise.resolve([]),
  names: () => Promise.resolve([]),
  call: refused,
  cancelCall: () => Promise.resolve(),
  probe: refused,
  signIn: refused,
  addCustom: refused,
  rename: refused,
  probeLocal: refused,
  cancelLocal: () => Promise.resolve(),
  addLocal: refused,
  setReadOnly: refused,
  setToolsOff: refused,
  connectToken: refused,
  onConnected: noListener,
  onConnectError: noListener,
  onSignedIn: noListener,
  onInstallLink: noListener,
};

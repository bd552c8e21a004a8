// The shapes shared by the connector store, the assistant's connector tool set and the built-in
// presets: the backend's records as the commands answer them, and a preset's tool definitions.

/** A saved connection, as `connectors_list` and the other connector commands answer it. */
export interface Connection {
  id: string;
  account: string;
  accountName?: string | undefined;
  connectedAt: number;
  allowRisky?: boolean | undefined;
  name?: string | undefined;
  url?: string | undefined;
  command?: string | undefined;
  args?: string[] | undefined;
  envNames?: string[] | undefined;
  readOnly?: boolean | undefined;
  offTools?: string[] | undefined;
  byToken?: boolean | undefined;
  host?: string | undefined;
  login?: string | undefined;
}

/** One tool a server lists. */
export interface ServerTool {
  name: string;
  title?: string | undefined;
  description: string;
  inputSchema: unknown;
  readOnly?: boolean | undefined;
  destructive?: boolean | undefined;
}

/** The result of checking a server address or a program on this computer. */
export interface Probe {
  url: string;
  /** "none", "oauth" or "token". */
  needs: string;
  tools: ServerTool[];
  /** The name a program on this computer gave itself, when it gave a usable one. */
  serverName?: string | undefined;
}

/** How a server on this computer is started. */
export interface Launch {
  command: string;
  args: string[];
  env: Record<string, string>;
}

/** What `connector_call` answers. */
export interface CallResult {
  text: string;
  structured?: unknown;
  isError: boolean;
}

/** Calls one tool of a connection's server; the signal ends the call. */
export interface ServerCaller {
  call(name: string, args: Record<string, unknown>, signal?: AbortSignal): Promise<CallResult>;
}

/** One field of a review card. */
export interface ReviewField {
  arg: string;
  label: string;
  optional?: boolean | undefined;
  readOnly?: boolean | undefined;
  multiline?: boolean | undefined;
  choices?: string[] | undefined;
  number?: boolean | undefined;
  list?: boolean | undefined;
  json?: boolean | undefined;
  /** Renders the value; the field is then read-only. */
  show?: ((value: unknown) => string) | undefined;
}

export interface Review {
  /** The confirm button's label. */
  confirm: string;
  fields: ReviewField[];
  note?: ((args: Record<string, unknown>) => string | undefined) | undefined;
}

/** The answer of a tool's own check: the arguments to use, or a refusal. */
export type CheckResult = { args: Record<string, unknown> } | { refused: string };

export interface ServerCall {
  name: string;
  args: Record<string, unknown>;
}

export interface RunContext {
  /** Calls the server, bound to the answer's cancellation. */
  call(name: string, args: Record<string, unknown>): Promise<CallResult>;
  /** Characters this call's result may take. */
  budget: number;
  account: string;
  /** The connection's login when it differs from the account (an Enterprise account is login@host). */
  login?: string | undefined;
}

/** What a tool's server calls are made for. */
export interface CallsContext {
  account: string;
  /** The connection's login when it differs from the account (an Enterprise account is login@host). */
  login?: string | undefined;
}

/** A tool the model sees, a checked layer over one or more server tools. */
export interface ToolDefinition {
  name: string;
  description: string;
  parameters: Record<string, unknown>;
  /** The server tool names it needs. */
  uses: string[];
  /** Runs without asking. */
  free?: boolean | undefined;
  /** Hidden unless merging and deleting are allowed. */
  risky?: boolean | undefined;
  check?: ((args: Record<string, unknown>) => CheckResult) | undefined;
  /** The step text. */
  describe?: ((args: Record<string, unknown>) => string) | undefined;
  calls?: ((args: Record<string, unknown>, context: CallsContext) => ServerCall[]) | undefined;
  run?: ((args: Record<string, unknown>, context: RunContext) => Promise<string | { refused: string }>) | undefined;
  review?: Review | undefined;
}

/** One connector as the assistant sees it. */
export interface Preset {
  /** The name's slug, or "github". */
  id: string;
  name: string;
  /** A short text of what it reaches. */
  about: string;
  tools: ToolDefinition[];
  /** Guidance for the model; "{account}" is filled in. */
  hint: string;
  /** The key part of remembered permissions. */
  permission?: string | undefined;
  /** Hint templates about repository names. */
  named?: string | undefined;
  listed?: string | undefined;
  /** Turns a server error into advice, or nothing. */
  explain?: ((error: string) => string | undefined) | undefined;
}

/** One connection offered to the assistant for a chat answer. */
export interface Target {
  preset: Preset;
  account: string;
  /**
   * A program the user added on this computer: its account is the app's own label
   * ("this-computer"), which the user never chose, so texts name the connector alone. A server
   * added by its address keeps the address the user gave as its account.
   */
  custom?: boolean | undefined;
  /** The connection's login, when it has one. */
  login?: string | undefined;
  /** The server's tool names, known for built-in presets. */
  available?: ReadonlySet<string> | undefined;
  /** Repository names ("owner/name"). */
  names?: readonly string[] | undefined;
  server: ServerCaller;
}

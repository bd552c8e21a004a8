// Settings → Connectors: GitHub, the MCP servers the user added, and the forms that add them by
// address, as a program on this computer, from a pasted mcp.json or from an "Add to" link. The
// connections and every check live in the store; the page holds only the forms' fields.

import { useState, type ReactNode } from "react";
import { askConfirm } from "../components/dialogs";
import { useBusyAction } from "../components/useBusyAction";
import { cutCodePoints } from "../lib/text";
import { useService } from "../lib/useService";
import { joinCommandLine, splitCommandLine } from "./commandLine";
import { mcpJsonReader, type ServerEntry } from "./mcpJson";
import { connectionName, slug, suggestedLocalName, suggestedRemoteName } from "./names";
import type { ConnectorList } from "./store";
import { CUSTOM, PAGE, PRESET, SETUP } from "./texts";
import type { Connection, Probe, ServerTool } from "./types";
import "./connectors.css";

const MAX_NAME = 40;
const MAX_VARIABLES = 64;
const SHOWN_TOOLS = 30;
const DESCRIPTION_LENGTH = 160;

type AddForm = "remote" | "local" | "import" | { server: ServerEntry };

export function ConnectorsPage({ connectors }: { connectors: ConnectorList }) {
  useService(connectors);
  const [adding, setAdding] = useState<AddForm | undefined>(undefined);
  const signingIn = connectors.connecting !== undefined;
  const installing = connectors.installing;

  return (
    <div className="page connectors-page">
      <h1>{PAGE.title}</h1>
      <p className="lead">{PAGE.lead}</p>

      {installing !== undefined && (
        <section className="card" aria-label={PAGE.fromLink(installing.name)}>
          <h2>{PAGE.fromLink(installing.name)}</h2>
          <p className="detail">{PAGE.fromLinkText}</p>
          <SetupForm
            key={connectors.linkCount}
            connectors={connectors}
            server={installing}
            fromLink
            onDone={() => connectors.dismissInstall()}
          />
        </section>
      )}

      <GitHubCard connectors={connectors} />

      {connectors.custom.map((connection) => (
        <CustomRow key={`${connection.id}:${connection.account}`} connectors={connectors} connection={connection} />
      ))}

      <section className="card" aria-label={PAGE.addTitle}>
        <h2>{PAGE.addTitle}</h2>
        <p className="detail">{PAGE.addText}</p>
        {adding === undefined ? (
          <div className="row">
            <button type="button" disabled={signingIn} onClick={() => setAdding("remote")}>
              {PAGE.byAddress}
            </button>
            <button type="button" className="ghost" disabled={signingIn} onClick={() => setAdding("local")}>
              {PAGE.onThisComputer}
            </button>
            <button type="button" className="ghost" disabled={signingIn} onClick={() => setAdding("import")}>
              {PAGE.importJson}
            </button>
          </div>
        ) : adding === "import" ? (
          <ImportForm onSetUp={(server) => setAdding({ server })} onCancel={() => setAdding(undefined)} />
        ) : (
          <SetupForm
            connectors={connectors}
            local={adding === "local"}
            server={typeof adding === "object" ? adding.server : undefined}
            onDone={() => setAdding(undefined)}
          />
        )}
      </section>

      {connectors.error !== undefined && (
        <p className="error-text" role="alert">
          {connectors.error}
        </p>
      )}

      <section className="card" aria-label={PAGE.privacyTitle}>
        <h2>{PAGE.privacyTitle}</h2>
        <p className="detail">{PAGE.privacy}</p>
      </section>
    </div>
  );
}

// ---- GitHub ---------------------------------------------------------------------------------

function GitHubCard({ connectors }: { connectors: ConnectorList }) {
  const accounts = connectors.connections.filter((connection) => connection.id === "github");
  const [tokenForm, setTokenForm] = useState(false);
  const name = PRESET.githubName;

  return (
    <section className="card" aria-label={name}>
      <div className="card-head">
        <h2>
          {name} {accounts.length > 0 && <span className="badge accent">{PRESET.connected}</span>}
        </h2>
      </div>
      <p className="detail">
        {PRESET.githubAbout}
        {PRESET.tryText}
        <em>{PRESET.exampleAsk}</em>
        {PRESET.or}
        <em>{PRESET.exampleComment}</em>
      </p>
      {accounts.map((connection) => (
        <GitHubAccount key={connection.account} connectors={connectors} connection={connection} />
      ))}
      {connectors.connecting === "github" ? (
        <div className="row">
          <span role="status">{PRESET.finishSignIn(name)}</span>
          <button type="button" className="ghost" onClick={() => void connectors.cancelConnect()}>
            {PAGE.cancel}
          </button>
        </div>
      ) : (
        <div className="row">
          <button
            type="button"
            disabled={connectors.connecting !== undefined}
            onClick={() => void connectors.connect("github")}
          >
            {accounts.length > 0 ? PRESET.connectAnother : PRESET.connect(name)}
          </button>
          {!tokenForm && (
            <button type="button" className="link" onClick={() => setTokenForm(true)}>
              {PRESET.useToken}
            </button>
          )}
        </div>
      )}
      {tokenForm && <TokenForm connectors={connectors} onClose={() => setTokenForm(false)} />}
    </section>
  );
}

function GitHubAccount({ connectors, connection }: { connectors: ConnectorList; connection: Connection }) {
  const changes = connectors.allowsChanges(connection);
  const disconnect = async () => {
    if (
      await askConfirm(PRESET.confirmDisconnect(PRESET.githubName, connection.account), PRESET.disconnect, PRESET.keep)
    ) {
      await connectors.disconnect(connection);
    }
  };
  return (
    <div className="connector-account">
      <div className="card-head">
        <span>
          <strong>@{connection.login ?? connection.account}</strong>
          {connection.accountName !== undefined && ` · ${connection.accountName}`}
          {connection.host !== undefined
            ? PRESET.enterprise(connection.host)
            : connection.byToken
              ? PRESET.byToken
              : ""}
        </span>
        <button type="button" className="small-btn ghost" onClick={() => void disconnect()}>
          {PRESET.disconnect}
        </button>
      </div>
      <div className="switches">
        <label className="switch">
          <input
            type="checkbox"
            checked={changes}
            onChange={(event) => void connectors.setAllowsChanges(connection, event.target.checked)}
          />
          <span>{PRESET.allowChanges}</span>
        </label>
        <label className="switch">
          <input
            type="checkbox"
            checked={connectors.allowsRisky(connection)}
            disabled={!changes}
            onChange={(event) => void connectors.setAllowsRisky(connection, event.target.checked)}
          />
          <span>{PRESET.allowRisky}</span>
        </label>
      </div>
    </div>
  );
}

function TokenForm({ connectors, onClose }: { connectors: ConnectorList; onClose: () => void }) {
  const [token, setToken] = useState("");
  const [host, setHost] = useState("");
  const [busy, run] = useBusyAction();
  const connect = () =>
    run(async () => {
      if (await connectors.connectToken(token, host.trim() === "" ? undefined : host.trim())) onClose();
    });
  return (
    <form
      className="connector-form"
      onSubmit={(event) => {
        event.preventDefault();
        if (token.trim() !== "") connect();
      }}
    >
      <Field label={PRESET.tokenLabel} help={PRESET.tokenHelp}>
        <input type="password" autoComplete="off" value={token} onChange={(event) => setToken(event.target.value)} />
      </Field>
      <Field label={PRESET.hostLabel} help={PRESET.hostHelp}>
        <input
          type="text"
          spellCheck={false}
          placeholder={PRESET.hostPlaceholder}
          value={host}
          onChange={(event) => setHost(event.target.value)}
        />
      </Field>
      <div className="row">
        <button type="submit" disabled={busy || token.trim() === ""}>
          {busy ? PRESET.checking : PRESET.connectToken}
        </button>
        <button type="button" className="ghost" onClick={onClose}>
          {PAGE.cancel}
        </button>
      </div>
    </form>
  );
}

// ---- custom connectors ----------------------------------------------------------------------

function CustomRow({ connectors, connection }: { connectors: ConnectorList; connection: Connection }) {
  const [renaming, setRenaming] = useState<string | undefined>(undefined);
  const [editing, setEditing] = useState(false);
  const [busy, run] = useBusyAction();
  const name = connectionName(connection);
  const tools = connectors.toolsOf(connection);
  const local = connection.command !== undefined;

  const remove = async () => {
    if (await askConfirm(CUSTOM.confirmRemove(name), CUSTOM.remove, CUSTOM.keep))
      await connectors.disconnect(connection);
  };

  return (
    <section className="card connector-row" aria-label={name}>
      <div className="card-head">
        {renaming === undefined ? (
          <>
            <strong>{name}</strong>
            <button type="button" className="small-btn ghost" onClick={() => setRenaming(name)}>
              {CUSTOM.rename}
            </button>
          </>
        ) : (
          <form
            className="connector-rename"
            onSubmit={(event) => {
              event.preventDefault();
              if (renaming.trim() === "") return;
              run(async () => {
                if (await connectors.rename(connection, renaming)) setRenaming(undefined);
              });
            }}
          >
            <input
              type="text"
              aria-label={CUSTOM.newName}
              maxLength={MAX_NAME}
              autoFocus
              value={renaming}
              onChange={(event) => setRenaming(event.target.value)}
            />
            <button type="submit" className="small-btn" disabled={busy || renaming.trim() === ""}>
              {CUSTOM.save}
            </button>
            <button type="button" className="small-btn ghost" onClick={() => setRenaming(undefined)}>
              {PAGE.cancel}
            </button>
          </form>
        )}
      </div>
      <p className="detail">
        {local ? (
          <>
            {CUSTOM.onThisComputer}
            <code>{joinCommandLine(connection.command ?? "", connection.args ?? [])}</code>
          </>
        ) : (
          connection.url
        )}
        {tools !== undefined && CUSTOM.toolCount(tools.length)}
      </p>
      <div className="switches">
        <label className="switch">
          <input
            type="checkbox"
            checked={connectors.allowsChanges(connection)}
            onChange={(event) => void connectors.setAllowsChanges(connection, event.target.checked)}
          />
          <span>{CUSTOM.allowChanges}</span>
        </label>
      </div>
      {tools !== undefined && tools.length > 0 && (
        <ToolSwitches connectors={connectors} connection={connection} tools={tools} />
      )}
      {editing ? (
        <SetupForm connectors={connectors} replacing={connection} onDone={() => setEditing(false)} />
      ) : (
        <div className="row">
          <button
            type="button"
            className="small-btn ghost"
            disabled={connectors.connecting !== undefined}
            onClick={() => setEditing(true)}
          >
            {local ? CUSTOM.edit : CUSTOM.reconnect}
          </button>
          <button type="button" className="small-btn ghost" onClick={() => void remove()}>
            {CUSTOM.remove}
          </button>
        </div>
      )}
    </section>
  );
}

function ToolSwitches({
  connectors,
  connection,
  tools,
}: {
  connectors: ConnectorList;
  connection: Connection;
  tools: ServerTool[];
}) {
  const on = tools.filter((tool) => connectors.toolOn(connection, tool.name)).length;
  return (
    <details className="connector-tools">
      <summary>{on === tools.length ? CUSTOM.toolsAllOn(tools.length) : CUSTOM.toolsSomeOn(on, tools.length)}</summary>
      <div className="switches">
        {tools.map((tool) => (
          <label key={tool.name} className="switch">
            <input
              type="checkbox"
              checked={connectors.toolOn(connection, tool.name)}
              onChange={(event) => void connectors.setToolOn(connection, tool.name, event.target.checked)}
            />
            <ToolName tool={tool} />
          </label>
        ))}
      </div>
    </details>
  );
}

function ToolName({ tool }: { tool: ServerTool }) {
  return (
    <span>
      <strong>{tool.title ?? tool.name}</strong> · {tool.readOnly ? CUSTOM.reads : CUSTOM.changes}
    </span>
  );
}

// ---- setting up a server ----------------------------------------------------------------------

interface SetupProps {
  connectors: ConnectorList;
  /** The server offered by a link or found in a pasted mcp.json. */
  server?: ServerEntry | undefined;
  /** The connector this form reconnects or edits. */
  replacing?: Connection | undefined;
  /** An empty form for a program on this computer. */
  local?: boolean | undefined;
  fromLink?: boolean | undefined;
  onDone: () => void;
}

function SetupForm(props: SetupProps) {
  const local = props.server?.kind === "local" || props.replacing?.command !== undefined || props.local === true;
  return local ? <LocalForm {...props} /> : <RemoteForm {...props} />;
}

function Field({ label, help, children }: { label: string; help?: ReactNode; children: ReactNode }) {
  return (
    <label className="field">
      <span>{label}</span>
      {children}
      {help !== undefined && <span className="muted">{help}</span>}
    </label>
  );
}

function ToolList({ tools }: { tools: ServerTool[] }) {
  if (tools.length === 0) return <p className="muted">{SETUP.noTools}</p>;
  const rest = tools.length - SHOWN_TOOLS;
  return (
    <ul className="connector-tool-list">
      {tools.slice(0, SHOWN_TOOLS).map((tool) => {
        const line = cutCodePoints((tool.description ?? "").split("\n")[0]!.trim(), DESCRIPTION_LENGTH);
        return (
          <li key={tool.name}>
            <ToolName tool={tool} />
            {line !== "" && <span className="muted"> · {line}</span>}
          </li>
        );
      })}
      {rest > 0 && <li className="muted">{SETUP.more(rest)}</li>}
    </ul>
  );
}

// The name field of a checked server, with the name's problem or its mention as help.
function NameField({
  connectors,
  name,
  setName,
  fallback,
  replacing,
}: {
  connectors: ConnectorList;
  name: string;
  setName: (name: string) => void;
  fallback: string;
  replacing: Connection | undefined;
}) {
  const chosen = name.trim() === "" ? fallback : name.trim();
  const problem = connectors.nameProblem(chosen, replacing);
  return (
    <Field label={SETUP.name} help={problem ?? SETUP.nameHint(slug(chosen))}>
      <input
        type="text"
        maxLength={MAX_NAME}
        placeholder={fallback}
        value={name}
        onChange={(event) => setName(event.target.value)}
      />
    </Field>
  );
}

/** The tools a check found, the connector's name and the button that adds it. */
function FoundTools({
  source,
  tools,
  addLabel,
  adding,
  onAdd,
  cancel,
  ...naming
}: {
  /** Where the tools came from: the words after the count. */
  source: ReactNode;
  tools: ServerTool[];
  addLabel: string;
  adding: boolean;
  onAdd: () => void;
  cancel: ReactNode;
} & Parameters<typeof NameField>[0]) {
  const { connectors, name, fallback, replacing } = naming;
  return (
    <>
      <p>
        {SETUP.tools(tools.length)}
        {source}:
      </p>
      <ToolList tools={tools} />
      <NameField {...naming} />
      <div className="row">
        <button
          type="button"
          disabled={adding || connectors.nameProblem(name.trim() || fallback, replacing) !== undefined}
          onClick={onAdd}
        >
          {addLabel}
        </button>
        {cancel}
      </div>
    </>
  );
}

interface Variable {
  key: number;
  name: string;
  value: string;
  /** Kept with the connector being edited: an empty value keeps it. */
  saved: boolean;
}

function startingVariables(server: ServerEntry | undefined, replacing: Connection | undefined): Variable[] {
  if (replacing !== undefined) {
    return (replacing.envNames ?? []).map((name, key) => ({ key, name, value: "", saved: true }));
  }
  if (server?.kind === "local") {
    return Object.entries(server.env).map(([name, value], key) => ({ key, name, value, saved: false }));
  }
  return [];
}

function LocalForm({ connectors, server, replacing, fromLink, onDone }: SetupProps) {
  const [line, setLine] = useState(() =>
    replacing?.command !== undefined
      ? joinCommandLine(replacing.command, replacing.args ?? [])
      : server?.kind === "local"
        ? joinCommandLine(server.command, server.args)
        : "",
  );
  const [variables, setVariables] = useState(() => startingVariables(server, replacing));
  const [nextKey, setNextKey] = useState(() => variables.length);
  const [checked, setChecked] = useState<Probe | undefined>(undefined);
  const [name, setName] = useState(() => (replacing !== undefined ? connectionName(replacing) : (server?.name ?? "")));
  const [checking, runCheck] = useBusyAction();
  const [adding, runAdd] = useBusyAction();

  const launchOf = () => {
    const { command, args } = splitCommandLine(line);
    const env: Record<string, string> = {};
    for (const variable of variables) if (variable.name.trim() !== "") env[variable.name.trim()] = variable.value;
    return { command, args, env };
  };
  const { command, args } = splitCommandLine(line);
  const fallback = suggestedLocalName(command, args);

  // What was checked is what is added: any edit asks for a new check.
  const editVariables = (change: (rows: Variable[]) => Variable[]) => {
    setVariables(change);
    setChecked(undefined);
  };
  const editVariable = (key: number, change: Partial<Variable>) =>
    editVariables((rows) => rows.map((row) => (row.key === key ? { ...row, ...change } : row)));
  const missing = variables
    .filter((variable) => variable.name.trim() !== "" && variable.value === "" && !variable.saved)
    .map((variable) => variable.name.trim());

  const check = () =>
    runCheck(async () => {
      const probe = await connectors.probeLocal(launchOf(), replacing);
      if (probe === undefined) return;
      setChecked(probe);
      if (name.trim() === "") setName(fallback);
    });
  const add = () =>
    runAdd(async () => {
      if (checked === undefined) return;
      const chosen = name.trim() === "" ? fallback : name.trim();
      if (await connectors.addLocal(checked, chosen, launchOf(), replacing)) onDone();
    });
  const cancel = () => {
    void connectors.cancelLocal();
    onDone();
  };

  return (
    <div className="connector-form">
      <p className="notice" role="note">
        {fromLink ? SETUP.linkNote : ""}
        {SETUP.localNote}
        {replacing !== undefined ? "" : SETUP.readFirst}.
      </p>
      <Field label={SETUP.command} help={SETUP.commandHelp}>
        <input
          type="text"
          spellCheck={false}
          placeholder={SETUP.commandPlaceholder}
          value={line}
          onChange={(event) => {
            setLine(event.target.value);
            setChecked(undefined);
          }}
        />
      </Field>
      <fieldset className="connector-env">
        <legend>{SETUP.environment}</legend>
        {variables.map((variable) => (
          <div key={variable.key} className="connector-variable">
            <input
              type="text"
              spellCheck={false}
              aria-label={SETUP.variableName}
              placeholder={SETUP.variablePlaceholder}
              value={variable.name}
              onChange={(event) => editVariable(variable.key, { name: event.target.value })}
            />
            <input
              type="password"
              autoComplete="off"
              aria-label={SETUP.valueOf(variable.name.trim())}
              placeholder={variable.saved ? SETUP.savedValue : SETUP.value}
              value={variable.value}
              onChange={(event) => editVariable(variable.key, { value: event.target.value })}
            />
            <button
              type="button"
              className="small-btn ghost"
              aria-label={SETUP.removeVariable(variable.name.trim())}
              onClick={() => editVariables((rows) => rows.filter((row) => row.key !== variable.key))}
            >
              {CUSTOM.remove}
            </button>
          </div>
        ))}
        <button
          type="button"
          className="link"
          disabled={variables.length >= MAX_VARIABLES}
          onClick={() => {
            editVariables((rows) => [...rows, { key: nextKey, name: "", value: "", saved: false }]);
            setNextKey((key) => key + 1);
          }}
        >
          {SETUP.addVariable}
        </button>
        {missing.length > 0 && <p className="muted">{SETUP.fillIn(missing)}</p>}
      </fieldset>
      {checked === undefined ? (
        <div className="row">
          <button type="button" disabled={checking || command === ""} onClick={check}>
            {checking ? SETUP.starting : SETUP.check}
          </button>
          <button type="button" className="ghost" onClick={cancel}>
            {PAGE.cancel}
          </button>
        </div>
      ) : (
        <FoundTools
          source={
            <>
              {SETUP.from}
              <code>{line.trim()}</code>
            </>
          }
          tools={checked.tools}
          addLabel={replacing !== undefined ? SETUP.save : SETUP.add}
          adding={adding}
          onAdd={add}
          cancel={
            <button type="button" className="ghost" onClick={cancel}>
              {PAGE.cancel}
            </button>
          }
          connectors={connectors}
          name={name}
          setName={setName}
          fallback={fallback}
          replacing={replacing}
        />
      )}
    </div>
  );
}

function hostOf(address: string): string {
  try {
    return new URL(address).host;
  } catch {
    return address;
  }
}

function RemoteForm({ connectors, server, replacing, onDone }: SetupProps) {
  const [address, setAddress] = useState(
    () => replacing?.url ?? (server?.kind === "remote" ? server.url : undefined) ?? "",
  );
  const [token, setToken] = useState(() => (server?.kind === "remote" ? (server.token ?? "") : ""));
  const [clientId, setClientId] = useState("");
  const [secret, setSecret] = useState("");
  const [checked, setChecked] = useState<Probe | undefined>(undefined);
  const [name, setName] = useState(() => (replacing !== undefined ? connectionName(replacing) : (server?.name ?? "")));
  const [checking, runCheck] = useBusyAction();
  const [adding, runAdd] = useBusyAction();

  const signingIn = connectors.connecting !== undefined;
  const signedIn = connectors.signedIn;
  const ready =
    checked === undefined
      ? undefined
      : signedIn !== undefined && signedIn.url === checked.url
        ? signedIn
        : checked.needs === "ready"
          ? checked
          : undefined;
  const fallback = suggestedRemoteName(address.trim());

  const check = (withToken: string) =>
    runCheck(async () => {
      const probe = await connectors.probe(address.trim(), withToken.trim() === "" ? undefined : withToken.trim());
      if (probe === undefined) return;
      setChecked(probe);
      if (name.trim() === "") setName(fallback);
    });
  const signIn = (id?: string, clientSecret?: string) => {
    if (checked !== undefined) void connectors.signIn(checked.url, id, clientSecret);
  };
  const add = () =>
    runAdd(async () => {
      if (ready === undefined) return;
      const chosen = name.trim() === "" ? fallback : name.trim();
      if (await connectors.addCustom(ready, chosen, replacing)) onDone();
    });
  const cancelButton = (
    <button type="button" className="ghost" onClick={onDone}>
      {PAGE.cancel}
    </button>
  );

  const clientIdPart = (
    <div className="connector-way">
      <Field label={SETUP.clientId} help={SETUP.clientIdHelp}>
        <input type="text" spellCheck={false} value={clientId} onChange={(event) => setClientId(event.target.value)} />
      </Field>
      <Field label={SETUP.clientSecret}>
        <input type="password" autoComplete="off" value={secret} onChange={(event) => setSecret(event.target.value)} />
      </Field>
      <div className="row">
        <button
          type="button"
          disabled={clientId.trim() === "" || signingIn}
          onClick={() => signIn(clientId.trim(), secret.trim() === "" ? undefined : secret.trim())}
        >
          {SETUP.signInBrowser}
        </button>
      </div>
    </div>
  );
  const tokenPart = (
    <div className="connector-way">
      <Field label={SETUP.accessToken} help={SETUP.accessTokenHelp}>
        <input type="password" autoComplete="off" value={token} onChange={(event) => setToken(event.target.value)} />
      </Field>
      <div className="row">
        <button type="button" disabled={checking || token.trim() === ""} onClick={() => check(token)}>
          {SETUP.checkToken}
        </button>
      </div>
    </div>
  );

  let step: ReactNode;
  if (checked === undefined) {
    step = (
      <div className="row">
        <button type="button" disabled={checking || address.trim() === ""} onClick={() => check(token)}>
          {checking ? SETUP.checking : SETUP.check}
        </button>
        {cancelButton}
      </div>
    );
  } else if (ready !== undefined) {
    step = (
      <FoundTools
        source={
          <>
            {SETUP.on}
            {hostOf(ready.url)}
          </>
        }
        tools={ready.tools}
        addLabel={replacing !== undefined ? SETUP.reconnect : SETUP.add}
        adding={adding}
        onAdd={add}
        cancel={cancelButton}
        connectors={connectors}
        name={name}
        setName={setName}
        fallback={fallback}
        replacing={replacing}
      />
    );
  } else if (connectors.connecting === "custom") {
    step = (
      <div className="row">
        <span role="status">{SETUP.finishSignIn}</span>
        <button type="button" className="ghost" onClick={() => void connectors.cancelConnect()}>
          {PAGE.cancel}
        </button>
      </div>
    );
  } else if (checked.needs === "signIn") {
    step = (
      <>
        <p>{SETUP.needsSignIn}</p>
        <div className="row">
          <button type="button" disabled={signingIn} onClick={() => signIn()}>
            {SETUP.signInBrowser}
          </button>
          {cancelButton}
        </div>
        <details className="connector-other-ways">
          <summary>{SETUP.otherWays}</summary>
          {clientIdPart}
          {tokenPart}
        </details>
      </>
    );
  } else if (checked.needs === "clientId") {
    step = (
      <>
        <p>{SETUP.needsClientId}</p>
        {clientIdPart}
        {tokenPart}
        <div className="row">{cancelButton}</div>
      </>
    );
  } else {
    step = (
      <>
        <p>{SETUP.needsToken}</p>
        {tokenPart}
        <div className="row">{cancelButton}</div>
      </>
    );
  }

  return (
    <div className="connector-form">
      <Field label={SETUP.address} help={replacing !== undefined ? SETUP.reconnectHelp : SETUP.addressHelp}>
        <input
          type="url"
          spellCheck={false}
          placeholder={SETUP.addressPlaceholder}
          value={address}
          disabled={checking || signingIn || replacing !== undefined}
          onChange={(event) => {
            setAddress(event.target.value);
            setChecked(undefined);
          }}
        />
      </Field>
      {step}
    </div>
  );
}

// ---- import -------------------------------------------------------------------------------------

function ImportForm({ onSetUp, onCancel }: { onSetUp: (server: ServerEntry) => void; onCancel: () => void }) {
  const [text, setText] = useState("");
  const read = text.trim() === "" ? undefined : mcpJsonReader(text);
  return (
    <div className="connector-form">
      <Field label={SETUP.importLabel} help={SETUP.importHelp}>
        <textarea
          rows={8}
          spellCheck={false}
          placeholder={SETUP.importPlaceholder}
          value={text}
          onChange={(event) => setText(event.target.value)}
        />
      </Field>
      {read !== undefined && read.servers.length > 0 && (
        <ul className="connector-import">
          {read.servers.map((server, index) => (
            <li key={index}>
              <span>
                <strong>{server.name}</strong> ·{" "}
                {server.kind === "local" ? SETUP.runs(joinCommandLine(server.command, server.args)) : server.url}
                {server.missing.length > 0 && SETUP.needs(server.missing)}
              </span>
              <button type="button" className="small-btn" onClick={() => onSetUp(server)}>
                {SETUP.setUp}
              </button>
            </li>
          ))}
        </ul>
      )}
      {read !== undefined && read.problems.length > 0 && (
        <ul className="connector-problems">
          {read.problems.map((problem, index) => (
            <li key={index} className="muted">
              {problem}
            </li>
          ))}
        </ul>
      )}
      <div className="row">
        <button type="button" className="ghost" onClick={onCancel}>
          {PAGE.cancel}
        </button>
      </div>
    </div>
  );
}

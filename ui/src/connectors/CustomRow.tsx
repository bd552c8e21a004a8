// One connector the user added, on the Connectors page: its state, its tools and what can be done with it.

import { useState } from "react";
import { askConfirm } from "../components/dialogs";
import { useBusyAction } from "../components/useBusyAction";
import { joinCommandLine } from "./commandLine";
import { ToolName, MAX_NAME } from "./connectorFields";
import { connectionName } from "./names";
import { usePageAttempt } from "./pageAction";
import { SetupForm } from "./SetupForm";
import type { ConnectorList } from "./store";
import { CUSTOM, PAGE } from "./texts";
import type { Connection, ServerTool } from "./types";

export function CustomRow({ connectors, connection }: { connectors: ConnectorList; connection: Connection }) {
  const [editing, setEditing] = useState(false);
  const name = connectionName(connection);
  const tools = connectors.toolsOf(connection);
  const local = connection.command !== undefined;
  const attempt = usePageAttempt();

  const remove = async () => {
    if (await askConfirm(CUSTOM.confirmRemove(name), CUSTOM.remove, CUSTOM.keep))
      await attempt(() => connectors.disconnect(connection));
  };

  return (
    <section className="card connector-row" aria-label={name}>
      <RowHead connectors={connectors} connection={connection} name={name} />
      <p className="detail">
        <ConnectionLine connection={connection} />
        {tools !== undefined && CUSTOM.toolCount(tools.length)}
      </p>
      <div className="switches">
        <label className="switch">
          <input
            type="checkbox"
            checked={connectors.allowsChanges(connection)}
            onChange={(event) => void attempt(() => connectors.setAllowsChanges(connection, event.target.checked))}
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

interface RowHeadProps {
  connectors: ConnectorList;
  connection: Connection;
  name: string;
}

/** The connector's name, which Rename turns into a field to change it. */
function RowHead({ connectors, connection, name }: RowHeadProps) {
  const [renaming, setRenaming] = useState<string | undefined>(undefined);
  const [busy, run] = useBusyAction();
  const attempt = usePageAttempt();
  return (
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
              if (await attempt(() => connectors.rename(connection, renaming))) setRenaming(undefined);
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
  );
}

/** Where the connector runs: the command on this computer, or the server's address. */
function ConnectionLine({ connection }: { connection: Connection }) {
  if (connection.command === undefined) return connection.url ?? null;
  return (
    <>
      {CUSTOM.onThisComputer}
      <code>{joinCommandLine(connection.command ?? "", connection.args ?? [])}</code>
    </>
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
  const attempt = usePageAttempt();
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
              onChange={(event) =>
                void attempt(() => connectors.setToolOn(connection, tool.name, event.target.checked))
              }
            />
            <ToolName tool={tool} />
          </label>
        ))}
      </div>
    </details>
  );
}

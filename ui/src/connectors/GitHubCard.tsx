// The GitHub card of the Connectors page: the connected accounts, and the way to connect one.

import { useState } from "react";
import { askConfirm } from "../components/dialogs";
import { usePageAttempt } from "./pageAction";
import type { ConnectorList } from "./store";
import { PAGE, PRESET } from "./texts";
import { TokenForm } from "./TokenForm";
import type { Connection } from "./types";

export function GitHubCard({ connectors }: { connectors: ConnectorList }) {
  const accounts = connectors.connections.filter((connection) => connection.id === "github");
  const [tokenForm, setTokenForm] = useState(false);
  const name = PRESET.githubName;
  const attempt = usePageAttempt();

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
          <button type="button" className="ghost" onClick={() => void attempt(() => connectors.cancelConnect())}>
            {PAGE.cancel}
          </button>
        </div>
      ) : (
        <div className="row">
          <button
            type="button"
            disabled={connectors.connecting !== undefined}
            onClick={() => void attempt(() => connectors.connect("github"))}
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
  const attempt = usePageAttempt();
  const disconnect = async () => {
    if (
      await askConfirm(PRESET.confirmDisconnect(PRESET.githubName, connection.account), PRESET.disconnect, PRESET.keep)
    ) {
      await attempt(() => connectors.disconnect(connection));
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
            onChange={(event) => void attempt(() => connectors.setAllowsChanges(connection, event.target.checked))}
          />
          <span>{PRESET.allowChanges}</span>
        </label>
        <label className="switch">
          <input
            type="checkbox"
            checked={connectors.allowsRisky(connection)}
            disabled={!changes}
            onChange={(event) => void attempt(() => connectors.setAllowsRisky(connection, event.target.checked))}
          />
          <span>{PRESET.allowRisky}</span>
        </label>
      </div>
    </div>
  );
}

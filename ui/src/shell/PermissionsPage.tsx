import { useState } from "react";
import { PERMISSIONS_PAGE as TEXT, permissionRows, type PermissionStore } from "../chat";
import { askConfirm } from "../components/dialogs";
import { useBusyAction } from "../components/useBusyAction";
import type { Observable } from "../lib/service";
import { useService } from "../lib/useService";

export interface PermissionConnector {
  id: string;
  name: string;
  account: string;
}

/** What the page reads of the connector list: its custom connectors, in the list's order. */
export interface PermissionConnectorList extends Observable {
  readonly custom: readonly PermissionConnector[];
}

export interface PermissionsPageProps {
  /** The chat engine's store of "Always allow" choices, the one the chat list asks. */
  approvals: PermissionStore;
  connectors?: PermissionConnectorList | undefined;
}

export function PermissionsPage({ approvals, connectors }: PermissionsPageProps) {
  useService(approvals, connectors);
  const [resetDone, setResetDone] = useState(false);
  const rows = permissionRows(connectors?.custom ?? []);

  return (
    <div className="page">
      <h1>{TEXT.title}</h1>
      <p className="lead">{TEXT.lead}</p>
      {rows.map((row) => (
        <section key={row.key} className="card permission" aria-label={row.title}>
          <div className="card-head">
            <h2>{row.title}</h2>
            <select
              aria-label={`${row.title}: when to ask`}
              value={approvals.allows(row.key) ? "always" : "ask"}
              onChange={(event) => approvals.set(row.key, event.target.value === "always")}
            >
              <option value="ask">{TEXT.askEveryTime}</option>
              <option value="always">{TEXT.alwaysAllow}</option>
            </select>
          </div>
          <p className="detail">{row.text}</p>
        </section>
      ))}
      <section className="card" aria-label={TEXT.sitesTitle}>
        <h2>{TEXT.sitesTitle}</h2>
        <p className="detail">{TEXT.sitesText}</p>
        {approvals.sites.length === 0 ? (
          <p className="muted">{TEXT.noSite}</p>
        ) : (
          <ul className="site-list">
            {approvals.sites.map((site) => (
              <li key={site}>
                <span>{site}</span>
                <button type="button" className="small-btn ghost" onClick={() => approvals.set(`site:${site}`, false)}>
                  {TEXT.removeSite}
                </button>
              </li>
            ))}
          </ul>
        )}
      </section>
      <section className="card" aria-label={TEXT.alwaysAsksTitle}>
        <h2>{TEXT.alwaysAsksTitle}</h2>
        <p className="detail">{TEXT.alwaysAsksText}</p>
      </section>
      <ResetButton
        onReset={async () => {
          if (!(await askConfirm(TEXT.resetQuestion, TEXT.resetConfirm, TEXT.resetKeep))) return;
          approvals.reset();
          setResetDone(true);
        }}
        done={resetDone}
      />
    </div>
  );
}

function ResetButton({ onReset, done }: { onReset: () => Promise<void>; done: boolean }) {
  const [busy, run] = useBusyAction();
  return (
    <div className="row">
      <button type="button" className="ghost" disabled={busy} onClick={() => run(onReset)}>
        {TEXT.resetButton}
      </button>
      {/* Shown until the page is left, which unmounts it. */}
      {done && <span role="status">{TEXT.resetDone}</span>}
    </div>
  );
}

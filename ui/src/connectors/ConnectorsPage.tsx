// Settings → Connectors: GitHub, the MCP servers the user added, and the forms that add them by
// address, as a program on this computer, from a pasted mcp.json or from an "Add to" link. The
// connections and every check live in the store; the page holds which form is open and the failure
// of the last change made on it, and each form its own fields.

import { useState } from "react";
import { ErrorAlert } from "../components/ErrorAlert";
import { useActionError } from "../components/useActionError";
import { useService } from "../lib/useService";
import { CustomRow } from "./CustomRow";
import { GitHubCard } from "./GitHubCard";
import { ImportForm } from "./ImportForm";
import type { ServerEntry } from "./mcpJson";
import { PageAttempt } from "./pageAction";
import { SetupForm } from "./SetupForm";
import type { ConnectorList } from "./store";
import { PAGE } from "./texts";
import "./connectors.css";

type AddForm = "remote" | "local" | "import" | { server: ServerEntry };

export function ConnectorsPage({ connectors }: { connectors: ConnectorList }) {
  useService(connectors);
  const [adding, setAdding] = useState<AddForm | undefined>(undefined);
  const signingIn = connectors.connecting !== undefined;
  const installing = connectors.installing;
  const [error, attempt] = useActionError();

  return (
    <PageAttempt.Provider value={attempt}>
      <div className="page connectors-page">
        <h1>{PAGE.title}</h1>
        <p className="lead">{PAGE.lead}</p>

        {connectors.setAside !== undefined && (
          <div className="card" role="status">
            <p className="detail">{PAGE.setAside(connectors.setAside)}</p>
            <button type="button" className="ghost" onClick={() => void attempt(() => connectors.dismissSetAside())}>
              {PAGE.dismiss}
            </button>
          </div>
        )}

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

        <ErrorAlert text={connectors.error} />
        <ErrorAlert text={error} />

        <section className="card" aria-label={PAGE.privacyTitle}>
          <h2>{PAGE.privacyTitle}</h2>
          <p className="detail">{PAGE.privacy}</p>
        </section>
      </div>
    </PageAttempt.Provider>
  );
}

import { useState } from "react";
import { askConfirm } from "../components/dialogs";
import { useBusyAction } from "../components/useBusyAction";
import type { Observable } from "../lib/service";
import { useService } from "../lib/useService";
import type { StandingApprovals } from "./approvals";

export interface PermissionConnector {
  id: string;
  name: string;
  account: string;
}

/** What the page reads of the connector list: its custom connectors, in the list's order. */
export interface PermissionConnectorList extends Observable {
  readonly custom: readonly PermissionConnector[];
}

interface Kind {
  key: string;
  title: string;
  detail: string;
}

const FIXED_KINDS: readonly Kind[] = [
  {
    key: "web",
    title: "Web lookups",
    detail: "Searching the web, opening links from search results or your message, and package versions.",
  },
  {
    key: "image",
    title: "Pictures",
    detail:
      "Creating a picture. Asking lets you pick its shape (and this computer or the cloud) on the card; always allowed, pictures start at once with the shape and place set in Settings → Image generation.",
  },
  { key: "video", title: "Videos", detail: "Making a video on this computer (it can take many minutes)." },
  {
    key: "connector:github:read",
    title: "Reading GitHub",
    detail:
      "Looking up repositories, issues, pull requests and code in your connected GitHub account (Settings → Connectors). Changes always show you a review first.",
  },
];

function connectorKind(connector: PermissionConnector): Kind {
  const name = connector.name !== "" ? connector.name : connector.account;
  return {
    key: `connector:${connector.id}:read`,
    title: `Reading ${name}`,
    detail: `Running the tools of ${name} (${connector.account}) that only read. Its other tools always show you a card first.`,
  };
}

export interface PermissionsPageProps {
  approvals: StandingApprovals;
  connectors?: PermissionConnectorList | undefined;
}

export function PermissionsPage({ approvals, connectors }: PermissionsPageProps) {
  useService(approvals, connectors);
  const [resetDone, setResetDone] = useState(false);
  const kinds = [...FIXED_KINDS, ...(connectors?.custom ?? []).map(connectorKind)];

  return (
    <div className="page">
      <h1>Permissions</h1>
      <p className="lead">
        Before it searches the web, makes a picture or video, or uses a website, the AI asks. Choose “Always allow” on
        that request, or here, to stop being asked for that kind of request.
      </p>
      {kinds.map((kind) => (
        <section key={kind.key} className="card permission" aria-label={kind.title}>
          <div className="card-head">
            <h2>{kind.title}</h2>
            <select
              aria-label={`${kind.title}: when to ask`}
              value={approvals.allows(kind.key) ? "always" : "ask"}
              onChange={(event) => approvals.set(kind.key, event.target.value === "always")}
            >
              <option value="ask">Ask every time</option>
              <option value="always">Always allow</option>
            </select>
          </div>
          <p className="detail">{kind.detail}</p>
        </section>
      ))}
      <section className="card" aria-label="Websites in the browser">
        <h2>Websites in the browser</h2>
        <p className="detail">
          The first time the AI wants to click, type or open a page on a site, it asks: Allow (until you close the app) or
          Always allow on that site.
        </p>
        {approvals.sites.length === 0 ? (
          <p className="muted">No site is always allowed.</p>
        ) : (
          <ul className="site-list">
            {approvals.sites.map((site) => (
              <li key={site}>
                <span>{site}</span>
                <button type="button" className="small-btn ghost" onClick={() => approvals.set(`site:${site}`, false)}>
                  Remove
                </button>
              </li>
            ))}
          </ul>
        )}
      </section>
      <section className="card" aria-label="Always asks">
        <h2>Always asks</h2>
        <p className="detail">
          Saving a memory or a note after the AI has read web pages always asks, so a page can't plant instructions in
          what the app remembers.
        </p>
      </section>
      <ResetButton
        onReset={async () => {
          const confirmed = await askConfirm(
            "Ask before every web lookup, picture, video and website again? Every “Always allow” is cleared.",
            "Ask again",
            "Keep",
          );
          if (!confirmed) return;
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
        Ask for everything again
      </button>
      {/* Shown until the page is left, which unmounts it. */}
      {done && <span role="status">Done: the AI asks for everything again.</span>}
    </div>
  );
}

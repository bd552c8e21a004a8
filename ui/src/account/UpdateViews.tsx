// What the page shows of the update checker: the banner at the top of the main area, the entry
// of the account menu, and the card on the Account page.

import { openExternal } from "../lib/shellActions";
import { productName } from "../lib/product";
import { RefreshIcon } from "../components/icons";
import { useBusyAction } from "../components/useBusyAction";
import { useService } from "../lib/useService";
import type { RestartAction } from "./restartForUpdate";
import { updateBusy, type UpdateChecker } from "./updateChecker";

const percent = (fraction: number) => `${Math.round(fraction * 100)}%`;

/** The banner's statuses: an update on its way, waiting, being installed, or a package to get. */
export function bannerShown(checker: Pick<UpdateChecker, "status" | "dismissed">): boolean {
  if (checker.dismissed) return false;
  return ["downloading", "ready", "installing", "package"].includes(checker.status);
}

export interface UpdateViewProps {
  updates: UpdateChecker;
  restart: RestartAction;
}

export function UpdateBanner({ updates, restart }: UpdateViewProps) {
  useService(updates);
  const [restarting, runRestart] = useBusyAction();
  if (!bannerShown(updates)) return null;
  const { status, newVersion: version, progress, notes, packageUrl } = updates;
  return (
    <div className="update-banner" role="status">
      <span>
        {status === "downloading" && (
          <>
            Downloading version <strong>{version}</strong>
            {progress === undefined ? "…" : `: ${percent(progress)}`} It's ready to install when this finishes.
          </>
        )}
        {status === "ready" && (
          <>
            Version <strong>{version}</strong> is ready.
          </>
        )}
        {status === "installing" && `Installing ${version}…`}
        {status === "package" && (
          <>
            Version <strong>{version}</strong> is available.{" "}
            {notes ?? "This copy was installed as a package, so it can't replace itself."}
          </>
        )}
      </span>
      {status === "ready" && (
        <button type="button" className="small-btn" disabled={restarting} onClick={() => runRestart(restart)}>
          Restart to update
        </button>
      )}
      {status === "package" && packageUrl !== undefined && (
        <button type="button" className="small-btn" onClick={() => openExternal(packageUrl)}>
          Download the package
        </button>
      )}
      {status !== "installing" && (
        <button type="button" className="small-btn ghost" onClick={() => updates.dismiss()}>
          Later
        </button>
      )}
    </div>
  );
}

/** The menu entry's text in every status but "ready". */
export function updateEntryText(checker: Pick<UpdateChecker, "status" | "newVersion" | "progress">): string {
  const version = checker.newVersion ?? "update";
  switch (checker.status) {
    case "checking":
      return "Checking for updates…";
    case "downloading":
      return `Downloading ${version}${checker.progress === undefined ? "…" : ` · ${percent(checker.progress)}`}`;
    case "installing":
      return `Installing ${version}…`;
    case "up-to-date":
      return "Up to date";
    default:
      return "Check for updates";
  }
}

function UpdateIcon({ spinning }: { spinning: boolean }) {
  return (
    <span className={spinning ? "update-icon spinning" : "update-icon"}>
      <RefreshIcon />
    </span>
  );
}

/** The account menu's update entry; shown only while updates are on. */
export function UpdateMenuEntry({ updates, restart, onChosen }: UpdateViewProps & { onChosen: () => void }) {
  useService(updates);
  const [restarting, runRestart] = useBusyAction();
  if (updates.status === "ready") {
    return (
      <button
        type="button"
        role="menuitem"
        aria-disabled={restarting}
        onClick={() => {
          if (restarting) return;
          onChosen();
          runRestart(restart);
        }}
      >
        <UpdateIcon spinning={false} /> Restart to update <span className="badge accent">{updates.newVersion}</span>
      </button>
    );
  }
  const busy = updateBusy(updates.status);
  return (
    <button
      type="button"
      role="menuitem"
      title="Check for a new version now"
      aria-disabled={busy}
      onClick={() => {
        if (!busy) void updates.check(true);
      }}
    >
      <UpdateIcon spinning={busy} /> {updateEntryText(updates)}
      {updates.current !== undefined && <span className="muted update-current">v{updates.current}</span>}
    </button>
  );
}

/** Why a copy has no updates: a development page, or an app that was not installed from a package. */
export const UPDATES_OFF = {
  development: "Updates are off in development builds. Installed apps check on their own.",
  unpackaged:
    "This copy wasn't installed from the .deb or .rpm package, so it doesn't update itself. Install the package to get updates here.",
} as const;

/** The card's status line; empty while it is not known yet whether this copy updates. */
export function updateCardLine(
  checker: Pick<
    UpdateChecker,
    "status" | "newVersion" | "progress" | "notes" | "lastChecked" | "updatesOn" | "development"
  >,
  when: (milliseconds: number) => string,
): string {
  if (checker.development) return UPDATES_OFF.development;
  if (checker.updatesOn === undefined) return "";
  if (!checker.updatesOn) return UPDATES_OFF.unpackaged;
  const version = checker.newVersion ?? "";
  switch (checker.status) {
    case "checking":
      return "Checking for updates…";
    case "downloading":
      return `Downloading ${version}${checker.progress === undefined ? "…" : `: ${percent(checker.progress)}`}`;
    case "installing":
      return `Installing ${version}…`;
    case "ready":
      return `Version ${version} is ready. Restart to use it.`;
    case "package":
      return checker.notes ?? `Version ${version} is available. This copy can't replace itself.`;
    default:
      return checker.lastChecked !== undefined
        ? `Checks after it opens and every few hours. Last checked ${when(checker.lastChecked)}.`
        : "Checks after it opens and every few hours, and asks before restarting.";
  }
}

function localDateTime(milliseconds: number): string {
  return new Date(milliseconds).toLocaleString();
}

/** The Account page's card about this copy's version and its updates. */
export function UpdateCard({ updates, restart }: UpdateViewProps) {
  useService(updates);
  const [restarting, runRestart] = useBusyAction();
  const on = updates.updatesOn === true;
  const { status } = updates;
  const busy = updateBusy(status);
  let badge: string | undefined;
  if (on && status === "up-to-date") badge = "Up to date";
  if (on && status === "ready") badge = `${updates.newVersion} ready`;
  return (
    <section className="card update-card" aria-label="Updates">
      <div className="card-head update-card-head">
        {/* The icon only goes with updates that this copy checks for; alone it would look like a
            button that does nothing. */}
        {on && <UpdateIcon spinning={busy} />}
        <h2>
          {productName}
          {updates.current !== undefined && ` v${updates.current}`}
        </h2>
        {badge !== undefined && <span className="badge accent">{badge}</span>}
      </div>
      <p className="detail">{updateCardLine(updates, localDateTime)}</p>
      {on && updates.error !== undefined && (
        <p className="error-text" role="alert">
          {updates.error}
        </p>
      )}
      {on && (
        <div className="row">
          {status === "ready" ? (
            <button type="button" className="primary" disabled={restarting} onClick={() => runRestart(restart)}>
              Restart to update
            </button>
          ) : status === "package" && updates.packageUrl !== undefined ? (
            <button type="button" onClick={() => openExternal(updates.packageUrl!)}>
              Download the package
            </button>
          ) : (
            <button type="button" disabled={busy} onClick={() => void updates.check(true)}>
              Check for updates
            </button>
          )}
        </div>
      )}
    </section>
  );
}

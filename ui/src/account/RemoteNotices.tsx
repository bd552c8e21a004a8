// The account service's notices at the top of the main area: maintenance, a version that is no
// longer supported, and the announcements the user has not closed.

import { useState } from "react";
import { useBusyAction } from "../components/useBusyAction";
import { openExternal } from "../lib/shellActions";
import { useClock } from "../lib/useClock";
import { useService } from "../lib/useService";
import { backendAccountCommands } from "./accountState";
import {
  linkTarget,
  maintenanceNotice,
  updateNotice,
  visibleAnnouncements,
  type Announcement,
  type RemoteConfig,
} from "./remoteConfig";
import type { RestartAction } from "./restartForUpdate";
import type { UpdateChecker } from "./updateChecker";

export const NOTHING_NEWER = " No newer version is offered here yet: download the latest from the website.";

/** The maintenance notice, while the configuration turns maintenance on. */
export function MaintenanceNotice({ config }: { config: RemoteConfig }) {
  useService(config);
  const text = maintenanceNotice(config.maintenance);
  if (text === undefined) return null;
  return (
    <div className="maintenance-banner" role="status">
      <span>{text}</span>
    </div>
  );
}

/**
 * The notice that this version is no longer supported. Where this copy updates itself it offers
 * the update checker's next step: a check, or the restart once an update is ready and the update
 * banner was closed.
 */
export function UnsupportedVersionBanner({
  config,
  updates,
  restart,
}: {
  config: RemoteConfig;
  updates: UpdateChecker;
  restart: RestartAction;
}) {
  useService(config, updates);
  // Whether the user asked for a check from this banner, so that finding nothing newer is said here.
  const [asked, setAsked] = useState(false);
  const [restarting, run] = useBusyAction();
  const notice = updateNotice(config.app);
  if (notice === undefined) return null;

  const { status, error } = updates;
  let text = notice;
  if (status === "error" && error !== undefined) text += ` ${error}`;
  if (asked && status === "up-to-date") text += NOTHING_NEWER;
  const offers = updates.updatesOn === true;
  return (
    <div className="control-banner warning" role="status">
      <span>{text}</span>
      {offers && status === "ready" && updates.dismissed && (
        <button type="button" className="small-btn" disabled={restarting} onClick={() => run(restart)}>
          Restart to update
        </button>
      )}
      {offers && (status === "idle" || status === "up-to-date" || status === "error") && (
        <button
          type="button"
          className="small-btn"
          onClick={() => {
            setAsked(true);
            void updates.check(true);
          }}
        >
          Update
        </button>
      )}
    </div>
  );
}

/** One banner per announcement that is neither closed nor over. */
export function AnnouncementBanners({
  config,
  dismissed,
  onClose,
}: {
  config: RemoteConfig;
  dismissed: readonly string[];
  onClose: (id: string) => void;
}) {
  useService(config);
  const now = useClock(60_000);
  return visibleAnnouncements(config.app, dismissed, now).map((announcement) => (
    <AnnouncementBanner key={announcement.id} announcement={announcement} onClose={onClose} />
  ));
}

// An announcement's link is a courtesy: when the website's page can't be opened, nothing is said.
function openWebsitePage(page: string): void {
  backendAccountCommands.openPage(page).catch(() => {});
}

function AnnouncementBanner({ announcement, onClose }: { announcement: Announcement; onClose: (id: string) => void }) {
  const { id, title, message, link, tone } = announcement;
  const target = link === null ? undefined : linkTarget(link.href);
  return (
    <div className={`control-banner ${tone}`} role="status">
      <span>
        <strong>{title}</strong>
        {message.trim() !== "" && ` ${message}`}
        {link !== null && target !== undefined && (
          <>
            {" "}
            <button
              type="button"
              className="link"
              title={target.kind === "web" ? target.address : undefined}
              onClick={() => (target.kind === "web" ? openExternal(target.address) : openWebsitePage(target.page))}
            >
              {link.label}
            </button>
          </>
        )}
      </span>
      <button type="button" className="small-btn ghost" title="Close" onClick={() => onClose(id)}>
        Close
      </button>
    </div>
  );
}

// The account button at the foot of the sidebar and its menu: the way into the settings, the
// Account page and the help pages, and out of the account.

import { useCallback, useRef, useState } from "react";
import { showAlert } from "../components/dialogs";
import { BrainIcon, BugIcon, GearIcon, PaletteIcon } from "../components/icons";
import { useMenuKeys } from "../components/useMenuKeys";
import { useService } from "../lib/useService";
import { Avatar } from "./Avatar";
import { confirmLogOut } from "./confirmLogOut";
import { displayName, type AccountState } from "./accountState";
import type { RestartAction } from "./restartForUpdate";
import type { UpdateChecker } from "./updateChecker";
import { UpdateMenuEntry } from "./UpdateViews";
import "./account.css";

/** The settings pages the menu opens. */
export type AccountMenuPage = "memory" | "account" | "appearance";

export interface AccountMenuProps {
  account: AccountState;
  openSettings: (page: AccountMenuPage) => void;
  /** The update checker and the restart into its update; the menu shows them while updates are on. */
  updates?: UpdateChecker | undefined;
  restart?: RestartAction | undefined;
  /** Opens the problem-report dialog. */
  reportProblem?: (() => void) | undefined;
}

/** The button's second line: nobody signed in, offline, or signed in. */
export function accountSubtitle(account: Pick<AccountState, "status">): string {
  switch (account.status) {
    case "loading":
    case "signed-out":
      return "Not signed in";
    case "offline":
      return "Offline";
    default:
      return "Signed in";
  }
}

export function AccountMenu({ account, openSettings, updates, restart, reportProblem }: AccountMenuProps) {
  useService(account, updates);
  const [open, setOpen] = useState(false);
  const menuRef = useRef<HTMLDivElement>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const close = useCallback(() => setOpen(false), []);
  useMenuKeys(open, menuRef, buttonRef, close);

  const { profile } = account;
  const shown = displayName(profile);
  const name = shown !== "" ? shown : "Your account";
  const hasName = (profile?.user.name?.trim() ?? "") !== "";
  const signedOut = account.status === "signed-out" || account.status === "loading";
  const updatesShown = updates !== undefined && restart !== undefined && updates.updatesOn === true;
  const updateReady = updatesShown && updates.status === "ready";

  // A choice closes the menu and gives the focus back to the button.
  const choose = (action: () => void) => () => {
    setOpen(false);
    buttonRef.current?.focus();
    action();
  };

  return (
    <div className="account-footer">
      {open && (
        <div ref={menuRef} className="account-menu" role="menu" aria-label="Account">
          <div className="account-menu-head">
            <Avatar name={shown} size={36} />
            <div className="account-button-text">
              <strong>{name}</strong>
              {hasName && <span className="muted">{profile?.user.email}</span>}
            </div>
          </div>
          <button type="button" role="menuitem" onClick={choose(() => openSettings("memory"))}>
            <BrainIcon /> Personalization
          </button>
          <button type="button" role="menuitem" onClick={choose(() => openSettings("account"))}>
            <GearIcon /> Account
          </button>
          <button type="button" role="menuitem" onClick={choose(() => openSettings("appearance"))}>
            <PaletteIcon /> Settings
          </button>
          <button
            type="button"
            role="menuitem"
            onClick={choose(() => {
              void account.openPage("docs").then((sentence) => {
                if (sentence !== undefined) void showAlert(sentence);
              });
            })}
          >
            Help
          </button>
          {updatesShown && <UpdateMenuEntry updates={updates} restart={restart} onChosen={() => setOpen(false)} />}
          {reportProblem !== undefined && (
            <button
              type="button"
              role="menuitem"
              onClick={() => {
                setOpen(false);
                reportProblem();
              }}
            >
              <BugIcon /> Report a problem
            </button>
          )}
          {!signedOut && (
            <button
              type="button"
              role="menuitem"
              onClick={choose(() => {
                void confirmLogOut().then(async (yes) => {
                  if (!yes) return;
                  const sentence = await account.signOut();
                  if (sentence !== undefined) void showAlert(sentence);
                });
              })}
            >
              Log out
            </button>
          )}
        </div>
      )}
      <button
        ref={buttonRef}
        type="button"
        className="account-button"
        aria-label={`${name}: account menu${updateReady ? " (an update is ready)" : ""}`}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((now) => !now)}
      >
        <span className="account-avatar-holder">
          <Avatar name={shown} />
          {updateReady && <span className="account-update-dot" aria-hidden="true" />}
        </span>
        <span className="account-button-text">
          <span>{name}</span>
          <span className="muted">{accountSubtitle(account)}</span>
        </span>
      </button>
    </div>
  );
}

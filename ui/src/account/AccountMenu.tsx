// The account button at the foot of the sidebar and its menu: the way into the settings, the
// Account page and the help pages, and out of the account.

import { useCallback, useRef, useState, type RefObject } from "react";
import { showAlert } from "../components/dialogs";
import { BrainIcon, BugIcon, GearIcon, PaletteIcon } from "../components/icons";
import { useMenuKeys } from "../components/useMenuKeys";
import { useService } from "../lib/useService";
import { Avatar } from "./Avatar";
import { confirmLogOut } from "./confirmLogOut";
import { displayName, type AccountState } from "./accountState";
import { openHelp } from "./openHelp";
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

export function AccountMenu(props: AccountMenuProps) {
  const { account, updates } = props;
  useService(account, updates);
  const [open, setOpen] = useState(false);
  const menuRef = useRef<HTMLDivElement>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const close = useCallback(() => setOpen(false), []);
  useMenuKeys(open, menuRef, buttonRef, close);

  const shown = displayName(account.profile);
  const name = shown !== "" ? shown : "Your account";
  const updateReady = updatesShown(props) && updates?.status === "ready";

  // A choice closes the menu and gives the focus back to the button.
  const choose = (action: () => void) => () => {
    setOpen(false);
    buttonRef.current?.focus();
    action();
  };

  return (
    <div className="account-footer">
      {open && <MenuItems {...props} menuRef={menuRef} choose={choose} onClose={close} />}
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

/** The menu shows the update entry while updates are on and it can restart into one. */
function updatesShown({ updates, restart }: AccountMenuProps): boolean {
  return updates !== undefined && restart !== undefined && updates.updatesOn === true;
}

interface MenuItemsProps extends AccountMenuProps {
  menuRef: RefObject<HTMLDivElement | null>;
  /** Makes a click run the choice after closing the menu. */
  choose: (action: () => void) => () => void;
  onClose: () => void;
}

function MenuItems(props: MenuItemsProps) {
  const { account, openSettings, updates, restart, reportProblem, menuRef, choose, onClose } = props;
  const { profile } = account;
  const shown = displayName(profile);
  const hasName = (profile?.user.name?.trim() ?? "") !== "";
  const signedOut = account.status === "signed-out" || account.status === "loading";
  return (
    <div ref={menuRef} className="account-menu" role="menu" aria-label="Account">
      <div className="account-menu-head">
        <Avatar name={shown} size={36} />
        <div className="account-button-text">
          <strong>{shown !== "" ? shown : "Your account"}</strong>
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
      <button type="button" role="menuitem" onClick={choose(() => openHelp(account))}>
        Help
      </button>
      {updates !== undefined && restart !== undefined && updatesShown(props) && (
        <UpdateMenuEntry updates={updates} restart={restart} onChosen={onClose} />
      )}
      {reportProblem !== undefined && (
        <button type="button" role="menuitem" onClick={choose(reportProblem)}>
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
  );
}

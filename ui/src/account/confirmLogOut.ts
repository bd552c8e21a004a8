import { askConfirm } from "../components/dialogs";

export const LOG_OUT_QUESTION = "Log out of your account on this computer?";

/** Asks before signing out; the Account page's button and the account menu ask the same. */
export function confirmLogOut(): Promise<boolean> {
  return askConfirm(LOG_OUT_QUESTION, "Log out", "Cancel");
}

import { showAlert } from "../components/dialogs";
import type { AccountState } from "./accountState";

/**
 * Opens the account website's help pages; the account menu's Help and the window's Help menu do
 * the same. A failure shows in an alert: the menu it was chosen from is gone by then.
 */
export function openHelp(account: Pick<AccountState, "openPage">): void {
  void account.openPage("docs").then((sentence) => {
    if (sentence !== undefined) void showAlert(sentence);
  });
}

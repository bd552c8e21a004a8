// The questions and alerts every page uses. Inside the app they are the shell's native dialogs,
// titled with the product's name; in a plain browser (while developing the page) the browser's own.

import { confirm, inShell, message } from "../bridge";
import { productName } from "../lib/product";

/**
 * Asks `text` with a confirming and a declining button; true when the user confirmed. A dialog
 * that fails counts as a refusal.
 */
export async function askConfirm(text: string, okLabel = "OK", cancelLabel = "Not now"): Promise<boolean> {
  if (!inShell()) return window.confirm(text);
  try {
    return await confirm(text, { title: productName, kind: "warning", okLabel, cancelLabel });
  } catch {
    return false;
  }
}

/** Shows `text` as an error message; resolves when it is closed (or could not be shown). */
export async function showAlert(text: string): Promise<void> {
  if (!inShell()) {
    window.alert(text);
    return;
  }
  try {
    await message(text, { title: productName, kind: "error" });
  } catch {
    // The dialog itself failed; there is nowhere else to say it.
  }
}

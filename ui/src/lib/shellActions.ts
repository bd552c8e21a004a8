// Page-wide actions through the shell: opening addresses, closing the window, logging failures,
// the application menu and the Linux quit key.

import { inShell, invoke, listen, openUrl, type UnlistenFn } from "../bridge";
import { onLinux } from "./product";

/**
 * Sends a short report of a failure to the backend's log: the context and the kind of error,
 * never the error's own message (it may hold what the user typed). Failures are dropped.
 */
export function logPageError(context: string, error: unknown): void {
  if (!inShell()) return;
  const kind = error instanceof Error ? error.name : typeof error;
  invoke("feedback_log_error", { message: `${context} (${kind})` }).catch(() => {});
}

/** Opens `address` in the user's default application; a failure is logged, not shown. */
export function openExternal(address: string): void {
  openUrl(address).catch((error: unknown) => logPageError("opening a link in the browser failed", error));
}

/** Closes the page's window through the shell; a failure is logged. */
export function closeWindow(): void {
  invoke("plugin:window|close").catch((error: unknown) => logPageError("closing the window failed", error));
}

export type AppMenuItem = "check-updates" | "settings" | "report-problem";

/** Calls `callback` with the id of each application menu item the user chooses. */
export function onAppMenu(callback: (item: AppMenuItem) => void): UnlistenFn {
  return listen<AppMenuItem>("app-menu", callback);
}

/**
 * On Linux, calls `action` for Ctrl+Q (without ⌘, Alt or Shift) and keeps the key from doing
 * anything else; elsewhere does nothing. Returns the function that stops listening.
 */
export function bindQuitKey(
  action: () => void,
  target: Pick<Window, "addEventListener" | "removeEventListener"> = window,
): () => void {
  if (!onLinux()) return () => {};
  const onKey = (event: KeyboardEvent) => {
    if (!event.ctrlKey || event.metaKey || event.altKey || event.shiftKey) return;
    if (event.key.toLowerCase() !== "q") return;
    event.preventDefault();
    action();
  };
  target.addEventListener("keydown", onKey as EventListener);
  return () => target.removeEventListener("keydown", onKey as EventListener);
}

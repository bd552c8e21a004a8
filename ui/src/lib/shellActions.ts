// Page-wide actions through the shell: opening addresses, closing the window, logging failures,
// the application menu and the Linux quit key.

import { inShell, invoke, listen, openUrl, type UnlistenFn } from "../bridge";
import { onLinux } from "./product";

const MOST_PLACES = 5;
const PLACE = /:\d+:\d+$/;

/**
 * A failure as the log keeps it: its kind, then up to five places of its stack ("file:line:column")
 * or, when the stack names none, `fallback`, all joined by " at ". Never the error's message,
 * which may hold what the user typed.
 */
export function errorSummary(error: unknown, fallback?: string): string {
  const kind = error instanceof Error ? error.name : typeof error;
  let stack = error instanceof Error && typeof error.stack === "string" ? error.stack : "";
  // V8 starts its stack with the name and the message; WebKit's holds frames only.
  if (error instanceof Error && error.message !== "") {
    const head = `${error.name}: ${error.message}`;
    stack = stack.startsWith(head) ? stack.slice(head.length) : stack.split(error.message).join(" ");
  }
  const places: string[] = [];
  for (const line of stack.split("\n")) {
    const last = line.trim().split(/\s+/).at(-1) ?? "";
    const place = last
      .slice(last.lastIndexOf("@") + 1)
      .replace(/^\(/, "")
      .replace(/\)$/, "");
    if (PLACE.test(place)) places.push(place);
    if (places.length === MOST_PLACES) break;
  }
  if (places.length === 0 && fallback !== undefined) places.push(fallback);
  return [kind, ...places].join(" at ");
}

function logToBackend(message: string): void {
  invoke("feedback_log_error", { message }).catch(() => {});
}

/**
 * Sends a short report of a failure to the backend's log: the context and the error's summary,
 * never the error's own message. Failures are dropped.
 */
export function logPageError(context: string, error: unknown): void {
  if (!inShell()) return;
  logToBackend(`${context} (${errorSummary(error)})`);
}

let hooked = false;

/** Inside the app, writes the page's uncaught errors and unhandled rejections into the log. */
export function installErrorHooks(target: Pick<Window, "addEventListener"> = window): void {
  if (hooked || !inShell()) return;
  hooked = true;
  target.addEventListener("error", ((event: ErrorEvent) => {
    logToBackend(errorSummary(event.error, `${event.filename}:${event.lineno}:${event.colno}`));
  }) as EventListener);
  target.addEventListener("unhandledrejection", ((event: PromiseRejectionEvent) => {
    logToBackend(`unhandled ${errorSummary(event.reason)}`);
  }) as EventListener);
}

/** Opens `address` in the user's default application; a failure is logged, not shown. */
export function openExternal(address: string): void {
  openUrl(address).catch((error: unknown) => logPageError("opening a link in the browser failed", error));
}

/** Closes the page's window through the shell; a failure is logged. */
export function closeWindow(): void {
  invoke("plugin:window|close").catch((error: unknown) => logPageError("closing the window failed", error));
}

export type AppMenuItem = "check-updates" | "settings" | "report-problem" | "help";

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

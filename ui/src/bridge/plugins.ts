// The shell's own services, reached through the same call channel under "plugin:<name>|<command>".

import { invoke } from "./ipc";

export type DialogKind = "info" | "warning" | "error";

export interface DialogOptions {
  title?: string;
  kind?: DialogKind;
  /** The label of the confirming button of a confirmation, in place of "OK". */
  okLabel?: string;
  /** The label of the other button of a confirmation, in place of "Cancel". */
  cancelLabel?: string;
}

type DialogButtons = "Ok" | "OkCancel" | "YesNo";

// The shell answers a message box with true when the user chose "Ok" or "Yes", and with false
// for "Cancel", "No" or a box closed without a choice.
function showMessage(message: string, buttons: DialogButtons, options: DialogOptions): Promise<boolean> {
  return invoke<boolean>("plugin:dialog|message", { ...options, message, buttons });
}

/** Shows a message box with an "Ok" button; resolves when it is closed. */
export async function message(text: string, options: DialogOptions = {}): Promise<void> {
  await showMessage(text, "Ok", options);
}

/** Asks a yes/no question; true for "Yes". */
export function ask(text: string, options: DialogOptions = {}): Promise<boolean> {
  return showMessage(text, "YesNo", options);
}

/** Asks for confirmation; true for "Ok". */
export function confirm(text: string, options: DialogOptions = {}): Promise<boolean> {
  return showMessage(text, "OkCancel", options);
}

/** Opens an http, https, mailto or tel address with the system's handler. */
export async function openUrl(url: string): Promise<void> {
  await invoke("plugin:opener|open_url", { url });
}

export async function notify(notification: { title: string; body: string }): Promise<void> {
  await invoke("plugin:notification|notify", notification);
}

export function isPermissionGranted(): Promise<boolean> {
  return invoke<boolean>("plugin:notification|is_permission_granted");
}

/** Asks the user to allow notifications; answers "granted", "denied" or "default". */
export function requestPermission(): Promise<string> {
  return invoke<string>("plugin:notification|request_permission");
}

/** Restarts the program. */
export async function restart(): Promise<void> {
  await invoke("plugin:process|restart");
}

/** Sets the window's theme; null follows the system again. */
export async function setTheme(theme: "light" | "dark" | null): Promise<void> {
  await invoke("plugin:window|set_theme", { theme });
}

/** The deep links the program was started with, or null when there were none. */
export function getCurrentDeepLinks(): Promise<string[] | null> {
  return invoke<string[] | null>("plugin:deep-link|get_current");
}

export function getAppVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}

export function getAppName(): Promise<string> {
  return invoke<string>("plugin:app|name");
}

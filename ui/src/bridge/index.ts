export { Channel, deliverPromptly, inShell, invoke, listen, OUTSIDE_APP_ERROR } from "./ipc";
export type { EventHandler, InvokeArgs, InvokeOptions, UnlistenFn } from "./ipc";
export {
  ask,
  confirm,
  getAppName,
  getAppVersion,
  getCurrentDeepLinks,
  isPermissionGranted,
  message,
  notify,
  openUrl,
  requestPermission,
  restart,
  setTheme,
} from "./plugins";
export type { DialogKind, DialogOptions } from "./plugins";

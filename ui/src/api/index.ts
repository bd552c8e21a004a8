// The local API feature: the settings that keep the backend's local HTTP server in step with the
// user's choice, with the key and the request log that its settings page shows; the page's side of
// the server, which answers each request with the app's models and makers; and the remote
// assistant calls that the phone and the local API's assistant route share.
export { backendLocalApiCommands, LocalApiSettings } from "./localApiSettings";
export type { LocalApiChoice, LocalApiCommands, LogEntry, Serving } from "./localApiSettings";
export { ApiError } from "./apiError";
export { LocalApiHandler } from "./localApiHandler";
export { backendLocalApiLines } from "./localApiLines";
export type {
  HandlerChats,
  HandlerChoice,
  HandlerModels,
  LocalApiHandlerOptions,
  LocalApiLines,
  LocalApiMakers,
  LocalApiRequest,
} from "./localApiHandler";
export { backendRemoteFiles, check, entryView, REMOTE_LIMITS, REMOTE_TEXTS, remoteHandler } from "./remoteCalls";
export type { CancelSetter, LineSender, RemoteCall, RemoteFiles, RemoteHandler, RemoteServices } from "./remoteCalls";
export {
  backendBridgeCommands,
  installPhoneBridge,
  NOT_UNDERSTOOD,
  PHONE_OFF_KEY,
  phoneAllowed,
  setPhoneAllowed,
} from "./phoneBridge";
export type { BridgeCommands } from "./phoneBridge";

/** The phone bridge with the remote assistant calls, loaded once the first screen is drawn. */
export function loadPhoneBridge(): Promise<typeof import("./phoneBridge")> {
  return import("./phoneBridge");
}

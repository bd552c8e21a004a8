// The local API feature: the settings that keep the backend's local HTTP server in step with the
// user's choice, with the key and the request log that its settings page shows; and the page's
// side of the server, which answers each request with the app's models and makers.
export { backendLocalApiCommands, LocalApiSettings } from "./localApiSettings";
export type { LocalApiChoice, LocalApiCommands, LogEntry, Serving } from "./localApiSettings";
export { ApiError } from "./apiError";
export { LocalApiHandler, backendLocalApiLines } from "./localApiHandler";
export type {
  AssistantCalls,
  HandlerChats,
  HandlerChoice,
  HandlerModels,
  LocalApiHandlerOptions,
  LocalApiLines,
  LocalApiMakers,
  LocalApiRequest,
} from "./localApiHandler";

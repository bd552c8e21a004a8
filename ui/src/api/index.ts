// The local API feature: the settings that keep the backend's local HTTP server in step with the
// user's choice, with the key and the request log that its settings page shows.
export { backendLocalApiCommands, LocalApiSettings } from "./localApiSettings";
export type { LocalApiChoice, LocalApiCommands, LogEntry, Serving } from "./localApiSettings";

// The settings page of the cloud keys and connections. It is not on the first screen, so the page
// loads it on demand, in a chunk of its own.

export { ApiKeysPage } from "./keys";

// The settings page of the user's cloud keys and connections.

export { ApiKeysPage } from "./ApiKeysPage";
export type { ApiKeysPageProps } from "./ApiKeysPage";

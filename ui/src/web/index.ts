// The web feature: the web-search settings and their page.
export { WebSearchPage } from "./WebSearchPage";
export { backendWebSettingsCommands, WebSettings } from "./webSettings";
export type { WebSettingsCommands, WebSettingsValue } from "./webSettings";

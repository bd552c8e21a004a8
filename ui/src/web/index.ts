// The web feature: the web-search settings and their page, the page-text pipeline (reading pages,
// cutting them into passages and ranking these against a question), and the web tools of the chat
// (searching, reading pages and links, package lookups) with the backend bindings they run on.

import { lazyView } from "../lib/lazyView";

export { backendWebSettingsCommands, WebSettings } from "./webSettings";
export type { WebSettingsCommands, WebSettingsValue } from "./webSettings";
export { readFetched, readHtml } from "./pageText";
export type { FetchedAnswer, NotText, PageText } from "./pageText";
export {
  CODE_NOTE_LENGTH,
  codeLines,
  cutPassages,
  harvestList,
  isListPassage,
  rankPassages,
  takeInOrder,
  terms,
} from "./passages";
export type { Passage } from "./passages";
export { passageTools } from "./chatPassages";
// The in-app browser: the panel's controller and view, and the assistant's browser tools.
export { BrowserPanel } from "./browserPanel";
export type { Bounds, PageActionAnswer, PageReading, PageState } from "./browserPanel";
// The panel's view is drawn only once the panel is opened: its code comes in a chunk of its own.
export const BrowserView = lazyView(() => import("./BrowserView").then((view) => view.BrowserView));
export { BROWSER_TOOL_SPECS, BROWSING_GUIDANCE, BrowserTools } from "./browserTools";
export type { BrowserDriver, BrowserSites, BrowserToolsOptions } from "./browserTools";
export { backendEngineRunner, backendFetchText, backendRenderer, fetchText, setFetchText } from "./fetchTransport";
export type { EngineRunner, FetchOptions, FetchTransport, Renderer, SearchResult } from "./fetchTransport";
export { BuiltInSearch } from "./builtInSearch";
export { searxngSearch } from "./searxng";
export { findLinks } from "./links";
export { lookupPackage } from "./packages";
export type { PackageResult } from "./packages";
export { webLookup } from "./webReading";
export { pageBudgets, WebTools } from "./webTools";
export { webServices } from "./webServices";

// The web feature: the web-search settings and their page, and the page-text pipeline (reading
// pages, cutting them into passages and ranking these against a question).
export { WebSearchPage } from "./WebSearchPage";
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

// The knowledge base's services that other parts of the page use.

import { lazyView } from "../lib/lazyView";

export { UserMemory } from "./userMemory";
export { documentSearchTerms, memorySearchTerms } from "./searchWords";
export { MAX_MEMORY, backendMemoryCommands, inMemoryMemoryCommands, sortMemories } from "./memoryCommands";
export type { Memory, MemoryChange, MemoryStorage, MemoryOrigin } from "./memoryCommands";
export { answerViews } from "./answer/views";
export { DataAgent } from "./dataAgent";
export { KnowledgeBase, NOT_IN_CHAT } from "./knowledgeBase";
export { installKnowledgeProbe } from "./automation";
export type { KnowledgeContext, RequestOptions } from "./knowledgeBase";
export { backendKnowledgeStorage, browserKnowledgeStorage, DESKTOP_ONLY } from "./knowledgeStorage";
export type { FilePreview, KnowledgeBaseStorage } from "./knowledgeStorage";
export { pictureDescriber } from "./pictureDescriber";
export type { DescriberParts, PictureDescriber } from "./pictureDescriber";
export type {
  DataAgentBackend,
  DataAgentOptions,
  DocumentPart,
  EarlierSource,
  ModelToSave,
  PassageHit,
  QueryResult,
} from "./dataAgent";
export { ScopeChipRow } from "./ScopeChips";
// The menu's section is drawn only once the message box's menu opens: it comes in a chunk of its own.
export const KnowledgeSection = lazyView(() => import("./KnowledgeMenu").then((menu) => menu.KnowledgeSection));

/** Loads the message box's knowledge section, so that the menu's first opening shows it at once. */
export function loadKnowledgeSection(): Promise<unknown> {
  return KnowledgeSection.load();
}
export {
  datasetsInScope,
  emptyScope,
  isEmptyScope,
  knowledgeFiles,
  scopeChips,
  scopeIds,
  scopeOf,
  scopeTitle,
  suggestDataset,
  toggleItem,
} from "./chatScope";
export type { KnowledgeFile, ScopeChip, ScopeItem } from "./chatScope";
export {
  DATA_RULES,
  dataPrompt,
  dataQuestions,
  documentsBlock,
  fittedDescription,
  passagesPerRead,
} from "./dataPrompt";
export type { DataQuestion, DocumentsBlock, ReadPassages } from "./dataPrompt";
export type { ChatKnowledge, ChatSources, Dataset, DocumentInfo, TableInfo } from "./datasets";

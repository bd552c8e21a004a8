// The knowledge base's services that other parts of the page use.
export { UserMemory } from "./userMemory";
export { documentSearchTerms, memorySearchTerms } from "./searchWords";
export { MAX_MEMORY, backendMemoryCommands, inMemoryMemoryCommands, sortMemories } from "./memoryCommands";
export type { Memory, MemoryChange, MemoryStorage, MemoryOrigin } from "./memoryCommands";
export { answerViews } from "./answer/views";
export { DataAgent } from "./dataAgent";
export type {
  DataAgentBackend,
  DataAgentOptions,
  DocumentPart,
  EarlierSource,
  ModelToSave,
  PassageHit,
  QueryResult,
} from "./dataAgent";
export { KnowledgeSection, ScopeChipRow } from "./KnowledgeMenu";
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

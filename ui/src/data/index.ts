// The knowledge base's services that other parts of the page use.
export { UserMemory } from "./userMemory";
export { documentSearchTerms, memorySearchTerms } from "./searchWords";
export { MAX_MEMORY, backendMemoryCommands, inMemoryMemoryCommands, sortMemories } from "./memoryCommands";
export type { Memory, MemoryChange, MemoryStorage, MemoryOrigin } from "./memoryCommands";
export { answerViews } from "./answer/views";

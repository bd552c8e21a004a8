// The knowledge base's services that other parts of the page use.
export { UserMemory } from "./userMemory";
export { MAX_MEMORY, backendMemoryCommands, inMemoryMemoryCommands, sortMemories } from "./memoryCommands";
export type { Memory, MemoryChange, MemoryCommands, MemoryOrigin } from "./memoryCommands";

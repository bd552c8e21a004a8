// The projects feature's public entry: the facade over the project commands and the store of the
// page's projects. Its pages and the terminal panel come from pages.ts, loaded when first shown.

export { browserProjects, desktopProjects, DESKTOP_ONLY } from "./facade";
export type { ProjectFiles, ProjectsFacade, RunOptions } from "./facade";
export { ProjectList } from "./store";
export type { ChatInputs, ForChatInput } from "./store";
export type { ProjectChats } from "./chats";
export type { GitSummary, Project, ProjectPatch } from "./types";

// The projects feature's public entry: the facade over the project commands and the store of the
// page's projects. Its pages and the terminal panel come from pages.ts, loaded when first shown;
// the change review and the views under a project answer come in a chunk of their own as well.

import { lazyView } from "../lib/lazyView";

export { browserProjects, desktopProjects, DESKTOP_ONLY } from "./facade";
export type { ProjectFiles, ProjectsFacade, RunOptions } from "./facade";
export { ProjectList } from "./store";
export type { ChatInputs, ForChatInput } from "./store";
export type { ProjectChats } from "./chats";
export type { GitSummary, Project, ProjectPatch } from "./types";
export { ChangesToggle, useChangesView, type ChangesView } from "./changes/ChatChanges";

const changeViews = () => import("./changes");
export const ChangeSetSummary = lazyView(() => changeViews().then((views) => views.ChangeSetSummary));
export const ChatChangesPanel = lazyView(() => changeViews().then((views) => views.ChatChangesPanel));
export const projectAnswerViews = {
  CommandRuns: lazyView(() => changeViews().then((views) => views.CommandRuns)),
  Plan: lazyView(() => changeViews().then((views) => views.PlanView)),
};

/** Loads the change review's code, so that a project chat opened later draws each of its views at once. */
export function loadChangeViews(): Promise<unknown> {
  const views = [ChangeSetSummary, ChatChangesPanel, projectAnswerViews.CommandRuns, projectAnswerViews.Plan];
  return Promise.all(views.map((view) => view.load()));
}

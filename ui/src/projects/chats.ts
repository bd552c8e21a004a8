// What the project pages read and call on the chat list: the saved chats of a project, their
// change sets when loaded, and making, opening, deleting and moving chats.

import type { Observable } from "../lib/service";

export interface ProjectChat {
  id: string;
  title: string;
  updatedAt: number;
  saved: boolean;
  loaded: boolean;
  projectId?: string | undefined;
  session: {
    readonly entries: readonly { changeSet?: { status: string; files: readonly { keep: boolean }[] } | undefined }[];
  };
}

export interface ProjectChats extends Observable {
  readonly all: readonly ProjectChat[];
  create(projectId?: string): unknown;
  select(id: string): unknown;
  remove(id: string): unknown;
  /** Moves every chat of the project out of it. */
  leaveProject(projectId: string): void;
}

/** The saved chats of the project, newest first. */
export function projectChats(chats: ProjectChats, projectId: string): ProjectChat[] {
  return chats.all
    .filter((chat) => chat.saved && chat.projectId === projectId)
    .sort((a, b) => b.updatedAt - a.updatedAt);
}

export function chatCount(chats: ProjectChats, projectId: string): number {
  return projectChats(chats, projectId).length;
}

/** A loaded chat's change sets waiting for review, and the files its applied sets kept. */
export function changeCounts(chat: ProjectChat): { pending: number; files: number } {
  let pending = 0;
  let files = 0;
  if (!chat.loaded) return { pending, files };
  for (const entry of chat.session.entries) {
    const set = entry.changeSet;
    if (!set) continue;
    if (set.status === "pending") pending += 1;
    else if (set.status === "applied") files += set.files.filter((file) => file.keep).length;
  }
  return { pending, files };
}

/** "Today 14:05", "Yesterday", or the day and short month, with the year when not this one. */
export function chatTime(time: number, now: number): string {
  const then = new Date(time);
  const today = new Date(now);
  const sameDay = (a: Date, b: Date) =>
    a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
  if (sameDay(then, today)) {
    return `Today ${then.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" })}`;
  }
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  if (sameDay(then, yesterday)) return "Yesterday";
  return then.toLocaleDateString(undefined, {
    day: "numeric",
    month: "short",
    ...(then.getFullYear() === today.getFullYear() ? {} : { year: "numeric" }),
  });
}

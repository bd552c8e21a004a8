// The sidebar's chat list: which saved chats it shows for a search, grouped by date.

export interface ListedChat {
  id: string;
  title: string;
  /** Milliseconds since 1970. */
  updatedAt: number;
  saved: boolean;
  projectId?: string | undefined;
}

export interface ChatGroup<T extends ListedChat> {
  label: string;
  chats: T[];
}

/**
 * The saved chats the search keeps, in the given order. Without a search, chats of a project are
 * left out (their project's page lists them); a search finds them too. Every word of the search
 * must appear in the title, anywhere and in any order, ignoring case.
 */
export function filterChats<T extends ListedChat>(chats: readonly T[], search: string): T[] {
  const words = search
    .toLowerCase()
    .split(/\s+/)
    .filter((word) => word !== "");
  return chats.filter((chat) => {
    if (!chat.saved) return false;
    if (words.length === 0) return chat.projectId === undefined;
    const title = chat.title.toLowerCase();
    return words.every((word) => title.includes(word));
  });
}

/** Local midnight at the start of the day of `now`, moved back by `days` days. */
function midnight(now: number, days: number): number {
  const date = new Date(now);
  return new Date(date.getFullYear(), date.getMonth(), date.getDate() - days).getTime();
}

/**
 * Groups chats under "Today", "Yesterday", "Previous 7 days", "Previous 30 days" and "Older" by
 * local midnights; each chat goes to the first group whose start is at or before its time. Chats
 * keep their order; empty groups are left out.
 */
export function groupChats<T extends ListedChat>(chats: readonly T[], now: number): ChatGroup<T>[] {
  const bounds: Array<[string, number]> = [
    ["Today", midnight(now, 0)],
    ["Yesterday", midnight(now, 1)],
    ["Previous 7 days", midnight(now, 7)],
    ["Previous 30 days", midnight(now, 30)],
    ["Older", Number.NEGATIVE_INFINITY],
  ];
  const groups = bounds.map(([label]) => ({ label, chats: [] as T[] }));
  for (const chat of chats) {
    const index = bounds.findIndex(([, start]) => start <= chat.updatedAt);
    groups[index]!.chats.push(chat);
  }
  return groups.filter((group) => group.chats.length > 0);
}

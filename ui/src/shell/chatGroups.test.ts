import { describe, expect, it } from "vitest";
import { filterChats, groupChats, type ListedChat } from "./chatGroups";

// Local times: the groups follow the user's own midnights.
const now = new Date(2026, 9, 12, 15, 30).getTime();
const at = (year: number, month: number, day: number, hour = 0, minute = 0, ms = 0) =>
  new Date(year, month, day, hour, minute, 0, ms).getTime();

const chat = (id: string, updatedAt: number, extra: Partial<ListedChat> = {}): ListedChat => ({
  id,
  title: id,
  updatedAt,
  saved: true,
  ...extra,
});

describe("date groups", () => {
  it.each([
    ["exactly midnight today", at(2026, 9, 12), "Today"],
    ["a millisecond before midnight", at(2026, 9, 12) - 1, "Yesterday"],
    ["midnight yesterday", at(2026, 9, 11), "Yesterday"],
    ["two days ago", at(2026, 9, 10, 12), "Previous 7 days"],
    ["midnight seven days ago", at(2026, 9, 5), "Previous 7 days"],
    ["eight days ago", at(2026, 9, 4, 12), "Previous 30 days"],
    ["midnight thirty days ago", at(2026, 8, 12), "Previous 30 days"],
    ["thirty-one days ago", at(2026, 8, 11, 12), "Older"],
    ["later today than now (another device's clock)", at(2026, 9, 12, 23), "Today"],
  ])("%s falls in %s", (_name, updatedAt, label) => {
    const groups = groupChats([chat("a", updatedAt)], now);
    expect(groups).toEqual([{ label, chats: [chat("a", updatedAt)] }]);
  });

  it("keeps the order inside a group and leaves out empty groups", () => {
    const chats = [chat("new", at(2026, 9, 12, 14)), chat("old", at(2020, 0, 1)), chat("morning", at(2026, 9, 12, 9))];
    expect(groupChats(chats, now).map((group) => [group.label, group.chats.map((entry) => entry.id)])).toEqual([
      ["Today", ["new", "morning"]],
      ["Older", ["old"]],
    ]);
  });
});

describe("the chats a search keeps", () => {
  const chats = [
    chat("Trip planning", 3),
    chat("Budget for the trip", 2, { projectId: "p1" }),
    chat("Unsaved trip", 1, { saved: false }),
    chat("Groceries", 0),
  ];
  it.each([
    ["no search: saved chats outside projects", "", ["Trip planning", "Groceries"]],
    ["blank search counts as none", "   ", ["Trip planning", "Groceries"]],
    ["words in any order, any case", "plan TRIP", ["Trip planning"]],
    ["a search finds project chats too", "trip", ["Trip planning", "Budget for the trip"]],
    ["every word must match", "trip groceries", []],
  ])("%s", (_name, search, expected) => {
    expect(filterChats(chats, search).map((entry) => entry.id)).toEqual(expected);
  });
});

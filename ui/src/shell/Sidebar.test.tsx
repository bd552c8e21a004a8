/** @vitest-environment happy-dom */
import { cleanup, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ChatList, memoryConversationStore, type ConversationStore } from "../chat";
import { passageTools } from "../web";
import { Sidebar, type SidebarProjectList } from "./Sidebar";
import type { View } from "./view";

const DAY = 24 * 60 * 60 * 1000;
let storage: ConversationStore;
let chats: ChatList;

async function save(id: string, title: string, updatedAt: number, projectId: string | null = null) {
  vi.setSystemTime(updatedAt);
  await storage.saveMessage(id, title, { seq: 1, role: "user", display: title, content: title, meta: "{}" }, projectId);
}

function Harness({ start = { mode: "chat" } as View, projects }: { start?: View; projects?: SidebarProjectList }) {
  const [view, setView] = useState<View>(start);
  return (
    <>
      <Sidebar
        chats={chats}
        projects={projects}
        settingsPages={new Set(["appearance", "memory", "permissions"])}
        view={view}
        setView={setView}
        onHide={() => {}}
        focusSearch={0}
      />
      <output data-testid="view">{JSON.stringify(view)}</output>
    </>
  );
}

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ["Date"] });
  storage = memoryConversationStore();
  const now = new Date(2026, 9, 12, 15, 0).getTime();
  await save("trip", "Trip planning", now - 60_000);
  await save("old", "Old notes", now - 40 * DAY);
  await save("budget", "Budget for the trip", now - 2 * DAY, "p1");
  vi.setSystemTime(now);
  chats = new ChatList(() => undefined, storage, {}, { passages: passageTools });
  await chats.ready;
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("the chat list in the sidebar", () => {
  it("groups saved chats by date and leaves project chats out", () => {
    render(<Harness />);
    const list = screen.getByRole("navigation", { name: "Chats" });
    expect(
      within(within(list).getByRole("region", { name: "Today" })).getByRole("button", { name: "Trip planning" }),
    ).toBeTruthy();
    expect(
      within(within(list).getByRole("region", { name: "Older" })).getByRole("button", { name: "Old notes" }),
    ).toBeTruthy();
    expect(within(list).queryByRole("button", { name: "Budget for the trip" })).toBeNull();
    // The new, unsaved chat is not listed.
    expect(within(list).queryByRole("button", { name: "New chat" })).toBeNull();
  });

  it("finds a project chat by search, and says when nothing matches", async () => {
    const user = userEvent.setup();
    render(<Harness />);
    const search = screen.getByRole("searchbox", { name: "Search chats" });
    await user.type(search, "the trip");
    expect(screen.getByRole("button", { name: "Budget for the trip" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Trip planning" })).toBeNull();
    await user.clear(search);
    await user.type(search, "zebra");
    expect(screen.getByText("No chats match “zebra”.")).toBeTruthy();
    await user.keyboard("{Escape}");
    expect((search as HTMLInputElement).value).toBe("");
  });

  it("invites the first chat when none is saved", async () => {
    chats = new ChatList(() => undefined, memoryConversationStore(), {}, { passages: passageTools });
    await chats.ready;
    render(<Harness />);
    expect(screen.getByText("Your chats will appear here.")).toBeTruthy();
  });

  it("opens a chat and marks it active", async () => {
    const user = userEvent.setup();
    render(<Harness start={{ mode: "settings", page: "memory" }} />);
    await user.click(screen.getByRole("button", { name: "Back to app" }));
    await user.click(screen.getByRole("button", { name: "Trip planning" }));
    expect(chats.activeId).toBe("trip");
    expect(screen.getByRole("button", { name: "Trip planning" }).getAttribute("aria-current")).toBe("page");
  });

  it.each([
    ["Enter commits", "{Enter}", "Weekend away"],
    ["leaving the field commits", "{Tab}", "Weekend away"],
    ["Escape cancels", "{Escape}", "Trip planning"],
  ])("renames in place: %s", async (_name, key, expected) => {
    const user = userEvent.setup();
    render(<Harness />);
    await user.click(screen.getByRole("button", { name: "Rename Trip planning" }));
    const field = screen.getByRole("textbox", { name: "Chat name" });
    expect(document.activeElement).toBe(field);
    await user.clear(field);
    await user.type(field, "Weekend away");
    await user.keyboard(key);
    expect(screen.getByRole("button", { name: expected })).toBeTruthy();
    expect((await storage.list()).find((row) => row.id === "trip")?.title).toBe(expected);
  });

  it.each([
    ["deletes when confirmed", true, ["old", "budget"]],
    ["keeps the chat when refused", false, ["trip", "old", "budget"]],
  ])("asks before deleting: %s", async (_name, answer, left) => {
    const confirm = vi.fn(() => answer);
    vi.stubGlobal("confirm", confirm);
    const user = userEvent.setup();
    render(<Harness />);
    await user.click(screen.getByRole("button", { name: "Delete Trip planning" }));
    expect(confirm).toHaveBeenCalledWith("Delete the chat “Trip planning”? This can't be undone.");
    await waitFor(async () => expect((await storage.list()).map((row) => row.id).sort()).toEqual([...left].sort()));
  });

  it("starts a new chat and marks it as the current page", async () => {
    const user = userEvent.setup();
    await chats.select("trip");
    render(<Harness />);
    await user.click(screen.getByRole("button", { name: "New chat" }));
    expect(chats.active?.saved).toBe(false);
    expect(screen.getByRole("button", { name: "New chat" }).getAttribute("aria-current")).toBe("page");
  });

  it("lists five projects at most and highlights the active chat's project", async () => {
    const projects = {
      version: 0,
      subscribe: () => () => {},
      projects: Array.from({ length: 7 }, (_, index) => ({
        id: `p${index}`,
        name: `Project ${index}`,
        path: `/work/p${index}`,
      })),
    };
    chats.create("p1");
    render(<Harness projects={projects} />);
    expect(screen.getAllByRole("button", { name: /^Project \d$/ })).toHaveLength(5);
    expect(screen.getByRole("button", { name: "Project 1" }).getAttribute("aria-current")).toBe("page");
    expect(screen.getByRole("button", { name: "Project 0" }).getAttribute("title")).toBe("/work/p0");
  });
});

describe("the settings navigation", () => {
  it("lists the pages of this build and opens one", async () => {
    const user = userEvent.setup();
    render(<Harness start={{ mode: "settings", page: "appearance" }} />);
    const nav = screen.getByRole("navigation", { name: "Settings" });
    expect(
      within(nav)
        .getAllByRole("button")
        .map((button) => button.textContent),
    ).toEqual(["Appearance", "Memory", "Permissions"]);
    expect(within(nav).getByRole("region", { name: "General" })).toBeTruthy();
    await user.click(within(nav).getByRole("button", { name: "Memory" }));
    expect(screen.getByTestId("view").textContent).toBe('{"mode":"settings","page":"memory"}');
    expect(within(nav).getByRole("button", { name: "Memory" }).getAttribute("aria-current")).toBe("page");
  });

  it("keeps the search text across a visit to the settings", async () => {
    const user = userEvent.setup();
    const sidebar = (view: View) => (
      <Sidebar
        chats={chats}
        settingsPages={new Set(["appearance"])}
        view={view}
        setView={() => {}}
        onHide={() => {}}
        focusSearch={0}
      />
    );
    const { rerender } = render(sidebar({ mode: "chat" }));
    await user.type(screen.getByRole("searchbox", { name: "Search chats" }), "trip");
    rerender(sidebar({ mode: "settings", page: "appearance" }));
    expect(screen.queryByRole("searchbox", { name: "Search chats" })).toBeNull();
    rerender(sidebar({ mode: "chat" }));
    expect((screen.getByRole("searchbox", { name: "Search chats" }) as HTMLInputElement).value).toBe("trip");
  });
});

/** @vitest-environment happy-dom */
import { cleanup, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Toasts } from "../components/toasts";
import { inMemoryMemoryCommands, UserMemory, type MemoryStorage } from "../data";
import { MemoryPage } from "./MemoryPage";

let commands: MemoryStorage;
let memory: UserMemory;

async function renderPage() {
  render(
    <>
      <MemoryPage memory={memory} />
      <Toasts />
    </>,
  );
  await screen.findByText(/saved$/);
  await waitFor(() => expect(screen.queryByText("Loading your memories…")).toBeNull());
}

beforeEach(async () => {
  commands = inMemoryMemoryCommands();
  memory = new UserMemory(commands);
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

function rows() {
  return screen.queryAllByRole("listitem").map((row) => row.querySelector(".memory-text p")?.textContent);
}

describe("the memory page", () => {
  it("shows an empty card before anything is remembered", async () => {
    await renderPage();
    expect(screen.getByText("Nothing remembered yet")).toBeTruthy();
    expect(screen.getByText("0 saved")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Copy all" })).toBeNull();
  });

  it("adds the trimmed text and refuses a blank one", async () => {
    const user = userEvent.setup();
    await renderPage();
    const field = screen.getByRole("textbox", { name: "New memory" });
    const add = screen.getByRole("button", { name: "Add" });
    await user.type(field, "   ");
    expect((add as HTMLButtonElement).disabled).toBe(true);
    await user.type(field, "I prefer   metric units  ");
    await user.click(add);
    expect(rows()).toEqual(["I prefer metric units"]);
    expect((field as HTMLInputElement).value).toBe("");
    expect(screen.getByText(/^Added by you · /)).toBeTruthy();
    expect((await commands.list())[0]).toMatchObject({ text: "I prefer metric units", origin: "user" });
  });

  it("pins a memory, which moves it first and says it is always used", async () => {
    await commands.add("Older fact", "model", "chat-1");
    await new Promise((resolve) => setTimeout(resolve, 2));
    await commands.add("Newer fact", "user", null);
    const user = userEvent.setup();
    await renderPage();
    expect(rows()).toEqual(["Newer fact", "Older fact"]);
    await user.click(screen.getByRole("button", { name: "Pin Older fact" }));
    expect(rows()).toEqual(["Older fact", "Newer fact"]);
    expect(screen.getByText(/^Saved by the AI · .* · Pinned: always used$/)).toBeTruthy();
    expect(screen.getByRole("button", { name: "Unpin Older fact" })).toBeTruthy();
  });

  it.each([
    ["a new text is saved", "  Likes tea  ", "{Enter}", "Likes tea", 1],
    ["the same text is not saved", "Likes coffee", "{Enter}", "Likes coffee", 0],
    ["blank is not saved", "   ", "{Enter}", "Likes coffee", 0],
    ["Escape leaves it unchanged", "Likes tea", "{Escape}", "Likes coffee", 0],
  ])("edits in place: %s", async (_name, typed, key, expected, saves) => {
    await commands.add("Likes coffee", "user", null);
    const update = vi.spyOn(commands, "update");
    const user = userEvent.setup();
    await renderPage();
    await user.click(screen.getByRole("button", { name: "Edit Likes coffee" }));
    const field = screen.getByRole("textbox", { name: "Memory" });
    expect(document.activeElement).toBe(field);
    await user.clear(field);
    await user.type(field, typed);
    await user.keyboard(key);
    expect(rows()).toEqual([expected]);
    expect(update).toHaveBeenCalledTimes(saves);
  });

  it("asks before deleting one memory, naming it", async () => {
    await commands.add("Lives in Oslo", "user", null);
    const confirm = vi.fn(() => true);
    vi.stubGlobal("confirm", confirm);
    const user = userEvent.setup();
    await renderPage();
    await user.click(screen.getByRole("button", { name: "Delete Lives in Oslo" }));
    expect(confirm).toHaveBeenCalledWith("Delete this memory? “Lives in Oslo”");
    expect(await commands.list()).toEqual([]);
  });

  it("searches ignoring case and surrounding spaces", async () => {
    await commands.add("Likes Tea", "user", null);
    await commands.add("Runs marathons", "user", null);
    const user = userEvent.setup();
    await renderPage();
    const search = screen.getByRole("searchbox", { name: "Search memories" });
    await user.type(search, "  TEA ");
    expect(rows()).toEqual(["Likes Tea"]);
    await user.clear(search);
    await user.type(search, "chess");
    expect(screen.getByText("No memory matches “chess”.")).toBeTruthy();
  });

  it("copies every memory as a line and says so", async () => {
    for (const text of ["One", "Two", "Three"]) await commands.add(text, "user", null);
    // user-event puts a clipboard of its own on the page.
    const user = userEvent.setup();
    await renderPage();
    await user.click(screen.getByRole("button", { name: "Copy all" }));
    const copied = (await navigator.clipboard.readText()).split("\n");
    expect(copied.sort()).toEqual(["- One", "- Three", "- Two"]);
    expect(await screen.findByText("Copied")).toBeTruthy();
  });

  it("deletes all after asking with the count", async () => {
    for (const text of ["One", "Two"]) await commands.add(text, "user", null);
    const confirm = vi.fn(() => true);
    vi.stubGlobal("confirm", confirm);
    const user = userEvent.setup();
    await renderPage();
    await user.click(screen.getByRole("button", { name: "Delete all" }));
    expect(confirm).toHaveBeenCalledWith("Delete all 2 memories? The AI forgets them; this can't be undone.");
    expect(await screen.findByText("Deleted")).toBeTruthy();
    expect(screen.getByText("Nothing remembered yet")).toBeTruthy();
  });

  it("keeps the cloud switch's value but disables it while memory is off", async () => {
    const user = userEvent.setup();
    await memory.setWithCloud(true);
    await renderPage();
    const cloud = screen.getByRole("checkbox", { name: /Also use memory with cloud models/ }) as HTMLInputElement;
    await user.click(screen.getByRole("checkbox", { name: /Use memory in chats/ }));
    expect(cloud.disabled).toBe(true);
    expect(cloud.checked).toBe(true);
    expect(await commands.enabled()).toBe(false);
  });

  it("shows a failure in the status line and clears it with the next success", async () => {
    await commands.add("Fact", "user", null);
    const user = userEvent.setup();
    await renderPage();
    vi.spyOn(commands, "update").mockRejectedValueOnce("storage is unavailable");
    await user.click(screen.getByRole("button", { name: "Pin Fact" }));
    const status = document.querySelector(".status-line")!;
    expect(status.getAttribute("role")).toBe("status");
    expect(status.textContent).toBe("That didn't work: storage is unavailable.");
    await user.click(screen.getByRole("button", { name: "Pin Fact" }));
    expect(status.textContent).toBe("");
  });

  it("shows a failed switch beside the switches until the page is left, keeping its value", async () => {
    const user = userEvent.setup();
    await renderPage();
    vi.spyOn(commands, "setEnabled").mockRejectedValueOnce("storage is unavailable");
    const inChats = screen.getByRole("checkbox", { name: /Use memory in chats/ }) as HTMLInputElement;
    await user.click(inChats);
    expect((await screen.findByRole("alert")).textContent).toBe(
      "Couldn't change the memory setting: storage is unavailable.",
    );
    expect(inChats.checked).toBe(true);
    expect(await commands.enabled()).toBe(true);

    // Another page, then this one again: the sentence went with the page it was shown on.
    cleanup();
    render(<p>Another page</p>);
    expect(screen.queryByRole("alert")).toBeNull();
    cleanup();
    await renderPage();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("tells when the memories can't be read", async () => {
    vi.spyOn(commands, "list").mockRejectedValue("storage is unavailable");
    render(<MemoryPage memory={memory} />);
    const status = await screen.findByText("Couldn't read your memories: storage is unavailable.");
    expect(within(status).queryByRole("button")).toBeNull();
    expect(screen.getByText("Loading your memories…")).toBeTruthy();
  });
});

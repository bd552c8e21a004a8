/** @vitest-environment happy-dom */
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it } from "vitest";
import { fakeBackend } from "../chat/testing/backend";
import { viewLoadsSettled } from "../lib/lazyView";
import { App } from "./App";
import { firstScreenDrawn } from "./firstScreen";

function viewport(): { setViewport(size: { width: number; height: number }): void } {
  return (window as unknown as { happyDOM: { setViewport(size: { width: number; height: number }): void } }).happyDOM;
}

afterEach(() => {
  cleanup();
  localStorage.clear();
  document.documentElement.removeAttribute("data-theme");
});

describe("the App root", () => {
  it("applies the saved theme as it starts", () => {
    localStorage.setItem("vl.theme", "dark");
    render(<App />);
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
  });

  it("opens the appearance page from the application menu", async () => {
    render(<App />);
    act(() => globalThis.__talvoriaIpc!.event("app-menu", "settings"));
    expect(await screen.findByRole("heading", { name: "Appearance" })).toBeTruthy();
    expect(screen.getByRole("region", { name: "Settings page" })).toBeTruthy();
  });

  it("shows the sidebar and focuses its search with Ctrl+K, leaving the settings", async () => {
    const user = userEvent.setup();
    render(<App />);
    await user.click(screen.getByRole("button", { name: "Hide the sidebar" }));
    expect(screen.queryByRole("searchbox", { name: "Search chats" })).toBeNull();
    expect(screen.getByRole("main").parentElement!.className).toBe("main-frame sidebar-hidden");

    await user.keyboard("{Control>}k{/Control}");
    const search = await screen.findByRole("searchbox", { name: "Search chats" });
    await act(() => new Promise((resolve) => requestAnimationFrame(resolve)));
    expect(document.activeElement).toBe(search);
  });

  it("keeps the sidebar in the settings view even while it is hidden in the chat", async () => {
    const user = userEvent.setup();
    render(<App />);
    await user.click(screen.getByRole("button", { name: "Hide the sidebar" }));
    act(() => globalThis.__talvoriaIpc!.event("app-menu", "settings"));
    expect(await screen.findByRole("navigation", { name: "Settings" })).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Back to app" }));
    expect(screen.getByRole("button", { name: "Show the sidebar" })).toBeTruthy();
  });

  it("starts with the sidebar collapsed in a window 900 px wide", () => {
    viewport().setViewport({ width: 900, height: 700 });
    render(<App />);
    expect(screen.getByRole("button", { name: "Show the sidebar" })).toBeTruthy();
  });

  it("collapses the sidebar when the window narrows and shows it again when it widens", async () => {
    viewport().setViewport({ width: 1200, height: 700 });
    render(<App />);
    const resize = (width: number) =>
      act(() => {
        viewport().setViewport({ width, height: 700 });
        window.dispatchEvent(new Event("resize"));
      });
    resize(800);
    expect(screen.queryByRole("searchbox", { name: "Search chats" })).toBeNull();
    resize(901);
    expect(await screen.findByRole("searchbox", { name: "Search chats" })).toBeTruthy();
  });

  it("draws a saved chat's entries with the entry views, offering no regenerating without a model", async () => {
    const answer = "One inch is **2.54 cm** [3] [9].";
    const backend = fakeBackend({
      conversations_list: () => [{ id: "inches", title: "Inches", updatedAt: Date.now() }],
      conversation_messages: () => [
        { seq: 0, role: "user", display: "How long is an inch?", content: "How long is an inch?", meta: "{}" },
        {
          seq: 1,
          role: "assistant",
          display: answer,
          content: answer,
          meta: JSON.stringify({
            status: "done",
            modelName: "Model M",
            sources: [{ n: 3, title: "Units", url: "https://units.example/inch" }],
          }),
        },
      ],
    });
    try {
      const user = userEvent.setup();
      render(<App />);
      await user.click(await screen.findByRole("button", { name: "Inches" }));
      const thread = screen.getByRole("log", { name: "Chat" });
      await within(thread).findByText("How long is an inch?");
      // The engine's citation functions: the unknown [9] goes, the cited source becomes [1].
      expect(thread.querySelector(".entry-assistant .md")?.textContent).toBe("One inch is 2.54 cm [1].");
      expect(within(thread).getByText("Units").closest("ol")).not.toBeNull();
      expect(thread.querySelector(".answer-footer")?.textContent).toBe("Model M");
      const regenerate = within(thread).getByRole("button", { name: "Regenerate" });
      expect([regenerate.hasAttribute("disabled"), regenerate.getAttribute("title")]).toEqual([
        true,
        "Load a model first",
      ]);
      expect(within(thread).queryByRole("button", { name: "Edit and resend" })).toBeNull();
    } finally {
      backend.stop();
    }
  });

  it("shows the message box under the chat, asking for a model before anything is sent", async () => {
    const user = userEvent.setup();
    render(<App />);
    const box = (await screen.findByRole("textbox", { name: "Message" })) as HTMLTextAreaElement;
    expect(box.placeholder).toBe("Download a model to start chatting");
    await user.type(box, "hello{Enter}");
    expect(box.value).toBe("hello");
    expect(screen.getByRole("button", { name: "Send" }).getAttribute("title")).toBe("Load a model first");
    await user.click(screen.getByRole("button", { name: "More options" }));
    await user.click(screen.getByRole("menuitemcheckbox", { name: /^Think/ }));
    expect(screen.getByRole("button", { name: "Turn off Think" })).toBeTruthy();
  });

  it("offers no example prompts in an empty chat without a usable model", async () => {
    render(<App />);
    const box = (await screen.findByRole("textbox", { name: "Message" })) as HTMLTextAreaElement;
    // The examples type into the placeholder a character every 45 ms once they run.
    await act(() => new Promise((resolve) => setTimeout(resolve, 600)));
    expect(box.placeholder).toBe("Download a model to start chatting");
  });

  it("sends a package lookup from the message box without a model", async () => {
    const backend = fakeBackend({ conversations_list: () => [], conversation_save_message: () => null });
    try {
      const user = userEvent.setup();
      render(<App />);
      const box = (await screen.findByRole("textbox", { name: "Message" })) as HTMLTextAreaElement;
      await user.type(box, "/pkg left-pad{Enter}");
      const thread = screen.getByRole("log", { name: "Chat" });
      expect(await within(thread).findByText("/pkg left-pad")).toBeTruthy();
      expect(box.value).toBe("");
    } finally {
      backend.stop();
    }
  });

  it("gives each chat its unsent text and files back after another chat or a settings page", async () => {
    const backend = fakeBackend({
      conversations_list: () => [
        { id: "tides", title: "Tides", updatedAt: Date.now() },
        { id: "moons", title: "Moons", updatedAt: Date.now() - 1000 },
      ],
      conversation_messages: (args) => {
        const id = (args as { id: string }).id;
        return [{ seq: 0, role: "user", display: `About ${id}`, content: `About ${id}`, meta: "{}" }];
      },
      attachments_pick: () => [{ name: "tides.csv", kind: "text", size: 900, text: "hour,height", error: null }],
    });
    const box = () => screen.getByRole("textbox", { name: "Message" }) as HTMLTextAreaElement;
    const openChat = async (title: string, id: string) => {
      await user.click(await screen.findByRole("button", { name: title }));
      await within(screen.getByRole("log", { name: "Chat" })).findByText(`About ${id}`);
    };
    const user = userEvent.setup();
    try {
      render(<App />);
      await openChat("Tides", "tides");
      await user.type(box(), "When is the next high tide?");
      await user.click(screen.getByRole("button", { name: "More options" }));
      await user.click(screen.getByRole("menuitem", { name: /^Attach files…/ }));
      expect(await screen.findByText("tides.csv · 900 B")).toBeTruthy();

      await openChat("Moons", "moons");
      expect(box().value).toBe("");
      expect(screen.queryByText("tides.csv · 900 B")).toBeNull();
      await user.type(box(), "How many moons has Mars?");

      act(() => globalThis.__talvoriaIpc!.event("app-menu", "settings"));
      await screen.findByRole("navigation", { name: "Settings" });
      await user.click(screen.getByRole("button", { name: "Back to app" }));
      expect(box().value).toBe("How many moons has Mars?");

      await openChat("Tides", "tides");
      expect(box().value).toBe("When is the next high tide?");
      expect(screen.getByText("tides.csv · 900 B")).toBeTruthy();
    } finally {
      backend.stop();
    }
  });

  it("brings the thread to its end when the user sends while scrolled up", async () => {
    const backend = fakeBackend({
      conversations_list: () => [{ id: "long", title: "Long talk", updatedAt: Date.now() }],
      conversation_messages: () => [
        { seq: 0, role: "user", display: "Tell me everything", content: "Tell me everything", meta: "{}" },
      ],
      conversation_save_message: () => null,
    });
    try {
      const user = userEvent.setup();
      render(<App />);
      await user.click(await screen.findByRole("button", { name: "Long talk" }));
      const thread = screen.getByRole("log", { name: "Chat" });
      await within(thread).findByText("Tell me everything");
      // The page has no layout here: the scrolling container is given a long thread to scroll.
      const scroller = thread.parentElement!;
      Object.defineProperty(scroller, "scrollHeight", { configurable: true, get: () => 5000 });
      Object.defineProperty(scroller, "clientHeight", { configurable: true, get: () => 500 });
      scroller.scrollTop = 1000;
      fireEvent.scroll(scroller);
      expect(await screen.findByRole("button", { name: "Jump to the latest message" })).toBeTruthy();

      await user.type(screen.getByRole("textbox", { name: "Message" }), "/pkg left-pad{Enter}");
      await within(thread).findByText("/pkg left-pad");
      expect(scroller.scrollTop).toBe(5000);
      expect(screen.queryByRole("button", { name: "Jump to the latest message" })).toBeNull();
    } finally {
      backend.stop();
    }
  });

  it("starts the local API at boot when it was left on, and shows it on its settings page", async () => {
    localStorage.setItem("vl.localApi", JSON.stringify({ on: true, port: 9000 }));
    const backend = fakeBackend({ local_api_start: (args) => (args as { port: number }).port });
    try {
      const user = userEvent.setup();
      render(<App />);
      act(() => globalThis.__talvoriaIpc!.event("app-menu", "settings"));
      await user.click(await screen.findByRole("button", { name: "Local API" }));
      expect(await screen.findByText("Running on port 9000")).toBeTruthy();
      const starts = backend.calls.filter((call) => call.name === "local_api_start");
      expect(starts.map((call) => call.args)).toEqual([{ port: 9000, cors: false }]);
    } finally {
      backend.stop();
    }
  });

  it("answers the local API's requests that came before the code answering them had loaded, in their order", async () => {
    const backend = fakeBackend({ local_api_send_lines: () => null, local_api_end: () => null });
    try {
      render(<App />);
      act(() => {
        globalThis.__talvoriaIpc!.event("local-api-request", { id: "first", kind: "models", body: null });
        globalThis.__talvoriaIpc!.event("local-api-request", { id: "second", kind: "nonsense", body: null });
      });
      const named = (name: string) =>
        backend.calls.filter((call) => call.name === name).map((call) => call.args as { id: string; lines?: string[] });
      await waitFor(() => expect(named("local_api_end").map((call) => call.id)).toEqual(["first", "second"]));
      const sent = named("local_api_send_lines");
      expect(sent.map((call) => call.id)).toEqual(["first", "second"]);
      expect(JSON.parse(sent[0]!.lines![0]!)).toMatchObject({ json: { object: "list" } });
      expect(JSON.parse(sent[1]!.lines![0]!)).toMatchObject({ error: { status: 400 } });
    } finally {
      backend.stop();
    }
  });

  it("opens the knowledge base from the sidebar and from a chat's attachment, and chats with a file", async () => {
    const fileId = "a".repeat(24);
    const leads = {
      id: 4,
      name: "Leads",
      localOnly: false,
      version: 1,
      createdAt: 1,
      updatedAt: 1,
      tables: [{ id: 9, name: "leads", label: "leads", source: "leads.csv", rows: 12, columns: [], links: [] }],
      notes: [],
      models: [],
      documents: [],
    };
    const backend = fakeBackend({
      conversations_list: () => [{ id: "upload", title: "Upload", updatedAt: Date.now() }],
      conversation_messages: () => [
        {
          seq: 0,
          role: "user",
          display: "Here are the leads",
          content: "Here are the leads",
          meta: JSON.stringify({ attachments: [{ name: "leads.csv", kind: "text", fileId }] }),
        },
      ],
      data_list: () => [leads],
      data_chat_get: () => ({ all: false, datasets: [], documents: [], tables: [] }),
      data_chat_set: () => null,
      data_preview_attachment: (args) => ({
        token: "b".repeat(24),
        name: (args as { name: string }).name,
        kind: "table",
        sheets: [],
        document: null,
        image: null,
        error: null,
      }),
    });
    try {
      const user = userEvent.setup();
      render(<App />);
      await user.click(await screen.findByRole("button", { name: "Upload" }));
      await user.click(await screen.findByRole("button", { name: "Save to knowledge base" }));
      expect(await screen.findByRole("heading", { name: "Add files" })).toBeTruthy();
      expect(screen.getByRole("heading", { name: "leads.csv" })).toBeTruthy();
      const previewed = backend.calls.find((call) => call.name === "data_preview_attachment");
      expect(previewed?.args).toEqual({ id: fileId, name: "leads.csv" });

      await user.click(screen.getByRole("button", { name: "Cancel" }));
      await user.click(screen.getByRole("button", { name: "Knowledge base" }));
      const page = await screen.findByRole("region", { name: "Knowledge base" });
      await user.click(await within(page).findByRole("button", { name: "Chat" }));
      await waitFor(() => expect(screen.queryByRole("region", { name: "Knowledge base" })).toBeNull());
      const set = backend.calls.filter((call) => call.name === "data_chat_set").map((call) => call.args);
      expect(set).toEqual([
        { conversationId: expect.any(String), sources: { all: false, datasets: [4], documents: [], tables: [] } },
      ]);
    } finally {
      backend.stop();
    }
  });

  it("removes the switches of an older version at boot", async () => {
    localStorage.setItem("vl.webToggle", "1");
    localStorage.setItem("vl.thinkToggle", "1");
    document.body.innerHTML = '<div id="root"></div>';
    await import("../main");
    expect(localStorage.getItem("vl.webToggle")).toBeNull();
    expect(localStorage.getItem("vl.thinkToggle")).toBeNull();
    // The boot loads the views the first screen does not draw a few frames after that screen: they
    // arrive within the test, before its file's environment is torn down.
    await firstScreenDrawn();
    await new Promise((resolve) => setTimeout(resolve, 0));
    await viewLoadsSettled();
  });
});

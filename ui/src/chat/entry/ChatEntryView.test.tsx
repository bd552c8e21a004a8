// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ChatHostProvider, type ChatHost } from "../host";
import { ChatEntryView, type ChatEntryViewProps, type Turn } from "./ChatEntryView";
import type { ChatEntry, Source } from "../engine";
import { pictureAddress, pngHeader } from "../../lib/testing/pictures";

afterEach(cleanup);

function turn(overrides: Partial<Turn> = {}): Turn {
  return { latest: true, canRedo: true, onRegenerate: vi.fn(), onEdit: vi.fn(), ...overrides };
}

function show(entry: ChatEntry, props: Partial<ChatEntryViewProps> = {}, host: Partial<ChatHost> = {}) {
  const all: ChatEntryViewProps = { entry, turn: turn(), onDecide: vi.fn(), onAnswer: vi.fn(), ...props };
  const view = render(
    <ChatHostProvider host={host}>
      <ChatEntryView {...all} />
    </ChatHostProvider>,
  );
  return { ...view, props: all };
}

const answer = (fields: Partial<ChatEntry>): ChatEntry => ({
  id: 2,
  role: "assistant",
  status: "done",
  display: "",
  content: "The **answer**.",
  ...fields,
});

describe("the user's message", () => {
  const user: ChatEntry = { id: 1, role: "user", display: "What is *this*?", content: "What is *this*?" };

  it("shows the text as typed, never as Markdown", () => {
    const { container } = show(user);
    expect(container.querySelector(".user-bubble")!.textContent).toBe("What is *this*?");
    expect(container.querySelector("em")).toBeNull();
    expect(screen.getByRole("button", { name: "Copy message" })).toBeTruthy();
  });

  it("edits and resends a changed text, and closes without resending an unchanged one", () => {
    const t = turn();
    show(user, { turn: t });
    fireEvent.click(screen.getByRole("button", { name: "Edit and resend" }));
    const editor = screen.getByRole("textbox", { name: "Edit your message" });
    expect((editor as HTMLTextAreaElement).value).toBe(user.display);
    fireEvent.change(editor, { target: { value: "  What is *this*?  " } });
    fireEvent.keyDown(editor, { key: "Enter" });
    expect(screen.queryByRole("textbox")).toBeNull();
    expect(t.onEdit).not.toHaveBeenCalled();

    fireEvent.click(screen.getByRole("button", { name: "Edit and resend" }));
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "What is that?" } });
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    expect(t.onEdit).toHaveBeenCalledWith("What is that?");
  });

  it("cancels with Escape and offers no editing while the user cannot resend", () => {
    const { rerender, props } = show(user);
    fireEvent.click(screen.getByRole("button", { name: "Edit and resend" }));
    fireEvent.keyDown(screen.getByRole("textbox"), { key: "Escape" });
    expect(screen.queryByRole("textbox")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Edit and resend" }));
    rerender(
      <ChatHostProvider host={{}}>
        <ChatEntryView {...props} turn={turn({ latest: false })} />
      </ChatHostProvider>,
    );
    expect(screen.queryByRole("textbox")).toBeNull();
    expect(screen.queryByRole("button", { name: "Edit and resend" })).toBeNull();
  });

  it("offers to keep attached data files in the knowledge base", () => {
    const onAddData = vi.fn();
    const files = [
      { name: "sales.XLSX", kind: "text" as const, fileId: "f1" },
      { name: "photo.png", kind: "image" as const, fileId: "f2" },
      { name: "notes.md", kind: "text" as const },
    ];
    show({ ...user, attachments: files }, { onAddData });
    const keep = screen.getAllByRole("button", { name: "Save to knowledge base" });
    expect(keep).toHaveLength(1);
    fireEvent.click(keep[0]!);
    expect(onAddData).toHaveBeenCalledWith(files[0]);
  });
});

describe("the assistant's answer", () => {
  it("streams with a caret, shows Writing… and no actions", () => {
    const { container } = show(answer({ status: "streaming", content: "Partial" }));
    expect(container.querySelector(".stream-caret")).not.toBeNull();
    expect(container.querySelector(".answer-footer")!.textContent).toBe("Writing…");
    expect(container.querySelector(".entry-actions")).toBeNull();
  });

  it("draws a finished answer with footer, copy, test details and regenerate", async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const t = turn();
    const { container } = show(
      answer({
        modelName: "Model M",
        cloud: true,
        usage: { promptTokens: 1500, completionTokens: 200 },
        cost: 0.00004,
      }),
      { turn: t },
    );
    expect(container.querySelector(".md strong")!.textContent).toBe("answer");
    expect(container.querySelector(".answer-footer")!.textContent).toBe("Model M · 1.5K in · 200 out · ≈ <$0.0001");
    fireEvent.click(screen.getByRole("button", { name: "Copy answer" }));
    await screen.findByRole("button", { name: "Copied" });
    expect(writeText).toHaveBeenCalledWith("The **answer**.");
    expect(screen.getByRole("button", { name: "Copy test details: model, settings and timings" })).toBeTruthy();
    const regenerate = screen.getByRole("button", { name: "Regenerate" });
    expect(regenerate.getAttribute("title")).toBe("Regenerate: ask again for a new answer");
    fireEvent.click(regenerate);
    expect(t.onRegenerate).toHaveBeenCalled();
  });

  it("shows a hosted answer without tokens, cost or test details", () => {
    const { container } = show(
      answer({
        modelName: "Big (Hosted models)",
        cloud: true,
        usage: { promptTokens: 10, completionTokens: 5 },
        cost: 2,
      }),
    );
    expect(container.querySelector(".answer-footer")!.textContent).toBe("Big (Hosted models)");
    expect(screen.queryByRole("button", { name: /Copy test details/ })).toBeNull();
  });

  it("offers Try again on a latest error entry only, disabled without a model", () => {
    const error = answer({ status: "error", content: "", error: "The server stopped" });
    const first = show(error, { turn: turn({ canRedo: false }) });
    expect(screen.getByRole("alert").textContent).toBe("The server stopped");
    const retry = screen.getByRole("button", { name: /Try again/ });
    expect(retry.textContent).toBe(" Try again");
    expect(retry.hasAttribute("disabled")).toBe(true);
    expect(retry.getAttribute("title")).toBe("Load a model first");
    first.unmount();
    show(answer({ status: "error", content: "" }), { turn: turn({ latest: false }) });
    expect(screen.getByRole("alert").textContent).toBe("Something went wrong.");
    expect(screen.queryByRole("button", { name: /Try again/ })).toBeNull();
  });

  it("turns time stamps in an error into local times", () => {
    show(
      answer({ status: "error", error: "Limit resets at 2026-10-12T08:30:00Z" }),
      {},
      { localTimes: (text) => text.replace(/\d{4}-\S+Z/, "Mon 10:30") },
    );
    expect(screen.getByRole("alert").textContent).toBe("Limit resets at Mon 10:30");
  });

  it("asks the model's questions, approvals and reviews by status", () => {
    const onAnswer = vi.fn();
    const onDecide = vi.fn();
    const q = show(
      answer({
        status: "question",
        content: "",
        questionsIntro: "A **few** things:",
        questions: [{ question: "Which?", options: [{ label: "A" }] }],
      }),
      { onAnswer },
    );
    expect(q.container.querySelector(".md strong")!.textContent).toBe("few");
    fireEvent.click(screen.getByRole("radio", { name: "A" }));
    expect(onAnswer).toHaveBeenCalledWith([{ chosen: ["A"] }]);
    q.unmount();

    const a = show(answer({ status: "asking", content: "", ask: "read a file" }), { onDecide });
    fireEvent.click(screen.getByRole("button", { name: "Allow" }));
    expect(onDecide).toHaveBeenCalledWith(true);
    a.unmount();

    show(
      answer({
        status: "asking",
        content: "",
        review: { title: "Rename", confirm: "Rename it", fields: [{ key: "to", label: "To", value: "b" }] },
      }),
      { onDecide },
    );
    fireEvent.click(screen.getByRole("button", { name: "Rename it" }));
    expect(onDecide).toHaveBeenLastCalledWith(true, { to: "b" });
  });

  it("tells what is being worked on, with the document so far", () => {
    const text = "intro\n" + "x".repeat(7000) + "\nlast line";
    show(answer({ status: "waiting", content: "", preview: { title: "Plan", text }, startedAt: Date.now() }));
    expect(screen.getByText("Writing “Plan”…")).toBeTruthy();
    const preview = screen.getByRole("region", { name: "The document being written" });
    expect(preview.textContent!.startsWith("…")).toBe(true);
    expect(preview.textContent).toContain("last line");
    expect(preview.textContent).not.toContain("intro");
    cleanup();
    show(answer({ status: "waiting", content: "", thinking: "hmm" }));
    expect(screen.getAllByText("Thinking…").length).toBeGreaterThan(0);
    cleanup();
    show(answer({ status: "preparing", content: "", progress: { preview: pictureAddress(pngHeader(64, 64)) } }));
    expect(screen.getByRole("img", { name: "The picture so far" })).toBeTruthy();
    expect(screen.getByText("Preparing…")).toBeTruthy();
  });

  it("counts the working time once a second has passed", () => {
    vi.useFakeTimers();
    try {
      show(answer({ status: "waiting", content: "", note: "Searching", startedAt: Date.now() }));
      expect(screen.getByRole("status").textContent).toBe("Searching");
      act(() => vi.advanceTimersByTime(2000));
      expect(screen.getByRole("status").textContent).toBe("Searching2 s");
    } finally {
      vi.useRealTimers();
    }
  });

  it("summarises thinking and leaves out steps that memory notes already tell", () => {
    const { container } = show(
      answer({
        thinking: "Let me think",
        thoughtSeconds: 0.3,
        steps: ["Searched the web", "Saved a memory"],
        memoryChanges: [{ kind: "saved", text: "Likes tea", step: "Saved a memory" }],
      }),
    );
    expect(container.querySelector(".thinking summary")!.textContent).toBe("Thought for 1 s");
    expect([...container.querySelectorAll(".steps li")].map((li) => li.textContent)).toEqual(["Searched the web"]);
    expect(screen.getByText("Saved to memory").getAttribute("title")).toBe("Likes tea");
  });

  it("undoes and edits memory changes, one line at a time", () => {
    const memory = { undo: vi.fn(), edit: vi.fn() };
    show(
      answer({
        memoryChanges: [
          { kind: "updated", text: "Lives in Oslo" },
          { kind: "forgot", text: "Old", undone: false },
          { kind: "saved", text: "Gone", undone: true },
          // A kind this version does not know reads as a change to memory.
          { kind: "merged", text: "Two into one", undone: true },
        ],
      }),
      { memory },
    );
    expect(
      [...document.querySelectorAll(".memory-note > span:first-of-type")].map((label) => label.textContent),
    ).toEqual(["Updated memory", "Deleted from memory", "Deleted from memory", "Memory change undone"]);
    expect(screen.getAllByRole("button", { name: "Edit" })).toHaveLength(1);
    expect(screen.getAllByRole("button", { name: "Undo" })).toHaveLength(2);
    fireEvent.click(screen.getAllByRole("button", { name: "Undo" })[1]!);
    expect(memory.undo).toHaveBeenCalledWith(1);

    fireEvent.click(screen.getByRole("button", { name: "Edit" }));
    const field = screen.getByRole("textbox", { name: "Memory" });
    fireEvent.change(field, { target: { value: "  Lives in Oslo " } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(memory.edit).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Edit" }));
    fireEvent.change(screen.getByRole("textbox", { name: "Memory" }), { target: { value: "Lives in Turku" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(memory.edit).toHaveBeenCalledWith(0, "Lives in Turku");
  });

  it("shows a failed undo under the answer's notes until the chat is left", async () => {
    const entry = answer({ memoryChanges: [{ kind: "saved", text: "Likes tea" }] });
    const memory = { undo: async () => "Couldn't change memory: storage is unavailable.", edit: vi.fn() };
    show(entry, { memory });
    fireEvent.click(screen.getByRole("button", { name: "Undo" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Couldn't change memory: storage is unavailable.");

    // Another chat, then this one again: the sentence went with the view it was shown in.
    cleanup();
    render(<p>Another chat</p>);
    expect(screen.queryByRole("alert")).toBeNull();
    cleanup();
    show(entry, { memory });
    expect(screen.getByRole("button", { name: "Undo" })).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("prepares citations of a finished answer and lists its sources", () => {
    const openExternal = vi.fn();
    const citations = {
      drop: (text: string) => text.replace(" [9]", ""),
      renumber: (text: string, sources: Source[]) => ({
        answer: text.replace("[3]", "[1]"),
        cited: [{ ...sources[1]!, n: 1 }],
        others: [sources[0]!],
      }),
      linkMentions: (text: string) => text,
    };
    const sources = [
      // A passage from the knowledge base has no address.
      { n: 1, title: "My notes", passage: "The passage text", documentId: 7 },
      { n: 3, url: "https://www.example.org/page", title: "Example page" },
    ];
    const { container } = show(answer({ content: "Fact [3] and more [9].", sources }), {}, { citations, openExternal });
    expect(container.querySelector(".md")!.textContent).toBe("Fact [1] and more.");
    expect(screen.getByText("Sources")).toBeTruthy();
    const cited = container.querySelector(".sources ol li")!;
    expect(cited.getAttribute("value")).toBe("1");
    expect(cited.textContent).toBe("Example page — www.example.org");
    fireEvent.click(within(cited as HTMLElement).getByRole("button"));
    expect(openExternal).toHaveBeenCalledWith("https://www.example.org/page");
    expect(container.querySelector(".sources summary")!.textContent).toBe("Also looked at (1)");
    fireEvent.click(screen.getByRole("button", { name: "My notes" }));
    expect(screen.getByText("The passage text")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "My notes" }));
    expect(screen.queryByText("The passage text")).toBeNull();
  });

  it("offers only https links, and continuing a cut answer when a model is ready", () => {
    const onContinue = vi.fn();
    show(
      answer({
        cutShort: true,
        links: [
          { url: "HTTPS://docs.example/x", label: "Docs" },
          { url: "http://plain.example", label: "Plain" },
        ],
      }),
      { turn: turn({ onContinue }) },
    );
    expect(screen.getByRole("button", { name: "Docs" }).getAttribute("title")).toBe("HTTPS://docs.example/x");
    expect(screen.queryByRole("button", { name: "Plain" })).toBeNull();
    expect(screen.getByText("The answer was cut short at the answer length (Settings → Model).")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    expect(onContinue).toHaveBeenCalled();
  });

  it("rates answers and asks what was wrong with a bad one", async () => {
    const onRate = vi.fn();
    const openFeedback = vi.fn(() => true);
    show(
      answer({ rating: "down", modelName: "M" }),
      { rating: { onRate, question: "Why is the sky blue?" } },
      { openFeedback, appVersion: async () => "1.2.3", platform: "Linux", testDetails: () => "DETAILS" },
    );
    expect(screen.getByRole("button", { name: "Bad answer" }).getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "Good answer" }));
    expect(onRate).toHaveBeenCalledWith("up");
    expect(screen.getByText("Thanks. What was wrong? A report helps us fix it.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Tell us what was wrong" }));
    await waitFor(() =>
      expect(openFeedback).toHaveBeenCalledWith(
        "This answer was wrong or unhelpful: \nQuestion: Why is the sky blue?\n\nDETAILS",
      ),
    );
  });

  it("reports a long question cut to 600 characters, never inside a character", async () => {
    const openFeedback = vi.fn(() => true);
    // 599 letters and then emoji: a cut by UTF-16 units would keep half of the first emoji.
    const question = "a".repeat(599) + "😀".repeat(10);
    show(
      answer({ rating: "down", modelName: "M" }),
      { rating: { onRate: () => {}, question } },
      { openFeedback, testDetails: () => "DETAILS" },
    );
    fireEvent.click(screen.getByRole("button", { name: "Tell us what was wrong" }));
    await waitFor(() =>
      expect(openFeedback).toHaveBeenCalledWith(
        `This answer was wrong or unhelpful: \nQuestion: ${"a".repeat(599)}😀\n\nDETAILS`,
      ),
    );
  });
});

/** @vitest-environment happy-dom */
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Attachment } from "../engine/types";
import { attachmentFiles } from "../../documents";
import { pngHeader } from "../../lib/testing/pictures";
import { ChatHostProvider } from "../host";
import { fakeBackend } from "../testing/backend";
import { Composer, type ComposerProps } from "./Composer";
import { MessageDrafts } from "./drafts";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

// The page's real attachment service, as the application hands it to the chat views.
const host = { attachments: attachmentFiles };

interface Sent {
  text: string;
  options: { web: boolean; think: boolean; attachments: Attachment[] };
}

function renderComposer(overrides: Partial<ComposerProps> = {}) {
  const sent: Sent[] = [];
  const props: ComposerProps = {
    tools: { web: false, think: false },
    onTools: () => undefined,
    busy: false,
    canSend: true,
    placeholder: "Message Talvoria",
    showExamples: false,
    webAvailable: true,
    onSend: async (text, options) => {
      sent.push({ text, options });
    },
    onStop: () => undefined,
    ...overrides,
  };
  const view = render(<Composer {...props} />, {
    wrapper: ({ children }) => <ChatHostProvider host={host}>{children}</ChatHostProvider>,
  });
  return { sent, view, props, box: screen.getByRole("textbox", { name: "Message" }) as HTMLTextAreaElement };
}

describe("the message box", () => {
  it("sends the trimmed text with Enter and the chat's switches, then clears it", async () => {
    const { sent, box } = renderComposer({ tools: { web: true, think: true } });
    fireEvent.change(box, { target: { value: "  hello \n" } });
    fireEvent.keyDown(box, { key: "Enter", shiftKey: true });
    expect(sent).toEqual([]);
    fireEvent.keyDown(box, { key: "Enter" });
    expect(sent).toEqual([{ text: "hello", options: { web: true, think: true, attachments: [] } }]);
    expect(box.value).toBe("");
  });

  it("sends nothing without a model, except a package lookup", () => {
    const { sent, box } = renderComposer({ canSend: false });
    fireEvent.change(box, { target: { value: "hello" } });
    fireEvent.keyDown(box, { key: "Enter" });
    expect(screen.getByRole("button", { name: "Send" }).getAttribute("title")).toBe("Load a model first");
    fireEvent.change(box, { target: { value: "/pkg left-pad" } });
    fireEvent.keyDown(box, { key: "Enter" });
    expect(sent.map((message) => message.text)).toEqual(["/pkg left-pad"]);
  });

  it("puts the text back when the send fails", async () => {
    const alerts: string[] = [];
    vi.stubGlobal("alert", (text: string) => alerts.push(text));
    const { box } = renderComposer({ onSend: () => Promise.reject(new Error("The model stopped.")) });
    fireEvent.change(box, { target: { value: "keep me" } });
    await act(async () => {
      fireEvent.keyDown(box, { key: "Enter" });
    });
    expect(box.value).toBe("keep me");
  });

  it("turns a pasted picture into a chip and sends it with the image question", async () => {
    const { sent, box } = renderComposer();
    const picture = new File([pngHeader(2, 2)], "", { type: "image/png" });
    const words = new File(["just text"], "notes.txt", { type: "text/plain" });
    fireEvent.paste(box, { clipboardData: { files: [picture, words] } });
    expect(screen.getByText("Reading…")).toBeTruthy();
    expect(await screen.findByText("pasted image.png · 33 B")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    expect(sent[0]?.text).toBe("What is in this image?");
    expect(
      sent[0]?.options.attachments.map((attachment) => [
        attachment.name,
        attachment.image?.startsWith("data:image/png"),
      ]),
    ).toEqual([["pasted image.png", true]]);
  });

  it("reads a pasted picture from the system clipboard when the paste event carries none, and leaves pasted text alone", async () => {
    const reads: string[] = [];
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: {
        read: () => {
          reads.push("read");
          return Promise.resolve([
            {
              types: ["image/png"],
              getType: () => Promise.resolve(new Blob([pngHeader(2, 2)], { type: "image/png" })),
            },
          ]);
        },
      },
    });
    try {
      const { sent, box } = renderComposer();
      fireEvent.paste(box, { clipboardData: { files: [], types: ["text/plain"] } });
      expect(reads).toEqual([]);
      fireEvent.paste(box, { clipboardData: { files: [], types: [] } });
      expect(await screen.findByText("pasted image.png · 33 B")).toBeTruthy();
      fireEvent.click(screen.getByRole("button", { name: "Send" }));
      expect(
        sent[0]?.options.attachments.map((attachment) => [
          attachment.name,
          attachment.image?.startsWith("data:image/png"),
        ]),
      ).toEqual([["pasted image.png", true]]);
    } finally {
      Reflect.deleteProperty(navigator, "clipboard");
    }
  });

  it("adds the files dropped on the window as chips read in turn, a failed one naming itself and why", async () => {
    const { sent, box } = renderComposer();
    fireEvent.change(box, { target: { value: "compare them" } });
    act(() =>
      globalThis.__talvoriaIpc!.event("attachments-dropped", [
        {
          name: "a.pdf",
          kind: "text",
          size: 2_400_000,
          text: "A.",
          image: null,
          truncated: true,
          error: null,
          fileId: null,
          pages: 3,
        },
        {
          name: "scan.pdf",
          kind: "text",
          size: 0,
          text: null,
          image: null,
          truncated: false,
          error: "Couldn't read this PDF: Couldn't read xref table",
          fileId: null,
          pages: null,
        },
      ]),
    );
    expect(screen.getAllByText("Reading…")).toHaveLength(2);
    expect(await screen.findByText("a.pdf · 2 MB · very long: only the first part is read")).toBeTruthy();
    const failed = screen.getByRole("button", { name: "Remove scan.pdf" }).closest("li")!;
    expect(failed.textContent).toBe(
      "scan.pdf couldn't be read. The PDF seems damaged, or is made in a way that can't be read.",
    );
    // The reader's own words stay at hand, in the chip's tooltip.
    expect(failed.getAttribute("title")).toBe("Couldn't read this PDF: Couldn't read xref table");
    fireEvent.keyDown(box, { key: "Enter" });
    expect(sent[0]?.options.attachments).toEqual([
      { name: "a.pdf", kind: "text", size: 2_400_000, text: "A.", truncated: true, pages: 3 },
    ]);
    // The failed file went nowhere, and its notice goes with the message that was sent.
    expect(screen.queryByRole("button", { name: "Remove scan.pdf" })).toBeNull();
    expect(screen.queryByText(/couldn't be read/)).toBeNull();
  });

  it("attaches the files chosen in the open panel from the plus menu, and shows a failed panel's sentence", async () => {
    const alerts: string[] = [];
    let answer: () => unknown = () => [
      { name: "plan.docx", kind: "text", size: 2048, text: "Plan", image: null, error: null, fileId: "f".repeat(24) },
    ];
    const backend = fakeBackend({
      attachments_pick: () => answer(),
      "plugin:dialog|message": (args) => {
        alerts.push((args as { message: string }).message);
        return true;
      },
    });
    try {
      const { sent, box } = renderComposer();
      fireEvent.click(screen.getByRole("button", { name: "More options" }));
      const attach = screen.getByRole("menuitem", { name: /^Attach files…/ });
      expect(attach.textContent).toContain("or drop or paste");
      fireEvent.click(attach);
      expect(screen.queryByRole("menu")).toBeNull();
      expect(await screen.findByText("plan.docx · 2 KB")).toBeTruthy();
      fireEvent.keyDown(box, { key: "Enter" });
      expect(sent[0]).toEqual({
        text: "Read the attached files.",
        options: {
          web: false,
          think: false,
          attachments: [{ name: "plan.docx", kind: "text", size: 2048, text: "Plan", fileId: "f".repeat(24) }],
        },
      });

      answer = () => {
        throw "The panel could not be shown.";
      };
      fireEvent.click(screen.getByRole("button", { name: "More options" }));
      fireEvent.click(screen.getByRole("menuitem", { name: /^Attach files…/ }));
      await vi.waitFor(() => expect(alerts).toEqual(["The panel could not be shown."]));
      expect(backend.calls.filter((call) => call.name === "attachments_pick")).toHaveLength(2);
    } finally {
      backend.stop();
    }
  });

  it("switches Web and Think from the plus menu, and shows or hides the browser beside the chat", () => {
    const tools: { web: boolean; think: boolean }[] = [];
    const toggles: number[] = [];
    const browser = { open: false, toggle: () => toggles.push(1) };
    const { view, props } = renderComposer({ onTools: (next) => tools.push(next), browser });
    fireEvent.click(screen.getByRole("button", { name: "More options" }));
    const menu = screen.getByRole("menu", { name: "More options" });
    expect(menu.textContent).toContain("Answer with internet results");
    expect(menu.textContent).toContain("A browser beside the chat the AI can use");
    fireEvent.click(screen.getByRole("menuitemcheckbox", { name: /^Think/ }));
    expect(tools).toEqual([{ web: false, think: true }]);
    expect(screen.queryByRole("menu")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "More options" }));
    fireEvent.click(screen.getByRole("menuitemcheckbox", { name: /^Browser/ }));
    expect(toggles).toEqual([1]);
    view.rerender(<Composer {...props} browser={{ ...browser, open: true }} />);
    fireEvent.click(screen.getByRole("button", { name: "Turn off Browser" }));
    expect(toggles).toEqual([1, 1]);

    // Outside the app there is no browser to show.
    view.rerender(<Composer {...props} browser={undefined} />);
    fireEvent.click(screen.getByRole("button", { name: "More options" }));
    expect(screen.queryByRole("menuitemcheckbox", { name: /^Browser/ })).toBeNull();
  });

  it("shows Stop while busy, the switches that are on as chips, and the context meter", () => {
    const stops: number[] = [];
    const tools: { web: boolean; think: boolean }[] = [];
    renderComposer({
      busy: true,
      tools: { web: false, think: true },
      onTools: (next) => tools.push(next),
      onStop: () => stops.push(1),
      meter: { used: 8500, total: 32_768, leftOut: 0 },
      warning: "Another answer is being written on this computer.",
    });
    expect(screen.getByText("Another answer is being written on this computer.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    fireEvent.click(screen.getByRole("button", { name: "Turn off Think" }));
    expect(stops).toEqual([1]);
    expect(tools).toEqual([{ web: false, think: false }]);
    expect(screen.getByText("Context: 8.5K / 32K")).toBeTruthy();
  });

  it("shows a file that finishes reading after the user left the chat and came back, and sends it", async () => {
    // The kept copy of the Word file is read back while its chip says "Reading…"; it is held until
    // the user has left the chat and returned to a new message box.
    let release: (bytes: ArrayBuffer) => void = () => undefined;
    const kept = new Promise<ArrayBuffer>((resolve) => (release = resolve));
    const backend = fakeBackend({ attachment_file: () => kept });
    try {
      const drafts = new MessageDrafts();
      const draft = { drafts, chatId: "chat-1" };
      const first = renderComposer({ draft });
      act(() =>
        globalThis.__talvoriaIpc!.event("attachments-dropped", [
          {
            name: "plan.docx",
            kind: "text",
            size: 12_000,
            text: "Owner | Task",
            image: null,
            truncated: false,
            error: null,
            fileId: "kept-1",
            pages: null,
          },
        ]),
      );
      expect(screen.getByText("Reading…")).toBeTruthy();
      first.view.unmount();

      const { box, sent } = renderComposer({ draft });
      expect(screen.getByText("Reading…")).toBeTruthy();
      await act(async () => release(new TextEncoder().encode("not a Word file").buffer));
      expect(await screen.findByText(/^plan\.docx · /)).toBeTruthy();
      expect(screen.queryByText("Reading…")).toBeNull();

      fireEvent.change(box, { target: { value: "summarise it" } });
      fireEvent.keyDown(box, { key: "Enter" });
      expect(sent[0]?.options.attachments.map((attachment) => attachment.name)).toEqual(["plan.docx"]);
      expect(drafts.get("chat-1").chips).toEqual([]);
    } finally {
      backend.stop();
    }
  });

  it("puts a failed message back after a blank line", () => {
    const { box, view, props } = renderComposer();
    fireEvent.change(box, { target: { value: "first" } });
    view.rerender(<Composer {...props} added={{ text: "unsent", seq: 1 }} />);
    expect(box.value).toBe("first\n\nunsent");
    view.rerender(<Composer {...props} added={{ text: "unsent", seq: 1 }} />);
    expect(box.value).toBe("first\n\nunsent");
  });

  // The microphone's words go where the cursor is, or over the selection, spaced from their
  // neighbours; the box then has the focus with the cursor after them.
  it.each([
    ["before the words", "more text", 0, 0, "hello world more text", 12],
    ["between words", "Say more", 3, 3, "Say hello world more", 15],
    ["between words after a space", "Say more", 4, 4, "Say hello world more", 16],
    ["after the words", "Say", 3, 3, "Say hello world", 15],
    ["in an empty box", "", 0, 0, "hello world", 11],
    ["over a selection", "Say something more", 4, 13, "Say hello world more", 15],
    ["over a selection up to a word", "Say somethingmore", 4, 13, "Say hello world more", 16],
  ])("writes dictated words %s", (_where, typed, start, end, text, cursor) => {
    let write: ((text: string) => void) | undefined;
    const Mic = (props: { write: (text: string) => void }) => {
      write = props.write;
      return null;
    };
    const { box } = renderComposer({ mic: Mic });
    fireEvent.change(box, { target: { value: typed } });
    box.setSelectionRange(start, end);
    box.blur();
    act(() => write!("hello world"));
    expect(box.value).toBe(text);
    expect(document.activeElement).toBe(box);
    expect([box.selectionStart, box.selectionEnd]).toEqual([cursor, cursor]);
  });
});

describe("the animated examples", () => {
  it("types, holds and deletes each example in the placeholder", () => {
    vi.useFakeTimers();
    const { box } = renderComposer({ showExamples: true });
    act(() => vi.advanceTimersByTime(200));
    expect(box.placeholder).toBe("Message Talvoria — make");
    act(() => vi.advanceTimersByTime(1400));
    expect(box.placeholder).toBe("Message Talvoria — make a picture of a cat in space");
    act(() => vi.advanceTimersByTime(2240));
    expect(box.placeholder).toBe("Message Talvoria");
    fireEvent.change(box, { target: { value: "x" } });
    expect(box.placeholder).toBe("Message Talvoria");
  });

  it("shows the box's own placeholder again when the examples stop in the middle of one", () => {
    vi.useFakeTimers();
    const stops: Array<[string, (view: ReturnType<typeof renderComposer>) => void, string]> = [
      ["a letter typed", ({ box }) => fireEvent.change(box, { target: { value: "x" } }), "Message Talvoria"],
      [
        "no usable model any more",
        ({ view, props }) =>
          view.rerender(<Composer {...props} placeholder="Add a model to chat" showExamples={false} />),
        "Add a model to chat",
      ],
    ];
    for (const [why, stop, shown] of stops) {
      const composer = renderComposer({ showExamples: true });
      act(() => vi.advanceTimersByTime(200));
      expect(composer.box.placeholder).toBe("Message Talvoria — make");
      act(() => stop(composer));
      act(() => vi.advanceTimersByTime(1000));
      expect(composer.box.placeholder, why).toBe(shown);
      composer.view.unmount();
    }
  });

  it("switches whole examples every 3.5 seconds with reduced motion", () => {
    vi.useFakeTimers();
    vi.stubGlobal("matchMedia", (query: string) => ({ matches: query === "(prefers-reduced-motion: reduce)" }));
    const { box } = renderComposer({ showExamples: true });
    act(() => vi.advanceTimersByTime(500));
    expect(box.placeholder).toBe("Message Talvoria — make a picture of a cat in space");
    act(() => vi.advanceTimersByTime(3000));
    expect(box.placeholder).toBe("Message Talvoria — what's in this photo? (attach one with +)");
  });
});

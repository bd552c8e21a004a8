// @vitest-environment jsdom
import { texToUnicode } from "../markdown";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { ChatHostProvider } from "../host";
import { diagrams, highlighter, mathTypesetter } from "./loaders";
import { MarkdownView } from "./MarkdownView";

afterEach(cleanup);

function draw(text: string, streaming = false) {
  return render(<MarkdownView text={text} streaming={streaming} />).container;
}

describe("blocks to elements", () => {
  it("draws headings one level down with their classes", () => {
    const page = draw("# One\n## Two\n### Three\n##### Five");
    expect([...page.querySelectorAll(".md-h")].map((h) => `${h.tagName} ${h.className}`)).toEqual([
      "H2 md-h md-h1",
      "H3 md-h md-h2",
      "H4 md-h md-h3",
      "H4 md-h md-h4",
    ]);
  });

  it("sets a list's start only when it is not 1", () => {
    const page = draw("1. a\n2. b\n\ntext\n\n4. c\n5. d");
    const lists = page.querySelectorAll("ol");
    expect(lists[0]!.hasAttribute("start")).toBe(false);
    expect(lists[1]!.getAttribute("start")).toBe("4");
    expect(lists[0]!.querySelector("p")).toBeNull();
  });

  it("gives every table row exactly the header's cells", () => {
    const page = draw("| a | b | c |\n|---|:-:|--:|\n| 1 |\n| 1 | 2 | 3 | 4 |");
    const rows = [...page.querySelectorAll("tbody tr")].map((tr) =>
      [...tr.querySelectorAll("td")].map((td) => td.textContent),
    );
    expect(rows).toEqual([
      ["1", "", ""],
      ["1", "2", "3"],
    ]);
    expect(page.querySelectorAll("th")[1]!.style.textAlign).toBe("center");
  });

  it("draws paragraph lines with breaks and styled text inside out", () => {
    const page = draw("a **~~b~~** *c*\nsecond");
    const paragraph = page.querySelector("p")!;
    expect(paragraph.querySelectorAll("br")).toHaveLength(1);
    expect(paragraph.querySelector("strong > s")!.textContent).toBe("b");
    expect(paragraph.querySelector("em")!.textContent).toBe("c");
  });

  it("opens links in the browser without navigating the page", () => {
    const openExternal = vi.fn();
    render(
      <ChatHostProvider host={{ openExternal }}>
        <MarkdownView text="see [the docs](https://docs.example/a)" streaming={false} />
      </ChatHostProvider>,
    );
    const link = screen.getByRole("link", { name: "the docs" });
    expect(link.getAttribute("title")).toBe("https://docs.example/a");
    const click = new MouseEvent("click", { bubbles: true, cancelable: true });
    link.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    expect(openExternal).toHaveBeenCalledWith("https://docs.example/a");
  });

  it("puts the caret after the last block only while streaming", () => {
    expect(draw("", true).querySelectorAll(".stream-caret")).toHaveLength(1);
    // Text at the end gets the caret placed over it, beside the blocks, not inside the line.
    const page = draw("para\n\n- a\n- b", true);
    expect(page.querySelectorAll(".stream-caret")).toHaveLength(1);
    expect(page.querySelector(".md > .stream-caret-placed")).not.toBeNull();
    expect(page.querySelector("li .stream-caret")).toBeNull();
    // Anything else ends with the caret drawn after it.
    const table = draw("para\n\n| a |\n|---|\n| 1 |", true);
    expect(table.querySelectorAll(".stream-caret")).toHaveLength(1);
    expect(table.querySelector(".md-table + .stream-caret:not(.stream-caret-placed)")).not.toBeNull();
    expect(draw("para", false).querySelector(".stream-caret")).toBeNull();
  });

  it("blinks the caret, lit a little longer than dark", () => {
    vi.useFakeTimers();
    try {
      const page = draw("text", true);
      const caret = page.querySelector(".stream-caret")!;
      const lit = () => !caret.classList.contains("dark");
      const after = (ms: number) => act(() => vi.advanceTimersByTime(ms));
      expect(lit()).toBe(true);
      after(549);
      expect(lit()).toBe(true);
      after(1);
      expect(lit()).toBe(false);
      after(449);
      expect(lit()).toBe(false);
      after(1);
      expect(lit()).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });

  it("renders 100,000 nested quotes and braces", () => {
    const page = draw(">".repeat(100_000) + " deep\n\n$$\n" + "{".repeat(100_000) + "x}\n$$");
    expect(page.textContent).toContain("deep");
    expect(page.querySelector(".md-math-block")).not.toBeNull();
  });
});

describe("code blocks", () => {
  beforeAll(async () => {
    await highlighter.load();
  });

  it("colours a known language by name in any case, and leaves others plain", () => {
    const page = draw("```Python\nimport os\n```\n\n```frobnicate\nx\n```\n\n```\nplain\n```");
    const frames = page.querySelectorAll(".code");
    expect(frames[0]!.querySelector(".code-lang")!.textContent).toBe("Python");
    expect(frames[0]!.querySelector("code.hljs .hljs-keyword")!.textContent).toBe("import");
    expect(frames[1]!.querySelector(".code-lang")!.textContent).toBe("frobnicate");
    expect(frames[1]!.querySelector(".hljs")).toBeNull();
    expect(frames[2]!.querySelector(".code-lang")!.textContent).toBe("code");
    expect(frames[2]!.querySelector(".hljs")).toBeNull();
  });

  it.each([
    ["sh", "bash"],
    ["c#", "csharp"],
    ["pwsh", "powershell"],
    ["tsx", "typescript"],
    ["svg", "xml"],
  ])("knows the alias %s", (alias) => {
    const page = draw("```" + alias + "\nx = 1\n```");
    expect(page.querySelector("code.hljs")).not.toBeNull();
  });

  it("shows an open fence uncoloured with copying disabled, and closed once the answer ends", () => {
    const view = render(<MarkdownView text={"```js\nlet a = 1;"} streaming />);
    expect(screen.getByRole("button", { name: "Copy" }).hasAttribute("disabled")).toBe(true);
    expect(view.container.querySelector(".hljs")).toBeNull();
    view.rerender(<MarkdownView text={"```js\nlet a = 1;"} streaming={false} />);
    expect(screen.getByRole("button", { name: "Copy" }).hasAttribute("disabled")).toBe(false);
    expect(view.container.querySelector("code.hljs")).not.toBeNull();
  });

  it("copies the code and says how it went", async () => {
    const writeText = vi.fn().mockResolvedValueOnce(undefined).mockRejectedValueOnce(new Error("denied"));
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    draw("```\ncode text\n```");
    fireEvent.click(screen.getByRole("button", { name: "Copy" }));
    await screen.findByRole("button", { name: "Copied" });
    expect(writeText).toHaveBeenCalledWith("code text");
    fireEvent.click(screen.getByRole("button", { name: "Copied" }));
    await screen.findByRole("button", { name: "Couldn't copy" });
  });

  it("formats fenced Markdown only when it has structure, with a switch to its source", () => {
    const plain = draw("```md\none\n\ntwo\n```");
    expect(plain.querySelector(".md-fenced")).toBeNull();
    cleanup();
    const page = draw("```md\n- one\n- two\n```");
    expect(page.querySelector(".md-fenced-body li")!.textContent).toBe("one");
    const toggle = screen.getByRole("button", { name: "Show source" });
    expect(toggle.getAttribute("aria-pressed")).toBe("false");
    fireEvent.click(toggle);
    expect(screen.getByRole("button", { name: "Show formatted" }).getAttribute("aria-pressed")).toBe("true");
    expect(page.querySelector(".md-fenced pre code")!.textContent).toBe("- one\n- two");
  });
});

describe("math", () => {
  it("shows the Unicode form until KaTeX is there, then typesets, chemistry included", async () => {
    const page = draw("Area $\\pi r^2$ and $\\ce{H2O}$\n\n$$\n\\frac{a}{b}\n$$");
    if (!mathTypesetter.loaded()) {
      // The converter's own spacing rules are checked with the converter; here only that its form shows.
      expect(page.querySelector(".md-math")!.textContent).toBe(texToUnicode("\\pi r^2"));
      expect(page.querySelectorAll(".md-math")[1]!.textContent).toBe("ceH2O");
      expect(page.querySelector(".md-math-block")!.textContent).toBe("a/b");
    }
    await act(() => mathTypesetter.load());
    await waitFor(() => expect(page.querySelectorAll(".md-math.md-katex")).toHaveLength(2), { timeout: 5000 });
    expect(page.querySelectorAll(".md-katex .katex-error")).toHaveLength(0);
    expect(page.querySelectorAll(".md-math.md-katex")[1]!.querySelector(".katex")).not.toBeNull();
    expect(page.querySelector(".md-math-block.md-katex .katex-display")).not.toBeNull();
  });

  it("keeps a streaming display block's last good form; inline math falls back", async () => {
    await mathTypesetter.load();
    const view = render(<MarkdownView text={"$$\nx^2"} streaming />);
    const typeset = view.container.querySelector(".md-math-block.md-katex")!.innerHTML;
    view.rerender(<MarkdownView text={"$$\nx^2 + \\frac{"} streaming />);
    expect(view.container.querySelector(".md-math-block.md-katex")!.innerHTML).toBe(typeset);
    view.rerender(<MarkdownView text={"$$\nx^2 + \\frac{"} streaming={false} />);
    expect(view.container.querySelector(".md-math-block.md-katex")).toBeNull();
    expect(view.container.querySelector(".md-math-block")!.textContent).toBe("x² + /");
    cleanup();
    const inline = draw("a $\\frac{$ b", true);
    expect(inline.querySelector(".md-math:not(.md-katex)")).not.toBeNull();
  });
});

describe("diagrams", () => {
  it("draws nothing while the fence is open", () => {
    const load = vi.spyOn(diagrams, "load");
    const page = draw("```mermaid\ngraph TD\nA-->B", true);
    expect(page.querySelector(".code-lang")!.textContent).toBe("mermaid");
    expect(load).not.toHaveBeenCalled();
    load.mockRestore();
  });

  it("shows an invalid diagram's source with the parser's first message line", async () => {
    const page = draw("```Mermaid\nthis is not a diagram\n```");
    const note = await screen.findByText(/^Couldn't draw this diagram: /, {}, { timeout: 20_000 });
    expect(note.className).toBe("md-diagram-error");
    expect(note.textContent).not.toContain("\n");
    expect(page.querySelector(".code-lang")!.textContent).toBe("mermaid");
    expect(screen.queryByRole("button", { name: "Show source" })).toBeNull();
  }, 30_000);

  it("shows a diagram past the bound as its source with the sentence, without loading the library", () => {
    const load = vi.spyOn(diagrams, "load");
    const links = Array.from({ length: 490 }, (_, index) => `n${index % 70} --> n${(index * 13 + 1) % 70}`);
    const page = draw(["```mermaid", "graph TD", ...links, "```"].join("\n"));
    expect(page.querySelector(".md-diagram-error")!.textContent).toBe(
      "This diagram is too big to draw here (490 links); its source is shown instead.",
    );
    expect(page.querySelector("pre code")!.textContent).toContain("n69 -->");
    expect(load).not.toHaveBeenCalled();
    load.mockRestore();
  });
});

describe("an answer drawn as it streams", () => {
  beforeAll(async () => {
    await Promise.all([highlighter.load(), mathTypesetter.load()]);
  });

  const INTRO = "## Steps\n\nThe **first** step uses $x^2$ and `code`.\n\n";
  const OUTRO = "\n\nThat is all.";
  // Each case is the answer's pieces, cut where a block is still open.
  it.each<[string, string[]]>([
    ["a code fence", [INTRO + "``", "`pyth", "on\ndef f():\n\n    re", "turn 1\n`", "``\nafter the code" + OUTRO]],
    ["a math block", [INTRO + "$", "$\n\\frac{a}", "{b}\n\n= c\n$", "$ and text after\n\n\\[\nx", "^2\n\\]" + OUTRO]],
    ["a list", [INTRO + "1. one\n", "2. two\n   - nest", "ed\n\n", "     more\n\n3", ". three\nlazy" + OUTRO]],
    ["a table", [INTRO + "Rows below\n| a | b", " |\n|:-", "-|--:|\n| 1 | $y$ |\n", "| **2** | `z|w` |", OUTRO]],
    ["every few characters", (INTRO + "- a\n- b\n\n```js\nlet a;\n```\n\n$$\nk\n$$" + OUTRO).match(/[^]{1,3}/g)!],
  ])(
    "shows what a fresh view shows at every piece, and ends as the whole answer drawn at once: %s",
    (_name, pieces) => {
      const whole = pieces.join("");
      const streamed = render(<MarkdownView text="" streaming />);
      let text = "";
      for (const piece of pieces) {
        text += piece;
        streamed.rerender(<MarkdownView text={text} streaming />);
        const fresh = render(<MarkdownView text={text} streaming />);
        expect(streamed.container.innerHTML, JSON.stringify(text)).toBe(fresh.container.innerHTML);
        fresh.unmount();
      }
      streamed.rerender(<MarkdownView text={whole} streaming={false} />);
      const once = render(<MarkdownView text={whole} streaming={false} />);
      expect(streamed.container.innerHTML).toBe(once.container.innerHTML);
      expect(once.container.querySelector(".md")!.children.length).toBeGreaterThan(3);
    },
  );
});

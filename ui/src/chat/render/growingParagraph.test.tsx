// @vitest-environment jsdom
import { cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Inline } from "../markdown";
import { GrowingParagraph, plainLines } from "./growingParagraph";

afterEach(cleanup);

const linesOf = (lines: string[][]): Inline[][] => lines.map((line) => line.map((text) => ({ kind: "text", text })));

// The paragraph's nodes as React would draw the same lines: a text node per part, <br> between lines.
const nodesOf = (lines: string[][]) =>
  lines.flatMap((line, k) => [
    ...(k > 0 ? ["BR"] : []),
    ...line.filter((text) => text !== "").map((text) => `#${text}`),
  ]);

const shown = (paragraph: Element) =>
  [...paragraph.childNodes].map((node) => (node instanceof Text ? `#${node.data}` : node.nodeName));

/**
 * Draws each step in turn; answers the nodes after each, the text set whole after the first
 * drawing (rather than added to), and the nodes taken away.
 */
function grow(steps: string[][][]) {
  const view = render(<GrowingParagraph lines={linesOf(steps[0]!)} />);
  const paragraph = view.container.querySelector("p")!;
  const observer = new MutationObserver(() => {});
  observer.observe(paragraph, { childList: true, subtree: true });
  const setters = [
    vi.spyOn(CharacterData.prototype, "data", "set"),
    vi.spyOn(Node.prototype, "nodeValue", "set"),
    vi.spyOn(Node.prototype, "textContent", "set"),
  ];
  const nodes = [shown(paragraph)];
  try {
    for (const step of steps.slice(1)) {
      view.rerender(<GrowingParagraph lines={linesOf(step)} />);
      nodes.push(shown(paragraph));
    }
    const removed = observer.takeRecords().flatMap((record) => [...record.removedNodes]);
    const setWhole = setters.reduce((sum, setter) => sum + setter.mock.calls.length, 0);
    return { nodes, setWhole, removed: removed.length };
  } finally {
    observer.disconnect();
    for (const setter of setters) setter.mockRestore();
  }
}

describe("the paragraph an answer grows at", () => {
  it.each([
    ["a word at a time", [[["Hel"]], [["Hello"]], [["Hello wor"]], [["Hello world."]]]],
    ["into new source lines", [[["one"]], [["one"], [""]], [["one"], ["tw"]], [["one"], ["two"], ["thr"]]]],
    [
      "into new parts",
      [
        [["a"]],
        [["a", "b"]],
        [["a", "bc"]],
        [
          ["a", "bc"],
          ["d", "e"],
        ],
      ],
    ],
  ])("only adds to its text when it grows %s", (_, steps) => {
    const run = grow(steps);
    expect(run.nodes).toEqual(steps.map(nodesOf));
    expect(run.setWhole).toBe(0);
    expect(run.removed).toBe(0);
  });

  it.each([
    [
      "earlier text changes",
      [
        [["abc"], ["def"]],
        [["abX"], ["def"]],
      ],
    ],
    ["the text gets shorter", [[["abcdef"]], [["abc"]]]],
    ["a line goes away", [[["a"], ["b"]], [["ab"]]]],
    ["the last part is replaced", [[["a", "bc"]], [["a", "xy"]]]],
  ])("draws the text again when %s", (_, steps) => {
    expect(grow(steps).nodes).toEqual(steps.map(nodesOf));
  });

  it("is used only for plain text", () => {
    const text = (style: object = {}): Inline => ({ kind: "text", text: "t", ...style });
    expect(plainLines([[text(), text()], [text()]])).toBe(true);
    expect(plainLines([[text(), text({ bold: true })]])).toBe(false);
    expect(plainLines([[text({ italic: true })]])).toBe(false);
    expect(plainLines([[text({ strike: true })]])).toBe(false);
    expect(plainLines([[text(), { kind: "code", text: "x" }]])).toBe(false);
    expect(plainLines([[{ kind: "link", url: "https://a.example", children: [text()] }]])).toBe(false);
  });
});

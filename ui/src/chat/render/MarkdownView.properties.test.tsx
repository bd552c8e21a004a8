// @vitest-environment jsdom
// The view draws whatever a model streams, with the typesetter and the highlighter loaded: no
// text may make it throw while it streams or once it is finished, and texts built to nest or
// repeat without end must still be drawn.

import { cleanup, render } from "@testing-library/react";
import fc from "fast-check";
import katex from "katex";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { propertyRuns } from "../../lib/testing/properties";
import { answerText } from "../testing/answerText";
import { highlighter, mathTypesetter } from "./loaders";
import { MarkdownView } from "./MarkdownView";
import { typeset } from "./math";

afterEach(cleanup);

beforeAll(async () => {
  await Promise.all([mathTypesetter.load(), highlighter.load()]);
});

/** Draws the text as it streams in at the given cut points, then finished; answers the last view. */
function stream(text: string, cuts: number[]): HTMLElement {
  const view = render(<MarkdownView text="" streaming />);
  for (const cut of [...cuts].sort((a, b) => a - b)) {
    view.rerender(<MarkdownView text={text.slice(0, cut % (text.length + 1))} streaming />);
  }
  view.rerender(<MarkdownView text={text} streaming={false} />);
  return view.container;
}

describe("any answer", () => {
  it("is drawn while it streams and once it is finished", () => {
    fc.assert(
      fc.property(answerText(60), fc.array(fc.nat(), { maxLength: 3 }), (text, cuts) => {
        const page = stream(text, cuts);
        expect(page.querySelector(".md")).not.toBeNull();
        cleanup();
      }),
      propertyRuns(60),
    );
  });

  it("is typeset as math or left to its Unicode form", () => {
    fc.assert(
      fc.property(answerText(60), fc.boolean(), (tex, display) => {
        const markup = typeset(katex, tex, display);
        if (markup !== undefined) expect(typeof markup).toBe("string");
      }),
      propertyRuns(500),
    );
  });
});

describe("long runs of one marker, drawn", () => {
  const RUN = 50_000;
  it.each([
    ["\\left( on display", "$$\n" + "\\left(".repeat(RUN) + "\n$$"],
    ["\\left( inline", "a $" + "\\left(".repeat(RUN) + "$"],
    ["braces on display", "$$\n" + "{".repeat(RUN) + "\n$$"],
    ["fractions on display", "$$\n" + "\\frac".repeat(RUN) + "\n$$"],
    ["dollars", "$".repeat(RUN)],
    ["backticks", "a " + "`".repeat(RUN)],
    ["asterisks", "*".repeat(RUN)],
    [
      "Markdown fences nested in Markdown fences",
      Array.from({ length: 200 }, (_, i) => "`".repeat(203 - i) + "md\n- x").join("\n"),
    ],
    ["quotes and lists nested in turn", "> - ".repeat(RUN / 5) + "x"],
  ])("%s", (_name, text) => {
    expect(stream(text, [text.length >> 1]).querySelector(".md")).not.toBeNull();
  });
});

import { useEffect, useLayoutEffect, useRef, useState, type Ref, type RefObject } from "react";
import type { Block } from "../markdown";

// The caret is lit for 550 ms and dark for 450 ms. It blinks by a timer rather than a CSS
// animation: while an animation runs, WebKit draws the page at every display frame, and each of
// those frames costs more the longer the answer grows; two changes a second cost next to nothing.
const CARET_LIT_MS = 550;
const CARET_DARK_MS = 450;

/** The blinking block that marks the end of an answer while it streams. */
export function StreamCaret({ place }: { place?: Ref<HTMLSpanElement> }) {
  const [lit, setLit] = useState(true);
  useEffect(() => {
    const timer = setTimeout(() => setLit(!lit), lit ? CARET_LIT_MS : CARET_DARK_MS);
    return () => clearTimeout(timer);
  }, [lit]);
  const className = `stream-caret${place ? " stream-caret-placed" : ""}${lit ? "" : " dark"}`;
  return <span ref={place} className={className} aria-hidden="true" />;
}

// Where a streamed answer ends in plain text (a paragraph, a heading, a list item), the caret is
// not put inside the text's line: WebKit lays out and paints a paragraph that holds only text far
// more cheaply when text is added to it, and any element inside (the caret) takes that away, so
// each drawn frame would lay out the whole paragraph again. The caret is placed over the spot the
// inline caret would take instead: right after the end of the last line, its bottom on the text's.
// Where it would not fit on that line, the inline caret starts a line of its own; the placed one
// goes to the start of that line, and the text's block is given the line's height below.

/** Whether the block's content ends in plain text, where the caret can be placed over it. */
export function endsInText(block: Block | undefined): boolean {
  switch (block?.kind) {
    case "paragraph": {
      const last = block.lines.at(-1)?.at(-1);
      return last?.kind === "text" && last.text !== "";
    }
    case "heading": {
      const last = block.content.at(-1);
      return last?.kind === "text" && last.text !== "";
    }
    case "list":
      return endsInText(block.items.at(-1)?.blocks.at(-1));
    case "quote":
      return endsInText(block.blocks.at(-1));
    default:
      return false;
  }
}

// The caret's box, as the style sheet gives it: 0.5em wide after a 2px margin, 1.05em high.
const CARET_GAP_PX = 2;
const CARET_WIDTH_EM = 0.5;
const CARET_HEIGHT_EM = 1.05;

const isCaret = (node: Node): boolean => node instanceof Element && node.classList.contains("stream-caret");

/** The last text node of `element`'s content, through its last children, passing over carets. */
function lastText(element: Element): Text | undefined {
  let node: Node | null = element;
  while (node && node.nodeType !== Node.TEXT_NODE) {
    let child: Node | null = node.lastChild;
    while (child && isCaret(child)) child = child.previousSibling;
    node = child;
  }
  return node ? (node as Text) : undefined;
}

interface CaretSpot {
  left: number;
  top: number;
  fontSize: string;
  /** The block whose last line the caret would start, and that line's height. */
  wrapped?: { block: HTMLElement; height: number };
}

/** The right end of the text's last line, and its bottom, in the window. */
function lineEnd(text: Text): { right: number; bottom: number } | undefined {
  const range = document.createRange();
  // A document that lays nothing out cannot tell where the text ends.
  if (typeof range.getClientRects !== "function") return undefined;
  range.selectNodeContents(text);
  const boxes = [...range.getClientRects()];
  const last = boxes.at(-1);
  if (!last) return undefined;
  // The paragraphs run left to right: the line ends at its rightmost box, wherever a run written
  // right to left put the last character.
  const right = Math.max(...boxes.filter((box) => Math.abs(box.bottom - last.bottom) < 1).map((box) => box.right));
  return { right, bottom: last.bottom };
}

/** Where the placed caret goes inside `box`, or undefined where no text is laid out. */
function caretSpot(box: HTMLElement): CaretSpot | undefined {
  const text = lastText(box);
  const block = text?.parentElement?.closest<HTMLElement>("p, li, h2, h3, h4");
  const end = text && lineEnd(text);
  if (!block || !end) return undefined;
  const style = getComputedStyle(block);
  const size = parseFloat(style.fontSize);
  const origin = box.getBoundingClientRect();
  const frame = block.getBoundingClientRect();
  const right = frame.right - parseFloat(style.paddingRight) - parseFloat(style.borderRightWidth);
  const height = CARET_HEIGHT_EM * size;
  if (end.right + CARET_GAP_PX + CARET_WIDTH_EM * size <= right)
    return { left: end.right - origin.left, top: end.bottom - origin.top - height, fontSize: style.fontSize };
  // WebKit lays lines out a whole number of pixels high.
  const lineHeight = Math.floor(parseFloat(style.lineHeight) || size * 1.2);
  const left = frame.left + parseFloat(style.paddingLeft) + parseFloat(style.borderLeftWidth);
  return {
    left: left - origin.left,
    top: end.bottom + lineHeight - origin.top - height,
    fontSize: style.fontSize,
    wrapped: { block, height: lineHeight },
  };
}

interface CaretParts {
  box: RefObject<HTMLElement | null>;
  caret: RefObject<HTMLSpanElement | null>;
  /** The block given room below for a caret on a line of its own. */
  padded: RefObject<HTMLElement | null>;
}

function placeCaret({ box, caret, padded }: CaretParts, enabled: boolean): void {
  const element = box.current;
  const spot = enabled && element ? caretSpot(element) : undefined;
  const block = spot?.wrapped?.block ?? null;
  if (padded.current !== block) padded.current?.style.removeProperty("padding-bottom");
  padded.current = block;
  if (spot?.wrapped) spot.wrapped.block.style.paddingBottom = `${spot.wrapped.height}px`;
  const shown = caret.current;
  if (!shown) return;
  shown.style.visibility = spot ? "" : "hidden";
  if (!spot) return;
  shown.style.left = `${spot.left}px`;
  shown.style.top = `${spot.top}px`;
  shown.style.fontSize = spot.fontSize;
}

/**
 * Places the caret of the streamed answer drawn in `box` after each drawing of `text`, and when
 * the box changes size (a resized window wraps the text again). `enabled` while the answer streams
 * and ends in plain text; the caret is then drawn by the element given the answered ref.
 */
export function usePlacedCaret(
  box: RefObject<HTMLElement | null>,
  enabled: boolean,
  text: string,
): RefObject<HTMLSpanElement | null> {
  const caret = useRef<HTMLSpanElement>(null);
  const padded = useRef<HTMLElement | null>(null);

  useLayoutEffect(() => placeCaret({ box, caret, padded }, enabled), [box, enabled, text]);

  useEffect(() => {
    const element = box.current;
    if (!enabled || !element || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => placeCaret({ box, caret, padded }, true));
    observer.observe(element);
    return () => observer.disconnect();
  }, [box, enabled]);

  return caret;
}

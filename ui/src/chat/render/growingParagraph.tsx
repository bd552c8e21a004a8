import { useLayoutEffect, useRef } from "react";
import type { Inline } from "../markdown";

// The paragraph an answer is growing at, when it holds plain text only. React changes a text node
// by replacing all its text, and WebKit then lays the whole paragraph out again; text added at the
// end of a node (appendData) is laid out from the line it changes. So while the answer streams,
// this paragraph's nodes are kept by hand and only added to. They are the nodes React would make
// (a text node per part, a <br> between source lines), so the paragraph looks the same.

/** Whether every part of the paragraph's lines is plain text, with no emphasis. */
export function plainLines(lines: Inline[][]): boolean {
  return lines.every((line) =>
    line.every((part) => part.kind === "text" && !part.bold && !part.italic && !part.strike),
  );
}

const BREAK = null;

/** The paragraph's content as React draws it: each part's text, and a line break between lines. */
function contentOf(lines: Inline[][]): Array<string | typeof BREAK> {
  const content: Array<string | typeof BREAK> = [];
  lines.forEach((line, k) => {
    if (k > 0) content.push(BREAK);
    for (const part of line) if (part.kind === "text" && part.text !== "") content.push(part.text);
  });
  return content;
}

function nodeOf(item: string | typeof BREAK): Node {
  return item === BREAK ? document.createElement("br") : document.createTextNode(item);
}

/**
 * Makes `element`'s nodes show `content`, adding to the last text node and appending new nodes
 * where the content only grew; anything else is drawn again from the start.
 */
export function growTo(element: Element, content: Array<string | typeof BREAK>): void {
  const nodes = element.childNodes;
  let grown = nodes.length <= content.length;
  for (let k = 0; grown && k < nodes.length; k++) {
    const node = nodes[k]!;
    const item = content[k]!;
    if (item === BREAK) grown = node.nodeName === "BR";
    else if (!(node instanceof Text)) grown = false;
    else if (node.data !== item) grown = k === nodes.length - 1 && item.startsWith(node.data);
  }
  if (!grown) {
    element.replaceChildren(...content.map(nodeOf));
    return;
  }
  const last = nodes[nodes.length - 1];
  const lastItem = content[nodes.length - 1];
  if (last instanceof Text && typeof lastItem === "string" && lastItem.length > last.data.length)
    last.appendData(lastItem.slice(last.data.length));
  element.append(...content.slice(nodes.length).map(nodeOf));
}

/** A paragraph of plain text at the growing end of a streamed answer; its nodes are only added to. */
export function GrowingParagraph({ lines }: { lines: Inline[][] }) {
  const paragraph = useRef<HTMLParagraphElement>(null);
  useLayoutEffect(() => {
    if (paragraph.current) growTo(paragraph.current, contentOf(lines));
  }, [lines]);
  return <p ref={paragraph} />;
}

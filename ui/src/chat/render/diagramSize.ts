// How much a diagram's source asks the diagram library to lay out, counted before the library sees
// it. Layout runs on the page's thread and grows much faster than the diagram: a few kilobytes of
// links froze the window for seconds and took hundreds of megabytes. The count errs on the large
// side (a link with its label split in two counts twice), never on the small one.

/** The most links a diagram in an answer may have and still be drawn. */
export const DIAGRAM_LINK_LIMIT = 150;
/**
 * The most statements without links (nodes, tasks, items of a mind map) a diagram may have and
 * still be drawn; the nodes named in links are bounded by the links.
 */
export const DIAGRAM_NODE_LIMIT = 300;
/** How long drawing one diagram may take before its source is shown instead. */
export const DIAGRAM_DRAW_MS = 3_000;

export const DIAGRAM_TOO_SLOW = "This diagram took too long to draw; its source is shown instead.";

export interface DiagramSize {
  links: number;
  /** Statements without links, counting each `&`-joined node. */
  nodes: number;
}

// Quoted labels, edge labels between bars and comments may hold anything, arrows included.
const QUOTED = /"[^"\n]*"|`[^`\n]*`|\|[^|\n]*\|/g;
const COMMENT = /^\s*%%.*$/gm;
// A link is a run of two or more line characters (with whatever heads it has around it), or one
// dash straight before an arrow head as sequence diagrams write them ("->", "-x", "-)").
const LINK = /[-=.~]{2,}|-(?=[>x)])/g;

/** How many `&`-joined nodes a piece of a statement names. */
const joined = (piece: string) => (piece.trim() === "" ? 0 : piece.split("&").length);

/** The links and lone nodes of a diagram's source; links joining groups with `&` count every pair. */
export function diagramSize(source: string): DiagramSize {
  let links = 0;
  let nodes = 0;
  const plain = source.replace(COMMENT, "").replace(QUOTED, " ");
  for (const statement of plain.split(/[\n;]/)) {
    const pieces = statement.split(LINK);
    const found = pieces.length - 1;
    if (found === 0) {
      if (statement.trim() !== "") nodes += Math.max(1, joined(statement));
      continue;
    }
    const groups = pieces.map((piece) => Math.max(1, joined(piece)));
    for (let at = 0; at < found; at++) links += groups[at]! * groups[at + 1]!;
  }
  return { links, nodes };
}

/** The sentence shown instead of a diagram too big to draw, or undefined when it may be drawn. */
export function diagramTooBig(source: string): string | undefined {
  const { links, nodes } = diagramSize(source);
  if (links > DIAGRAM_LINK_LIMIT)
    return `This diagram is too big to draw here (${links} links); its source is shown instead.`;
  if (nodes > DIAGRAM_NODE_LIMIT)
    return `This diagram is too big to draw here (${nodes} nodes); its source is shown instead.`;
  return undefined;
}

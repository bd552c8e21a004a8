import {
  createContext,
  Fragment,
  memo,
  useContext,
  useMemo,
  useRef,
  useState,
  type MouseEvent,
  type ReactNode,
} from "react";
import { useChatHost } from "../host";
import { markdownFenceBlocks, MarkdownStream, type Block, type Inline } from "../markdown";
import { endsInText, StreamCaret, usePlacedCaret } from "./caret";
import { CodeBlock, CodeHead, DiagramBlock, SourceToggle } from "./code";
import { GrowingParagraph, plainLines } from "./growingParagraph";
import { MathView } from "./MathView";
import "./render.css";

function Link({ url, children }: { url: string; children: ReactNode }) {
  const host = useChatHost();
  const open = (event: MouseEvent) => {
    // The page itself never navigates: links open in the user's browser.
    event.preventDefault();
    host.openExternal(url);
  };
  return (
    <a href={url} title={url} onClick={open}>
      {children}
    </a>
  );
}

function InlineView({ part }: { part: Inline }): ReactNode {
  switch (part.kind) {
    case "code":
      return <code>{part.text}</code>;
    case "math":
      return <MathView tex={part.tex} text={part.text} display={false} />;
    case "link":
      return (
        <Link url={part.url}>
          <InlineParts parts={part.children} />
        </Link>
      );
    case "text": {
      let node: ReactNode = part.text;
      if (part.strike) node = <s>{node}</s>;
      if (part.italic) node = <em>{node}</em>;
      if (part.bold) node = <strong>{node}</strong>;
      return node;
    }
  }
}

function InlineParts({ parts }: { parts: Inline[] }) {
  return parts.map((part, k) => <InlineView key={k} part={part} />);
}

/**
 * Lines of inline parts with a line break between them, as a paragraph's source lines. Plain text
 * stays bare text in the paragraph, with no element around it, which keeps a growing paragraph
 * cheap to lay out again (see caret.tsx).
 */
function Lines({ lines }: { lines: Inline[][] }) {
  return lines.map((line, k) => (
    <Fragment key={k}>
      {k > 0 && <br />}
      <InlineParts parts={line} />
    </Fragment>
  ));
}

interface BlockViewProps {
  block: Block;
  streaming: boolean;
  caret: boolean;
  /** The answer streams and grows at this block, its caret placed over the text (caret.tsx). */
  growing?: boolean | undefined;
}

function BlockContent({ block, streaming, caret, growing = false }: BlockViewProps): ReactNode {
  const end = caret ? <StreamCaret /> : null;
  switch (block.kind) {
    case "paragraph":
      if (growing && plainLines(block.lines)) return <GrowingParagraph lines={block.lines} />;
      return (
        <p>
          <Lines lines={block.lines} />
          {end}
        </p>
      );
    case "heading":
      return <HeadingView block={block} end={end} />;
    case "list":
      return <ListView block={block} streaming={streaming} caret={caret} end={end} />;
    case "quote":
      return (
        <blockquote>
          <BlockList blocks={block.blocks} streaming={streaming} caret={caret} growing={growing} />
        </blockquote>
      );
    case "rule":
      return (
        <>
          <hr />
          {end}
        </>
      );
    case "math":
      return (
        <MathView tex={block.tex} text={block.text} display streaming={streaming}>
          {end}
        </MathView>
      );
    case "table":
      return <TableView block={block} end={end} />;
    case "code":
      return (
        <>
          <FencedBlock lang={block.lang} code={block.code} open={block.open && streaming} />
          {end}
        </>
      );
  }
}

type BlockOf<K extends Block["kind"]> = Extract<Block, { kind: K }>;

/** A part of a block's view; `end` is what follows its last text (the caret while it streams). */
interface PartProps<K extends Block["kind"]> {
  block: BlockOf<K>;
  end: ReactNode;
}

function HeadingView({ block, end }: PartProps<"heading">) {
  const level = Math.min(block.level, 4);
  const className = `md-h md-h${level}`;
  const content = (
    <>
      <InlineParts parts={block.content} />
      {end}
    </>
  );
  if (block.level === 1) return <h2 className={className}>{content}</h2>;
  if (block.level === 2) return <h3 className={className}>{content}</h3>;
  return <h4 className={className}>{content}</h4>;
}

function ListView({ block, streaming, caret, end }: PartProps<"list"> & { streaming: boolean; caret: boolean }) {
  const items = block.items.map((item, k) => {
    const last = k === block.items.length - 1;
    const only = item.blocks.length === 1 ? item.blocks[0] : undefined;
    return (
      <li key={k}>
        {only?.kind === "paragraph" ? (
          <>
            <Lines lines={only.lines} />
            {last && end}
          </>
        ) : (
          <BlockList blocks={item.blocks} streaming={streaming} caret={caret && last} />
        )}
      </li>
    );
  });
  return block.ordered ? <ol start={block.start !== 1 ? block.start : undefined}>{items}</ol> : <ul>{items}</ul>;
}

function TableView({ block, end }: PartProps<"table">) {
  return (
    <>
      <div className="md-table">
        <table>
          <thead>
            <tr>
              {block.header.map((cell, k) => (
                <th key={k} style={{ textAlign: block.align[k] }}>
                  <InlineParts parts={cell} />
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {block.rows.map((row, r) => (
              <tr key={r}>
                {block.header.map((_, k) => (
                  <td key={k} style={{ textAlign: block.align[k] }}>
                    <InlineParts parts={row[k] ?? []} />
                  </td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      {end}
    </>
  );
}

// While an answer streams, its settled blocks stay the same objects and compare at once; the
// blocks of its unfinished end are new objects on every piece, and comparing them by value keeps
// those that did not change from being drawn again. Each block's serialisation is kept so that a
// block is serialised once, not once per comparison.
const serialised = new WeakMap<Block, string>();
function serialise(block: Block): string {
  let json = serialised.get(block);
  if (json === undefined) {
    json = JSON.stringify(block);
    serialised.set(block, json);
  }
  return json;
}

const sameBlock = (a: BlockViewProps, b: BlockViewProps): boolean =>
  a.streaming === b.streaming &&
  a.caret === b.caret &&
  a.growing === b.growing &&
  (a.block === b.block || serialise(a.block) === serialise(b.block));

/** One block; drawn again only when it changed. */
export const BlockView = memo(BlockContent, sameBlock);

export interface BlockListProps {
  blocks: Block[];
  streaming: boolean;
  caret?: boolean;
  growing?: boolean | undefined;
}

/** Blocks in order; the caret, and the growing end, go to the last one only. */
export function BlockList({ blocks, streaming, caret = false, growing = false }: BlockListProps) {
  return blocks.map((block, k) => {
    const last = k === blocks.length - 1;
    return <BlockView key={k} block={block} streaming={streaming} caret={caret && last} growing={growing && last} />;
  });
}

export interface MarkdownViewProps {
  text: string;
  streaming: boolean;
}

function MarkdownContent({ text, streaming }: MarkdownViewProps) {
  // One reader per view: as the text grows, only its unfinished end is parsed again.
  const [reader] = useState(() => new MarkdownStream());
  const blocks = useMemo(() => reader.read(text), [reader, text]);
  const box = useRef<HTMLDivElement>(null);
  const placed = streaming && endsInText(blocks.at(-1));
  const caret = usePlacedCaret(box, placed, text);
  return (
    <div ref={box} className={streaming ? "md md-streaming" : "md"}>
      {placed && <StreamCaret place={caret} />}
      {blocks.length === 0 && streaming ? (
        <StreamCaret />
      ) : (
        <BlockList blocks={blocks} streaming={streaming} caret={streaming && !placed} growing={placed} />
      )}
    </div>
  );
}

/** Markdown text drawn as page elements; drawn again only when the text or streaming changes. */
export const MarkdownView = memo(MarkdownContent);

export interface MarkdownFenceProps {
  blocks: Block[];
  lang: string;
  code: string;
}

/** A fenced block of real Markdown, shown formatted with a switch to its source. */
export function MarkdownFence({ blocks, lang, code }: MarkdownFenceProps) {
  const [source, setSource] = useState(false);
  return (
    <div className="code md-fenced">
      <CodeHead
        lang={lang}
        code={code}
        open={false}
        extra={<SourceToggle showing={source} onToggle={() => setSource(!source)} otherLabel="Show formatted" />}
      />
      {source ? (
        <pre>
          <code>{code}</code>
        </pre>
      ) : (
        <div className="md-fenced-body">
          <BlockList blocks={blocks} streaming={false} />
        </div>
      )}
    </div>
  );
}

// Markdown fenced inside Markdown is shown formatted, which may hold another fence, and so on;
// past a few levels the fence is shown as code so that no answer can nest views without bound.
const MAX_FENCE_NESTING = 4;
const FenceNesting = createContext(0);

export interface FencedBlockProps {
  lang: string;
  code: string;
  open: boolean;
}

export function FencedBlock({ lang, code, open }: FencedBlockProps) {
  const nesting = useContext(FenceNesting);
  const diagram = lang.trim().toLowerCase() === "mermaid";
  const blocks = useMemo(
    () => (!diagram && !open && nesting < MAX_FENCE_NESTING ? markdownFenceBlocks(lang, code) : undefined),
    [diagram, open, nesting, lang, code],
  );
  if (diagram) return <DiagramBlock code={code} open={open} />;
  if (blocks) {
    return (
      <FenceNesting.Provider value={nesting + 1}>
        <MarkdownFence blocks={blocks} lang={lang} code={code} />
      </FenceNesting.Provider>
    );
  }
  return <CodeBlock lang={lang} code={code} open={open} />;
}

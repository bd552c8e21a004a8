import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { HLJSApi } from "highlight.js";
import { messageOf } from "../../lib/errors";
import { useDarkTheme } from "../../lib/theme";
import { DIAGRAM_DRAW_MS, DIAGRAM_TOO_SLOW, diagramTooBig } from "./diagramSize";
import { diagrams, highlighter, useLazyModule } from "./loaders";

export type CopyState = "idle" | "copied" | "failed";

/**
 * Copies a text (or the text a function produces at the click) to the clipboard and tells how it
 * went: "copied" for 1500 ms, "failed" for `failedMs`.
 */
export function useCopy(text: string | (() => string | Promise<string>), failedMs = 2500): [CopyState, () => void] {
  const [state, setState] = useState<CopyState>("idle");
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const show = (next: CopyState, ms: number) => {
    clearTimeout(timer.current);
    setState(next);
    timer.current = setTimeout(() => setState("idle"), ms);
  };
  const copy = () => {
    Promise.resolve()
      .then(() => (typeof text === "function" ? text() : text))
      .then((value) => navigator.clipboard.writeText(value))
      .then(
        () => show("copied", 1500),
        () => show("failed", failedMs),
      );
  };
  return [state, copy];
}

const COPY_LABELS: Record<CopyState, string> = { idle: "Copy", copied: "Copied", failed: "Couldn't copy" };

export interface CodeHeadProps {
  lang: string;
  code: string;
  open: boolean;
  extra?: ReactNode;
}

export function CodeHead({ lang, code, open, extra }: CodeHeadProps) {
  const [state, copy] = useCopy(code);
  return (
    <div className="code-head">
      <span className="code-lang">{lang === "" ? "code" : lang}</span>
      <span className="code-actions">
        {extra}
        <button type="button" className="small-btn ghost code-copy" disabled={open} onClick={copy}>
          {COPY_LABELS[state]}
        </button>
      </span>
    </div>
  );
}

export interface HighlightedCodeProps {
  lang: string;
  code: string;
  streaming: boolean;
}

function highlight(hljs: HLJSApi, name: string, code: string): string | undefined {
  if (!hljs.getLanguage(name)) return undefined;
  try {
    return hljs.highlight(code, { language: name, ignoreIllegals: true }).value;
  } catch {
    return undefined; // a highlighting failure leaves the code plain
  }
}

/** Code coloured by highlight.js when the language is known; plain text otherwise. */
export function HighlightedCode({ lang, code, streaming }: HighlightedCodeProps) {
  const name = lang.trim().toLowerCase();
  const wanted = !streaming && name !== "";
  const hljs = useLazyModule(highlighter.loaded(), highlighter.load, wanted);
  // The block is drawn again when the caret leaves it or the answer ends; its colours stay.
  const markup = useMemo(() => (wanted && hljs ? highlight(hljs, name, code) : undefined), [wanted, hljs, name, code]);
  if (markup === undefined) return <code>{code}</code>;
  return <code className="hljs" dangerouslySetInnerHTML={{ __html: markup }} />;
}

export interface CodeBlockProps {
  lang: string;
  code: string;
  open: boolean;
  note?: ReactNode;
}

export function CodeBlock({ lang, code, open, note }: CodeBlockProps) {
  return (
    <div className="code">
      <CodeHead lang={lang} code={code} open={open} />
      <pre>
        <HighlightedCode lang={lang} code={code} streaming={open} />
      </pre>
      {note}
    </div>
  );
}

export function SourceToggle({
  showing,
  onToggle,
  otherLabel,
}: {
  showing: boolean;
  onToggle: () => void;
  otherLabel: string;
}) {
  return (
    <button type="button" className="link" aria-pressed={showing} onClick={onToggle}>
      {showing ? otherLabel : "Show source"}
    </button>
  );
}

let diagramCount = 0;

/** The first line of a failure's message, or the whole value as text when it is no error. */
function firstLine(error: unknown): string {
  return messageOf(error).split("\n")[0] ?? "";
}

type Drawing = { source: string; svg: string } | { source: string; error: string } | { source: string; note: string };

/** Fails with the slow sentence when `step` has not settled within the drawing's time. */
function inTime<T>(step: Promise<T>): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<never>((_resolve, reject) => {
    timer = setTimeout(() => reject(new TooSlow()), DIAGRAM_DRAW_MS);
  });
  return Promise.race([step, late]).finally(() => clearTimeout(timer));
}

class TooSlow extends Error {}

export interface DiagramBlockProps {
  code: string;
  open: boolean;
}

/**
 * A mermaid diagram, drawn once its fence has closed; its source as code until then, on failure,
 * and when it is too big to draw or takes too long.
 */
export function DiagramBlock({ code, open }: DiagramBlockProps) {
  const [drawing, setDrawing] = useState<Drawing | undefined>(undefined);
  const [source, setSource] = useState(false);
  // A diagram is drawn in the theme's colours, and again when the theme changes.
  const dark = useDarkTheme();
  const tooBig = useMemo(() => (open ? undefined : diagramTooBig(code)), [code, open]);

  useEffect(() => {
    if (open || tooBig !== undefined) return;
    let current = true;
    (async () => {
      const mermaid = await diagrams.load();
      mermaid.initialize({
        startOnLoad: false,
        securityLevel: "strict",
        theme: dark ? "dark" : "default",
        fontFamily: "inherit",
      });
      // Only the drawing is timed: loading the library the first time may take a while.
      return inTime(
        (async () => {
          await mermaid.parse(code);
          diagramCount += 1;
          const { svg } = await mermaid.render(`answer-diagram-${diagramCount}`, code);
          return svg;
        })(),
      );
    })().then(
      (svg) => {
        if (current) setDrawing({ source: code, svg });
      },
      (error: unknown) => {
        if (!current) return;
        setDrawing(
          error instanceof TooSlow
            ? { source: code, note: DIAGRAM_TOO_SLOW }
            : { source: code, error: firstLine(error) },
        );
      },
    );
    return () => {
      current = false;
    };
  }, [code, open, dark, tooBig]);

  const result = !open && drawing?.source === code ? drawing : undefined;
  if (tooBig !== undefined || !result || !("svg" in result)) {
    const sentence =
      tooBig ??
      (result && "error" in result
        ? "Couldn't draw this diagram: " + result.error
        : result && "note" in result
          ? result.note
          : undefined);
    const note = sentence === undefined ? undefined : <p className="md-diagram-error">{sentence}</p>;
    return <CodeBlock lang="mermaid" code={code} open={open} note={note} />;
  }
  return (
    <div className="code md-diagram">
      <CodeHead
        lang="diagram"
        code={code}
        open={false}
        extra={<SourceToggle showing={source} onToggle={() => setSource(!source)} otherLabel="Show diagram" />}
      />
      {source ? (
        <pre>
          <code>{code}</code>
        </pre>
      ) : (
        <div className="md-diagram-body" dangerouslySetInnerHTML={{ __html: result.svg }} />
      )}
    </div>
  );
}

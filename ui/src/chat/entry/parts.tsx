import { useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { cutCodePoints } from "../../lib/text";
import { useClock } from "../../lib/useClock";
import { useChatHost } from "../host";
import { MarkdownView, useCopy } from "../render";
import { footerParts, previewTail } from "./format";
import { Icon, type IconName } from "./icons";
import type { ChatEntry, MemoryChange, Source } from "../engine";

// ---------------------------------------------------------------------------------------------
// Copying

export interface CopyButtonProps {
  /** The text, or a function that produces it when clicked. */
  text: string | (() => string | Promise<string>);
  label?: string;
  done?: string;
  icon?: IconName;
}

/** An icon button that copies a text and tells how it went for 1500 ms. */
export function CopyButton({ text, label = "Copy", done = "Copied", icon = "copy" }: CopyButtonProps) {
  const [state, copy] = useCopy(text, 1500);
  const name = state === "copied" ? done : state === "failed" ? "Couldn't copy" : label;
  return (
    <button type="button" className="icon-btn" aria-label={name} title={name} onClick={copy}>
      <Icon name={state === "copied" ? "check" : icon} />
    </button>
  );
}

// ---------------------------------------------------------------------------------------------
// Memory notes

// The line of each kind of change, and the line once it is undone.
const MEMORY_LABELS: Record<string, [string, string]> = {
  saved: ["Saved to memory", "Deleted from memory"],
  updated: ["Updated memory", "Memory change undone"],
  forgot: ["Deleted from memory", "Restored to memory"],
};

// A kind this page does not know (written by a newer version) reads as a change to memory.
function memoryLabels(kind: string): [string, string] {
  return MEMORY_LABELS[kind] ?? MEMORY_LABELS.updated!;
}

export interface MemoryActions {
  undo(index: number): void;
  edit(index: number, text: string): void;
}

export function MemoryNotes({ changes, memory }: { changes: MemoryChange[]; memory?: MemoryActions | undefined }) {
  const { memoryLimit } = useChatHost();
  const [editing, setEditing] = useState<{ index: number; text: string } | undefined>(undefined);
  const save = () => {
    if (!editing || !memory) return;
    const text = editing.text.trim();
    if (text !== "" && text !== changes[editing.index]?.text) memory.edit(editing.index, text);
    setEditing(undefined);
  };
  const onKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter" && !event.nativeEvent.isComposing) {
      event.preventDefault();
      save();
    } else if (event.key === "Escape") {
      event.preventDefault();
      setEditing(undefined);
    }
  };
  return (
    <ul className="memory-notes">
      {changes.map((change, index) => {
        const [label, undoneLabel] = memoryLabels(change.kind);
        const actions = memory !== undefined && !change.undone;
        return (
          <li key={index} className="memory-note">
            <Icon name="memory" />
            <span title={change.text}>{change.undone ? undoneLabel : label}</span>
            {editing?.index === index ? (
              <span className="memory-edit">
                <input
                  aria-label="Memory"
                  maxLength={memoryLimit}
                  value={editing.text}
                  autoFocus
                  onChange={(event) => setEditing({ index, text: event.target.value })}
                  onKeyDown={onKey}
                />
                <button type="button" className="small-btn" onClick={save}>
                  Save
                </button>
                <button type="button" className="small-btn ghost" onClick={() => setEditing(undefined)}>
                  Cancel
                </button>
              </span>
            ) : (
              actions && (
                <>
                  <button type="button" className="link" onClick={() => memory.undo(index)}>
                    Undo
                  </button>
                  {change.kind !== "forgot" && (
                    <button type="button" className="link" onClick={() => setEditing({ index, text: change.text })}>
                      Edit
                    </button>
                  )}
                </>
              )
            )}
          </li>
        );
      })}
    </ul>
  );
}

// ---------------------------------------------------------------------------------------------
// Progress

/** A shimmering progress sentence with the whole seconds since `since`, ticking every second. */
export function WorkingIndicator({ text, since }: { text: string; since?: number | undefined }) {
  const now = useClock(1000);
  const seconds = since === undefined ? 0 : Math.floor((now - since) / 1000);
  return (
    <div className="working" role="status">
      <span className="working-text">{text}</span>
      {seconds >= 1 && <span className="working-time">{`${seconds} s`}</span>}
    </div>
  );
}

/** The tail of a document being written, following its end unless the user scrolled up. */
export function DocumentPreview({ text }: { text: string }) {
  const box = useRef<HTMLDivElement>(null);
  const follow = useRef(true);
  const tail = previewTail(text);
  useLayoutEffect(() => {
    const element = box.current;
    if (element && follow.current) element.scrollTop = element.scrollHeight;
  }, [tail]);
  const onScroll = () => {
    const element = box.current;
    if (element) follow.current = element.scrollHeight - element.scrollTop - element.clientHeight <= 40;
  };
  return (
    <div
      ref={box}
      role="region"
      aria-label="The document being written"
      className="document-preview"
      onScroll={onScroll}
    >
      <MarkdownView text={tail} streaming />
    </div>
  );
}

// ---------------------------------------------------------------------------------------------
// Sources

function hostOf(address: string): string | undefined {
  try {
    return new URL(address).host;
  } catch {
    return undefined;
  }
}

function SourceItems({ sources, ordered }: { sources: Source[]; ordered: boolean }) {
  const host = useChatHost();
  const [shown, setShown] = useState<Source | undefined>(undefined);
  const items = sources.map((source, k) => {
    const address = source.url ?? "";
    const web = /^https?:/i.test(address);
    const label = source.title || address;
    const where = hostOf(address);
    const click = () => {
      if (web) host.openExternal(address);
      else if (source.passage) setShown(shown === source ? undefined : source);
    };
    return (
      <li key={k} value={ordered ? source.n : undefined}>
        <button type="button" className="link" title={web ? address : source.title} onClick={click}>
          {label}
        </button>
        {where !== undefined && ` — ${where}`}
      </li>
    );
  });
  return (
    <>
      {ordered ? <ol>{items}</ol> : <ul>{items}</ul>}
      {shown?.passage && (
        <blockquote className="source-passage">
          <strong>{shown.title}</strong>
          <p>{shown.passage}</p>
        </blockquote>
      )}
    </>
  );
}

export function SourcesList({ cited, others }: { cited: Source[]; others: Source[] }) {
  return (
    <div className="sources">
      {cited.length > 0 && (
        <>
          <div className="sources-heading">Sources</div>
          <SourceItems sources={cited} ordered />
        </>
      )}
      {others.length > 0 && (
        <details>
          <summary>{`${cited.length > 0 ? "Also looked at" : "Pages looked at"} (${others.length})`}</summary>
          <SourceItems sources={others} ordered={false} />
        </details>
      )}
    </div>
  );
}

// ---------------------------------------------------------------------------------------------
// Footer and actions

export function AnswerFooter({ entry }: { entry: ChatEntry }) {
  const parts = footerParts(entry);
  if (parts.length === 0) return null;
  return (
    <div className="answer-footer">
      {parts.map((part, k) => (
        <span key={k} title={part.title}>
          {k > 0 && " · "}
          {part.text}
        </span>
      ))}
    </div>
  );
}

export interface Rating {
  onRate(rating: "up" | "down"): void;
  /** The user text this answer answers. */
  question?: string;
}

export function RatingButtons({ entry, rating }: { entry: ChatEntry; rating: Rating }) {
  return (
    <>
      <button
        type="button"
        className="icon-btn"
        aria-label="Good answer"
        title="Good answer"
        aria-pressed={entry.rating === "up"}
        onClick={() => rating.onRate("up")}
      >
        <Icon name="up" />
      </button>
      <button
        type="button"
        className="icon-btn"
        aria-label="Bad answer"
        title="Bad answer"
        aria-pressed={entry.rating === "down"}
        onClick={() => rating.onRate("down")}
      >
        <Icon name="down" />
      </button>
    </>
  );
}

function useTestDetails(entry: ChatEntry): () => Promise<string> {
  const host = useChatHost();
  return async () =>
    host.testDetails(entry, { name: host.productName, version: await host.appVersion(), platform: host.platform });
}

export function CopyTestDetails({ entry }: { entry: ChatEntry }) {
  const details = useTestDetails(entry);
  return (
    <CopyButton
      text={details}
      label="Copy test details: model, settings and timings"
      done="Copied test details"
      icon="link"
    />
  );
}

export function WrongAnswerBanner({ entry, question }: { entry: ChatEntry; question?: string | undefined }) {
  const host = useChatHost();
  const details = useTestDetails(entry);
  const report = async () => {
    const lines = ["This answer was wrong or unhelpful: "];
    if (question) lines.push("Question: " + cutCodePoints(question, 600));
    lines.push("", await details());
    await host.openFeedback(lines.join("\n"));
  };
  return (
    <div className="wrong-answer">
      <span>Thanks. What was wrong? A report helps us fix it.</span>
      <button type="button" className="small-btn ghost" onClick={report}>
        Tell us what was wrong
      </button>
    </div>
  );
}

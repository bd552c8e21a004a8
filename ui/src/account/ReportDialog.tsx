// The problem-report dialog: what happened, the screenshots, the diagnostic logs, and sending.
// It comes in a chunk of its own with the screenshot library, loaded when a report is opened.

import { getFontEmbedCSS, toJpeg } from "html-to-image";
import { useEffect, useRef, useState, type ClipboardEvent } from "react";
import { errorText } from "../lib/errors";
import type { FeedbackStorage } from "./feedbackStorage";
import type { ReportStart } from "./report";
import { MOST_PICTURES, withPictures } from "./reportPictures";
import "./report.css";

export const MOST_DESCRIPTION = 5000;

function nextFrame(): Promise<void> {
  return new Promise((resolve) => requestAnimationFrame(() => resolve()));
}

// Only what the window shows is drawn: a long chat's answers scrolled out of sight would cost
// seconds to copy and show nowhere in the picture.
function onScreen(node: HTMLElement): boolean {
  if (typeof node.getBoundingClientRect !== "function") return true;
  const box = node.getBoundingClientRect();
  if (box.width === 0 && box.height === 0) return true;
  return box.bottom >= 0 && box.right >= 0 && box.top <= window.innerHeight && box.left <= window.innerWidth;
}

// The page's fonts as the picture embeds them; they stay the same while the page is open.
let fontCss: Promise<string> | undefined;

/** The page as a JPEG data address, drawn after two frames so that a menu just closed is gone. */
export async function takeScreenshot(): Promise<string | undefined> {
  await nextFrame();
  await nextFrame();
  try {
    fontCss ??= getFontEmbedCSS(document.body).catch(() => "");
    return await toJpeg(document.body, {
      quality: 0.85,
      pixelRatio: 1,
      backgroundColor: getComputedStyle(document.body).backgroundColor,
      filter: onScreen,
      fontEmbedCSS: await fontCss,
    });
  } catch {
    return undefined;
  }
}

export interface ReportDialogProps {
  start: ReportStart;
  storage: FeedbackStorage;
  /** The label of the model chosen for the chat on screen, if any. */
  model: () => string | undefined;
  /** The attachment picker's pictures, as data addresses. */
  pickPictures: () => Promise<string[]>;
  onClose: () => void;
  /** Called after the report was sent (the dialog closes itself). */
  onSent: () => void;
}

export function ReportDialog({ start, storage, model, pickPictures, onClose, onSent }: ReportDialogProps) {
  const [text, setText] = useState(start.text ?? "");
  const [images, setImages] = useState(start.images);
  // The list that the next batch of pictures adds to; set with every change of `images`.
  const current = useRef(start.images);
  const [includeLogs, setIncludeLogs] = useState(true);
  const [logs, setLogs] = useState<string | undefined>(undefined);
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  // Pictures are read one batch after another, so that a batch never adds to a stale list.
  const adding = useRef(Promise.resolve());

  const add = (added: Array<Blob | string>) => {
    if (added.length === 0) return;
    adding.current = adding.current.then(async () => {
      const next = await withPictures(current.current, added);
      current.current = next;
      setImages(next);
    });
  };

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape" && !sending) onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [sending, onClose]);

  const onPaste = (event: ClipboardEvent<HTMLTextAreaElement>) => {
    const pictures = [...event.clipboardData.files].filter((file) => file.type.startsWith("image/"));
    if (pictures.length === 0) return;
    event.preventDefault();
    add(pictures);
  };

  const send = async () => {
    const description = text.trim();
    if (sending || description === "") return;
    setSending(true);
    setError(undefined);
    try {
      await storage.send({
        text: description,
        images,
        model: model() ?? null,
        includeLogs,
        crash: start.crash ?? null,
      });
    } catch (failure) {
      setError(errorText(failure, "Couldn't send the report"));
      setSending(false);
      return;
    }
    if (start.crash !== undefined) await storage.forgetCrash().catch(() => undefined);
    onClose();
    onSent();
  };

  const showLogs = () => {
    if (logs !== undefined) {
      setLogs(undefined);
      return;
    }
    storage.logs().then(
      (tail) => setLogs(tail === "" ? "Nothing logged yet." : tail),
      () => setLogs("Nothing logged yet."),
    );
  };

  return (
    <div className="report-backdrop">
      <div className="report-dialog" role="dialog" aria-modal="true" aria-labelledby="report-title">
        <div className="report-head">
          <h2 id="report-title">Report a problem</h2>
          <button
            type="button"
            className="icon-btn"
            aria-label="Close"
            title="Close"
            disabled={sending}
            onClick={onClose}
          >
            ×
          </button>
        </div>
        <label htmlFor="report-text">What happened? What did you expect?</label>
        <textarea
          id="report-text"
          // The dialog opens to be written in.
          autoFocus
          rows={5}
          maxLength={MOST_DESCRIPTION}
          placeholder="I clicked … and then …"
          required
          value={text}
          onChange={(event) => setText(event.target.value)}
          onPaste={onPaste}
        />
        {start.crash !== undefined && <p className="detail">The details of the last crash go with this report.</p>}
        <div className="report-pictures" role="region" aria-label="Screenshots">
          {images.map((image, index) => {
            const name =
              index === 0 && start.screenshot && image === start.images[0]
                ? "Screenshot of the app"
                : `Screenshot ${index + 1}`;
            return (
              <figure key={`${index}:${image.length}`} className="report-picture">
                <img src={image} alt={name} />
                <button
                  type="button"
                  className="small-btn ghost"
                  aria-label={`Remove screenshot ${index + 1}`}
                  onClick={() => {
                    const next = current.current.filter((_, at) => at !== index);
                    current.current = next;
                    setImages(next);
                  }}
                >
                  ×
                </button>
              </figure>
            );
          })}
          {images.length < MOST_PICTURES && (
            <button type="button" className="small-btn" onClick={() => void pickPictures().then(add)}>
              Add image
            </button>
          )}
        </div>
        <p className="detail">
          Screenshots can show your chats. Remove any you'd rather not send; you can also paste one into the box.
        </p>
        <div className="row">
          <label>
            <input type="checkbox" checked={includeLogs} onChange={(event) => setIncludeLogs(event.target.checked)} />{" "}
            Include diagnostic logs (no chats or keys)
          </label>
          <button type="button" className="link" onClick={showLogs}>
            {logs === undefined ? "View" : "Hide"}
          </button>
        </div>
        {logs !== undefined && <pre className="report-logs">{logs}</pre>}
        {error !== undefined && (
          <p className="error-text" role="alert">
            {error}
          </p>
        )}
        <div className="row report-actions">
          <button type="button" disabled={sending} onClick={onClose}>
            Cancel
          </button>
          <button
            type="button"
            className="primary"
            disabled={sending || text.trim() === ""}
            onClick={() => void send()}
          >
            {sending ? "Sending…" : "Send report"}
          </button>
        </div>
      </div>
    </div>
  );
}

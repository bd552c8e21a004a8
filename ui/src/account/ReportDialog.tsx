// The problem-report dialog: what happened, the screenshots, the diagnostic logs, and sending.
// It comes in a chunk of its own with the screenshot library, loaded when a report is opened.

import { getFontEmbedCSS, toJpeg } from "html-to-image";
import { useEffect, useRef, useState, type ClipboardEvent } from "react";
import { errorText } from "../lib/errors";
import type { FeedbackStorage } from "./feedbackStorage";
import type { ReportStart } from "./report";
import { MOST_PICTURES, withPictures } from "./reportPictures";
import "./report.css";
import { GatedPicture } from "../components/GatedPicture";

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

// The properties that paint the shapes and text inside a picture drawn with SVG.
const SVG_PAINT = [
  "fill",
  "fill-opacity",
  "stroke",
  "stroke-opacity",
  "stroke-width",
  "stroke-dasharray",
  "stroke-linecap",
  "stroke-linejoin",
  "opacity",
  "color",
  "font-family",
  "font-size",
  "font-weight",
  "text-anchor",
  "dominant-baseline",
  "visibility",
  "display",
];

/**
 * The screenshot library copies an SVG picture as it is, without the styles that reach its shapes
 * from the style sheets, and the copy is drawn without those sheets: a chart, whose colours come
 * from style variables, would come out as a black box. So the shapes of each SVG picture on screen
 * carry their painted values in their own style while the screenshot is taken; the answer puts
 * every style back as it was.
 */
export function paintSvgInPlace(root: ParentNode): () => void {
  const kept: Array<[SVGElement, string | null]> = [];
  for (const svg of root.querySelectorAll("svg")) {
    if (!onScreen(svg as unknown as HTMLElement)) continue;
    for (const shape of svg.querySelectorAll<SVGElement>("*")) {
      const painted = getComputedStyle(shape);
      const values = SVG_PAINT.map((name) => [name, painted.getPropertyValue(name)] as const);
      kept.push([shape, shape.getAttribute("style")]);
      for (const [name, value] of values) if (value !== "") shape.style.setProperty(name, value);
    }
  }
  return () => {
    for (const [shape, style] of kept) {
      if (style === null) shape.removeAttribute("style");
      else shape.setAttribute("style", style);
    }
  };
}

/** The page as a JPEG data address, drawn after two frames so that a menu just closed is gone. */
export async function takeScreenshot(): Promise<string | undefined> {
  await nextFrame();
  await nextFrame();
  const restore = paintSvgInPlace(document.body);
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
  } finally {
    restore();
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
  const pictures = useReportPictures(start.images);
  const [includeLogs, setIncludeLogs] = useState(true);
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  const images = pictures.images;

  useEscapeCloses(sending, onClose);

  const onPaste = (event: ClipboardEvent<HTMLTextAreaElement>) => {
    const pasted = [...event.clipboardData.files].filter((file) => file.type.startsWith("image/"));
    if (pasted.length === 0) return;
    event.preventDefault();
    pictures.add(pasted);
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

  return (
    <div className="report-backdrop">
      <div className="report-dialog" role="dialog" aria-modal="true" aria-labelledby="report-title">
        <ReportHead sending={sending} onClose={onClose} />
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
        <PictureList start={start} pictures={pictures} pickPictures={pickPictures} />
        <p className="detail">
          Screenshots can show your chats. Remove any you'd rather not send; you can also paste one into the box.
        </p>
        <LogsRow storage={storage} includeLogs={includeLogs} onIncludeLogs={setIncludeLogs} />
        {error !== undefined && (
          <p className="error-text" role="alert">
            {error}
          </p>
        )}
        <ReportActions sending={sending} empty={text.trim() === ""} onClose={onClose} onSend={() => void send()} />
      </div>
    </div>
  );
}

/** Escape closes the dialog, except while the report is being sent. */
function useEscapeCloses(sending: boolean, onClose: () => void) {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape" && !sending) onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [sending, onClose]);
}

function ReportHead({ sending, onClose }: { sending: boolean; onClose: () => void }) {
  return (
    <div className="report-head">
      <h2 id="report-title">Report a problem</h2>
      <button type="button" className="icon-btn" aria-label="Close" title="Close" disabled={sending} onClick={onClose}>
        ×
      </button>
    </div>
  );
}

interface ReportActionsProps {
  sending: boolean;
  /** Nothing is written yet, so there is nothing to send. */
  empty: boolean;
  onClose: () => void;
  onSend: () => void;
}

function ReportActions({ sending, empty, onClose, onSend }: ReportActionsProps) {
  return (
    <div className="row report-actions">
      <button type="button" className="ghost" disabled={sending} onClick={onClose}>
        Cancel
      </button>
      <button type="button" className="primary" disabled={sending || empty} onClick={onSend}>
        {sending ? "Sending…" : "Send report"}
      </button>
    </div>
  );
}

/** The report's pictures, with batches added one after another and single ones removed. */
function useReportPictures(starting: string[]) {
  const [images, setImages] = useState(starting);
  // The list that the next batch of pictures adds to; set with every change of `images`.
  const current = useRef(starting);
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
  const remove = (index: number) => {
    const next = current.current.filter((_, at) => at !== index);
    current.current = next;
    setImages(next);
  };
  return { images, add, remove };
}

interface PictureListProps {
  start: ReportStart;
  pictures: ReturnType<typeof useReportPictures>;
  pickPictures: () => Promise<string[]>;
}

function PictureList({ start, pictures, pickPictures }: PictureListProps) {
  const { images } = pictures;
  return (
    <div className="report-pictures" role="region" aria-label="Screenshots">
      {images.map((image, index) => {
        const name =
          index === 0 && start.screenshot && image === start.images[0]
            ? "Screenshot of the app"
            : `Screenshot ${index + 1}`;
        return (
          <figure key={`${index}:${image.length}`} className="report-picture">
            <GatedPicture source={image} name={name} />
            <button
              type="button"
              className="small-btn ghost"
              aria-label={`Remove screenshot ${index + 1}`}
              onClick={() => pictures.remove(index)}
            >
              ×
            </button>
          </figure>
        );
      })}
      {images.length < MOST_PICTURES && (
        <button type="button" className="small-btn" onClick={() => void pickPictures().then(pictures.add)}>
          Add image
        </button>
      )}
    </div>
  );
}

interface LogsRowProps {
  storage: FeedbackStorage;
  includeLogs: boolean;
  onIncludeLogs: (include: boolean) => void;
}

/** Whether the diagnostic logs go with the report, and a look at them. */
function LogsRow({ storage, includeLogs, onIncludeLogs }: LogsRowProps) {
  const [logs, setLogs] = useState<string | undefined>(undefined);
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
    <>
      <div className="row">
        <label>
          <input type="checkbox" checked={includeLogs} onChange={(event) => onIncludeLogs(event.target.checked)} />{" "}
          Include diagnostic logs (no chats or keys)
        </label>
        <button type="button" className="link" onClick={showLogs}>
          {logs === undefined ? "View" : "Hide"}
        </button>
      </div>
      {logs !== undefined && <pre className="report-logs">{logs}</pre>}
    </>
  );
}

// The message box under the chat: the text, the attachment chips, the Think, Web and Browser switches,
// the context meter, the microphone, and the send and stop buttons. It hands one message at a time
// to the page.

import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type ClipboardEvent,
  type ComponentType,
  type KeyboardEvent,
  type ReactNode,
} from "react";
import { showAlert } from "../../components/dialogs";
import { useMenuKeys } from "../../components/useMenuKeys";
import { errorText } from "../../lib/errors";
import type { Attachment } from "../engine/types";
import { useChatHost, type AttachmentSource } from "../host";
import {
  ATTACH_FILES,
  ATTACH_HINT,
  BROWSER_ABOUT,
  DROP_HINT,
  PASTED_IMAGE_NAME,
  THINK_ABOUT,
  WEB_ABOUT,
  appendOutsideText,
  canSendNow,
  insertAtCursor,
  chipLabel,
  contextMeter,
  outgoingMessage,
  plusMenuHeight,
  sendButtonTitle,
  unreadableSentence,
  type Chip,
} from "./rules";
import { useTypedExamples } from "./typedExamples";
import "./composer.css";

export interface ComposerTools {
  web: boolean;
  think: boolean;
}

export interface ComposerProps {
  tools: ComposerTools;
  onTools: (tools: ComposerTools) => void;
  /** The chat is answering or waiting for a model. */
  busy: boolean;
  /** A model is usable. */
  canSend: boolean;
  placeholder: string;
  showExamples: boolean;
  webAvailable: boolean;
  /** The browser panel beside the chat, which the Browser switch shows and hides (inside the app). */
  browser?: { open: boolean; toggle: () => void } | undefined;
  meter?: { used: number; total: number | undefined; leftOut: number } | undefined;
  /** The one-at-a-time sentence while another chat answers with this local model. */
  warning?: string | undefined;
  /** A failed message put back from outside; a new seq adds it again. */
  added?: { text: string; seq: number } | undefined;
  onSend: (text: string, options: { web: boolean; think: boolean; attachments: Attachment[] }) => Promise<void>;
  onStop: () => void;
  onTyping?: (() => void) | undefined;
  /** The model chip, which the page places in the box's lower row. */
  modelChip?: ReactNode | undefined;
  /** The microphone button beside Send; it hands dictated words to `write`. */
  mic?: ComponentType<ComposerMicProps> | undefined;
  /** The chat's knowledge scope: its menu section, its chips, and a dataset to suggest for the text. */
  knowledge?: ComposerKnowledge | undefined;
}

export interface ComposerMicProps {
  /** Puts the text in place of the selection, or at the cursor, and focuses the box. */
  write: (text: string) => void;
}

export interface ComposerKnowledge {
  /** The "Knowledge base" section of the plus menu; `close` closes the menu. */
  section: (close: () => void) => ReactNode;
  /** The chips of the scope; `openMenu` opens the plus menu. */
  chips: (openMenu: () => void) => ReactNode;
  /** A dataset the text seems to be about, offered while the chat uses no knowledge. */
  suggest: (text: string) => { name: string; accept: () => void } | undefined;
}

/** The text is long enough to suggest a dataset for. */
const SUGGEST_FROM = 8;

function readImage(file: File): Promise<Attachment> {
  const name = file.name !== "" ? file.name : PASTED_IMAGE_NAME;
  return new Promise((resolve) => {
    const reader = new FileReader();
    reader.onload = () => resolve({ name, kind: "image", image: String(reader.result), size: file.size });
    reader.onerror = () => resolve({ name, kind: "image", error: unreadableSentence(name) });
    reader.readAsDataURL(file);
  });
}

// The pictures on the system clipboard, read through the asynchronous clipboard; none when it
// cannot be read.
async function clipboardPictures(): Promise<File[]> {
  try {
    const items = (await navigator.clipboard?.read?.()) ?? [];
    const pictures: File[] = [];
    for (const item of items) {
      const type = item.types.find((candidate) => candidate.startsWith("image/"));
      if (type) pictures.push(new File([await item.getType(type)], "", { type }));
    }
    return pictures;
  } catch {
    return [];
  }
}

let chipCounter = 0;

function nextChipId(): string {
  chipCounter += 1;
  return `chip-${chipCounter}`;
}

// Files dropped on the window arrive read, through the backend; while files are dragged over it
// the box says where they go.
function useDroppedFiles(source: AttachmentSource, onDropped: (attachments: Attachment[]) => void): boolean {
  const [dragging, setDragging] = useState(false);
  const latest = useRef(onDropped);
  useLayoutEffect(() => {
    latest.current = onDropped;
  });
  useEffect(() => {
    const stopDropped = source.onDroppedUnprepared((read) => latest.current(read));
    const stopDragging = source.onDragging(setDragging);
    return () => {
      stopDropped();
      stopDragging();
    };
  }, [source]);
  return dragging;
}

export function Composer(props: ComposerProps) {
  const { tools, busy, canSend, placeholder } = props;
  const [text, setText] = useState("");
  const [chips, setChips] = useState<Chip[]>([]);
  const [menuOpen, setMenuOpen] = useState(false);
  const [menuHeight, setMenuHeight] = useState(640);
  const plus = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const box = useRef<HTMLTextAreaElement>(null);
  const attachmentFiles = useChatHost().attachments;
  useTypedExamples(box, placeholder, props.showExamples && text === "" && !busy && chips.length === 0);

  // Dictated words replace the selection, or go in at the cursor, which then stands after them.
  const caret = useRef<number | undefined>(undefined);
  function insertText(added: string): void {
    const element = box.current;
    const current = element?.value ?? text;
    const start = element?.selectionStart ?? current.length;
    const inserted = insertAtCursor(current, start, added, element?.selectionEnd ?? start);
    caret.current = inserted.cursor;
    setText(inserted.text);
  }
  useLayoutEffect(() => {
    const element = box.current;
    if (caret.current === undefined || !element) return;
    element.focus();
    element.setSelectionRange(caret.current, caret.current);
    caret.current = undefined;
  }, [text]);

  // A message put back from outside is taken once per seq, while rendering, so it is never lost to a
  // render that happens before an effect would run.
  const added = props.added;
  const [addedSeq, setAddedSeq] = useState<number | undefined>(undefined);
  if (added && added.seq !== addedSeq) {
    setAddedSeq(added.seq);
    setText((current) => appendOutsideText(current, added.text));
  }
  useEffect(() => {
    if (addedSeq !== undefined) box.current?.focus();
  }, [addedSeq]);

  // Each file shows as "Reading…" at once and gets its own label when it is ready; a file whose
  // preparation fails is shown as unreadable instead of staying "Reading…".
  function addReading(name: string, reading: Promise<Attachment>): void {
    const id = nextChipId();
    setChips((current) => [...current, { id, name, reading: true }]);
    void reading
      .then((attachment) => attachmentFiles.prepare(attachment))
      .then(
        (attachment) => ({ reading: false, attachment }),
        () => ({ reading: false, attachment: undefined }),
      )
      .then((done) => setChips((current) => current.map((chip) => (chip.id === id ? { ...chip, ...done } : chip))));
  }

  const closeMenu = useCallback(() => setMenuOpen(false), []);
  useMenuKeys(menuOpen, menu, plus, closeMenu);
  const openMenu = useCallback(() => setMenuOpen(true), []);
  // The menu fits the room above the plus button, measured each time it opens.
  useLayoutEffect(() => {
    if (menuOpen) setMenuHeight(plusMenuHeight(plus.current?.getBoundingClientRect().top ?? 640));
  }, [menuOpen]);
  const suggestion = text.trim().length > SUGGEST_FROM ? props.knowledge?.suggest(text.trim()) : undefined;

  const dragging = useDroppedFiles(attachmentFiles, (attachments) => {
    for (const attachment of attachments) addReading(attachment.name, Promise.resolve(attachment));
  });

  function attachFiles(): void {
    setMenuOpen(false);
    attachmentFiles.pickUnprepared().then(
      (attachments) => {
        for (const attachment of attachments) addReading(attachment.name, Promise.resolve(attachment));
      },
      (error: unknown) => showAlert(errorText(error)),
    );
  }

  // The box grows with its text; the style sheet caps it at ten lines.
  useLayoutEffect(() => {
    const element = box.current;
    if (!element) return;
    element.style.height = "auto";
    element.style.height = `${element.scrollHeight}px`;
  }, [text]);

  const state = { text, chips, busy, canSend, imagesBlocked: false };
  const sendable = canSendNow(state);

  function send(): void {
    if (!canSendNow(state)) return;
    const message = outgoingMessage(text, chips);
    const typed = text;
    setText("");
    setChips([]);
    props
      .onSend(message.text, {
        web: props.webAvailable && tools.web,
        think: tools.think,
        attachments: message.attachments,
      })
      .catch(async (error: unknown) => {
        setText(typed);
        await showAlert(errorText(error));
      });
  }

  function onKeyDown(event: KeyboardEvent<HTMLTextAreaElement>): void {
    if (event.key !== "Enter" || event.shiftKey || event.nativeEvent.isComposing) return;
    event.preventDefault();
    send();
  }

  function addPictures(images: File[]): void {
    for (const file of images) addReading(file.name || PASTED_IMAGE_NAME, readImage(file));
  }

  function onPaste(event: ClipboardEvent<HTMLTextAreaElement>): void {
    const data = event.clipboardData;
    const images = [...data.files].filter((file) => file.type.startsWith("image/"));
    if (images.length > 0) {
      event.preventDefault();
      addPictures(images);
      return;
    }
    // WebKitGTK hands a paste event no files for a picture on the clipboard (a screenshot, a
    // picture copied from an image viewer); the asynchronous clipboard does have it. A paste
    // that carries text is left to the text box.
    if ((data.types ?? []).length === 0) void clipboardPictures().then(addPictures);
  }

  const meter = props.meter ? contextMeter(props.meter.used, props.meter.total, props.meter.leftOut) : undefined;
  const switches = [
    ...(props.webAvailable ? [{ key: "web" as const, label: "Web", about: WEB_ABOUT }] : []),
    { key: "think" as const, label: "Think", about: THINK_ABOUT },
  ];

  return (
    <div className="composer" aria-label="Message box" role="group">
      {props.warning && <p className="composer-warning">{props.warning}</p>}
      {dragging && <p className="composer-drop">{DROP_HINT}</p>}
      {chips.length > 0 && (
        <ul className="composer-chips" aria-label="Attachments">
          {chips.map((chip) => (
            <li key={chip.id} className={chip.attachment?.error ? "chip error" : "chip"}>
              {chipLabel(chip)}
              <button
                type="button"
                aria-label={`Remove ${chip.name}`}
                onClick={() => setChips((current) => current.filter((other) => other.id !== chip.id))}
              >
                ×
              </button>
            </li>
          ))}
        </ul>
      )}
      {props.knowledge?.chips(openMenu)}
      {suggestion && (
        <button type="button" className="chip suggestion" onClick={suggestion.accept}>
          Answer from “{suggestion.name}”?
        </button>
      )}
      <textarea
        ref={box}
        rows={1}
        aria-label="Message"
        value={text}
        placeholder={placeholder}
        onChange={(event) => {
          setText(event.target.value);
          if (event.target.value.trim() !== "") props.onTyping?.();
        }}
        onKeyDown={onKeyDown}
        onPaste={onPaste}
      />
      <div className="composer-row">
        <button
          type="button"
          className="plus"
          aria-label="More options"
          aria-haspopup="menu"
          aria-expanded={menuOpen}
          ref={plus}
          onClick={() => (menuOpen ? setMenuOpen(false) : openMenu())}
        >
          +
        </button>
        {menuOpen && (
          <div
            className="composer-menu"
            role="menu"
            aria-label="More options"
            ref={menu}
            style={{ maxHeight: `${menuHeight}px` }}
          >
            <button type="button" role="menuitem" onClick={attachFiles}>
              <span>{ATTACH_FILES}</span>
              <small>{ATTACH_HINT}</small>
            </button>
            {switches.map((item) => (
              <button
                key={item.key}
                type="button"
                role="menuitemcheckbox"
                aria-checked={tools[item.key]}
                onClick={() => {
                  props.onTools({ ...tools, [item.key]: !tools[item.key] });
                  setMenuOpen(false);
                }}
              >
                <span>{item.label}</span>
                <small>{item.about}</small>
              </button>
            ))}
            {props.browser && (
              <button
                type="button"
                role="menuitemcheckbox"
                aria-checked={props.browser.open}
                onClick={() => {
                  props.browser?.toggle();
                  setMenuOpen(false);
                }}
              >
                <span>Browser</span>
                <small>{BROWSER_ABOUT}</small>
              </button>
            )}
            {props.knowledge?.section(closeMenu)}
          </div>
        )}
        {switches
          .filter((item) => tools[item.key])
          .map((item) => (
            <span key={item.key} className="chip on">
              {item.label}
              <button
                type="button"
                aria-label={`Turn off ${item.label}`}
                onClick={() => props.onTools({ ...tools, [item.key]: false })}
              >
                ×
              </button>
            </span>
          ))}
        {props.browser?.open && (
          <span className="chip on">
            Browser
            <button type="button" aria-label="Turn off Browser" onClick={props.browser.toggle}>
              ×
            </button>
          </span>
        )}
        {props.modelChip}
        {meter && (
          <div className={meter.full ? "context-meter full" : "context-meter"} title={meter.tooltip}>
            <span>{meter.label}</span>
            <span
              className="bar"
              role="meter"
              aria-label="Context used"
              aria-valuenow={meter.percent}
              aria-valuemin={0}
              aria-valuemax={100}
            >
              <span style={{ width: `${meter.percent}%` }} />
            </span>
          </div>
        )}
        {props.mic && <props.mic write={insertText} />}
        {busy ? (
          <button type="button" className="send stop" onClick={props.onStop}>
            Stop
          </button>
        ) : (
          <button
            type="button"
            className="send"
            title={sendButtonTitle(state)}
            aria-label="Send"
            disabled={!sendable}
            onClick={send}
          >
            ↑
          </button>
        )}
      </div>
    </div>
  );
}

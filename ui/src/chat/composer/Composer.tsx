// The message box under the chat: the text, the attachment chips, the Think, Web and Browser switches,
// the context meter, the microphone, and the send and stop buttons. It hands one message at a time
// to the page.

import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type ComponentType,
  type Dispatch,
  type KeyboardEvent,
  type ReactNode,
  type RefObject,
  type SetStateAction,
} from "react";
import { showAlert } from "../../components/dialogs";
import { errorText } from "../../lib/errors";
import { messageFocusTaken, onMessageFocus } from "../../lib/messageFocus";
import type { Attachment } from "../engine/types";
import { useAttachmentChips, type AttachmentChips } from "./attachments";
import type { DraftSlot } from "./drafts";
import {
  AttachmentChipList,
  ContextMeterView,
  OnChips,
  PlusMenu,
  SendButton,
  type BrowserSwitch,
  type ComposerTools,
  type ToolSwitch,
} from "./parts";
import {
  DROP_HINT,
  THINK_ABOUT,
  WEB_ABOUT,
  appendOutsideText,
  canSendNow,
  insertAtCursor,
  outgoingMessage,
  sendButtonTitle,
  type SendState,
} from "./rules";
import { PictureBanner, picturesBlocked, type PictureReading } from "./pictures";
import { useTypedExamples } from "./typedExamples";
import "./composer.css";

export type { ComposerTools } from "./parts";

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
  browser?: BrowserSwitch | undefined;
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
  /** Where the unsent text and files wait while the user is elsewhere; the box starts from them. */
  draft?: DraftSlot | undefined;
  /** What the local model that would answer can do with pictures; nothing for a cloud model. */
  pictures?: PictureReading | undefined;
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

type Box = RefObject<HTMLTextAreaElement | null>;
type SetText = Dispatch<SetStateAction<string>>;

// The text box: it grows with its text (the style sheet caps it at ten lines), and dictated words
// replace the selection, or go in at the cursor, which then stands after them.
function useMessageBox(text: string, setText: SetText): { box: Box; write: (added: string) => void } {
  const box = useRef<HTMLTextAreaElement>(null);
  const caret = useRef<number | undefined>(undefined);
  useLayoutEffect(() => {
    const element = box.current;
    if (caret.current === undefined || !element) return;
    element.focus();
    element.setSelectionRange(caret.current, caret.current);
    caret.current = undefined;
  }, [text]);
  useLayoutEffect(() => {
    const element = box.current;
    if (!element) return;
    element.style.height = "auto";
    element.style.height = `${element.scrollHeight}px`;
  }, [text]);
  const write = (added: string): void => {
    const element = box.current;
    const current = element?.value ?? text;
    const start = element?.selectionStart ?? current.length;
    const inserted = insertAtCursor(current, start, added, element?.selectionEnd ?? start);
    caret.current = inserted.cursor;
    setText(inserted.text);
  };
  return { box, write };
}

// The box takes the focus when an action that leads to writing asks for it: after the action's
// own rendering, and after a menu that closed gave the focus back to its button.
function useFocusOnRequest(box: Box): void {
  useEffect(
    () =>
      onMessageFocus(() => {
        setTimeout(() => {
          const element = box.current;
          if (!element?.isConnected) return;
          element.focus();
          if (document.activeElement === element) messageFocusTaken();
        }, 0);
      }),
    [box],
  );
}

// A message put back from outside is taken once per seq, while rendering, so it is never lost to a
// render that happens before an effect would run.
function useTextFromOutside(added: ComposerProps["added"], box: Box, setText: SetText): void {
  const [addedSeq, setAddedSeq] = useState<number | undefined>(undefined);
  if (added && added.seq !== addedSeq) {
    setAddedSeq(added.seq);
    setText((current) => appendOutsideText(current, added.text));
  }
  useEffect(() => {
    if (addedSeq !== undefined) box.current?.focus();
  }, [box, addedSeq]);
}

// Sends the text and the chips' files as one message, on Enter or the send button; a message that
// could not be sent comes back into the box.
function useSend(props: ComposerProps, text: string, setText: SetText, attachments: AttachmentChips) {
  const { tools, busy, canSend } = props;
  const chips = attachments.chips;
  const state: SendState = { text, chips, busy, canSend, imagesBlocked: picturesBlocked(props.pictures, chips) };

  function send(): void {
    if (!canSendNow(state)) return;
    const message = outgoingMessage(text, chips);
    const typed = text;
    setText("");
    attachments.clear();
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

  return { state, send, onKeyDown };
}

// Every change of the text is kept in the draft, so leaving the chat loses nothing; the chips live
// in the draft already.
function useKeptText(draft: DraftSlot | undefined, text: string): void {
  const drafts = draft?.drafts;
  const chatId = draft?.chatId;
  useEffect(() => {
    if (drafts && chatId !== undefined) drafts.keepText(chatId, text);
  }, [drafts, chatId, text]);
}

function toolSwitches(webAvailable: boolean): ToolSwitch[] {
  return [
    ...(webAvailable ? [{ key: "web" as const, label: "Web", about: WEB_ABOUT }] : []),
    { key: "think" as const, label: "Think", about: THINK_ABOUT },
  ];
}

export function Composer(props: ComposerProps) {
  const { tools, busy, placeholder } = props;
  const { draft } = props;
  const [text, setText] = useState(() => draft?.drafts.get(draft.chatId).text ?? "");
  const attachments = useAttachmentChips(draft);
  const chips = attachments.chips;
  useKeptText(draft, text);
  const [menuOpen, setMenuOpen] = useState(false);
  const openMenu = useCallback(() => setMenuOpen(true), []);
  const closeMenu = useCallback(() => setMenuOpen(false), []);
  const { box, write } = useMessageBox(text, setText);
  useFocusOnRequest(box);
  useTypedExamples(box, placeholder, props.showExamples && text === "" && !busy && chips.length === 0);
  useTextFromOutside(props.added, box, setText);
  const suggestion = text.trim().length > SUGGEST_FROM ? props.knowledge?.suggest(text.trim()) : undefined;
  const switches = toolSwitches(props.webAvailable);
  const { state, send, onKeyDown } = useSend(props, text, setText, attachments);

  return (
    <div className="composer" aria-label="Message box" role="group">
      {props.warning && <p className="composer-warning">{props.warning}</p>}
      {state.imagesBlocked && props.pictures && <PictureBanner reading={props.pictures} />}
      {attachments.dragging && <p className="composer-drop">{DROP_HINT}</p>}
      <AttachmentChipList chips={chips} onRemove={attachments.remove} />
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
        onPaste={attachments.onPaste}
      />
      <div className="composer-row">
        <PlusMenu
          open={menuOpen}
          onOpen={openMenu}
          onClose={closeMenu}
          switches={switches}
          tools={tools}
          onTools={props.onTools}
          browser={props.browser}
          onAttach={attachments.pick}
          section={props.knowledge?.section(closeMenu)}
        />
        <div className="composer-row-middle">
          <OnChips switches={switches} tools={tools} onTools={props.onTools} browser={props.browser} />
          {props.modelChip}
          {props.meter && <ContextMeterView meter={props.meter} />}
        </div>
        {props.mic && <props.mic write={write} />}
        <SendButton
          busy={busy}
          sendable={canSendNow(state)}
          title={sendButtonTitle(state)}
          onSend={send}
          onStop={props.onStop}
        />
      </div>
    </div>
  );
}

import { useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type RefObject } from "react";
import { ErrorAlert } from "../../components/ErrorAlert";
import { useActionError } from "../../components/useActionError";
import { CreatedPicture, CreatedVideo, FileCard } from "../cards";
import type { CreatedFile, CreatedImage, CreatedVideo as VideoRecord } from "../cards/types";
import type { Attachment, ChatEntry, QuestionAnswer, Source } from "../engine";
import { useChatHost } from "../host";
import { ApprovalPrompt, QuestionsForm, ReviewForm, type AskOption, type Decision, type Review } from "../prompts";
import { MarkdownView } from "../render";
import { Icon } from "./icons";
import {
  AnswerFooter,
  CopyButton,
  CopyTestDetails,
  DocumentPreview,
  MemoryNotes,
  RatingButtons,
  SourcesList,
  WorkingIndicator,
  WrongAnswerBanner,
  type Rating,
} from "./parts";
import { isFinished, isHosted } from "./format";
import "./entry.css";
import { GatedPicture } from "../../components/GatedPicture";

export interface Turn {
  /** True for the last two entries of the chat. */
  latest: boolean;
  /** A model is ready and nothing else is running. */
  canRedo: boolean;
  onRegenerate(): void;
  onEdit(text: string): void;
  onContinue?: () => void;
  onContinuePlan?: () => void;
  onContinueResearch?: () => void;
}

/** What can be done to an answer's memory changes; each action answers its failure's sentence. */
export interface MemoryChangeActions {
  undo(index: number): Promise<string | undefined>;
  edit(index: number, text: string): Promise<string | undefined>;
}

export interface ChatEntryViewProps {
  /** The chat engine's entry; the engine replaces its fields while the answer proceeds. */
  entry: ChatEntry;
  turn: Turn;
  onDecide: (decision: Decision | boolean, values?: Record<string, string>) => void;
  onAnswer: (answers: QuestionAnswer[] | undefined) => void;
  memory?: MemoryChangeActions;
  rating?: Rating;
  /** Undoes one of the answer's data notes; answers the failure's sentence, or nothing. */
  onUndoNote?: (index: number) => Promise<string | undefined>;
  review?: { onReview(): void; reviewing: boolean };
  onAddData?: (file: Attachment) => void;
}

/** One entry of a chat: the user's message, or everything that happened for one answer. */
export function ChatEntryView(props: ChatEntryViewProps) {
  const { entry } = props;
  if (entry.role === "user") return <UserMessage entry={entry} turn={props.turn} onAddData={props.onAddData} />;
  return <AssistantMessage {...props} entry={entry} />;
}

// ---------------------------------------------------------------------------------------------
// The user's message

const KEEPABLE = /\.(csv|tsv|xlsx|xls|ods|pdf|docx|pptx|txt|md|json|htm|html|rtf)$/i;

function AttachmentRow({
  files,
  onAddData,
}: {
  files: Attachment[];
  onAddData?: ((file: Attachment) => void) | undefined;
}) {
  const { views } = useChatHost();
  const Chip = views.AttachmentChip;
  return (
    <div className="attachments">
      {files.map((file, k) => (
        <span key={k} className="attachment">
          {Chip ? <Chip file={file} /> : <span className="attachment-chip">{file.name}</span>}
          {onAddData && file.fileId && KEEPABLE.test(file.name) && (
            <button
              type="button"
              className="link"
              title="Keep this file in your knowledge base, to chat with it in any chat"
              onClick={() => onAddData(file)}
            >
              Save to knowledge base
            </button>
          )}
        </span>
      ))}
    </div>
  );
}

export interface UserMessageProps {
  entry: ChatEntry;
  turn: Turn;
  onAddData?: ((file: Attachment) => void) | undefined;
}

interface MessageEditor {
  draft: string | undefined;
  /** The editor is open: the entry is still among the latest. */
  editing: boolean;
  canResend: boolean;
  setDraft(draft: string | undefined): void;
  open(): void;
  send(): void;
  onKey(event: KeyboardEvent<HTMLTextAreaElement>): void;
}

// Editing a message to send it again: Enter sends, Escape closes the editor.
function useMessageEditor(entry: ChatEntry, turn: Turn): [MessageEditor, RefObject<HTMLTextAreaElement | null>] {
  const [draft, setDraft] = useState<string | undefined>(undefined);
  const area = useRef<HTMLTextAreaElement>(null);
  const canResend = turn.latest && turn.canRedo;
  // The editor closes by itself once the entry is no longer among the latest.
  const editing = draft !== undefined && turn.latest;
  if (draft !== undefined && !turn.latest) setDraft(undefined);

  useLayoutEffect(() => {
    const element = area.current;
    if (!element) return;
    element.style.height = "auto";
    element.style.height = `${Math.min(element.scrollHeight, 300)}px`;
  }, [draft]);

  const open = () => {
    setDraft(entry.display);
    requestAnimationFrame(() => {
      const element = area.current;
      if (!element) return;
      element.focus();
      element.setSelectionRange(element.value.length, element.value.length);
    });
  };
  const send = () => {
    const text = (draft ?? "").trim();
    if (text === "" || !canResend) return;
    setDraft(undefined);
    if (text !== entry.display.trim()) turn.onEdit(text);
  };
  const onKey = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      send();
    } else if (event.key === "Escape") {
      event.preventDefault();
      setDraft(undefined);
    }
  };
  return [{ draft, editing, canResend, setDraft, open, send, onKey }, area];
}

function MessageEditorView({ editor, area }: { editor: MessageEditor; area: RefObject<HTMLTextAreaElement | null> }) {
  const { draft, canResend } = editor;
  return (
    <div className="user-editor">
      <textarea
        ref={area}
        aria-label="Edit your message"
        rows={2}
        value={draft}
        onChange={(event) => editor.setDraft(event.target.value)}
        onKeyDown={editor.onKey}
      />
      <div className="user-editor-buttons">
        <button type="button" className="ghost" onClick={() => editor.setDraft(undefined)}>
          Cancel
        </button>
        <button
          type="button"
          disabled={(draft ?? "").trim() === "" || !canResend}
          title={canResend ? undefined : "Wait for the answer to finish"}
          onClick={editor.send}
        >
          Send
        </button>
      </div>
    </div>
  );
}

export function UserMessage({ entry, turn, onAddData }: UserMessageProps) {
  const [editor, area] = useMessageEditor(entry, turn);
  return (
    <div className="entry entry-user">
      {entry.attachments && entry.attachments.length > 0 && (
        <AttachmentRow files={entry.attachments} onAddData={onAddData} />
      )}
      {editor.editing ? (
        <MessageEditorView editor={editor} area={area} />
      ) : (
        <>
          <div className="user-bubble">{entry.display}</div>
          <div className="entry-actions">
            <CopyButton text={entry.display} label="Copy message" />
            {editor.canResend && (
              <button
                type="button"
                className="icon-btn"
                aria-label="Edit and resend"
                title="Edit and resend"
                onClick={editor.open}
              >
                <Icon name="edit" />
              </button>
            )}
          </div>
        </>
      )}
    </div>
  );
}

// ---------------------------------------------------------------------------------------------
// The assistant's answer

function workingText(entry: ChatEntry): string {
  if (entry.preview) return `Writing ${entry.preview.title ? `“${entry.preview.title}”` : "the document"}…`;
  return entry.note ?? (entry.thinking ? "Thinking…" : "Working…");
}

// The records that other features put on an entry are open in the engine's types; the cards and
// prompts read them with the fields those features write.
const pictures = (entry: ChatEntry) => entry.created as CreatedImage[] | undefined;
const videos = (entry: ChatEntry) => entry.createdVideos as VideoRecord[] | undefined;
const files = (entry: ChatEntry) => entry.createdFiles as CreatedFile[] | undefined;
const reviewOf = (entry: ChatEntry) => entry.review as Review | undefined;
const askOptions = (entry: ChatEntry) => entry.askOptions as AskOption[] | undefined;

/** The picture being made, as an image address, while a picture tool reports its progress. */
function pictureSoFar(entry: ChatEntry): string | undefined {
  const progress = entry.progress;
  if (typeof progress !== "object" || progress === null) return undefined;
  const preview = (progress as { preview?: unknown }).preview;
  return typeof preview === "string" && preview !== "" ? preview : undefined;
}

/** The answer's text with its citations checked and numbered, and the sources cited and not. */
interface CitedAnswer {
  answer: string;
  cited: Source[];
  others: Source[];
}

// A finished answer is shown with its citations checked and numbered; recomputed only when the
// status, the content or the sources change.
function useCitedAnswer(entry: ChatEntry): CitedAnswer {
  const { citations } = useChatHost();
  const { status, content, sources } = entry;
  return useMemo(() => {
    const list = sources ?? [];
    if (status !== "done" && status !== "stopped") return { answer: content, cited: [], others: [] };
    if (!content) return { answer: content, cited: [], others: list };
    const kept = citations.drop(content, list);
    if (list.length === 0) return { answer: kept, cited: [], others: [] };
    const numbered = citations.renumber(kept, list);
    return { ...numbered, answer: citations.linkMentions(numbered.answer, list) };
  }, [status, content, sources, citations]);
}

// The steps the answer took, except those that the memory notes tell.
function StepList({ entry }: { entry: ChatEntry }) {
  const memorySteps = new Set((entry.memoryChanges ?? []).map((change) => change.step).filter(Boolean));
  const steps = (entry.steps ?? []).filter((step) => !memorySteps.has(step));
  if (steps.length === 0) return null;
  return (
    <ul className="steps">
      {steps.map((step, k) => (
        <li key={k}>
          <Icon name="step" />
          {step}
        </li>
      ))}
    </ul>
  );
}

// What the tools changed and made: memory and data notes, charts, tables, pictures, videos, files.
// A failed undo or edit of a note shows under the notes, and goes when the chat is left.
function MadeThings({ entry, memory, onUndoNote }: Pick<ChatEntryViewProps, "entry" | "memory" | "onUndoNote">) {
  const { views } = useChatHost();
  const [error, attempt] = useActionError();
  const memoryActions = memory && {
    undo: (index: number) => void attempt(() => memory.undo(index)),
    edit: (index: number, text: string) => void attempt(() => memory.edit(index, text)),
  };
  const undoNote = onUndoNote && ((index: number) => void attempt(() => onUndoNote(index)));
  return (
    <>
      {entry.memoryChanges && entry.memoryChanges.length > 0 && (
        <MemoryNotes changes={entry.memoryChanges} memory={memoryActions} />
      )}
      {entry.dataNotes && entry.dataNotes.length > 0 && views.DataNotes && (
        <views.DataNotes notes={entry.dataNotes} {...(undoNote ? { onUndo: undoNote } : {})} />
      )}
      <ErrorAlert text={error} />
      {views.Chart && entry.charts?.map((chart, k) => views.Chart && <views.Chart key={k} chart={chart} />)}
      {views.DataTable &&
        entry.dataTables?.map((table, k) => views.DataTable && <views.DataTable key={k} table={table} />)}
      {pictures(entry)?.map((image) => (
        <CreatedPicture key={image.id} image={image} />
      ))}
      {videos(entry)?.map((video) => (
        <CreatedVideo key={video.id} video={video} />
      ))}
      {files(entry)?.map((file) => (
        <FileCard key={file.id} file={file} />
      ))}
    </>
  );
}

function Thinking({ entry }: { entry: ChatEntry }) {
  if (!entry.thinking) return null;
  return (
    <details className="thinking">
      <summary>
        {entry.thoughtSeconds !== undefined
          ? `Thought for ${Math.max(1, Math.round(entry.thoughtSeconds))} s`
          : "Thinking…"}
      </summary>
      <div className="thinking-text">
        <MarkdownView text={entry.thinking} streaming={entry.status === "streaming"} />
      </div>
    </details>
  );
}

// What the answer waits for from the user: answers to its questions, or a decision on a tool.
function PendingPrompt({ entry, onDecide, onAnswer }: Pick<ChatEntryViewProps, "entry" | "onDecide" | "onAnswer">) {
  const reviewCard = reviewOf(entry);
  const reviewKey = useMemo(() => (reviewCard ? JSON.stringify(reviewCard) : ""), [reviewCard]);
  return (
    <>
      {entry.status === "question" && entry.questions && entry.questions.length > 0 && (
        <>
          {entry.questionsIntro && <MarkdownView text={entry.questionsIntro} streaming={false} />}
          <QuestionsForm questions={entry.questions} onAnswer={onAnswer} />
        </>
      )}
      {entry.status === "asking" &&
        (reviewCard ? (
          <ReviewForm key={reviewKey} review={reviewCard} onDecide={onDecide} />
        ) : (
          <ApprovalPrompt
            entry={{
              ask: entry.ask,
              askOptions: askOptions(entry),
              askAllowLabel: entry.askAllowLabel,
              askAlways: entry.askAlways,
            }}
            onDecide={onDecide}
          />
        ))}
    </>
  );
}

// Waiting for the model, preparing a tool's work, or the error that ended the answer.
function AnswerState({ entry }: { entry: ChatEntry }) {
  const host = useChatHost();
  const picture = pictureSoFar(entry);
  return (
    <>
      {entry.status === "waiting" && <WorkingIndicator text={workingText(entry)} since={entry.startedAt} />}
      {(entry.status === "waiting" || entry.status === "preparing") && entry.preview && (
        <DocumentPreview text={entry.preview.text} />
      )}
      {entry.status === "preparing" && (
        <>
          {picture && <GatedPicture className="picture-so-far" source={picture} name="The picture so far" />}
          <WorkingIndicator text={entry.note ?? "Preparing…"} since={entry.startedAt} />
        </>
      )}
      {entry.status === "error" && (
        <div role="alert" className="entry-error">
          {entry.error ? host.localTimes(entry.error) : "Something went wrong."}
        </div>
      )}
    </>
  );
}

// A finished answer that stopped early: cut short at the answer length, or out of research steps.
function ContinueNotices({ entry, turn }: { entry: ChatEntry; turn: Turn }) {
  return (
    <>
      {entry.cutShort && (
        <div className="entry-notice">
          <span>The answer was cut short at the answer length (Settings → Model).</span>
          {turn.latest && turn.onContinue && (
            <button type="button" className="small-btn" disabled={!turn.canRedo} onClick={turn.onContinue}>
              Continue
            </button>
          )}
        </div>
      )}
      {entry.outOfSteps && turn.latest && turn.onContinueResearch && (
        <div className="entry-notice">
          <span>The research used all its steps before the answer.</span>
          <button type="button" className="small-btn" disabled={!turn.canRedo} onClick={turn.onContinueResearch}>
            Continue research
          </button>
        </div>
      )}
    </>
  );
}

// The work the tools leave to look at once the answer ends: commands, the plan, the change set.
function WorkSummaries({ entry, turn, review }: Pick<ChatEntryViewProps, "entry" | "turn" | "review">) {
  const { views } = useChatHost();
  return (
    <>
      {entry.commands && entry.commands.length > 0 && views.CommandRuns && (
        <views.CommandRuns commands={entry.commands} />
      )}
      {entry.plan !== undefined && views.Plan && (
        <views.Plan
          plan={entry.plan}
          {...(turn.latest && turn.canRedo && turn.onContinuePlan ? { onContinue: turn.onContinuePlan } : {})}
        />
      )}
      {entry.changeSet !== undefined && review && views.ChangeSetSummary && (
        <views.ChangeSetSummary changeSet={entry.changeSet} onReview={review.onReview} reviewing={review.reviewing} />
      )}
    </>
  );
}

// The secure links a tool offers, opened in the user's browser.
function LinkButtons({ entry }: { entry: ChatEntry }) {
  const host = useChatHost();
  const links = (entry.links ?? []).filter((link) => /^https:\/\//i.test(link.url));
  if (links.length === 0) return null;
  return (
    <div className="entry-links">
      {links.map((link, k) => (
        <button
          key={k}
          type="button"
          className="small-btn ghost"
          title={link.url}
          onClick={() => host.openExternal(link.url)}
        >
          {link.label}
        </button>
      ))}
    </div>
  );
}

// Copy, test details, rating, and asking again (as "Try again" after an error).
function AnswerActions({
  entry,
  turn,
  answer,
  rating,
}: Pick<ChatEntryViewProps, "entry" | "turn" | "rating"> & { answer: string }) {
  const redoTitle = turn.canRedo ? undefined : "Load a model first";
  return (
    <div className="entry-actions">
      {answer && <CopyButton text={answer} label="Copy answer" />}
      {answer && !isHosted(entry) && <CopyTestDetails entry={entry} />}
      {answer && rating && <RatingButtons entry={entry} rating={rating} />}
      {turn.latest &&
        (entry.status === "error" ? (
          <button
            type="button"
            className="small-btn ghost"
            title={redoTitle ?? "Ask again"}
            disabled={!turn.canRedo}
            onClick={turn.onRegenerate}
          >
            <Icon name="redo" /> Try again
          </button>
        ) : (
          <button
            type="button"
            className="icon-btn"
            aria-label="Regenerate"
            title={redoTitle ?? "Regenerate: ask again for a new answer"}
            disabled={!turn.canRedo}
            onClick={turn.onRegenerate}
          >
            <Icon name="redo" />
          </button>
        ))}
    </div>
  );
}

export function AssistantMessage(props: ChatEntryViewProps) {
  const { entry, turn, rating } = props;
  const { views } = useChatHost();
  const finished = isFinished(entry);
  const ended = finished || entry.status === "error";
  const streaming = entry.status === "streaming";
  const prepared = useCitedAnswer(entry);
  const answer = prepared.answer;

  return (
    <div className="entry entry-assistant">
      <StepList entry={entry} />
      <MadeThings {...props} />
      <Thinking entry={entry} />
      {(answer || streaming) && <MarkdownView text={answer} streaming={streaming} />}
      <PendingPrompt {...props} />
      <AnswerState entry={entry} />
      {finished && <ContinueNotices entry={entry} turn={turn} />}
      {finished && entry.dataWork !== undefined && views.DataWork && <views.DataWork work={entry.dataWork} />}
      {ended && <WorkSummaries {...props} />}
      {finished && <LinkButtons entry={entry} />}
      {finished && (prepared.cited.length > 0 || prepared.others.length > 0) && (
        <SourcesList cited={prepared.cited} others={prepared.others} />
      )}
      <AnswerFooter entry={entry} />
      {ended && <AnswerActions {...props} answer={answer} />}
      {finished && answer && rating && entry.rating === "down" && (
        <WrongAnswerBanner entry={entry} question={rating.question} />
      )}
    </div>
  );
}

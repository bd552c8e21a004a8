// The chat view: the active chat's thread with the way back to its newest text, the side panel
// beside it, and for a chat in a project the project's bar and its terminal panel under the chat.

import { lazy, Suspense, useState, type ReactNode } from "react";
import {
  ChatEntryView,
  Composer,
  ONE_AT_A_TIME,
  PLACEHOLDER_NO_MODEL,
  PLACEHOLDER_READY,
  type Attachment,
  type ChatList,
  type ChatRecord,
  type ComposerKnowledge,
  type MessageDrafts,
  type ModelRegistry,
  type Turn,
} from "../chat";
import { ArrowDownIcon } from "../components/icons";
import {
  KnowledgeSection,
  ScopeChipRow,
  datasetsInScope,
  isEmptyScope,
  scopeChips,
  scopeTitle,
  suggestDataset,
  toggleItem,
  type ChatKnowledge,
} from "../data";
import { useService } from "../lib/useService";
import { ModelPicker, StartScreen, type KnowledgeStart, type ModelManager } from "../local";
import { MicButton } from "../media";
import { ChangesToggle, ChatChangesPanel, useChangesView, type ChangesView, type ProjectList } from "../projects";
import { BrowserView, type BrowserPanel } from "../web";
import { CONTINUE_ANSWER, CONTINUE_PLAN, CONTINUE_RESEARCH, type ChatActions } from "./chatActions";
import { useFollowLatest } from "./followLatest";
import { PendingNote, type PendingSender } from "./pendingSend";
import { pictureReading } from "./pictureReading";
import { WorkspaceRow, type SideTab } from "./sidePanel";

// The terminal panel brings the terminal emulator; it is loaded the first time it is shown.
const TerminalPanel = lazy(() => import("../projects/pages").then((pages) => ({ default: pages.TerminalPanel })));

/** Whether the project's terminal panel is shown, and the way to show or hide it. */
export interface TerminalToggle {
  open: boolean;
  toggle: () => void;
}

export interface WorkspaceProps {
  chats: ChatList;
  /** The model choice, whose chip sits in the message box. */
  choice: ModelRegistry;
  actions: ChatActions;
  models: ModelManager;
  /** The browser panel beside the chat (inside the app only). */
  browser?: BrowserPanel | undefined;
  /** Sends now, or holds the message while its local model loads. */
  sender: PendingSender;
  /** Opens the settings page of the user's own keys. */
  onCloud: () => void;
  /** Opens the catalogue of models to download. */
  onExplore: () => void;
  /** The knowledge base, whose scope each chat chooses in the message box. */
  knowledge?: ChatKnowledge | undefined;
  /** Opens the knowledge-base view. */
  onKnowledgeView?: (() => void) | undefined;
  /** Adds a kept chat attachment to the knowledge base. */
  onAddData?: ((file: Attachment) => void) | undefined;
  /** The projects, whose bar and terminals a project's chat shows. */
  projects?: ProjectList | undefined;
  /** Opens the project's page. */
  onOpenProject?: ((id: string) => void) | undefined;
  /** The terminal panel's toggle (inside the app only). */
  terminal?: TerminalToggle | undefined;
  /** Each chat's unsent message, kept while the user is in another chat or view. */
  drafts?: MessageDrafts | undefined;
}

// The side panel's tabs: the browser and the change review each add theirs when they have
// something to show. When an answer ends with changes to review, the changes tab opens on them;
// opening the browser, by the user or for the assistant, brings its tab to the front.
function useSideTabs(
  chats: ChatList,
  active: ChatRecord | undefined,
  showsChanges: boolean,
  browser: BrowserPanel | undefined,
) {
  const [sideTab, setSideTab] = useState<SideTab>("changes");
  const browserOpen = browser?.panelOpen === true;
  const answering = active !== undefined && chats.isAnswering(active);
  const changes = useChangesView(active, answering, () => setSideTab("changes"));
  const showChanges = showsChanges && changes.shown !== undefined;
  const tabs: SideTab[] = [
    ...(browserOpen ? (["browser"] as const) : []),
    ...(showChanges ? (["changes"] as const) : []),
  ];
  // What the summaries and the toggle call shown: the set of the changes tab while that tab is in front.
  const changesInFront: ChangesView =
    (tabs.includes(sideTab) ? sideTab : tabs[0]) === "changes" ? changes : { ...changes, shown: undefined };
  const [wasOpen, setWasOpen] = useState(browserOpen);
  if (browserOpen !== wasOpen) {
    setWasOpen(browserOpen);
    if (browserOpen) setSideTab("browser");
  }
  return { tabs, sideTab, setSideTab, changes, changesInFront, browserOpen, answering };
}

// What the user sends themselves (a message, an edit, a regeneration) brings the thread to its end
// and keeps it following the answer, wherever they had scrolled to.
function followingSender(sender: PendingSender, toEnd: () => void): PendingSender {
  return {
    ...sender,
    send: (text, options) => {
      toEnd();
      return sender.send(text, options);
    },
    redo: (text) => {
      toEnd();
      return sender.redo(text);
    },
  };
}

export function Workspace(props: WorkspaceProps) {
  const { chats, choice, actions, models, browser, onExplore, knowledge } = props;
  useService(chats, choice, models, browser, knowledge, props.projects);
  const pending = props.sender.pending;
  const active = chats.active;
  const projects = props.projects;
  const project = active?.projectId !== undefined ? projects?.get(active.projectId) : undefined;
  const terminal = project ? props.terminal : undefined;
  const { scroller, content, showJump, jump, toEnd, onScroll } = useFollowLatest(chats.activeId);
  const sender = followingSender(props.sender, toEnd);
  const side = useSideTabs(chats, active, project !== undefined && projects !== undefined, browser);
  const { changes, changesInFront, answering } = side;

  const empty = active !== undefined && active.loaded && active.session.entries.length === 0;
  const waiting = pending !== null && pending.failed === undefined;
  // The chat answers, waits for the local model another chat uses, or a message waits for its model.
  const busy = active !== undefined && (answering || chats.waitsFor(active) !== undefined || waiting);
  const scope = knowledge && active ? chatScope(knowledge, active.id, sender, props.onKnowledgeView) : undefined;

  return (
    <div className="workspace-area">
      <WorkspaceRow
        tabs={side.tabs}
        picked={side.sideTab}
        onPick={side.setSideTab}
        content={(tab) => sideContent(tab, { ...props, sender, active, changes })}
      >
        <div className={empty ? "chat-col empty" : "chat-col"}>
          {project && (
            <ProjectBar name={project.name} onOpen={() => props.onOpenProject?.(project.id)} terminal={terminal}>
              {active && <ChangesToggle chat={active} view={changesInFront} />}
            </ProjectBar>
          )}
          <div className="scroll" ref={scroller} onScroll={onScroll}>
            <div className="thread" ref={content} role="log" aria-live="polite" aria-label="Chat">
              {active !== undefined && !active.loaded && <p className="muted">Opening the chat…</p>}
              {empty && (
                <StartScreen
                  manager={models}
                  onExplore={onExplore}
                  knowledge={scope?.start}
                  cloudModel={choice.isCloud ? choice.current()?.label : undefined}
                />
              )}
              {active?.loaded && (
                <Entries
                  key={active.id}
                  chat={active}
                  chats={chats}
                  actions={actions}
                  sender={sender}
                  busy={busy || pending !== null}
                  changes={project ? changesInFront : undefined}
                  onAddData={props.onAddData}
                />
              )}
            </div>
          </div>
          {showJump && <JumpToLatest jump={jump} answering={answering} />}
          {pending !== null && <PendingNote pending={pending} onDismiss={sender.dismiss} />}
          {active?.loaded && (
            <ChatComposer
              {...props}
              sender={sender}
              chat={active}
              busy={busy}
              empty={empty}
              browserOpen={side.browserOpen}
              knowledge={scope?.composer}
              hasStart={scope?.start !== undefined}
            />
          )}
          {project && projects && terminal?.open && (
            <ProjectTerminal projectId={project.id} projects={projects} onHide={terminal.toggle} />
          )}
        </div>
      </WorkspaceRow>
    </div>
  );
}

// What a tab of the side panel shows: the browser, or the review of the chat's changes.
function sideContent(
  tab: SideTab,
  {
    browser,
    active,
    projects,
    chats,
    changes,
    sender,
  }: WorkspaceProps & { active?: ChatRecord | undefined; changes: ChangesView },
): ReactNode {
  if (tab === "browser" && browser) return <BrowserView panel={browser} />;
  if (tab !== "changes" || !active || !projects) return null;
  return (
    <ChatChangesPanel
      chats={chats}
      chat={active}
      projects={projects}
      view={changes}
      send={(text) => void sender.send(text, { web: false, think: false, attachments: [] })}
    />
  );
}

// The project's terminal panel under its chat, loaded the first time it is shown.
function ProjectTerminal({
  projectId,
  projects,
  onHide,
}: {
  projectId: string;
  projects: ProjectList;
  onHide: () => void;
}) {
  return (
    <Suspense fallback={null}>
      <TerminalPanel key={projectId} projectId={projectId} backend={projects.facade} onHide={onHide} />
    </Suspense>
  );
}

// A line of no height between the thread and the composer, so the button floats just above the
// composer (and above the note of a waiting message) at any composer height.
function JumpToLatest({ jump, answering }: { jump: () => void; answering: boolean }) {
  return (
    <div className="jump-anchor">
      <button
        type="button"
        className="jump-latest"
        onClick={jump}
        aria-label="Jump to the latest message"
        title="Jump to the latest message"
      >
        <ArrowDownIcon />
        {answering && <span>New text below</span>}
      </button>
    </div>
  );
}

interface ChatComposerProps extends Omit<WorkspaceProps, "knowledge"> {
  chat: ChatRecord;
  busy: boolean;
  /** The chat has no entries yet. */
  empty: boolean;
  browserOpen: boolean;
  knowledge: ComposerKnowledge | undefined;
  /** The empty chat shows the questions of its datasets instead of the typed examples. */
  hasStart: boolean;
}

// The message box of the active chat, with its model chip, its switches and its context meter.
function ChatComposer({ chat, chats, choice, models, actions, browser, sender, ...props }: ChatComposerProps) {
  const pending = sender.pending;
  // A model is ready, or a local one loads for the message.
  const usable = sender.usable;
  return (
    <Composer
      key={chat.id}
      tools={chats.tools}
      onTools={(tools) => chats.setTools(tools)}
      busy={props.busy}
      canSend={usable && (pending === null || pending.failed !== undefined)}
      placeholder={usable ? PLACEHOLDER_READY : PLACEHOLDER_NO_MODEL}
      // Examples only where one could be sent: a usable model, and no message waiting for one.
      showExamples={props.empty && usable && pending === null && !props.hasStart}
      webAvailable={chats.webAvailable}
      browser={browser ? { open: props.browserOpen, toggle: () => browser.setOpen(!browser.panelOpen) } : undefined}
      meter={contextFigures(chat, actions.contextTokens())}
      warning={chats.waitsFor(chat) !== undefined ? ONE_AT_A_TIME : (models.sharingWarning ?? models.chatWarning)}
      onSend={(text, options) => sender.send(text, options)}
      onStop={sender.stop}
      onTyping={sender.typing}
      modelChip={<ModelPicker manager={models} registry={choice} onExplore={props.onExplore} onCloud={props.onCloud} />}
      mic={MicButton}
      knowledge={props.knowledge}
      draft={props.drafts ? { drafts: props.drafts, chatId: chat.id } : undefined}
      pictures={pictureReading(models, choice)}
    />
  );
}

// The bar over a project's chat: the project's name, which opens its page, and the terminal toggle.
function ProjectBar({
  name,
  onOpen,
  terminal,
  children,
}: {
  name: string;
  onOpen: () => void;
  terminal: TerminalToggle | undefined;
  children?: ReactNode;
}) {
  return (
    <div className="project-bar">
      <button type="button" className="link project-bar-name" title="Open the project" onClick={onOpen}>
        {name}
      </button>
      {terminal && (
        <button
          type="button"
          className={terminal.open ? "small-btn ghost on" : "small-btn ghost"}
          aria-pressed={terminal.open}
          title="The project's terminal under the chat (Ctrl+`)"
          onClick={terminal.toggle}
        >
          Terminal
        </button>
      )}
      {children}
    </div>
  );
}

// The chat's knowledge scope as the message box and the empty chat show it: the menu section, the
// chips, the suggested dataset while the chat uses none, and the questions to start with.
function chatScope(
  knowledge: ChatKnowledge,
  chatId: string,
  sender: PendingSender,
  onKnowledgeView: (() => void) | undefined,
): { composer: ComposerKnowledge; start: KnowledgeStart | undefined } {
  const { datasets } = knowledge;
  const scope = knowledge.scope(chatId);
  const setScope = (next: typeof scope) => knowledge.setScope(chatId, next);
  const composer: ComposerKnowledge = {
    section: (close) => (
      <KnowledgeSection
        datasets={datasets}
        scope={scope}
        onScope={setScope}
        onOpenView={() => {
          close();
          onKnowledgeView?.();
        }}
      />
    ),
    chips: (openMenu) => <ScopeChipRow datasets={datasets} scope={scope} onScope={setScope} onMore={openMenu} />,
    suggest: (text) => {
      if (!isEmptyScope(scope)) return undefined;
      const dataset = suggestDataset(text, datasets);
      if (!dataset) return undefined;
      return {
        name: dataset.name,
        accept: () => setScope(toggleItem(scope, datasets, { kind: "dataset", id: dataset.id })),
      };
    },
  };
  const used = datasetsInScope(scope, datasets);
  const start: KnowledgeStart | undefined =
    used.length > 0
      ? {
          title: scopeTitle(scope, scopeChips(scope, datasets)),
          datasets: used,
          onAsk: (question) => void sender.send(question, { web: false, think: false, attachments: [] }),
        }
      : undefined;
  return { composer, start };
}

// What the context meter shows: the room the last entry took, and how many messages the last
// answer had to leave out.
function contextFigures(chat: ChatRecord, total: number | undefined) {
  const entries = chat.session.entries;
  const last = entries[entries.length - 1];
  const usage = last?.usage;
  const used = last?.contextUsed ?? (usage ? usage.promptTokens + usage.completionTokens : 0);
  const lastAnswer = [...entries].reverse().find((entry) => entry.role === "assistant");
  return { used, total, leftOut: lastAnswer?.historyLeftOut ?? 0 };
}

interface EntriesProps {
  chat: ChatRecord;
  chats: ChatList;
  actions: ChatActions;
  sender: PendingSender;
  /** The chat cannot take another turn yet. */
  busy: boolean;
  /** The changes tab of a project's chat. */
  changes?: ChangesView | undefined;
  onAddData?: ((file: Attachment) => void) | undefined;
}

// One entry view per entry of the chat.
function Entries({ chat, chats, actions, sender, busy, changes, onAddData }: EntriesProps) {
  const entries = chat.session.entries;
  const canRedo = sender.usable && !busy;
  return (
    <>
      {entries.map((entry, index) => {
        const before = entries[index - 1];
        const turn: Turn = {
          latest: index >= entries.length - 2,
          canRedo,
          onRegenerate: () => void sender.redo(),
          onEdit: (text) => void sender.redo(text),
          onContinue: () => void actions.send(CONTINUE_ANSWER),
          onContinuePlan: () => void actions.send(CONTINUE_PLAN),
          onContinueResearch: () => void actions.send(CONTINUE_RESEARCH),
        };
        const rating =
          entry.role === "user"
            ? {}
            : {
                rating: {
                  onRate: (value: "up" | "down") => chats.rate(entry.id, value),
                  ...(before?.role === "user" ? { question: before.display } : {}),
                },
              };
        return (
          <ChatEntryView
            key={entry.id}
            entry={entry}
            turn={turn}
            onDecide={(decision, values) => chats.decideTool(decision, values)}
            onAnswer={(answers) => chats.answerQuestions(answers)}
            memory={{
              undo: (change) => chats.undoMemory(entry.id, change),
              edit: (change, text) => chats.editMemory(entry.id, change, text),
            }}
            onUndoNote={(index) => chats.undoDataNote(entry.id, index)}
            {...(onAddData ? { onAddData } : {})}
            {...(changes && entry.changeSet
              ? { review: { onReview: () => changes.show(entry.id), reviewing: changes.shown === entry.id } }
              : {})}
            {...rating}
          />
        );
      })}
    </>
  );
}

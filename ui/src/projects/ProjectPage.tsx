// One project's page: its name, folder and git summary, a new chat, the More menu, and the tabs
// with the project's chats and its settings (instructions, checks, reading without asking).

import { useEffect, useRef, useState, type FormEvent } from "react";
import { askConfirm } from "../components/dialogs";
import { nameFieldKey } from "../components/nameFieldKey";
import { ErrorAlert } from "../components/ErrorAlert";
import { TrashIcon } from "../components/icons";
import { useActionError } from "../components/useActionError";
import { useBusyAction } from "../components/useBusyAction";
import { useMenuKeys } from "../components/useMenuKeys";
import { onLinux, onMac } from "../lib/product";
import type { Observable } from "../lib/service";
import { useClock } from "../lib/useClock";
import { useService } from "../lib/useService";
import { focusMessageBox } from "../lib/messageFocus";
import { cleanChecks } from "./checks";
import { changeCounts, chatTime, projectChats, type ProjectChat, type ProjectChats } from "./chats";
import type { ProjectList } from "./store";
import { terminals } from "./terminals";
import type { GitSummary, Project } from "./types";
import "./projects.css";

const NAME_LENGTH = 100;
const INSTRUCTIONS_LENGTH = 20_000;
const CHECK_LENGTH = 300;
const MOST_CHECKS = 10;
const MINUTE_MS = 60_000;

/** The standing approvals, where "project:{id}:read" lets the AI read the folder without asking. */
export interface ProjectPermissions extends Observable {
  allows(key: string): boolean;
  set(key: string, allowed: boolean): void;
}

export const readKey = (id: string) => `project:${id}:read`;

export interface ProjectPageProps {
  id: string;
  projects: ProjectList;
  chats: ProjectChats;
  permissions: ProjectPermissions;
  /** Shows the chat view (after a chat was made or chosen). */
  onChat: () => void;
  /** Leaves the page (after the project was removed). */
  onLeave: () => void;
}

function revealLabel(): string {
  if (onMac()) return "Show in Finder";
  return onLinux() ? "Show in the file manager" : "Show in Explorer";
}

function gitText(summary: GitSummary): string {
  const branch = summary.branch ?? "no branch";
  if (summary.changed === 0) return `${branch} · nothing to commit`;
  return `${branch} · ${summary.changed === 1 ? "1 file changed" : `${summary.changed} files changed`}`;
}

export function ProjectPage(props: ProjectPageProps) {
  const { id, projects, chats } = props;
  useService(projects, chats);
  const project = projects.get(id);

  // Opening the page brings the git summary up to date and starts watching the folder.
  useEffect(() => {
    void projects.refreshGit(id);
    void projects.watch(id);
  }, [projects, id]);

  if (!project) {
    return (
      <div className="page project-page">
        <p className="muted">This project isn't in the list any more.</p>
      </div>
    );
  }
  return <ProjectView key={id} {...props} project={project} />;
}

function ProjectView({
  id,
  project,
  projects,
  chats,
  permissions,
  onChat,
  onLeave,
}: ProjectPageProps & { project: Project }) {
  const [tab, setTab] = useState<ProjectTab>("chats");
  const [, run] = useBusyAction();
  // The failures of the header's actions show on this project's page, and go when it is left.
  const [error, attempt] = useActionError();
  const listed = projectChats(chats, id);

  const newChat = () => {
    projects.touch(id);
    chats.create(id);
    onChat();
    focusMessageBox();
  };

  const remove = () =>
    run(async () => {
      const question = `Remove ${project.name} from Projects? The folder and its files stay as they are; its chats move to your other chats.`;
      if (!(await askConfirm(question, "Remove", "Keep"))) return;
      if (!(await attempt(() => projects.remove(id)))) return;
      terminals.closeProject(id);
      chats.leaveProject(id);
      permissions.set(readKey(id), false);
      onLeave();
    });

  return (
    <div className="page project-page">
      <ProjectHeader
        project={project}
        projects={projects}
        run={(action) => run(() => attempt(action))}
        onNewChat={newChat}
        onRemove={remove}
      />
      <ErrorAlert text={error} />
      <ProjectTabs tab={tab} chatCount={listed.length} onTab={setTab} />
      {tab === "chats" ? (
        <ChatsTab
          listed={listed}
          onOpen={(chatId) => {
            projects.touch(id);
            chats.select(chatId);
            onChat();
          }}
          onDelete={(chat) => run(() => deleteChat(chats, chat))}
          onStart={newChat}
        />
      ) : (
        <SettingsTab project={project} projects={projects} permissions={permissions} />
      )}
    </div>
  );
}

type ProjectTab = "chats" | "settings";

/** Asks, then deletes a project's chat (and the changes it still has waiting for review). */
async function deleteChat(chats: ProjectChats, chat: ProjectChat) {
  const pending = changeCounts(chat).pending > 0;
  const question =
    `Delete the chat “${chat.title}”?` +
    (pending ? " Its changes waiting for review are discarded; files already changed stay as they are." : "") +
    " This can't be undone.";
  if (await askConfirm(question, "Delete", "Keep")) await chats.remove(chat.id);
}

interface ProjectHeaderProps {
  project: Project;
  projects: ProjectList;
  /** Runs an action of the page, one at a time; its failure shows on the page. */
  run: (action: () => Promise<string | undefined>) => void;
  onNewChat: () => void;
  onRemove: () => void;
}

/** The project's name (renamed in place), folder and git summary, with New chat and the More menu. */
function ProjectHeader({ project, projects, run, onNewChat, onRemove }: ProjectHeaderProps) {
  const id = project.id;
  const [renaming, setRenaming] = useState<string | null>(null);
  const summary = projects.gitState(id);
  return (
    <header className="project-head">
      <div className="project-title">
        {renaming === null ? (
          <h1>{project.name}</h1>
        ) : (
          <RenameField
            name={project.name}
            value={renaming}
            onChange={setRenaming}
            onDone={(name) => {
              setRenaming(null);
              if (name !== undefined) run(() => projects.update(id, { name }));
            }}
          />
        )}
        <button
          type="button"
          className="link project-path"
          title={revealLabel()}
          onClick={() => run(() => projects.reveal(id))}
        >
          {project.path}
        </button>
        {summary && (
          <span className="badge project-git" title="Git branch and files changed since the last commit">
            {gitText(summary)}
          </span>
        )}
      </div>
      <div className="project-actions">
        <button type="button" onClick={onNewChat}>
          New chat
        </button>
        <MoreMenu
          onRename={() => setRenaming(project.name)}
          onReveal={() => run(() => projects.reveal(id))}
          onTerminal={() => run(() => projects.openTerminal(id))}
          onRemove={onRemove}
        />
      </div>
    </header>
  );
}

function ProjectTabs({
  tab,
  chatCount,
  onTab,
}: {
  tab: ProjectTab;
  chatCount: number;
  onTab: (tab: ProjectTab) => void;
}) {
  return (
    <div className="tabs" role="tablist" aria-label="Project">
      <button
        type="button"
        role="tab"
        className={tab === "chats" ? "tab active" : "tab"}
        aria-selected={tab === "chats"}
        onClick={() => onTab("chats")}
      >
        {chatCount > 0 ? `Chats (${chatCount})` : "Chats"}
      </button>
      <button
        type="button"
        role="tab"
        className={tab === "settings" ? "tab active" : "tab"}
        aria-selected={tab === "settings"}
        onClick={() => onTab("settings")}
      >
        Settings
      </button>
    </div>
  );
}

interface RenameFieldProps {
  name: string;
  value: string;
  onChange: (value: string) => void;
  /** The new name, or nothing when the name stays. */
  onDone: (name: string | undefined) => void;
}

function RenameField({ name, value, onChange, onDone }: RenameFieldProps) {
  // Enter finishes, and then the field's blur would finish again; the first one counts.
  const done = useRef(false);
  const finish = (keep: boolean) => {
    if (done.current) return;
    done.current = true;
    const trimmed = value.trim();
    onDone(keep && trimmed !== "" && trimmed !== name ? trimmed : undefined);
  };
  return (
    <input
      className="project-rename"
      aria-label="Project name"
      value={value}
      maxLength={NAME_LENGTH}
      autoFocus
      onChange={(event) => onChange(event.target.value)}
      onBlur={() => finish(true)}
      onKeyDown={(event) => nameFieldKey(event, finish)}
    />
  );
}

interface MoreMenuProps {
  onRename: () => void;
  onReveal: () => void;
  onTerminal: () => void;
  onRemove: () => void;
}

function MoreMenu({ onRename, onReveal, onTerminal, onRemove }: MoreMenuProps) {
  const [open, setOpen] = useState(false);
  const menu = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  useMenuKeys(open, menu, button, () => setOpen(false));
  const item = (label: string, action: () => void, danger = false) => (
    <button
      type="button"
      role="menuitem"
      className={danger ? "menu-item danger" : "menu-item"}
      onClick={() => {
        setOpen(false);
        action();
      }}
    >
      {label}
    </button>
  );
  return (
    <div className="project-more">
      <button
        ref={button}
        type="button"
        className="ghost"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        More
      </button>
      {open && (
        <div ref={menu} className="menu-popup project-menu" role="menu" aria-label="More">
          {item("Rename", onRename)}
          {item(revealLabel(), onReveal)}
          {item(onMac() ? "Open in the Terminal app" : "Open in a terminal window", onTerminal)}
          {item("Remove from Projects", onRemove, true)}
        </div>
      )}
    </div>
  );
}

interface ChatsTabProps {
  listed: ProjectChat[];
  onOpen: (chatId: string) => void;
  onDelete: (chat: ProjectChat) => void;
  onStart: () => void;
}

function ChatsTab({ listed, onOpen, onDelete, onStart }: ChatsTabProps) {
  const now = useClock(MINUTE_MS);
  if (listed.length === 0) {
    return (
      <div className="project-empty">
        <p className="muted">
          No chats yet. Ask what the project does, where something is, or what to change or build.
        </p>
        <button type="button" onClick={onStart}>
          Start a chat
        </button>
      </div>
    );
  }
  return (
    <ul className="project-chats" aria-label="Chats">
      {listed.map((chat) => {
        const { pending, files } = changeCounts(chat);
        return (
          <li key={chat.id} className="project-chat">
            <button type="button" className="project-chat-open" onClick={() => onOpen(chat.id)}>
              <span className="project-chat-title">{chat.title}</span>
              <span className="muted">{chatTime(chat.updatedAt, now)}</span>
              {pending > 0 && (
                <span className="badge">
                  {pending === 1 ? "Changes to review" : `${pending} change sets to review`}
                </span>
              )}
              {files > 0 && <span className="badge">{files === 1 ? "1 file changed" : `${files} files changed`}</span>}
            </button>
            <button
              type="button"
              className="icon-btn"
              aria-label="Delete chat"
              title="Delete chat"
              onClick={() => onDelete(chat)}
            >
              <TrashIcon />
            </button>
          </li>
        );
      })}
    </ul>
  );
}

interface SettingsTabProps {
  project: Project;
  projects: ProjectList;
  permissions: ProjectPermissions;
}

function SettingsTab({ project, projects, permissions }: SettingsTabProps) {
  useService(permissions);
  return (
    <>
      <InstructionsCard project={project} projects={projects} />
      <ChecksCard project={project} projects={projects} />
      <section className="card" aria-label="Reading files">
        <label className="switch">
          <input
            type="checkbox"
            checked={permissions.allows(readKey(project.id))}
            onChange={(event) => permissions.set(readKey(project.id), event.target.checked)}
          />
          <span>
            <strong>Read files without asking</strong>
            <span className="muted">
              {" "}
              The AI may look through this folder's files without asking each time. Files that may hold passwords or
              keys, like .env, always ask. Changes always wait for your review.
            </span>
          </span>
        </label>
      </section>
    </>
  );
}

function InstructionsCard({ project, projects }: { project: Project; projects: ProjectList }) {
  const [draft, setDraft] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  const [guide, setGuide] = useState<string | undefined>();
  const [busy, run] = useBusyAction();
  const [error, attempt] = useActionError();
  const id = project.id;

  useEffect(() => {
    let current = true;
    projects.guide(id).then(
      (found) => current && setGuide(found?.name),
      () => current && setGuide(undefined),
    );
    return () => {
      current = false;
    };
  }, [projects, id]);

  const value = draft ?? project.instructions;
  const edited = draft !== null && draft !== project.instructions;
  return (
    <section className="card" aria-labelledby="project-instructions">
      <h2 id="project-instructions">Instructions for the AI</h2>
      <p className="detail">
        Sent with every message in this project, e.g. “Python 3.12; keep functions small; explain changes briefly”.
      </p>
      <textarea
        className="project-instructions"
        aria-label="Instructions for the AI"
        rows={4}
        maxLength={INSTRUCTIONS_LENGTH}
        placeholder="No instructions"
        value={value}
        onChange={(event) => {
          setDraft(event.target.value);
          setSaved(false);
        }}
      />
      <div className="row">
        {edited && (
          <>
            <button
              type="button"
              disabled={busy}
              onClick={() =>
                run(async () => {
                  if (await attempt(() => projects.update(id, { instructions: value }))) {
                    setDraft(null);
                    setSaved(true);
                  }
                })
              }
            >
              Save
            </button>
            <button type="button" className="ghost" onClick={() => setDraft(null)}>
              Cancel
            </button>
          </>
        )}
        {!edited && saved && (
          <span className="muted" role="status">
            Saved
          </span>
        )}
      </div>
      <ErrorAlert text={error} />
      <p className="detail">
        {guide !== undefined
          ? `The folder's ${guide} is read too.`
          : "Tip: an AGENTS.md or CLAUDE.md in the folder is read too, if you add one."}
      </p>
    </section>
  );
}

/** The checks the folder's own files suggest (its test and type-check commands), found again as they change. */
function useSuggestedChecks(projects: ProjectList, id: string): string[] {
  const [suggested, setSuggested] = useState<string[]>([]);
  const files = projects.filesVersion(id);
  useEffect(() => {
    let current = true;
    projects.suggestChecks(id).then(
      (found) => current && setSuggested(found),
      () => current && setSuggested([]),
    );
    return () => {
      current = false;
    };
  }, [projects, id, files]);
  return suggested;
}

function ChecksCard({ project, projects }: { project: Project; projects: ProjectList }) {
  const [adding, setAdding] = useState("");
  const [, run] = useBusyAction();
  const [error, attempt] = useActionError();
  const id = project.id;
  const suggested = useSuggestedChecks(projects, id);

  const checks = project.checks;
  const save = (next: string[]) => run(() => attempt(() => projects.update(id, { checks: cleanChecks(next) })));
  const offered = suggested.filter((check) => !checks.includes(check));
  const add = (event: FormEvent) => {
    event.preventDefault();
    if (adding.trim() === "" || checks.length >= MOST_CHECKS) return;
    save([...checks, adding]);
    setAdding("");
  };

  return (
    <section className="card" aria-labelledby="project-checks">
      <h2 id="project-checks">Checks</h2>
      <p className="detail">
        Commands that test whether a change works, like a type check or the tests. The AI runs them without asking, and
        “Check” under applied changes runs them. Any other command asks you first.
      </p>
      <CheckList checks={checks} onRemove={(check) => save(checks.filter((each) => each !== check))} />
      {offered.length > 0 && (
        <div className="project-suggestions">
          <span className="muted">Found in this folder:</span>
          {offered.map((check) => (
            <button key={check} type="button" className="small-btn" onClick={() => save([...checks, check])}>
              + {check}
            </button>
          ))}
        </div>
      )}
      <form className="row" onSubmit={add}>
        <input
          className="project-check-input"
          aria-label="Add a check"
          placeholder="Add a command, e.g. python -m pytest"
          maxLength={CHECK_LENGTH}
          value={adding}
          onChange={(event) => setAdding(event.target.value)}
        />
        <button type="submit" disabled={adding.trim() === "" || checks.length >= MOST_CHECKS}>
          Add
        </button>
      </form>
      <label className="switch">
        <input
          type="checkbox"
          checked={project.verify !== false}
          onChange={(event) => run(() => attempt(() => projects.update(id, { verify: event.target.checked })))}
        />
        <span>
          Check the AI’s changes in a test copy before you review them: syntax, and these checks with the changes in
          place. What fails goes back to the AI to fix first. Your files stay as they are until you apply.
        </span>
      </label>
      <ErrorAlert text={error} />
    </section>
  );
}

function CheckList({ checks, onRemove }: { checks: string[]; onRemove: (check: string) => void }) {
  if (checks.length === 0) return <p className="muted">No checks yet.</p>;
  return (
    <ul className="project-check-list" aria-label="Checks">
      {checks.map((check) => (
        <li key={check}>
          <code>{check}</code>
          <button type="button" className="small-btn ghost" onClick={() => onRemove(check)}>
            Remove
          </button>
        </li>
      ))}
    </ul>
  );
}

// The window's left column: the chats by date with the ways into a new chat, the knowledge base
// and the projects; in the settings view, the list of settings pages.

import { useEffect, useRef, useState, type ReactNode } from "react";
import { askConfirm } from "../components/dialogs";
import { nameFieldKey } from "../components/nameFieldKey";
import {
  BackIcon,
  BooksIcon,
  BrainIcon,
  CodeIcon,
  CompassIcon,
  DatabaseIcon,
  FilmIcon,
  FolderIcon,
  GlobeIcon,
  ImageIcon,
  KeyIcon,
  MicIcon,
  PaletteIcon,
  PencilIcon,
  PlugIcon,
  PlusIcon,
  PulseIcon,
  SearchIcon,
  ShieldIcon,
  SidebarIcon,
  SlidersIcon,
  TrashIcon,
  UserIcon,
} from "../components/icons";
import { ProductMark } from "../components/ProductMark";
import { onMac, productName } from "../lib/product";
import type { Observable } from "../lib/service";
import { useClock } from "../lib/useClock";
import { useService } from "../lib/useService";
import { focusMessageBox } from "../lib/messageFocus";
import { filterChats, groupChats, type ListedChat } from "./chatGroups";
import { SETTINGS_ENTRIES, type SettingsPage, type View } from "./view";
import "./sidebar.css";

/** What the sidebar reads and calls on the chat list (the chat engine's `ChatList`). */
export interface SidebarChatList extends Observable {
  readonly all: readonly ListedChat[];
  readonly active: { id: string; saved: boolean; projectId?: string | undefined } | undefined;
  readonly activeId: string;
  /** The last storage failure as a sentence. */
  readonly error: string | undefined;
  create(projectId?: string): unknown;
  select(id: string): unknown;
  rename(id: string, title: string): unknown;
  remove(id: string): unknown;
}

export interface SidebarProject {
  id: string;
  name: string;
  path: string;
}

/** What the sidebar reads of the project list: its projects, most recently opened first. */
export interface SidebarProjectList extends Observable {
  readonly projects: readonly SidebarProject[];
}

export interface SidebarProps {
  chats: SidebarChatList;
  /** Absent when projects are not offered. */
  projects?: SidebarProjectList | undefined;
  /** Whether the knowledge base view is offered. */
  knowledgeBase?: boolean;
  /** The settings pages this build has, shown in the navigation's order. */
  settingsPages: ReadonlySet<SettingsPage>;
  view: View;
  setView: (view: View) => void;
  onHide: () => void;
  /** Each increase makes the search field take the focus. */
  focusSearch: number;
  /** The foot of the column (the account button and its menu). */
  footer?: ReactNode;
}

const SHOWN_PROJECTS = 5;
// The date groups move on as the day passes.
const MINUTE_MS = 60_000;

// Every page has an icon of its own, so that the list can be scanned by its icons.
const PAGE_ICONS: Record<SettingsPage, () => ReactNode> = {
  account: UserIcon,
  appearance: PaletteIcon,
  memory: BrainIcon,
  web: GlobeIcon,
  connectors: PlugIcon,
  permissions: ShieldIcon,
  explore: CompassIcon,
  library: BooksIcon,
  running: PulseIcon,
  model: SlidersIcon,
  cloud: KeyIcon,
  images: ImageIcon,
  videos: FilmIcon,
  speech: MicIcon,
  localApi: CodeIcon,
};

export function Sidebar(props: SidebarProps) {
  // Held here rather than in the chat navigation, so that a visit to the settings, which shows
  // their navigation in its place, keeps it; hiding the sidebar clears it.
  const [search, setSearch] = useState("");
  return (
    <aside className="sidebar">
      {props.view.mode === "settings" ? (
        <SettingsNavigation {...props} />
      ) : (
        <ChatsNavigation {...props} search={search} setSearch={setSearch} />
      )}
      {props.footer}
    </aside>
  );
}

function SettingsNavigation({ view, setView, settingsPages }: SidebarProps) {
  const entries = SETTINGS_ENTRIES.filter((entry) => settingsPages.has(entry.page));
  const sections = [...new Set(entries.map((entry) => entry.section))];
  const open = view.mode === "settings" ? view.page : null;
  return (
    <>
      <button
        type="button"
        className="nav-item back"
        onClick={() => {
          setView({ mode: "chat" });
          focusMessageBox();
        }}
      >
        <BackIcon />
        Back to app
      </button>
      <nav className="settings-nav" aria-label="Settings">
        {sections.map((section) => (
          <section key={section} aria-label={section}>
            <h3 className="nav-section">{section}</h3>
            {entries
              .filter((entry) => entry.section === section)
              .map((entry) => {
                const PageIcon = PAGE_ICONS[entry.page];
                return (
                  <button
                    key={entry.page}
                    type="button"
                    className={open === entry.page ? "nav-item current" : "nav-item"}
                    aria-current={open === entry.page ? "page" : undefined}
                    onClick={() => setView({ mode: "settings", page: entry.page })}
                  >
                    <PageIcon />
                    {entry.label}
                  </button>
                );
              })}
          </section>
        ))}
      </nav>
    </>
  );
}

interface ChatsNavigationProps extends SidebarProps {
  search: string;
  setSearch: (search: string) => void;
}

function ChatsNavigation(props: ChatsNavigationProps) {
  const { chats, projects, knowledgeBase, view, setView, onHide, focusSearch, search, setSearch } = props;
  useService(chats, projects);

  const now = useClock(MINUTE_MS);
  const groups = groupChats(filterChats(chats.all, search), now);

  const inChat = view.mode === "chat";
  const activeChat = chats.active;

  return (
    <>
      <div className="brand">
        <ProductMark size={26} />
        <span className="brand-name">{productName}</span>
        <button
          type="button"
          className="icon-btn"
          aria-label="Hide the sidebar"
          title="Hide the sidebar"
          onClick={onHide}
        >
          <SidebarIcon />
        </button>
      </div>
      <button
        type="button"
        className={inChat && activeChat !== undefined && !activeChat.saved ? "nav-item current" : "nav-item"}
        aria-current={current(inChat && activeChat !== undefined && !activeChat.saved)}
        onClick={() => {
          chats.create();
          setView({ mode: "chat" });
          focusMessageBox();
        }}
      >
        <PlusIcon />
        New chat
      </button>
      <SearchField search={search} setSearch={setSearch} focusSearch={focusSearch} />
      {knowledgeBase && (
        <button
          type="button"
          className={view.mode === "data" ? "nav-item current" : "nav-item"}
          aria-current={current(view.mode === "data")}
          onClick={() => setView({ mode: "data" })}
        >
          <DatabaseIcon />
          Knowledge base
        </button>
      )}
      {projects && (
        <ProjectLinks
          projects={projects}
          view={view}
          setView={setView}
          activeProjectId={inChat ? activeChat?.projectId : undefined}
        />
      )}
      <hr className="divider" />
      <ChatGroups chats={chats} groups={groups} inChat={inChat} search={search} setView={setView} />
      {chats.error !== undefined && (
        <p className="sidebar-error" role="alert">
          {chats.error}
        </p>
      )}
    </>
  );
}

/** The value of aria-current for a link to where the user is (or is not). */
const current = (on: boolean) => (on ? "page" : undefined);

interface SearchFieldProps {
  search: string;
  setSearch: (search: string) => void;
  /** Each increase makes the field take the focus. */
  focusSearch: number;
}

function SearchField({ search, setSearch, focusSearch }: SearchFieldProps) {
  const searchRef = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (focusSearch === 0) return;
    const frame = requestAnimationFrame(() => {
      searchRef.current?.focus();
      searchRef.current?.select();
    });
    return () => cancelAnimationFrame(frame);
  }, [focusSearch]);
  return (
    <div className="sidebar-search">
      <SearchIcon />
      <input
        ref={searchRef}
        type="search"
        placeholder="Search chats"
        aria-label="Search chats"
        value={search}
        onChange={(event) => setSearch(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "Escape") {
            setSearch("");
            event.currentTarget.blur();
          }
        }}
      />
      <kbd>{onMac() ? "⌘K" : "Ctrl K"}</kbd>
    </div>
  );
}

interface ProjectLinksProps {
  projects: SidebarProjectList;
  view: View;
  setView: (view: View) => void;
  /** The project of the chat shown, if a chat of a project is. */
  activeProjectId: string | undefined;
}

/** Projects, and the projects opened most recently under it. */
function ProjectLinks({ projects, view, setView, activeProjectId }: ProjectLinksProps) {
  return (
    <>
      <button
        type="button"
        className={view.mode === "projects" ? "nav-item current" : "nav-item"}
        aria-current={current(view.mode === "projects")}
        onClick={() => setView({ mode: "projects" })}
      >
        <FolderIcon />
        Projects
      </button>
      {projects.projects.slice(0, SHOWN_PROJECTS).map((project) => {
        const highlighted = (view.mode === "project" && view.id === project.id) || activeProjectId === project.id;
        return (
          <button
            key={project.id}
            type="button"
            className={highlighted ? "nav-item project current" : "nav-item project"}
            aria-current={current(highlighted)}
            title={project.path}
            onClick={() => setView({ mode: "project", id: project.id })}
          >
            {project.name}
          </button>
        );
      })}
    </>
  );
}

interface ChatGroupsProps {
  chats: SidebarChatList;
  groups: ReturnType<typeof groupChats>;
  inChat: boolean;
  search: string;
  setView: (view: View) => void;
}

function ChatGroups({ chats, groups, inChat, search, setView }: ChatGroupsProps) {
  return (
    <nav className="chat-groups" aria-label="Chats">
      {groups.map((group) => (
        <section key={group.label} aria-label={group.label}>
          <h3 className="nav-section">{group.label}</h3>
          <ul>
            {group.chats.map((chat) => (
              <ChatRow
                key={chat.id}
                chat={chat}
                active={inChat && chat.id === chats.activeId}
                onOpen={() => {
                  chats.select(chat.id);
                  setView({ mode: "chat" });
                }}
                onRename={(title) => chats.rename(chat.id, title)}
                onDelete={async () => {
                  if (await askConfirm(`Delete the chat “${chat.title}”? This can't be undone.`, "Delete", "Keep")) {
                    await chats.remove(chat.id);
                  }
                }}
              />
            ))}
          </ul>
        </section>
      ))}
      {groups.length === 0 && (
        <p className="sidebar-empty">
          {search.trim() !== "" ? `No chats match “${search}”.` : "Your chats will appear here."}
        </p>
      )}
    </nav>
  );
}

interface ChatRowProps {
  chat: ListedChat;
  active: boolean;
  onOpen: () => void;
  onRename: (title: string) => void;
  onDelete: () => void;
}

function ChatRow({ chat, active, onOpen, onRename, onDelete }: ChatRowProps) {
  const [editing, setEditing] = useState<string | null>(null);
  // Enter commits and then the field's blur would commit again; the first one wins.
  const done = useRef(false);

  const finish = (commit: boolean) => {
    if (done.current || editing === null) return;
    done.current = true;
    if (commit) onRename(editing);
    setEditing(null);
  };

  return (
    <li className={active ? "chat-row active" : "chat-row"}>
      {editing !== null ? (
        <input
          className="chat-rename"
          aria-label="Chat name"
          value={editing}
          autoFocus
          onChange={(event) => setEditing(event.target.value)}
          onBlur={() => finish(true)}
          onKeyDown={(event) => nameFieldKey(event, finish)}
        />
      ) : (
        <button
          type="button"
          className="chat-title"
          title={chat.title}
          aria-current={active ? "page" : undefined}
          onClick={onOpen}
        >
          {chat.title}
        </button>
      )}
      {editing === null && (
        <span className="chat-actions">
          <button
            type="button"
            className="icon-btn"
            aria-label={`Rename ${chat.title}`}
            title="Rename"
            onClick={() => {
              done.current = false;
              setEditing(chat.title);
            }}
          >
            <PencilIcon />
          </button>
          <button
            type="button"
            className="icon-btn"
            aria-label={`Delete ${chat.title}`}
            title="Delete"
            onClick={onDelete}
          >
            <TrashIcon />
          </button>
        </span>
      )}
    </li>
  );
}

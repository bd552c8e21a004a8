// What the chat engine takes from the other features: context providers (memories, the knowledge
// base, projects, connectors) and tool sets (web, pictures, videos, documents, file edits). Each
// is optional; a chat answers without the ones that are not there.

import type { BackendChange } from "./changeSet";
import type { ToolSet } from "./tools";
import type { Attachment, DataNoteChange, MemoryChange, Source } from "./types";

export interface MemoryAnswer {
  prompt?: string | undefined;
  used?: unknown[] | undefined;
  tools?: ToolSet | undefined;
}

export interface MemoryProvider {
  enabled: boolean;
  /** Memories may go to cloud models. */
  withCloud: boolean;
  /**
   * The memory block and tools of one answer. `hasExternalContent` is asked at every tool call, so
   * that content read earlier in the same answer counts.
   */
  forRequest(
    message: string,
    contextTokens: number,
    chatId: string,
    hasExternalContent: () => boolean,
  ): Promise<MemoryAnswer | undefined>;
  undo(change: MemoryChange): Promise<MemoryChange>;
  edit(id: MemoryChange["id"], text: string): Promise<MemoryChange | void>;
}

/** A passage an earlier answer cited from the knowledge base. */
export interface EarlierPassage {
  title: string;
  passage: string;
  documentId?: string | number | undefined;
  page?: number | undefined;
}

export interface KnowledgeAnswer {
  prompt?: string | undefined;
  tools?: ToolSet | undefined;
  datasets: { documents: number; tables: number }[];
  /** Local-only datasets withheld from a cloud model. */
  blocked: string[];
  documentsWhole?: boolean | undefined;
}

export interface KnowledgeBase {
  forRequest(
    chatId: string,
    request: {
      cloud: boolean;
      /** Asked at every tool call, so that content read earlier in the same answer counts. */
      hasExternalContent: () => boolean;
      contextTokens: number;
      earlier: EarlierPassage[];
    },
  ): Promise<KnowledgeAnswer | undefined>;
  forgetChat(chatId: string): void | Promise<void>;
  pruneChats(ids: string[]): void | Promise<void>;
  undoNote(note: DataNoteChange): Promise<DataNoteChange>;
}

export interface ProjectTools extends ToolSet {
  hint(): string;
}

export interface ProjectConflict {
  path: string;
  reason: string;
}

/**
 * Where a project chat's task stands, from its entries: the latest plan, one line per change set
 * that is no longer pending, the model that wrote the earlier answers when another one answers now,
 * and (added by the projects) the files changed on disk since this chat applied them.
 */
export interface TaskState {
  plan?: unknown;
  record?: string[] | undefined;
  previousModel?: string | undefined;
  outside?: string[] | undefined;
}

/** What a project chat's answer is given. */
export interface ProjectChatInput {
  contextTokens: number;
  /** The model runs on this computer. */
  local: boolean;
  /** The kept paths of the chat's change sets waiting for review. */
  pending: string[];
  state: TaskState;
  /** Path → the hash this chat's applied changes wrote there. */
  watch: Record<string, string>;
}

export interface ProjectList {
  forChat(projectId: string, input: ProjectChatInput): Promise<ProjectTools | undefined>;
  /** Writes the changes (kept files, in kind order) with a checkpoint; no checkpoint when nothing was written. */
  apply(
    projectId: string,
    changes: BackendChange[],
  ): Promise<{ checkpoint?: string | null | undefined; conflicts: ProjectConflict[] }>;
  /** Path → hash of those of `paths` that are files. */
  fingerprints(projectId: string, paths: string[]): Promise<Record<string, string>>;
  runGit(
    projectId: string,
    request: { op: "commit"; message: string; paths: string[] } | { op: "push" },
  ): Promise<{ text: string }>;
  undo(
    projectId: string,
    checkpoint: string,
    force: boolean,
  ): Promise<{ done: boolean; conflicts: ProjectConflict[]; notes: string[] }>;
}

export interface ConnectorTools {
  tools(
    text: string,
    local: boolean,
    contextTokens: number,
  ): Promise<{ tools?: ToolSet | undefined; hint?: string | undefined } | undefined>;
}

/** A feature's tool set with the prompt that goes with it. */
export interface FeatureTools extends ToolSet {
  /** False when the feature cannot work now (no picture model downloaded). */
  available?: boolean | undefined;
  prompt?: string | undefined;
  /** The prompt for when the feature cannot work now. */
  unavailablePrompt?: string | undefined;
}

export interface ChatPicture {
  name: string;
  image: string;
}

export type PictureToolsFactory = (
  message: string,
  pictures: ChatPicture[],
  localModelId: string | undefined,
) => FeatureTools | undefined;
export type VideoToolsFactory = (
  message: string,
  lastPicture: { id: string; prompt: string } | undefined,
  localModelId: string | undefined,
) => FeatureTools | undefined;

export interface DocumentTools extends ToolSet {
  prompt: string;
  /** Tells the model to call use_documents first. */
  openerPrompt: string;
  /** Says that the text PDFs cannot be edited in place, naming them; used when no edit set has one. */
  pdfPrompt?: ((pdfs: { name: string; pages?: number | undefined }[]) => string) | undefined;
}

export type DocumentToolsFactory = (message: string, options: { onePage: boolean }) => DocumentTools | undefined;

export interface EditableFile {
  name: string;
  fileId: string;
  format: string;
}

export interface EditTools extends ToolSet {
  files: EditableFile[];
  prompt: string;
  /** Says that PDFs cannot be edited in place, naming them. */
  pdfPrompt?: string | undefined;
}

export type EditToolsFactory = (attachments: Attachment[], message: string) => EditTools | undefined;

export interface PackageInfo {
  name: string;
  ecosystem: "npm" | "pypi" | "crates" | "github" | string;
  latestVersion: string;
  /** Milliseconds since 1970, or a date text. */
  released?: number | string | undefined;
  description?: string | undefined;
  notes?: string | undefined;
  url: string;
}

export type SearchFunction = (query: string, options?: { signal?: AbortSignal }) => Promise<unknown>;

export interface WebServices {
  /** The search function of this turn (SearXNG when set up, else the built-in one), if any. */
  search(): SearchFunction | undefined;
  toolSet(input: {
    search: SearchFunction | undefined;
    question: string;
    earlierLinks: string[];
    maxChars: number;
    listChars: number;
    preapproved: boolean;
    /** Where the tools report facts worth keeping: code-like lines of pages, latest versions. */
    onFound?: ((label: string, text: string) => void) | undefined;
  }): ToolSet;
  findLinks(text: string): string[];
  fetchResults(question: string, signal: AbortSignal): Promise<{ text: string; sources: Source[] }>;
  pageBudgets(contextTokens: number, readTokPerSec: number | undefined): { maxChars: number; listChars: number };
  packages(name: string): Promise<PackageInfo[]>;
}

/** The in-app browser as the permissions see it: the sites it lets the assistant use. */
export interface BrowserPanel {
  forget(site: string): void;
  forgetAll(): void;
}

/** The in-app browser as the chat list sees it: whether its panel is shown, and on which page. */
export interface InAppBrowser extends BrowserPanel {
  readonly isOpen: boolean;
  current(): { title: string; url: string } | undefined;
}

/** The browser tools of one answer, with the browsing guidance that goes with them. */
export interface BrowserToolSet extends ToolSet {
  prompt: string;
}

export type BrowserToolsFactory = (input: { maxChars: number; question: string }) => BrowserToolSet;

export interface FileDeleter {
  (files: { images: string[]; videos: string[]; documents: string[]; attachments: string[] }): Promise<void>;
}

/** The other features' inputs of the chat list; all optional. */
export interface ChatServices {
  web?: WebServices | undefined;
  browser?: InAppBrowser | undefined;
  browserTools?: BrowserToolsFactory | undefined;
  pictures?: PictureToolsFactory | undefined;
  videos?: VideoToolsFactory | undefined;
  documents?: DocumentToolsFactory | undefined;
  edits?: EditToolsFactory | undefined;
  memory?: MemoryProvider | undefined;
  knowledge?: KnowledgeBase | undefined;
  deleteFiles?: FileDeleter | undefined;
  connectors?: ConnectorTools | undefined;
  projects?: ProjectList | undefined;
  /** Whether a message asks for a file to be made (not for code). */
  asksForFile?: ((text: string) => boolean) | undefined;
  /** Whether a message sets a length in words, sentences or characters without asking for a file. */
  setsLength?: ((text: string) => boolean) | undefined;
  /** The model resolver forgets the model pinned to a removed chat. */
  forgetModel?: ((chatId: string) => void) | undefined;
}

// The controller of every chat of the window: the list and the active chat, one turn per message,
// saving each finished entry, reloading chats, and the actions a user takes on an answer later.
// Storage failures never interrupt chatting: they become the list's `error` sentence.

import { errorSentence } from "../../lib/errors";
import { Service } from "../../lib/service";
import { cutCodePoints } from "../../lib/text";
import type { AnswerLengthSetting } from "./answerLength";
import { readModelSettings, type ThinkingSetting } from "./modelSettings";
import type { PassageTools } from "./budget";
import { backendChanges, commitPaths, isKept, writtenPaths } from "./changeSet";
import type { ChatServices, PackageInfo } from "./services";
import type { Permissions, SessionEvent, ToolDecisionAnswer } from "./loopTypes";
import { ChatSession } from "./session";
import { entryFingerprint, fromStoredMessage, toStoredMessage, type ConversationStore } from "./store";
import { stripAppNotes } from "./instructions";
import {
  APPLY_FAILED,
  COMMIT_FAILED,
  KEEP_ONE_FILE,
  MEMORY_CHANGE_FAILED,
  NEW_CHAT_TITLE,
  NOTHING_WRITTEN,
  NO_MODEL_LABEL,
  ONE_AT_A_TIME,
  PACKAGE_LOOKUP_FAILED,
  PACKAGE_REGISTRIES,
  PUSH_FAILED,
  STORAGE_FAILED,
  UNDO_CHANGES_FAILED,
  UNDO_FAILED,
  packageNotFound,
  packageQuestion,
} from "./texts";
import { ExclusiveHold } from "./tools";
import { assembleTurn } from "./turnAssembly";
import type { Attachment, ChangeFollowUp, ChangeSet, ChatEntry, ModelAdapter, QuestionAnswer, Source } from "./types";

export interface ChatTools {
  web: boolean;
  think: boolean;
}

export interface ChatRecord {
  id: string;
  title: string;
  updatedAt: number;
  loaded: boolean;
  saved: boolean;
  /** Never written (a chat the phone bridge was told not to keep). */
  temporary: boolean;
  projectId?: string | undefined;
  /** Entry index → the fingerprint last written. */
  written: Map<number, string>;
  session: ChatSession;
  tools: ChatTools;
  localModel?: string | undefined;
  preparing?: AbortController | undefined;
  redoing: boolean;
  askedForFile: boolean;
  /** What the tools reported as worth keeping (code-like lines, latest versions), one per label. */
  found: FoundNote[];
  /** A save of the answer being written is due. */
  savingSoon?: boolean;
}

/** A fact a tool reported to the chat: its label ("web: latest version of left-pad") and text. */
export interface FoundNote {
  label: string;
  text: string;
}

/** The model answering a chat; `pin` records the choice for that chat. */
export type ModelResolver = (chatId: string | undefined, pin: boolean) => ModelAdapter | undefined;

export interface SendInput {
  chatId?: string | undefined;
  web?: boolean | undefined;
  think?: boolean | undefined;
  attachments?: Attachment[] | undefined;
  replaces?: { question: ChatEntry; answer: ChatEntry } | undefined;
}

export interface ChatListOptions {
  now?: (() => number) | undefined;
  newId?: (() => string) | undefined;
  /** Schedules a repaint; streaming updates are coalesced into one per frame. */
  frame?: ((callback: () => void) => void) | undefined;
  /** Cuts attached files into passages and picks those about the question. */
  passages: PassageTools;
}

const PACKAGE_LOOKUP = /^\/pkg\s+(\S+)\s*$/i;
const GREETING = /^(h+i+|he+y+|hel+o+|yo+|hiya|namaste|hola|good (morning|afternoon|evening)|test(ing)?)[\s!.,]*$/i;
const FINISHED = new Set(["done", "stopped", "error"]);
const TITLE_LENGTH = 48;
const RENAME_LENGTH = 120;

/** How often an answer being written is saved as it stands. */
const PARTIAL_SAVE_MS = 500;

// What an unfinished answer is saved as: its text so far, stopped, without the marks of a step
// under way. Nothing while it has no text yet.
function asStopped(entry: ChatEntry): ChatEntry | undefined {
  if (entry.content.trim() === "") return undefined;
  const stopped: ChatEntry = { ...entry, status: "stopped", display: stripAppNotes(entry.content) };
  for (const key of ["note", "preview", "progress", "ask", "askAlways", "askAllowLabel", "review", "askOptions"]) {
    delete stopped[key];
  }
  return stopped;
}

function titleCandidate(text: string): string {
  return cutCodePoints(text.replace(/\s+/g, " "), TITLE_LENGTH);
}

function defaultFrame(callback: () => void): void {
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => callback());
  else setTimeout(callback, 16);
}

function registryName(ecosystem: string): string {
  const key = ecosystem.toLowerCase();
  if (key === "npm") return "npm";
  if (key === "pypi") return "PyPI";
  if (key === "crates" || key === "crates.io" || key === "cargo") return "crates.io";
  if (key === "github") return "GitHub";
  return ecosystem;
}

function releaseDate(released: PackageInfo["released"]): string | undefined {
  if (typeof released === "number" && Number.isFinite(released)) return new Date(released).toISOString().slice(0, 10);
  if (typeof released === "string" && /^\d{4}-\d{2}-\d{2}/.test(released)) return released.slice(0, 10);
  return undefined;
}

/** The answer to a package lookup, one block per package, with one source each. */
export function packageAnswer(name: string, packages: PackageInfo[]): { text: string; sources: Source[] } {
  if (packages.length === 0) return { text: packageNotFound(name), sources: [] };
  const ordered = [
    ...packages.filter((item) => item.ecosystem.toLowerCase() === "github"),
    ...packages.filter((item) => item.ecosystem.toLowerCase() !== "github"),
  ];
  const sources: Source[] = [];
  const blocks = ordered.map((item, index) => {
    const n = index + 1;
    sources.push({ n, title: `${item.name} (${item.ecosystem})`, url: item.url });
    const date = releaseDate(item.released);
    let block = `**${item.name}** on ${registryName(item.ecosystem)}: latest \`${item.latestVersion}\``;
    if (date) block += ` — released ${date}`;
    block += ` [${n}]`;
    if (item.description) block += `\n${item.description}`;
    if (item.notes) block += `\nRelease notes (excerpt): ${item.notes.replace(/\s+/g, " ").trim().slice(0, 400)}`;
    return block;
  });
  return { text: blocks.join("\n\n"), sources };
}

export class ChatList extends Service {
  /**
   * The last failure to store or read the chats, as a sentence; cleared by the next success. An
   * action on one answer answers its failure to that answer's view instead.
   */
  error: string | undefined;
  chats: ChatRecord[] = [];
  activeId = "";

  /** The standing "Always allow" permissions (a PermissionStore). */
  permissions: Permissions | undefined;
  // Read for every message, so a change on the settings page applies from the next one.
  answerLength: () => AnswerLengthSetting = () => readModelSettings().answerLength;
  thinkingSetting: () => ThinkingSetting = () => readModelSettings().thinking;
  onProjectFilesChanged: (projectId: string) => void = () => undefined;
  onRemoved: (chatId: string) => void = () => undefined;

  readonly browserHold = new ExclusiveHold();
  /** Settles once the saved chats have been listed. */
  readonly ready: Promise<void>;

  private readonly model: ModelResolver;
  private readonly store: ConversationStore;
  private readonly services: ChatServices;
  private readonly now: () => number;
  private readonly newId: () => string;
  private readonly frame: (callback: () => void) => void;
  private readonly passages: PassageTools;
  private readonly projectHolds = new Map<string, ExclusiveHold>();
  private readonly changeActions = new Set<string>();
  private readonly loading = new Map<string, Promise<void>>();
  private frameQueued = false;

  constructor(model: ModelResolver, store: ConversationStore, services: ChatServices, options: ChatListOptions) {
    super();
    this.model = model;
    this.store = store;
    this.services = services;
    this.now = options.now ?? Date.now;
    this.newId = options.newId ?? (() => crypto.randomUUID());
    this.frame = options.frame ?? defaultFrame;
    this.passages = options.passages;
    this.create();
    this.ready = this.init();
  }

  // ---- change notification ----------------------------------------------------------------------

  private notifySoon(): void {
    if (this.frameQueued) return;
    this.frameQueued = true;
    this.frame(() => {
      this.frameQueued = false;
      this.changed();
    });
  }

  // Runs a store call; a failure becomes the list's error and the answer is nothing.
  private async stored<T>(work: () => Promise<T>): Promise<{ value: T } | undefined> {
    try {
      const value = await work();
      this.succeeded();
      return { value };
    } catch (error) {
      this.failed(error, STORAGE_FAILED);
      return undefined;
    }
  }

  private succeeded(): void {
    if (this.error === undefined) return;
    this.error = undefined;
    this.changed();
  }

  private failed(error: unknown, fallback: string): void {
    this.error = errorSentence(error, fallback);
    this.changed();
  }

  // ---- the list ---------------------------------------------------------------------------------

  private async init(): Promise<void> {
    const listed = await this.stored(() => this.store.list());
    if (listed) {
      for (const row of listed.value) {
        if (this.chats.some((chat) => chat.id === row.id)) continue;
        this.chats.push(
          this.record(row.id, row.title, row.updatedAt, { loaded: false, saved: true, projectId: row.projectId }),
        );
      }
      this.changed();
    }
    // Without the saved list the chats held here are not all there are, and pruning to them would
    // drop the scope of every chat not read.
    if (!listed) return;
    try {
      await this.services.knowledge?.pruneChats(this.chats.map((chat) => chat.id));
    } catch {
      // Pruning only tidies old scopes; a failure leaves them for the next start.
    }
  }

  private record(
    id: string,
    title: string,
    updatedAt: number,
    fields: { loaded: boolean; saved: boolean; projectId?: string | undefined; temporary?: boolean },
  ): ChatRecord {
    const chat: ChatRecord = {
      id,
      title,
      updatedAt,
      loaded: fields.loaded,
      saved: fields.saved,
      temporary: fields.temporary ?? false,
      projectId: fields.projectId,
      written: new Map(),
      session: new ChatSession({ now: this.now }),
      tools: { web: false, think: false },
      redoing: false,
      askedForFile: false,
      found: [],
    };
    chat.session.listener = (event) => this.sessionEvent(chat, event);
    return chat;
  }

  get all(): ChatRecord[] {
    return [...this.chats].sort((a, b) => {
      if (a.saved !== b.saved) return a.saved ? 1 : -1;
      return b.updatedAt - a.updatedAt;
    });
  }

  get active(): ChatRecord | undefined {
    return this.find(this.activeId);
  }

  find(id: string): ChatRecord | undefined {
    return this.chats.find((chat) => chat.id === id);
  }

  isAnswering(chat: ChatRecord): boolean {
    return chat.session.busy || chat.preparing !== undefined;
  }

  get answering(): ChatRecord | undefined {
    return this.chats.find((chat) => this.isAnswering(chat));
  }

  answeringOn(modelId?: string): boolean {
    return this.chats.some(
      (chat) =>
        this.isAnswering(chat) &&
        chat.localModel !== undefined &&
        (modelId === undefined || chat.localModel === modelId),
    );
  }

  waitsFor(chat: ChatRecord): ChatRecord | undefined {
    const model = this.model(chat.id, false);
    if (!model || model.kind !== "local") return undefined;
    return this.chats.find((other) => other !== chat && this.isAnswering(other) && other.localModel === model.id);
  }

  get modelLabel(): string {
    return this.model(this.activeId, false)?.label ?? NO_MODEL_LABEL;
  }

  create(projectId?: string): ChatRecord {
    const reusable = this.chats.find(
      (chat) =>
        !chat.saved &&
        !chat.temporary &&
        chat.loaded &&
        chat.session.entries.length === 0 &&
        !this.isAnswering(chat) &&
        chat.projectId === projectId,
    );
    if (reusable) {
      reusable.tools = { web: false, think: false };
      this.activeId = reusable.id;
      this.changed();
      return reusable;
    }
    const chat = this.record(this.newId(), NEW_CHAT_TITLE, this.now(), { loaded: true, saved: false, projectId });
    this.chats.push(chat);
    this.activeId = chat.id;
    this.changed();
    return chat;
  }

  async select(id: string): Promise<void> {
    const chat = this.find(id);
    if (!chat) return;
    this.activeId = id;
    this.changed();
    await this.load(chat);
  }

  /** The chat with that id, loaded; a new empty chat with that id when there is none. */
  async chatFor(id: string, options: { temporary?: boolean } = {}): Promise<ChatRecord> {
    await this.ready;
    let chat = this.find(id);
    if (!chat) {
      chat = this.record(id, NEW_CHAT_TITLE, this.now(), {
        loaded: true,
        saved: false,
        temporary: options.temporary ?? false,
      });
      this.chats.push(chat);
      this.changed();
    }
    await this.load(chat);
    return chat;
  }

  private load(chat: ChatRecord): Promise<void> {
    if (chat.loaded) return Promise.resolve();
    const running = this.loading.get(chat.id);
    if (running) return running;
    const work = (async () => {
      const read = await this.stored(() => this.store.messages(chat.id));
      if (!read || chat.loaded) return;
      const saved = [...read.value]
        .sort((a, b) => a.seq - b.seq)
        .map((message, index) => fromStoredMessage(message, index + 1));
      if (!chat.session.restore(saved)) return;
      chat.written = new Map(chat.session.entries.map((entry, index) => [index, entryFingerprint(entry)]));
      chat.askedForFile = chat.session.entries.some(
        (entry) => entry.role === "user" && (this.services.asksForFile?.(entry.display) ?? false),
      );
      chat.loaded = true;
      this.changed();
    })();
    this.loading.set(chat.id, work);
    return work.finally(() => this.loading.delete(chat.id));
  }

  get tools(): ChatTools {
    return this.active?.tools ?? { web: false, think: false };
  }

  /** Whether a chat can search the web, so that the Web switch is offered. */
  get webAvailable(): boolean {
    return this.services.web?.search() !== undefined;
  }

  setTools(tools: ChatTools): void {
    const chat = this.active;
    if (!chat) return;
    chat.tools = { ...tools };
    this.changed();
  }

  // ---- sending ----------------------------------------------------------------------------------

  /** One turn; throws the one-at-a-time sentence when the chat cannot answer now. */
  async send(text: string, input: SendInput = {}): Promise<void> {
    const chat = input.chatId !== undefined ? this.find(input.chatId) : this.active;
    const message = text.trim();
    if (!chat || !chat.loaded || message === "") return;
    const lookup = PACKAGE_LOOKUP.exec(message);
    if (chat.session.busy || chat.preparing || (!lookup && this.waitsFor(chat))) throw new Error(ONE_AT_A_TIME);

    this.retitle(chat, message);
    chat.updatedAt = this.now();
    if (this.services.asksForFile?.(message)) chat.askedForFile = true;

    if (lookup) {
      await this.lookUpPackage(chat, lookup[1] ?? "", input.replaces);
      return;
    }

    const model = this.model(chat.id, true);
    if (!model) return;
    chat.localModel = model.kind === "local" ? model.id : undefined;
    const preparing = new AbortController();
    chat.preparing = preparing;
    this.changed();
    try {
      await assembleTurn({
        chatId: chat.id,
        session: chat.session,
        model,
        text: message,
        web: input.web ?? chat.tools.web,
        think: input.think ?? chat.tools.think,
        attachments: input.attachments ?? [],
        replaces: input.replaces,
        projectId: chat.projectId,
        askedForFile: chat.askedForFile,
        onFound: (label, text) => this.keepFound(chat, label, text),
        services: this.services,
        permissions: this.permissions,
        answerLength: this.answerLength(),
        thinkingSetting: this.thinkingSetting(),
        projectHold: chat.projectId !== undefined ? this.projectHold(chat.projectId) : undefined,
        browserHold: this.browserHold,
        passages: this.passages,
        signal: preparing.signal,
      });
    } finally {
      if (chat.preparing === preparing) chat.preparing = undefined;
      this.browserHold.release(chat.id);
      if (chat.projectId !== undefined) this.projectHold(chat.projectId).release(chat.id);
      this.changed();
    }
  }

  private projectHold(projectId: string): ExclusiveHold {
    let hold = this.projectHolds.get(projectId);
    if (!hold) {
      hold = new ExclusiveHold();
      this.projectHolds.set(projectId, hold);
    }
    return hold;
  }

  private retitle(chat: ChatRecord, message: string): void {
    const candidate = titleCandidate(message);
    const entries = chat.session.entries;
    if (entries.length === 0 && chat.title === NEW_CHAT_TITLE) {
      chat.title = candidate;
      return;
    }
    const first = entries.find((entry) => entry.role === "user");
    if (GREETING.test(chat.title) && !GREETING.test(message) && first && chat.title === titleCandidate(first.display)) {
      chat.title = candidate;
      if (chat.saved && !chat.temporary) void this.stored(() => this.store.rename(chat.id, candidate));
    }
  }

  private async lookUpPackage(chat: ChatRecord, name: string, replaces: SendInput["replaces"]): Promise<void> {
    let answer: { text: string; sources: Source[] };
    try {
      const web = this.services.web;
      if (!web) throw new Error(PACKAGE_LOOKUP_FAILED);
      answer = packageAnswer(name, await web.packages(name));
    } catch (error) {
      answer = { text: errorSentence(error, PACKAGE_LOOKUP_FAILED), sources: [] };
    }
    chat.session.addLocalAnswer(
      `/pkg ${name}`,
      packageQuestion(name),
      answer.text,
      PACKAGE_REGISTRIES,
      answer.sources,
      replaces,
    );
  }

  /** Answers the active chat's last question again, with the given text when there is one. */
  async redoLast(text?: string, toggles?: Partial<ChatTools>): Promise<void> {
    const chat = this.active;
    if (!chat || !chat.loaded || chat.session.busy || chat.redoing) return;
    const entries = chat.session.entries;
    const question = entries[entries.length - 2];
    const answer = entries[entries.length - 1];
    if (question?.role !== "user" || answer?.role !== "assistant") return;
    const message = text ?? question.display;
    if (!PACKAGE_LOOKUP.test(message.trim()) && !this.model(chat.id, false)) return;
    chat.redoing = true;
    this.changed();
    try {
      await this.send(message, {
        chatId: chat.id,
        web: toggles?.web ?? chat.tools.web,
        think: toggles?.think ?? chat.tools.think,
        attachments: question.attachments,
        replaces: { question, answer },
      });
    } finally {
      chat.redoing = false;
      this.changed();
    }
  }

  /** The notes the chat's tools reported, oldest first. */
  foundNotes(chatId: string): FoundNote[] {
    return [...(this.find(chatId)?.found ?? [])];
  }

  // A newer note under the same label (the same page or package asked again) replaces the older.
  private keepFound(chat: ChatRecord, label: string, text: string): void {
    chat.found = [...chat.found.filter((note) => note.label !== label), { label, text }];
  }

  stop(chatId?: string): void {
    const chat = chatId !== undefined ? this.find(chatId) : this.active;
    if (!chat) return;
    chat.preparing?.abort();
    chat.session.stop();
    this.changed();
  }

  stopAll(): void {
    for (const chat of this.chats) {
      chat.preparing?.abort();
      chat.session.stop();
    }
    this.changed();
  }

  decideTool(answer: ToolDecisionAnswer, values?: Record<string, unknown>): void {
    this.active?.session.decideTool(answer, values);
  }

  answerQuestions(answers: (QuestionAnswer | undefined)[] | undefined): void {
    this.active?.session.answerQuestions(answers);
  }

  // ---- saving -----------------------------------------------------------------------------------

  private sessionEvent(chat: ChatRecord, event: SessionEvent): void {
    if (event.type === "updated") {
      this.notifySoon();
      this.persistSoon(chat);
      return;
    }
    this.persist(chat);
    this.changed();
  }

  // An answer being written is saved as it stands at most every half second, marked stopped, so
  // that quitting the app mid-answer keeps what was written, as Stop would; the finished answer
  // replaces it.
  private persistSoon(chat: ChatRecord): void {
    if (chat.savingSoon) return;
    chat.savingSoon = true;
    setTimeout(() => {
      chat.savingSoon = false;
      this.persist(chat);
    }, PARTIAL_SAVE_MS);
  }

  /** Writes every entry whose fingerprint changed since it was last written. */
  persist(chat: ChatRecord): void {
    if (!chat.loaded || chat.temporary || !this.chats.includes(chat)) return;
    chat.session.entries.forEach((written, index) => {
      const entry = written.role === "assistant" && !FINISHED.has(written.status ?? "") ? asStopped(written) : written;
      if (!entry) return;
      const fingerprint = entryFingerprint(entry);
      if (chat.written.get(index) === fingerprint) return;
      chat.written.set(index, fingerprint);
      const message = toStoredMessage(entry, index);
      void this.stored(() => this.store.saveMessage(chat.id, chat.title, message, chat.projectId ?? null)).then(
        (done) => {
          if (!done) {
            // Written again at the next change.
            if (chat.written.get(index) === fingerprint) chat.written.delete(index);
            return;
          }
          if (!chat.saved) {
            chat.saved = true;
            this.changed();
          }
        },
      );
    });
  }

  rename(id: string, title: string): void {
    const chat = this.find(id);
    const cleaned = cutCodePoints(title.trim(), RENAME_LENGTH);
    if (!chat || cleaned === "") return;
    chat.title = cleaned;
    this.changed();
    if (chat.saved && !chat.temporary) void this.stored(() => this.store.rename(id, cleaned));
  }

  leaveProject(projectId: string): void {
    for (const chat of this.chats) {
      if (chat.projectId === projectId) chat.projectId = undefined;
    }
    this.changed();
  }

  // ---- removing ---------------------------------------------------------------------------------

  async remove(id: string): Promise<void> {
    const chat = this.find(id);
    if (!chat) return;
    chat.preparing?.abort();
    chat.session.stop();
    this.chats = this.chats.filter((other) => other !== chat);
    if (this.activeId === id) this.create(chat.projectId);
    this.changed();
    await this.forget(chat.id);
    this.onRemoved(chat.id);
    await this.deleteStored(chat.id, chat.loaded ? chat.session.entries : undefined, chat.saved);
  }

  async removeAll(): Promise<void> {
    const chats = this.chats;
    for (const chat of chats) {
      chat.preparing?.abort();
      chat.session.stop();
    }
    this.chats = [];
    this.create();
    this.changed();
    const listed = await this.stored(() => this.store.list());
    const stored = new Set((listed?.value ?? []).map((row) => row.id));
    for (const chat of chats) {
      await this.forget(chat.id);
      this.onRemoved(chat.id);
      const keptSomewhere = chat.saved || stored.has(chat.id);
      stored.delete(chat.id);
      await this.deleteStored(chat.id, chat.loaded ? chat.session.entries : undefined, keptSomewhere);
    }
    for (const id of stored) {
      await this.forget(id);
      await this.deleteStored(id, undefined, true);
    }
  }

  private async forget(chatId: string): Promise<void> {
    try {
      await this.services.knowledge?.forgetChat(chatId);
    } catch {
      // The scope of a removed chat is pruned at the next start.
    }
    this.services.forgetModel?.(chatId);
  }

  // Deletes a chat's conversation and the files its entries made (read back when not loaded).
  private async deleteStored(id: string, loaded: readonly ChatEntry[] | undefined, saved: boolean): Promise<void> {
    let entries = loaded;
    if (!entries && saved) {
      const read = await this.stored(() => this.store.messages(id));
      entries = (read?.value ?? []).map((message, index) => fromStoredMessage(message, index + 1));
    }
    const files = {
      images: [] as string[],
      videos: [] as string[],
      documents: [] as string[],
      attachments: [] as string[],
    };
    for (const entry of entries ?? []) {
      for (const picture of entry.created ?? []) files.images.push(picture.id);
      for (const video of entry.createdVideos ?? []) files.videos.push(video.id);
      for (const file of entry.createdFiles ?? []) files.documents.push(file.id);
      for (const attachment of entry.attachments ?? []) {
        if (attachment.fileId) files.attachments.push(attachment.fileId);
      }
    }
    if (saved) await this.stored(() => this.store.remove(id));
    const any = files.images.length + files.videos.length + files.documents.length + files.attachments.length > 0;
    if (any && this.services.deleteFiles) {
      try {
        await this.services.deleteFiles(files);
      } catch {
        // The files stay in their folders; nothing refers to them any more.
      }
    }
  }

  // ---- actions on an answer ---------------------------------------------------------------------

  private activeEntry(entryId: number): { chat: ChatRecord; entry: ChatEntry } | undefined {
    const chat = this.active;
    const entry = chat?.session.entries.find((candidate) => candidate.id === entryId);
    return chat && entry ? { chat, entry } : undefined;
  }

  private changedEntry(chat: ChatRecord): void {
    this.persist(chat);
    this.changed();
  }

  rate(entryId: number, rating: "up" | "down"): void {
    const found = this.activeEntry(entryId);
    if (!found) return;
    if (found.entry.rating === rating) delete found.entry.rating;
    else found.entry.rating = rating;
    this.changedEntry(found.chat);
  }

  /** Undoes one of an answer's memory changes; answers the failure's sentence, or nothing. */
  async undoMemory(entryId: number, index: number): Promise<string | undefined> {
    const found = this.activeEntry(entryId);
    const change = found?.entry.memoryChanges?.[index];
    const memory = this.services.memory;
    if (!found || !change || !memory) return undefined;
    try {
      const undone = await memory.undo(change);
      found.entry.memoryChanges = found.entry.memoryChanges?.map((item, position) =>
        position === index ? undone : item,
      );
      this.changedEntry(found.chat);
      return undefined;
    } catch (error) {
      return errorSentence(error, MEMORY_CHANGE_FAILED);
    }
  }

  /** Changes the text of an answer's memory change; answers the failure's sentence, or nothing. */
  async editMemory(entryId: number, index: number, text: string): Promise<string | undefined> {
    const found = this.activeEntry(entryId);
    const change = found?.entry.memoryChanges?.[index];
    const memory = this.services.memory;
    const cleaned = text.replace(/\s+/g, " ").trim();
    if (!found || !change || !memory || cleaned === "") return undefined;
    try {
      const edited = await memory.edit(change.id, cleaned);
      const next = edited ? edited : { ...change, text: cleaned };
      found.entry.memoryChanges = found.entry.memoryChanges?.map((item, position) =>
        position === index ? next : item,
      );
      this.changedEntry(found.chat);
      return undefined;
    } catch (error) {
      return errorSentence(error, MEMORY_CHANGE_FAILED);
    }
  }

  /** Undoes one of an answer's data notes; answers the failure's sentence, or nothing. */
  async undoDataNote(entryId: number, index: number): Promise<string | undefined> {
    const found = this.activeEntry(entryId);
    const note = found?.entry.dataNotes?.[index];
    const knowledge = this.services.knowledge;
    if (!found || !note || !knowledge) return undefined;
    try {
      const undone = await knowledge.undoNote(note);
      found.entry.dataNotes = found.entry.dataNotes?.map((item, position) => (position === index ? undone : item));
      this.changedEntry(found.chat);
      return undefined;
    } catch (error) {
      return errorSentence(error, UNDO_FAILED);
    }
  }

  // One action at a time on a change set; the others are ignored while it runs. Every action saves
  // the chat.
  private async changeAction<T>(
    entryId: number,
    action: (chat: ChatRecord, set: ChangeSet) => Promise<T> | T,
  ): Promise<T | undefined> {
    const found = this.activeEntry(entryId);
    const set = found?.entry.changeSet;
    if (!found || !set) return undefined;
    const key = `${found.chat.id}:${entryId}`;
    if (this.changeActions.has(key)) return undefined;
    this.changeActions.add(key);
    this.changed();
    try {
      return await action(found.chat, set);
    } finally {
      this.changeActions.delete(key);
      this.changedEntry(found.chat);
    }
  }

  /** Whether an action runs on the change set of the active chat's entry. */
  changeRunning(entryId: number): boolean {
    return this.activeId !== undefined && this.changeActions.has(`${this.activeId}:${entryId}`);
  }

  /** Keeps or drops one file of a pending set; its conflict and the set's check result go. */
  toggleChange(entryId: number, fileIndex: number): Promise<void> {
    return this.changeAction(entryId, (_chat, set) => {
      const file = set.files[fileIndex];
      if (set.status !== "pending" || !file) return;
      set.files[fileIndex] = { ...file, keep: !isKept(file), conflict: undefined };
      delete set.checked;
    });
  }

  discardChanges(entryId: number): Promise<void> {
    return this.changeAction(entryId, (_chat, set) => {
      if (set.status !== "pending") return;
      set.status = "discarded";
      delete set.note;
    });
  }

  /**
   * Writes the kept files of a pending set. With `followUp` (the review's commit button), commits
   * them with its message (the set's own when blank) and pushes when the set asks for it.
   */
  applyChanges(entryId: number, followUp?: { message: string }): Promise<void> {
    return this.changeAction(entryId, async (chat, set) => {
      const projects = this.services.projects;
      if (set.status !== "pending") return;
      const changes = backendChanges(set.files);
      if (changes.length === 0) {
        set.note = KEEP_ONE_FILE;
        return;
      }
      const projectId = chat.projectId ?? set.projectId;
      if (!projects) return;
      let checkpoint: string;
      try {
        const applied = await projects.apply(projectId, changes);
        if (applied.checkpoint === undefined || applied.checkpoint === null) {
          set.note = NOTHING_WRITTEN;
          set.files = set.files.map((file) => {
            const conflict = applied.conflicts.find(
              (item) => item.path === file.path || (file.kind === "move" && item.path === file.from),
            );
            return conflict ? { ...file, conflict: conflict.reason } : file;
          });
          return;
        }
        checkpoint = applied.checkpoint;
      } catch (error) {
        set.note = errorSentence(error, APPLY_FAILED);
        return;
      }
      this.onProjectFilesChanged(projectId);
      set.status = "applied";
      set.checkpoint = checkpoint;
      delete set.note;
      set.files = set.files.map((file) => (file.conflict === undefined ? file : { ...file, conflict: undefined }));
      try {
        const written = await projects.fingerprints(projectId, writtenPaths(set.files));
        if (set.status === "applied") set.written = written;
      } catch {
        // The written hashes only sharpen later outside-change reports.
      }
      if (followUp && set.then) await this.commitApplied(projectId, set, set.then, followUp.message);
    });
  }

  // Commits the applied files and pushes when asked; what ran goes to then.done, a failure to
  // then.error.
  private async commitApplied(projectId: string, set: ChangeSet, then: ChangeFollowUp, edited: string): Promise<void> {
    const projects = this.services.projects;
    if (!projects) return;
    const message = edited.trim() !== "" ? edited.trim() : then.commit;
    const texts: string[] = [];
    let stage: "commit" | "push" = "commit";
    try {
      const committed = await projects.runGit(projectId, { op: "commit", message, paths: commitPaths(set.files) });
      texts.push(committed.text.trim() !== "" ? committed.text.trim() : "Committed");
      if (then.push) {
        stage = "push";
        const pushed = await projects.runGit(projectId, { op: "push" });
        texts.push(pushed.text.trim() !== "" ? pushed.text.trim() : "Pushed");
      }
      set.then = { ...then, commit: message, done: texts.join(". "), error: undefined };
    } catch (error) {
      set.then = {
        ...then,
        commit: message,
        done: texts.length > 0 ? texts.join(". ") : undefined,
        error: errorSentence(error, stage === "push" ? PUSH_FAILED : COMMIT_FAILED),
      };
    }
    this.onProjectFilesChanged(projectId);
  }

  /**
   * Restores the checkpoint of an applied set. When the backend refuses because files changed
   * since, nothing changes and the answer is the conflict lines "{path}: {reason}".
   */
  async undoChanges(entryId: number, force = false): Promise<string[] | undefined> {
    return this.changeAction(entryId, async (chat, set) => {
      const projects = this.services.projects;
      if (set.status !== "applied" || set.checkpoint === undefined || !projects) return undefined;
      const projectId = chat.projectId ?? set.projectId;
      try {
        const undone = await projects.undo(projectId, set.checkpoint, force);
        if (!undone.done) return undone.conflicts.map((conflict) => `${conflict.path}: ${conflict.reason}`);
        this.onProjectFilesChanged(projectId);
        set.status = "undone";
        const notes = undone.notes.join(" ");
        if (notes !== "") set.note = notes;
        else delete set.note;
      } catch (error) {
        set.note = errorSentence(error, UNDO_CHANGES_FAILED);
      }
      return undefined;
    });
  }
}

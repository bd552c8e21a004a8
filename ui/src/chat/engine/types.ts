// The shapes the chat engine shares with the model adapters, the tool sets of the other features
// and the views that draw a chat.

import type { ChatRequest as AdapterRequest, ModelAdapter as AdapterBase, Usage } from "../models/types";

// ---- model requests -----------------------------------------------------------------------------

// The messages, tool calls, usage and prices are the model adapters' own shapes. The engine's
// request differs only in always carrying the answer's length and whether to think.
export type { ChatMessage, MessageRole, Price, ToolCall, ToolSpec, Usage } from "../models/types";

/**
 * How long one request took, as an adapter measures it, or as the loop derives it from the usage
 * when the adapter measured nothing.
 */
export interface RequestTiming {
  readTokens?: number | undefined;
  cachedTokens?: number | undefined;
  writeTokens?: number | undefined;
  [key: string]: unknown;
}

export type ChatRequest = AdapterRequest & {
  maxTokens: number;
  thinking: boolean;
};

/** What a local adapter reports about the settings a request ran with. */
export interface RunInfo {
  sampling?: Record<string, unknown> | undefined;
  model?: string | Record<string, unknown> | undefined;
}

/**
 * One model the loop can talk to, with what the loop knows of local models besides. `chat` yields
 * the pieces of the visible answer; aborting the signal stops the request. A tool call cut off by
 * the length limit is thrown as an error whose name is "ToolCallCutOffError".
 */
export interface ModelAdapter extends AdapterBase {
  readTokPerSec?: number | undefined;
  writeTokPerSec?: number | undefined;
  thinks?: boolean | undefined;
  runInfo?: ((thinking: boolean, temperature: number | undefined) => RunInfo) | undefined;
  chat(request: ChatRequest, signal: AbortSignal): AsyncIterable<string>;
}

// ---- chat entries -------------------------------------------------------------------------------

export interface Source {
  n: number;
  title: string;
  url?: string | undefined;
  passage?: string | undefined;
  documentId?: string | number | undefined;
  page?: number | undefined;
  [key: string]: unknown;
}

export interface Attachment {
  name: string;
  kind: "text" | "image";
  size?: number | undefined;
  text?: string | undefined;
  /** A data URL for pictures. */
  image?: string | undefined;
  truncated?: boolean | undefined;
  error?: string | undefined;
  /** The kept file's id, when the file was kept. */
  fileId?: string | undefined;
  pages?: number | undefined;
  [key: string]: unknown;
}

export interface MadeThing {
  id: string;
  [key: string]: unknown;
}

export interface MadeFile extends MadeThing {
  name?: string | undefined;
  format?: string | undefined;
  problems?: string[] | undefined;
  /** The Markdown the document was made from, when it keeps it. */
  source?: string | undefined;
}

export interface MemoryChange {
  id?: number | string | undefined;
  kind: string;
  text: string;
  step?: string | undefined;
  undone?: boolean | undefined;
  [key: string]: unknown;
}

export interface DataNoteChange {
  id?: number | string | undefined;
  undone?: boolean | undefined;
  [key: string]: unknown;
}

/** The kinds of file entries of a change set, in the order the backend receives them. */
export type ChangeKind = "folder" | "create" | "edit" | "move" | "delete";

/** One file of a change set. */
export interface ChangeFile {
  kind: ChangeKind;
  /** For a move, the target. */
  path: string;
  /** A move's source. */
  from?: string | undefined;
  /** The text read, when known. */
  before?: string | undefined;
  /** The new text. */
  after?: string | undefined;
  /** The hash of the file the model saw. */
  hash?: string | undefined;
  size?: number | undefined;
  /** The file used CRLF line ends. */
  crlf?: boolean | undefined;
  /** The file began with a byte-order mark. */
  bom?: boolean | undefined;
  /** False when the user unticked it; absent means kept. */
  keep?: boolean | undefined;
  /** Why applying did not write it. */
  conflict?: string | undefined;
}

/** The commit (and push) asked for after applying, and what came of it. */
export interface ChangeFollowUp {
  /** The commit message. */
  commit: string;
  push?: boolean | undefined;
  /** "{branch} → {remote}…" */
  pushTo?: string | undefined;
  /** What ran. */
  done?: string | undefined;
  error?: string | undefined;
}

/** The result of checking the changes in a test copy. */
export interface ChangeCheck {
  passed: boolean;
  /** The check commands that ran. */
  ran: string[];
  problems: string[];
}

/** The project edits prepared in one answer. */
export interface ChangeSet {
  projectId: string;
  /** In staging order. */
  files: ChangeFile[];
  status: "pending" | "applied" | "discarded" | "undone";
  then?: ChangeFollowUp | undefined;
  checked?: ChangeCheck | undefined;
  /** The checkpoint kept when the set was applied. */
  checkpoint?: string | undefined;
  note?: string | undefined;
  /** After applying: path → hash of the file as written, for the kept files that are neither deletions nor folders. */
  written?: Record<string, string> | undefined;
}

export interface ReviewCard {
  title?: string | undefined;
  confirm?: string | undefined;
  fields?: unknown;
  [key: string]: unknown;
}

export interface CardOption {
  [key: string]: unknown;
}

export interface QuestionOption {
  label: string;
  description?: string | undefined;
}

export interface Question {
  question: string;
  header?: string | undefined;
  options: QuestionOption[];
  multiSelect?: boolean | undefined;
}

/** The user's answer to one question: the chosen labels and the typed text. */
export interface QuestionAnswer {
  chosen: string[];
  other?: string | undefined;
}

export type EntryStatus = "preparing" | "waiting" | "streaming" | "asking" | "question" | "done" | "stopped" | "error";

export interface EntryStats {
  tokens: number;
  seconds: number;
}

export interface ChatEntry {
  id: number;
  role: "user" | "assistant";
  display: string;
  content: string;
  // user entries
  attachments?: Attachment[] | undefined;
  images?: string[] | undefined;
  // assistant entries
  status?: EntryStatus | undefined;
  note?: string | undefined;
  error?: string | undefined;
  modelName?: string | undefined;
  cloud?: boolean | undefined;
  hosted?: boolean | undefined;
  startedAt?: number | undefined;
  firstTokenSeconds?: number | undefined;
  firstShownSeconds?: number | undefined;
  thoughtSeconds?: number | undefined;
  totalSeconds?: number | undefined;
  stats?: EntryStats | undefined;
  usage?: Usage | undefined;
  cost?: number | undefined;
  contextUsed?: number | undefined;
  requests?: RequestTiming[] | undefined;
  thinking?: string | undefined;
  steps?: string[] | undefined;
  sources?: Source[] | undefined;
  created?: MadeThing[] | undefined;
  createdVideos?: MadeThing[] | undefined;
  createdFiles?: MadeFile[] | undefined;
  charts?: unknown[] | undefined;
  dataTables?: unknown[] | undefined;
  dataWork?: unknown[] | undefined;
  dataNotes?: DataNoteChange[] | undefined;
  memoryChanges?: MemoryChange[] | undefined;
  changeSet?: ChangeSet | undefined;
  plan?: unknown;
  commands?: unknown[] | undefined;
  links?: { url: string; label: string }[] | undefined;
  memoriesUsed?: unknown[] | undefined;
  run?: Record<string, unknown> | undefined;
  ask?: string | undefined;
  askAlways?: string | undefined;
  askAllowLabel?: string | undefined;
  review?: ReviewCard | undefined;
  askOptions?: CardOption[] | undefined;
  questions?: Question[] | undefined;
  questionsIntro?: string | undefined;
  preview?: { title: string; text: string } | undefined;
  progress?: unknown;
  historyLeftOut?: number | undefined;
  outOfSteps?: boolean | undefined;
  cutShort?: boolean | undefined;
  byApp?: boolean | undefined;
  rating?: "up" | "down" | undefined;
  [key: string]: unknown;
}

/** A saved entry as the conversation commands keep it. */
export interface StoredMessage {
  seq: number;
  role: "user" | "assistant";
  display: string;
  content: string;
  /** JSON text of the entry's other fields. */
  meta: string;
}

export interface ConversationSummary {
  id: string;
  title: string;
  updatedAt: number;
  projectId?: string | undefined;
}

// The shapes the chat engine shares with the model adapters, the tool sets of the other features
// and the views that draw a chat.

// ---- model requests -----------------------------------------------------------------------------

export type MessageRole = "system" | "user" | "assistant" | "tool";

/**
 * One tool call of a model reply; `arguments` is JSON text, as models write it. `extra` is what a
 * provider attached to the call and wants back with it (Gemini's thought signatures).
 */
export interface ToolCall {
  id: string;
  name: string;
  arguments: string;
  extra?: Record<string, unknown> | undefined;
}

export interface ChatMessage {
  role: MessageRole;
  content: string;
  /** Pictures as data URLs (user messages only). */
  images?: string[] | undefined;
  /** The calls an assistant message made. */
  toolCalls?: ToolCall[] | undefined;
  /** The call a tool message answers. */
  toolCallId?: string | undefined;
}

export interface ToolSpec {
  name: string;
  description: string;
  /** A JSON Schema object. */
  parameters: Record<string, unknown>;
}

/** How long one request took, as an adapter measures it (or as the loop derives it). */
export interface RequestTiming {
  readTokens?: number | undefined;
  cachedTokens?: number | undefined;
  writeTokens?: number | undefined;
  [key: string]: unknown;
}

export interface Usage {
  promptTokens: number;
  completionTokens: number;
  cacheReadTokens?: number | undefined;
  cacheWriteTokens?: number | undefined;
  timing?: RequestTiming | undefined;
}

/** Money per million tokens. */
export interface Price {
  input: number;
  output: number;
  cachedInput?: number | undefined;
  cacheWrite?: number | undefined;
}

export interface ChatRequest {
  messages: ChatMessage[];
  maxTokens: number;
  tools?: ToolSpec[] | undefined;
  toolChoice?: "required" | "none" | undefined;
  thinking: boolean;
  /** Absent: the adapter's own. */
  temperature?: number | undefined;
  /** A hint for keeping the prompt warm between requests. */
  prefix?: { key: string; shared: boolean } | undefined;
  /** A JSON schema the answer must follow. */
  responseSchema?: Record<string, unknown> | undefined;
  onUsage?: ((usage: Usage) => void) | undefined;
  onToolCalls?: ((calls: ToolCall[]) => void) | undefined;
  onToolCallText?: ((name: string, argumentsSoFar: string) => void) | undefined;
  onReasoning?: ((text: string) => void) | undefined;
}

/** What a local adapter reports about the settings a request ran with. */
export interface RunInfo {
  sampling?: Record<string, unknown> | undefined;
  model?: string | undefined;
}

/**
 * One model the loop can talk to. `chat` yields the pieces of the visible answer; aborting the
 * signal stops the request. A tool call cut off by the length limit is thrown as an error whose
 * name is "ToolCallCutOffError".
 */
export interface ModelAdapter {
  kind: "local" | "cloud";
  id: string;
  label: string;
  contextTokens?: number | undefined;
  capabilities: { price?: Price | undefined; [key: string]: unknown };
  readTokPerSec?: number | undefined;
  writeTokPerSec?: number | undefined;
  thinks?: boolean | undefined;
  runInfo?: ((thinking: boolean, temperature: number | undefined) => RunInfo) | undefined;
  /** "hosted" for the account service's models. */
  connectionKind?: string | undefined;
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

export interface ChangeFile {
  path: string;
  /** The former path of a moved file. */
  from?: string | undefined;
  content?: string | undefined;
  keep: boolean;
  conflict?: string | undefined;
  deleted?: boolean | undefined;
  folder?: boolean | undefined;
  [key: string]: unknown;
}

export interface ChangeSet {
  status: "pending" | "applied" | "discarded" | "undone";
  note?: string | undefined;
  files: ChangeFile[];
  message?: string | undefined;
  commit?: boolean | undefined;
  push?: boolean | undefined;
  checkpoint?: string | undefined;
  check?: unknown;
  fingerprints?: unknown;
  git?: string | undefined;
  [key: string]: unknown;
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

export type EntryStatus =
  | "preparing"
  | "waiting"
  | "streaming"
  | "asking"
  | "question"
  | "done"
  | "stopped"
  | "error";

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

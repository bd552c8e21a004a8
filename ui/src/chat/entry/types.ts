// The chat entries as the chat engine keeps them, limited to what the entry view reads. The chat
// engine owns these records and replaces their fields while an answer proceeds; the view only
// draws them.

export interface Attachment {
  name: string;
  kind?: string;
  size?: number;
  text?: string;
  image?: string;
  truncated?: boolean;
  error?: string;
  fileId?: string;
  pages?: number;
}

export interface MemoryChange {
  kind: "saved" | "updated" | "forgot";
  text: string;
  step?: string;
  undone?: boolean;
}

export interface CreatedImage {
  id: string;
  prompt: string;
  model: string;
  width: number;
  height: number;
  seconds?: number;
}

export interface CreatedVideo {
  id: string;
  prompt: string;
  model: string;
  width: number;
  height: number;
  frames: number;
  fps: number;
  seconds?: number;
}

export type FileFormat = "pdf" | "docx" | "xlsx" | "csv" | "pptx";

export interface CreatedFile {
  id: string;
  name: string;
  format: FileFormat;
  pages?: number;
  sizeBytes: number;
  tooLong?: boolean;
  changes?: string[];
  problems?: string[];
}

export interface QuestionOption {
  label: string;
  description?: string;
}

export interface Question {
  question: string;
  header?: string;
  options: QuestionOption[];
  multiSelect?: boolean;
}

export interface QuestionAnswer {
  chosen: string[];
  other?: string;
}

export interface AskOption {
  key: string;
  label: string;
  value: string;
  choices: { value: string; label: string }[];
}

export interface ReviewField {
  key: string;
  label: string;
  value: string;
  choices?: string[];
  readOnly?: boolean;
  multiline?: boolean;
}

export interface Review {
  title: string;
  confirm: string;
  fields: ReviewField[];
}

export interface Source {
  n: number;
  url: string;
  title?: string;
  passage?: string;
}

export interface Usage {
  promptTokens: number;
  completionTokens: number;
  cacheReadTokens?: number;
}

export type EntryStatus = "streaming" | "done" | "stopped" | "question" | "asking" | "waiting" | "preparing" | "error";

export interface UserEntry {
  id: string;
  role: "user";
  display: string;
  attachments?: Attachment[];
}

export interface AssistantEntry {
  id: string;
  role: "assistant";
  status: EntryStatus;
  content: string;
  thinking?: string;
  thoughtSeconds?: number;
  steps?: string[];
  memoryChanges?: MemoryChange[];
  dataNotes?: unknown[];
  charts?: unknown[];
  dataTables?: unknown[];
  created?: CreatedImage[];
  createdVideos?: CreatedVideo[];
  createdFiles?: CreatedFile[];
  questions?: Question[];
  questionsIntro?: string;
  ask?: string;
  askOptions?: AskOption[];
  askAllowLabel?: string;
  askAlways?: string;
  review?: Review;
  preview?: { title?: string; text: string };
  progress?: { preview?: string };
  note?: string;
  startedAt?: number;
  error?: string;
  cutShort?: boolean;
  outOfSteps?: boolean;
  dataWork?: unknown;
  commands?: unknown[];
  plan?: unknown;
  changeSet?: unknown;
  links?: { url: string; label: string }[];
  sources?: Source[];
  modelName?: string;
  hosted?: boolean;
  cloud?: boolean;
  usage?: Usage;
  cost?: number;
  historyLeftOut?: number;
  rating?: "up" | "down";
  // Timing and run fields read only by the test details.
  run?: unknown;
  firstTokenSeconds?: number;
  firstShownSeconds?: number;
  totalSeconds?: number;
  stats?: unknown;
  requests?: unknown[];
}

export type ChatEntry = UserEntry | AssistantEntry;

/** The chat engine's citation helpers that prepare a finished answer's text. */
export interface Citations {
  /** Removes citation markers that point to no known source. */
  drop(text: string, sources: Source[]): string;
  /** Numbers the cited sources from 1 and splits the sources into cited and others. */
  renumber(text: string, sources: Source[]): { answer: string; cited: Source[]; others: Source[] };
  /** Turns mentions of tool results into links to their pages. */
  linkMentions(text: string, sources: Source[]): string;
}

/** Whether an assistant entry has finished. */
export const isFinished = (entry: AssistantEntry): boolean => entry.status === "done" || entry.status === "stopped";

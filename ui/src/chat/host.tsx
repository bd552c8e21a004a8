// What the chat views need from the rest of the page. The application root provides the real
// services through <ChatHostProvider>; the defaults keep every view usable on its own (in tests,
// and before the page's shell has wired its services in).

import { createContext, useContext, useMemo, type ComponentType, type ReactNode } from "react";
import { getAppVersion, inShell, OUTSIDE_APP_ERROR, openUrl } from "../bridge";
import { messageOf } from "../lib/errors";
import { productName } from "../lib/product";
import type { Attachment, ChatEntry, Source } from "./engine";
import { testDetails, type AboutApp } from "./entry/testDetails";

/** The chat engine's citation functions that prepare a finished answer's text. */
export interface Citations {
  /** Removes citation markers that point to no known source. */
  drop(text: string, sources: Source[]): string;
  /** Numbers the cited sources from 1 and splits the sources into cited and others. */
  renumber(text: string, sources: Source[]): { answer: string; cited: Source[]; others: Source[] };
  /** Turns mentions of tool results into links to their pages. */
  linkMentions(text: string, sources: Source[]): string;
}

/** Views of neighbouring features drawn inside an answer; a missing one is not drawn. */
export interface EntryViews {
  AttachmentChip?: ComponentType<{ file: Attachment }>;
  DataNotes?: ComponentType<{ notes: unknown[]; onUndo?: (index: number) => void }>;
  Chart?: ComponentType<{ chart: unknown }>;
  DataTable?: ComponentType<{ table: unknown }>;
  DataWork?: ComponentType<{ work: unknown }>;
  CommandRuns?: ComponentType<{ commands: unknown[] }>;
  Plan?: ComponentType<{ plan: unknown; onContinue?: () => void }>;
  ChangeSetSummary?: ComponentType<{ changeSet: unknown; onReview: () => void; reviewing: boolean }>;
}

/** Where the message box gets its files: the open panel, drops on the window, and the preparation. */
export interface AttachmentSource {
  /** The open panel's files as the backend read them; none when it was cancelled. */
  pickUnprepared(): Promise<Attachment[]>;
  /** Gets one file ready for a model (large pictures are scaled down). */
  prepare(attachment: Attachment): Promise<Attachment>;
  /** Calls the handler with the files of each drop on the window; answers the way to stop. */
  onDroppedUnprepared(handler: (attachments: Attachment[]) => void): () => void;
  /** Calls the handler with whether files are being dragged over the window. */
  onDragging(handler: (dragging: boolean) => void): () => void;
}

/** The documents the assistant wrote, kept by id and name in the app's documents folder. */
export interface MadeDocuments {
  /** The file's size in bytes, or null when it is no longer on this computer. */
  size(id: string, name: string): Promise<number | null>;
  /** Opens the file in the desktop's default application for its kind. */
  open(id: string, name: string): Promise<void>;
  /** Shows the file in the file manager. */
  reveal(id: string, name: string): Promise<void>;
  /** Asks where to save a copy; false when the user cancelled. */
  save(id: string, name: string): Promise<boolean>;
}

export interface ChatHost {
  /** Opens an address in the user's default browser; failures are logged, never shown. */
  openExternal(address: string): void;
  /** The sentence shown for a failure, as "prefix: reason" when a prefix is given. */
  errorText(error: unknown, prefix?: string): string;
  /** The text with ISO-8601 UTC time stamps written as local times. */
  localTimes(text: string): string;
  /** A short status message at the foot of the window. */
  showToast(text: string): void;
  productName: string;
  /** The browser's platform string. */
  platform: string;
  /** The running version, or undefined when it cannot be read. */
  appVersion(): Promise<string | undefined>;
  /** The test details of an answer: model, settings and timings. */
  testDetails(entry: ChatEntry, about: AboutApp): string;
  /** Opens the feedback form with the given text; false when it is already open. */
  openFeedback(text: string): boolean | Promise<boolean>;
  citations: Citations;
  views: EntryViews;
  attachments: AttachmentSource;
  documents: MadeDocuments;
  /** The most characters a memory may hold; without one the memory service alone refuses a long one. */
  memoryLimit: number | undefined;
}

// Outside the app no document can be reached: every call fails as a command does there.
const outsideApp = (): Promise<never> => Promise.reject(OUTSIDE_APP_ERROR);

/** The host used when the page provides none. */
export const defaultChatHost: ChatHost = {
  openExternal(address) {
    // Opening a link is best effort: a failure leaves the page as it was and is not shown.
    openUrl(address).catch((error: unknown) => console.error("opening a link in the browser failed", error));
  },
  errorText(error, prefix) {
    const reason = messageOf(error).split("\n")[0]!.trim();
    if (!prefix) return reason;
    return reason ? `${prefix}: ${reason}` : prefix;
  },
  localTimes: (text) => text,
  showToast: () => {},
  productName,
  platform: typeof navigator === "undefined" ? "" : navigator.platform,
  async appVersion() {
    if (!inShell()) return undefined;
    try {
      return await getAppVersion();
    } catch {
      return undefined;
    }
  },
  testDetails,
  openFeedback: () => false,
  citations: {
    drop: (text) => text,
    renumber: (text, sources: Source[]) => ({ answer: text, cited: [], others: sources }),
    linkMentions: (text) => text,
  },
  views: {},
  // Without the page's attachment service no file arrives: the panel attaches none and no drop
  // is heard.
  attachments: {
    pickUnprepared: async () => [],
    prepare: async (attachment) => attachment,
    onDroppedUnprepared: () => () => undefined,
    onDragging: () => () => undefined,
  },
  documents: { size: outsideApp, open: outsideApp, reveal: outsideApp, save: outsideApp },
  memoryLimit: undefined,
};

const ChatHostContext = createContext<ChatHost>(defaultChatHost);

/** Provides the page's services to the chat views; keep `host` the same object between drawings. */
export function ChatHostProvider({ host, children }: { host: Partial<ChatHost>; children: ReactNode }) {
  const value = useMemo(() => ({ ...defaultChatHost, ...host }), [host]);
  return <ChatHostContext.Provider value={value}>{children}</ChatHostContext.Provider>;
}

export function useChatHost(): ChatHost {
  return useContext(ChatHostContext);
}

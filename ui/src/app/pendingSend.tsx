// A message written while its local model is still starting: held here, and sent as soon as the
// model is ready, in the chat where it was written.

import { useCallback, useEffect, useRef, useState } from "react";
import type { ChatList, ChatRecord, ModelRegistry, SendInput } from "../chat";
import { showAlert } from "../components/dialogs";
import { errorText } from "../lib/errors";
import { useService } from "../lib/useService";
import type { CatalogModel, ModelManager } from "../local";

export interface PendingSend {
  text: string;
  opts: SendInput;
  /** The model's display name. */
  model: string;
  /** The local model being started. */
  modelId: string;
  /** The chat that was active when the message was written. */
  chatId: string | null;
  /** A regeneration (no text) or an edit of the last message (its new text). */
  redo?: { text?: string | undefined };
  /** Why the model did not start. */
  failed?: string;
  /** The model was seen starting. */
  loadSeen?: boolean;
}

/** The note below the thread while a message waits for its model, or once that model failed. */
export function PendingNote({ pending, onDismiss }: { pending: PendingSend; onDismiss: () => void }) {
  if (pending.failed === undefined) {
    return (
      <p className="pending-note" role="status">
        Loading {pending.model}… your message sends as soon as it's ready.
      </p>
    );
  }
  return (
    <p className="pending-note failed" role="alert">
      {errorText(pending.failed, `${pending.model} didn't start`)} Your message wasn't sent: “{pending.text}”{" "}
      <button type="button" className="small-btn ghost" onClick={onDismiss}>
        Dismiss
      </button>
    </p>
  );
}

export interface PendingSender {
  pending: PendingSend | null;
  /** A model is ready for the active chat, or a local one can be loaded for it. */
  usable: boolean;
  /** Sends now, or holds the message and starts the model; a refused send is thrown. */
  send(text: string, opts: SendInput): Promise<void>;
  /** Answers the last question again (edited when `text` is given), now or once the model is ready. */
  redo(text?: string): Promise<void>;
  /** Starts the model that would answer, as the user begins to write. */
  typing(): void;
  /** The stop button: drops a waiting message and stops its model, else stops the answer. */
  stop(): void;
  dismiss(): void;
}

interface PendingServices {
  chats: ChatList;
  choice: ModelRegistry;
  models: ModelManager;
}

// The local model that would answer the active chat: its own installed one, else the manager's pick.
function loadable({ choice, models }: PendingServices): CatalogModel | undefined {
  if (choice.isCloud) return undefined;
  const id = choice.localIdFor();
  return ((id !== undefined ? models.installedView(id) : undefined) ?? models.modelToLoad)?.model;
}

function modelReady({ chats, choice }: PendingServices, chatId?: string): boolean {
  return choice.current(chatId ?? chats.activeId) !== undefined;
}

// Sends the message that waited for its model, in the chat where it was written.
async function sendWaiting({ chats }: PendingServices, waiting: PendingSend, chat: ChatRecord | undefined) {
  try {
    if (chat && chats.activeId !== chat.id) await chats.select(chat.id);
    if (waiting.redo) await chats.redoLast(waiting.redo.text, chats.tools);
    else await chats.send(waiting.text, { ...waiting.opts, ...(chat ? { chatId: chat.id } : {}) });
  } catch (error) {
    await showAlert(errorText(error));
  }
}

// Lets the waiting message go once its model is ready, shows why the model did not start, or
// starts it again when it went off before it was seen loading.
function settleWaiting(
  services: PendingServices,
  waiting: PendingSend | null,
  setPending: (next: PendingSend | null) => void,
): void {
  if (waiting === null || waiting.failed !== undefined) return;
  const { chats, models } = services;
  const chatId = waiting.chatId ?? undefined;
  const state = models.stateOf(waiting.modelId);
  if (state.status === "ready" && modelReady(services, chatId)) {
    setPending(null);
    const chat = chatId !== undefined ? chats.find(chatId) : undefined;
    if (waiting.redo && chatId !== undefined && !chat) return;
    void sendWaiting(services, waiting, chat);
    return;
  }
  if (state.status === "error") {
    setPending({ ...waiting, failed: state.error || "unknown error" });
    return;
  }
  if (state.status === "off") {
    if (waiting.loadSeen || models.chatPaused) {
      setPending(null);
      return;
    }
    if (!models.hardwareReady) return;
    const model = (models.installedView(waiting.modelId) ?? models.modelToLoad)?.model;
    if (!model) setPending(null);
    else if (models.chatStarting === undefined) void models.startChat(model);
    return;
  }
  if (!waiting.loadSeen) setPending({ ...waiting, loadSeen: true });
}

export function usePendingSend(services: PendingServices): PendingSender {
  const { chats, models } = services;
  useService(chats, models, services.choice);
  const [pending, showPending] = useState<PendingSend | null>(null);
  // The message as the settling sees it at once, before React draws it.
  const current = useRef<PendingSend | null>(null);
  const setPending = useCallback((next: PendingSend | null) => {
    current.current = next;
    showPending(next);
  }, []);

  function hold(model: CatalogModel, text: string, opts: SendInput, redo?: { text?: string | undefined }): void {
    setPending({
      text,
      opts,
      model: model.name,
      modelId: model.id,
      chatId: chats.activeId !== "" ? chats.activeId : null,
      ...(redo ? { redo } : {}),
    });
    if (models.chatStarting === undefined) void models.startChat(model);
  }

  // Each change of the models or the chats may let the waiting message go, or show why it can't.
  useEffect(() => {
    const settle = () => settleWaiting(services, current.current, setPending);
    const stops = [models.subscribe(settle), chats.subscribe(settle)];
    return () => stops.forEach((stop) => stop());
  }, [services, models, chats, setPending]);

  const usable = modelReady(services) || loadable(services) !== undefined;

  return {
    pending,
    usable,
    send: async (text, opts) => {
      if (modelReady(services)) return chats.send(text, opts);
      const model = loadable(services);
      if (model) hold(model, text, opts);
      // Without any model the chat list still answers what needs none (a package lookup).
      else return chats.send(text, opts);
    },
    redo: async (text) => {
      if (modelReady(services)) {
        try {
          await chats.redoLast(text, chats.tools);
        } catch (error) {
          await showAlert(errorText(error));
        }
        return;
      }
      const model = loadable(services);
      const entries = chats.active?.session.entries ?? [];
      const question = text ?? entries[entries.length - 2]?.display ?? "";
      if (model) hold(model, question, { ...chats.tools, attachments: [] }, { text });
    },
    typing: () => {
      if (models.chatPaused || models.chat.status !== "off" || modelReady(services)) return;
      const model = loadable(services);
      if (model && models.chatStarting === undefined) void models.startChat(model);
    },
    stop: () => {
      if (pending !== null && pending.failed === undefined) {
        setPending(null);
        void models.stopChat(pending.modelId);
        return;
      }
      const active = chats.active;
      if (!active) return;
      const waitedFor = chats.waitsFor(active);
      chats.stop(chats.isAnswering(active) || !waitedFor ? active.id : waitedFor.id);
    },
    dismiss: () => setPending(null),
  };
}

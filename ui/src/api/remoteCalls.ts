// The calls through which the phone (over the account's relay) and programs on this computer (over
// the local API's assistant route) drive the assistant as a user would: look at the models and
// chats, load, pick or eject a model, open, delete or write to a chat, and answer the assistant's
// questions. `check` turns a raw request into a call; `remoteHandler` carries a call out on the
// page's model manager, model choice and chat list and reports back through JSON lines.

import { invoke } from "../bridge";
import { ONE_AT_A_TIME, type ChatList, type ModelRegistry } from "../chat";
import type { Attachment } from "../chat";
import { attachmentFiles, bytesToBase64, type PhoneFile } from "../documents";
import { unsuitableReason, type ModelManager } from "../local";
import { isObject } from "../lib/json";

export const REMOTE_LIMITS = {
  /** `text`, `modelId` and `model` are cut to this many characters. */
  text: 100_000,
  /** Chosen options per question. */
  answerChoices: 10,
  /** Files of one "send". */
  attachments: 10,
  /** Bytes of a "send"'s files together. */
  attachmentBytes: 10 * 1024 * 1024,
  /** Made videos and files larger than this are not sent back. */
  returnedFileBytes: 40 * 1024 * 1024,
  /** Answer progress goes out at most once per this many milliseconds. */
  entryDelayMs: 250,
} as const;

export const REMOTE_TEXTS = {
  notAvailable: "That model isn't available on this computer.",
  notRunning: "That model isn't running on this computer.",
  notHere: "That model is not on this computer.",
  stillAnswering: "This chat is still answering.",
  noLongerHere: "That chat is no longer in the app.",
  loadFirst: "Load a model first.",
  tooManyFiles: `Attach up to ${REMOTE_LIMITS.attachments} files, ${REMOTE_LIMITS.attachmentBytes / (1024 * 1024)} MB in all.`,
  engine: "Getting the engine ready (first time only)…",
  cannotRun: (name: string) => `${name} can't run on this computer.`,
  loading: (name: string, percent?: number) =>
    percent === undefined ? `Loading ${name}…` : `Loading ${name}… ${percent}%`,
} as const;

export type RemoteCall =
  | { call: "status"; chatId?: string }
  | { call: "chats" }
  | { call: "open"; chatId: string }
  | { call: "delete"; chatId: string }
  | { call: "load"; modelId: string; chatId?: string }
  | { call: "select"; model: string; chatId?: string }
  | { call: "eject"; modelId?: string }
  | {
      call: "send";
      chatId: string;
      text: string;
      web: boolean;
      think: boolean;
      attachments?: PhoneFile[];
      save?: false;
    }
  | { call: "decide"; chatId: string; answer: boolean | "always" }
  | { call: "answer"; chatId: string; answers?: { chosen: string[] }[] };

const CHAT_ID = /^[A-Za-z0-9_-]{8,64}$/;

// A text member counts only when it holds more than white space; it is then cut to the limit.
function textOf(value: unknown): string | undefined {
  if (typeof value !== "string" || value.trim() === "") return undefined;
  return value.length > REMOTE_LIMITS.text ? value.slice(0, REMOTE_LIMITS.text) : value;
}

function chatIdOf(value: unknown): string | undefined {
  return typeof value === "string" && CHAT_ID.test(value) ? value : undefined;
}

function phoneFiles(value: unknown): PhoneFile[] | undefined {
  if (!Array.isArray(value)) return undefined;
  const files = value.flatMap((file): PhoneFile[] =>
    isObject(file) &&
    typeof file.name === "string" &&
    file.name.trim() !== "" &&
    typeof file.data === "string" &&
    file.data !== ""
      ? [{ name: file.name, data: file.data }]
      : [],
  );
  return files.length > 0 ? files : undefined;
}

// Absent stays absent; a list becomes the text choices of each element (at most the limit); anything
// else makes the request invalid (null).
function answersOf(value: unknown): { chosen: string[] }[] | undefined | null {
  if (value === undefined) return undefined;
  if (!Array.isArray(value)) return null;
  return value.map((answer) => {
    const chosen = isObject(answer) && Array.isArray(answer.chosen) ? answer.chosen : [];
    return {
      chosen: chosen
        .filter((choice): choice is string => typeof choice === "string")
        .slice(0, REMOTE_LIMITS.answerChoices),
    };
  });
}

// Optional members are left out rather than set to undefined, so that a call reads as it is sent.
function withChat<T extends object>(call: T, chatId: string | undefined): T & { chatId?: string } {
  return chatId === undefined ? call : { ...call, chatId };
}

/** The request as a call, or nothing when it is not a valid one. */
export function check(request: unknown): RemoteCall | undefined {
  const body = isObject(request) ? request : {};
  const chatId = chatIdOf(body.chatId);
  const modelId = textOf(body.modelId);
  switch (body.call) {
    case "status":
      return withChat({ call: "status" as const }, chatId);
    case "chats":
      return { call: "chats" };
    case "open":
    case "delete":
      return chatId === undefined ? undefined : { call: body.call, chatId };
    case "load":
      return modelId === undefined ? undefined : withChat({ call: "load" as const, modelId }, chatId);
    case "select": {
      const model = textOf(body.model);
      return model === undefined ? undefined : withChat({ call: "select" as const, model }, chatId);
    }
    case "eject":
      return modelId === undefined ? { call: "eject" } : { call: "eject", modelId };
    case "send": {
      const text = textOf(body.text);
      if (chatId === undefined || text === undefined) return undefined;
      const attachments = phoneFiles(body.attachments);
      return {
        call: "send",
        chatId,
        text,
        web: body.web === true,
        think: body.think === true,
        ...(attachments ? { attachments } : {}),
        ...(body.save === false ? { save: false as const } : {}),
      };
    }
    case "decide": {
      const answer = body.answer;
      if (chatId === undefined || (answer !== true && answer !== false && answer !== "always")) return undefined;
      return { call: "decide", chatId, answer };
    }
    case "answer": {
      const answers = answersOf(body.answers);
      if (chatId === undefined || answers === null) return undefined;
      return answers === undefined ? { call: "answer", chatId } : { call: "answer", chatId, answers };
    }
    default:
      return undefined;
  }
}

// ---- running a call -----------------------------------------------------------------------------

/** The stored files a call reads, and the reader of files sent from the phone. */
export interface RemoteFiles {
  picture(id: string): Promise<ArrayBuffer>;
  video(id: string): Promise<ArrayBuffer>;
  document(id: string, name: string): Promise<ArrayBuffer>;
  fromPhone(files: PhoneFile[]): Promise<Attachment[]>;
}

export const backendRemoteFiles: RemoteFiles = {
  picture: (id) => invoke<ArrayBuffer>("image_file", { id }),
  video: (id) => invoke<ArrayBuffer>("video_file", { id }),
  document: (id, name) => invoke<ArrayBuffer>("document_file", { id, name }),
  fromPhone: (files) => attachmentFiles.fromPhone(files),
};

export interface RemoteServices {
  models: ModelManager;
  choice: ModelRegistry;
  chats: ChatList;
  files?: RemoteFiles | undefined;
}

/** Takes the JSON text of one line. */
export type LineSender = (line: string) => void;
/** Registers the function that stops the call's work, or clears it. */
export type CancelSetter = (cancel: (() => void) | undefined) => void;

export interface RemoteHandler {
  /** Ends when the call is done; fails with an error sentence. */
  run(call: RemoteCall, send: LineSender, setCancel: CancelSetter): Promise<void>;
}

type Entry = ChatList["chats"][number]["session"]["entries"][number];
type Json = Record<string, unknown>;

/** An assistant entry as the lines show it; members without a value are left out. */
export function entryView(entry: Entry): Json {
  const view: Json = {
    status: entry.status,
    text: entry.display,
    thinking: entry.thinking,
    note: entry.note,
    steps: entry.steps,
    sources: entry.sources,
    error: entry.error,
    ask: entry.ask,
    askAlways: entry.askAlways,
    askAllowLabel: entry.askAllowLabel,
    questions: entry.questions,
    questionsIntro: entry.questionsIntro,
    pictures: entry.created?.map((made) => made.id),
    videos: entry.createdVideos?.map((made) => made.id),
    files: entry.createdFiles?.map((made) => made.name),
    model: entry.modelName,
    stats: entry.stats,
  };
  for (const key of Object.keys(view)) if (view[key] === undefined) delete view[key];
  return view;
}

function base64(bytes: ArrayBuffer): string {
  return bytesToBase64(new Uint8Array(bytes));
}

function fail(sentence: string): never {
  throw new Error(sentence);
}

export function remoteHandler(services: RemoteServices): RemoteHandler {
  const { models, choice, chats } = services;
  const files = services.files ?? backendRemoteFiles;

  function status(chatId?: string): Json {
    const chatState = models.chat;
    const line: Json = {
      models: models.installed
        .filter((view) => view.assessment?.status !== "incompatible")
        .map((view) => {
          const cannot = unsuitableReason(view.model);
          return {
            id: view.model.id,
            name: view.model.name,
            sizeGB: view.model.sizeGB,
            ...(view.assessment ? { tokPerSec: Math.round(view.assessment.estTokPerSec) } : {}),
            ...(cannot !== undefined ? { cannot } : {}),
          };
        }),
      loaded: chatState.status === "ready" ? chatState.modelId : null,
      loading: models.busy && chatState.status !== "off" ? (chatState.modelId ?? null) : null,
      cloud: choice
        .groups()
        .filter((group) => group.options.length > 0)
        .map((group) => ({
          name: group.name,
          kind: group.kind,
          models: group.options.map((option) => ({ id: option.value, name: option.label })),
        })),
      selected: choice.isCloud ? choice.selected : null,
      running: models.loadedIds
        .filter((id) => models.stateOf(id).status === "ready")
        .map((id) => ({ id, answering: chats.answeringOn(id) })),
    };
    if (chatId !== undefined) {
      const selection = choice.selectionFor(chatId);
      const localId = choice.cloudModel(selection) ? undefined : choice.localIdFor(chatId);
      line.chatId = chatId;
      line.chatModel = localId !== undefined ? `local:${localId}` : selection;
      line.chatReady = choice.current(chatId) !== undefined;
    }
    return line;
  }

  function chatsLine(): Json {
    return {
      chats: chats.all
        .filter((chat) => chat.saved)
        .map((chat) => ({ id: chat.id, title: chat.title, updatedAt: chat.updatedAt })),
    };
  }

  function messagesLine(entries: readonly Entry[]): Json {
    return {
      messages: entries.map((entry) =>
        entry.role === "user"
          ? {
              role: "user",
              text: entry.display,
              ...(entry.attachments && entry.attachments.length > 0
                ? { attachments: entry.attachments.map((file) => file.name) }
                : {}),
            }
          : { role: "assistant", entry: entryView(entry) },
      ),
    };
  }

  function offered(model: string): boolean {
    if (model === "local") return true;
    if (model.startsWith("local:")) return models.stateOf(model.slice("local:".length)).status === "ready";
    return choice.groups().some((group) => group.options.some((option) => option.value === model));
  }

  function progress(modelId: string, name: string): string | undefined {
    const state = models.stateOf(modelId);
    if (state.status === "installing-engine") return REMOTE_TEXTS.engine;
    if (state.status !== "starting") return undefined;
    const total = state.totalBytes;
    if (total === undefined || total === null || total <= 0) return REMOTE_TEXTS.loading(name);
    return REMOTE_TEXTS.loading(name, Math.round((100 * (state.loadedBytes ?? 0)) / total));
  }

  async function run(call: RemoteCall, send: LineSender, setCancel: CancelSetter): Promise<void> {
    let last: string | undefined;
    const out = (line: Json) => {
      const text = JSON.stringify(line);
      if (text === last) return;
      last = text;
      send(text);
    };
    const sent = new Set<string>();

    // The pictures, videos and files made in an entry that this call has not sent yet.
    async function sendMade(entry: Entry): Promise<void> {
      for (const made of entry.created ?? []) {
        if (sent.has(`picture:${made.id}`)) continue;
        sent.add(`picture:${made.id}`);
        let bytes: ArrayBuffer;
        try {
          bytes = await files.picture(made.id);
        } catch {
          continue;
        }
        out({ picture: { id: made.id, url: `data:image/png;base64,${base64(bytes)}` } });
      }
      for (const made of entry.createdVideos ?? []) {
        if (sent.has(`video:${made.id}`)) continue;
        sent.add(`video:${made.id}`);
        const bytes = await files.video(made.id);
        if (bytes.byteLength > REMOTE_LIMITS.returnedFileBytes) continue;
        out({ video: { id: made.id, url: `data:video/webm;base64,${base64(bytes)}` } });
      }
      for (const made of entry.createdFiles ?? []) {
        if (sent.has(`file:${made.id}`)) continue;
        sent.add(`file:${made.id}`);
        const size = typeof made.sizeBytes === "number" ? made.sizeBytes : 0;
        if (size > REMOTE_LIMITS.returnedFileBytes) continue;
        const name = made.name ?? "";
        const bytes = await files.document(made.id, name);
        out({ file: { id: made.id, name, url: `data:application/octet-stream;base64,${base64(bytes)}` } });
      }
    }

    switch (call.call) {
      case "status":
        out(status(call.chatId));
        return;
      case "chats":
        out(chatsLine());
        return;
      case "select": {
        if (!offered(call.model)) fail(REMOTE_TEXTS.notAvailable);
        choice.select(call.model, false);
        if (call.chatId !== undefined) choice.useFor(call.chatId, call.model);
        out(status(call.chatId));
        return;
      }
      case "eject": {
        if (call.modelId !== undefined) {
          if (!models.loadedIds.includes(call.modelId)) fail(REMOTE_TEXTS.notRunning);
          if (chats.answeringOn(call.modelId)) fail(ONE_AT_A_TIME);
          await models.eject(call.modelId);
        } else {
          const state = models.chat;
          if (state.status !== "off" && state.modelId !== undefined && chats.answeringOn(state.modelId))
            fail(ONE_AT_A_TIME);
          await models.eject();
        }
        out(status());
        return;
      }
      case "delete": {
        const chat = chats.find(call.chatId);
        if (chat && chats.isAnswering(chat)) fail(REMOTE_TEXTS.stillAnswering);
        await chats.remove(call.chatId);
        out(chatsLine());
        return;
      }
      case "open": {
        if (chats.find(call.chatId)?.saved !== true) fail(REMOTE_TEXTS.noLongerHere);
        out(status(call.chatId));
        const chat = await chats.chatFor(call.chatId);
        for (const entry of chat.session.entries) await sendMade(entry);
        out(messagesLine(chat.session.entries));
        return;
      }
      case "decide": {
        const chat = chats.find(call.chatId);
        if (chat?.loaded) chat.session.decideTool(call.answer);
        return;
      }
      case "answer": {
        const chat = chats.find(call.chatId);
        if (chat?.loaded) chat.session.answerQuestions(call.answers);
        return;
      }
      case "load":
        await load(call, out);
        return;
      case "send":
        await sendMessage(call, out, setCancel, sendMade);
        return;
    }
  }

  async function load(call: Extract<RemoteCall, { call: "load" }>, out: (line: Json) => void): Promise<void> {
    const view = models.installedView(call.modelId) ?? fail(REMOTE_TEXTS.notHere);
    const { id, name } = view.model;
    if (models.stateOf(id).status !== "ready") {
      if (chats.answeringOn(id)) fail(ONE_AT_A_TIME);
    }
    choice.select(`local:${id}`, false);
    if (models.stateOf(id).status !== "ready") {
      const report = () => {
        const line = progress(id, name);
        if (line !== undefined) out({ progress: line });
      };
      const stop = models.subscribe(report);
      try {
        await models.startChat(view.model);
      } finally {
        stop();
      }
    }
    const state = models.stateOf(id);
    if (state.status === "error") fail(state.error);
    if (state.status !== "ready") fail(REMOTE_TEXTS.cannotRun(name));
    if (call.chatId !== undefined) choice.useFor(call.chatId, `local:${id}`);
    out(status(call.chatId));
  }

  async function sendMessage(
    call: Extract<RemoteCall, { call: "send" }>,
    out: (line: Json) => void,
    setCancel: CancelSetter,
    sendMade: (entry: Entry) => Promise<void>,
  ): Promise<void> {
    const { chatId } = call;
    out(status(chatId));

    if (choice.current(chatId) === undefined) {
      const own = choice.selectionFor(chatId);
      const application = choice.selectionFor(undefined);
      if (own === application) fail(REMOTE_TEXTS.loadFirst);
      choice.useFor(chatId, application);
      if (choice.current(chatId) === undefined) {
        choice.useFor(chatId, own);
        fail(REMOTE_TEXTS.loadFirst);
      }
    }

    let attachments: Attachment[] | undefined;
    if (call.attachments) {
      const bytes = call.attachments.reduce((sum, file) => sum + Math.floor((file.data.length * 3) / 4), 0);
      if (call.attachments.length > REMOTE_LIMITS.attachments || bytes > REMOTE_LIMITS.attachmentBytes)
        fail(REMOTE_TEXTS.tooManyFiles);
      attachments = await files.fromPhone(call.attachments);
      const broken = attachments.find((file) => file.error !== undefined);
      if (broken) fail(`${broken.name}: ${broken.error}`);
    }

    const chat = await chats.chatFor(chatId);
    if (call.save === false && !chat.saved) chat.temporary = true;
    setCancel(() => chats.stop(chatId));

    // The latest state of the answer: the made files not sent yet, then the entry. Updates run one
    // after another, so that their lines keep their order.
    let updates = Promise.resolve();
    let updateFailure: { error: unknown } | undefined;
    const update = () => {
      updates = updates.then(async () => {
        const entry = chat.session.entries.at(-1);
        if (!entry || entry.role !== "assistant") return;
        try {
          await sendMade(entry);
          out({ entry: entryView(entry) });
        } catch (error) {
          updateFailure ??= { error };
        }
      });
    };
    let planned: ReturnType<typeof setTimeout> | undefined;
    const stop = chats.subscribe(() => {
      if (planned !== undefined) return;
      planned = setTimeout(() => {
        planned = undefined;
        update();
      }, REMOTE_LIMITS.entryDelayMs);
    });
    try {
      await chats.send(call.text, { web: call.web, think: call.think, chatId, attachments });
    } finally {
      stop();
      if (planned !== undefined) clearTimeout(planned);
      planned = undefined;
      setCancel(undefined);
    }
    update();
    await updates;
    if (updateFailure) throw updateFailure.error;
    out(status(chatId));
  }

  return { run };
}

// The page's side of the local API: every request that the backend's server accepted arrives here
// as an event, and is answered with lines: a JSON body, an error, a streamed body, or an order to
// forward the request to the engine of a model on this computer. Chats with cloud models are
// answered here in the client's format; pictures and videos come from the app's makers.

import { deliverPromptly } from "../bridge";
import { errorText, messageOf } from "../lib/errors";
import { productName, chatRole } from "../lib/product";
import { isStopped, untilStopped } from "../lib/stop";
import { ApiError, badRequest, cancelled, noModel, type ApiErrorCode } from "./apiError";
import { thinkingSwitch, type ChatFormat } from "./chatFormat";
import { cloudChat, type CloudChatModel } from "./cloudChat";
import { ndjson, ndjsonHead, type AnswerLine } from "./lines";
import { cloudName, localName, resolveModelName } from "./modelNames";
import { check, type RemoteHandler } from "./remoteCalls";
import { isObject } from "../lib/json";
import { backendLocalApiLines, type LocalApiLines, type LocalApiRequest } from "./localApiLines";

/** The chat engine's sentence for a local model that already answers. */
export const ONE_AT_A_TIME_TEXT =
  "Another answer is being written on this computer. Wait for it to finish (or stop it), then try again.";
/** The model manager's sentence for a model that has no room beside the models answering. */
export const NO_ROOM_TEXT =
  "There isn't room in memory for this model while other models are answering. Wait for an answer to finish (or stop it), then try again.";

export const HANDLER_TEXTS = {
  cannotRun: (name: string) => `${name} can't run on this computer.`,
  notLoaded: (name: string) =>
    `${name} isn't loaded. Load it in ${productName}, or turn on "Load models when asked" in Settings → Local API.`,
  couldNotLoad: (name: string) => `${name} couldn't be loaded.`,
  onlyLocal: "Only models on this computer are loaded and ejected.",
  notRunning: (name: string) => `${name} isn't running.`,
  mlxMessages: "This model runs on MLX, which answers only /v1/chat/completions.",
  noPrompt: "Give a prompt: what to show.",
  noMakers: "Pictures and videos are made in the app only.",
  notUnderstood: "The request was not understood: see /docs/local-api.",
} as const;

const PROMPT_LIMIT = 4000;
const LONGEST_CLIP_SECONDS = 10;

export { backendLocalApiLines };
export type { LocalApiLines, LocalApiRequest };

// ---- what the handler uses of the page ----------------------------------------------------------

/** A downloaded model as the model manager describes it. */
export interface ModelViewLike {
  model: { id: string; name: string; sizeGB: number; format?: string | undefined };
  assessment?: { status: string } | undefined;
}

export type ModelStateLike =
  | { status: "off" | "installing-engine" }
  | { status: "starting"; loadedBytes?: number | undefined; totalBytes?: number | null | undefined }
  | { status: "ready"; contextSize: number; vision: boolean }
  | { status: "error"; error: string };

export interface HandlerModels<View extends ModelViewLike = ModelViewLike> {
  readonly installed: View[];
  installedView(modelId: string): View | undefined;
  stateOf(modelId: string): ModelStateLike;
  readonly loadedIds: string[];
  startChat(model: View["model"]): Promise<void>;
  eject(modelId: string): Promise<void>;
  subscribe(listener: () => void): () => void;
  chatProvider(modelId: string, touch: boolean): unknown;
}

export interface HandlerChoice {
  groups(): Array<{ connectionId: string; name: string; options: Array<{ value: string; label: string }> }>;
  cloudModel(selection: string): CloudChatModel | undefined;
  useFor(chatId: string, selection: string): void;
}

export interface HandlerChats {
  answeringOn(modelId: string): boolean;
}

export interface MadeMedia {
  id: string;
  width: number;
  height: number;
  seed: number;
  model: string;
}

export interface MadeClip extends MadeMedia {
  frames: number;
  fps: number;
}

/** The picture and video makers, with the reads and the removal of what they made. */
export interface LocalApiMakers {
  picture(prompt: string, shape: string | undefined, signal: AbortSignal): Promise<MadeMedia>;
  clip(
    prompt: string,
    options: { seconds?: number; shape?: "portrait" | "landscape" },
    signal: AbortSignal,
  ): Promise<MadeClip>;
  pictureFile(id: string): Promise<ArrayBuffer>;
  videoFile(id: string): Promise<ArrayBuffer>;
  deleteMade(files: { images: string[]; videos: string[] }): Promise<void>;
}

export interface LocalApiHandlerOptions<View extends ModelViewLike = ModelViewLike> {
  models: HandlerModels<View>;
  /** The sentence why a model cannot run on this computer (a test model, too small a context), or nothing. */
  cannotRun: (model: View["model"]) => string | undefined;
  choice: HandlerChoice;
  chats: HandlerChats;
  settings: { readonly saved: { readonly jit: boolean } };
  makers?: LocalApiMakers | undefined;
  /** The remote assistant calls, which the assistant route answers with. */
  assistant?: RemoteHandler | undefined;
  lines?: LocalApiLines;
  /** Bytes to Base64 text. */
  base64: (bytes: Uint8Array) => string;
}

// One request's answer. Its lines leave in their order, one call at a time: the lines made while a
// call is on its way wait and then leave together in the next, so that a fast stream costs a call
// per round trip rather than one per line.
class Answer {
  private waiting: string[] = [];
  private sending: Promise<void> | undefined;
  sent = 0;

  constructor(
    private readonly lines: LocalApiLines,
    readonly id: string,
  ) {}

  send(line: AnswerLine | Record<string, unknown>): void {
    this.sent += 1;
    this.waiting.push(JSON.stringify(line));
    this.sending ??= this.drain();
  }

  private async drain(): Promise<void> {
    while (this.waiting.length > 0) {
      const lines = this.waiting;
      this.waiting = [];
      await this.lines.send(this.id, lines).catch(() => undefined);
    }
    this.sending = undefined;
  }

  async end(): Promise<void> {
    await this.sending;
    await this.lines.end(this.id).catch(() => undefined);
  }
}

// The codes of the two busy sentences, wherever they come from.
function busyCode(message: string): ApiErrorCode | undefined {
  if (message === ONE_AT_A_TIME_TEXT) return "ONE_AT_A_TIME";
  if (message === NO_ROOM_TEXT) return "NO_ROOM";
  return undefined;
}

/** The error line of a failure: an `ApiError` as it is, a busy sentence with its code, else 502. */
export function errorLine(failure: unknown): AnswerLine {
  if (failure instanceof ApiError)
    return { error: { status: failure.status, message: failure.message, code: failure.code } };
  const code = busyCode(messageOf(failure));
  if (code !== undefined) return { error: { status: 409, message: messageOf(failure), code } };
  return { error: { status: 502, message: errorText(failure) } };
}

export class LocalApiHandler<View extends ModelViewLike = ModelViewLike> {
  private readonly cancels = new Map<string, () => void>();
  private readonly lines: LocalApiLines;

  constructor(private readonly options: LocalApiHandlerOptions<View>) {
    this.lines = options.lines ?? backendLocalApiLines;
  }

  /** Starts answering; the returned function stops listening. */
  install(): () => void {
    const stops = [
      this.lines.onRequest((request) => void this.handle(request)),
      this.lines.onCancel((id) => this.cancels.get(id)?.()),
    ];
    return () => stops.forEach((stop) => stop());
  }

  /** Answers one request; settles once its last line was sent and the answer ended. */
  async handle(request: LocalApiRequest): Promise<void> {
    const controller = new AbortController();
    // The assistant route widens the cancel: it also stops the chat's answer it follows.
    let stopWork: (() => void) | undefined;
    this.cancels.set(request.id, () => {
      controller.abort();
      stopWork?.();
    });
    const answer = new Answer(this.lines, request.id);
    // A client reads each piece as it comes: none waits for the page's next frame.
    const release = deliverPromptly();
    try {
      await this.dispatch(request, answer, controller.signal, (stop) => (stopWork = stop));
    } catch (failure) {
      answer.send(errorLine(failure));
    } finally {
      this.cancels.delete(request.id);
      await answer.end();
      release();
    }
  }

  private get jit(): boolean {
    return this.options.settings.saved.jit;
  }

  private async dispatch(
    request: LocalApiRequest,
    answer: Answer,
    signal: AbortSignal,
    setCancel: (stop: (() => void) | undefined) => void,
  ): Promise<void> {
    const body = isObject(request.body) ? request.body : {};
    switch (request.kind) {
      case "models":
        answer.send({ json: this.modelList() });
        return;
      case "localModels":
        answer.send({ json: { object: "list", data: this.listedModels().map((view) => this.localEntry(view)) } });
        return;
      case "load":
        return this.load(body, answer, signal);
      case "eject":
        return this.eject(body, answer);
      case "image":
      case "video":
        return this.make(request.kind, body, answer, signal);
      case "assistant":
        return this.assistant(body, answer, signal, setCancel);
      case "chat":
        return this.chat("openai", body, answer, signal);
      case "messages":
        return this.chat("anthropic", body, answer, signal);
      default:
        throw badRequest(HANDLER_TEXTS.notUnderstood);
    }
  }

  // ---- models -----------------------------------------------------------------------------------

  private listedModels(): View[] {
    return this.options.models.installed.filter(
      (view) => view.assessment?.status !== "incompatible" && this.options.cannotRun(view.model) === undefined,
    );
  }

  private localEntry(view: View): Record<string, unknown> {
    const state = this.options.models.stateOf(view.model.id);
    const loaded =
      state.status === "ready"
        ? "loaded"
        : state.status === "starting" || state.status === "installing-engine"
          ? "loading"
          : state.status === "error"
            ? "error"
            : "not-loaded";
    return {
      id: localName(view.model.id),
      name: view.model.name,
      sizeGB: view.model.sizeGB,
      state: loaded,
      ...(state.status === "ready" ? { contextSize: state.contextSize, vision: state.vision } : {}),
      fit: view.assessment?.status ?? null,
    };
  }

  private modelList(): unknown {
    const { models, choice } = this.options;
    const local = this.listedModels().map((view) => ({
      id: localName(view.model.id),
      object: "model",
      created: 0,
      owned_by: productName,
      name: view.model.name,
      loaded: models.stateOf(view.model.id).status === "ready",
    }));
    const cloud = choice.groups().flatMap((group) =>
      group.options.map((option) => ({
        id: cloudName(option.value),
        object: "model",
        created: 0,
        owned_by: group.name,
        name: option.label,
      })),
    );
    return { object: "list", data: [...local, ...cloud] };
  }

  private entryOf(modelId: string): Record<string, unknown> {
    const view = this.listedModels().find((listed) => listed.model.id === modelId);
    return view ? this.localEntry(view) : { id: localName(modelId) };
  }

  // Resolves when the model is no longer being made ready; a stop ends the wait.
  private untilSettled(modelId: string, signal: AbortSignal): Promise<void> {
    const { models } = this.options;
    const settling = () => {
      const status = models.stateOf(modelId).status;
      return status === "installing-engine" || status === "starting";
    };
    if (signal.aborted) return Promise.reject(cancelled());
    if (!settling()) return Promise.resolve();
    return new Promise<void>((resolve, reject) => {
      const finish = (): void => {
        stop();
        signal.removeEventListener("abort", onAbort);
      };
      const onAbort = (): void => {
        finish();
        reject(cancelled());
      };
      const stop = models.subscribe(() => {
        if (settling()) return;
        finish();
        resolve();
      });
      signal.addEventListener("abort", onAbort);
    });
  }

  /** Makes sure the local model runs, loading it when allowed; answers its view. */
  private async ensureRunning(modelId: string, name: string, allowLoad: boolean, signal: AbortSignal): Promise<View> {
    const { models } = this.options;
    const view = models.installedView(modelId);
    if (!view || view.assessment?.status === "incompatible") throw noModel(name);
    if (this.options.cannotRun(view.model) !== undefined) {
      throw new ApiError(400, HANDLER_TEXTS.cannotRun(view.model.name), "CANNOT_RUN");
    }
    await this.untilSettled(modelId, signal);
    if (models.stateOf(modelId).status === "ready") return view;
    if (!allowLoad) throw new ApiError(409, HANDLER_TEXTS.notLoaded(view.model.name), "NOT_LOADED");
    try {
      await untilStopped(models.startChat(view.model), signal);
    } catch (failure) {
      if (isStopped(failure, signal)) throw cancelled();
      throw failure;
    }
    if (signal.aborted) throw cancelled();
    const state = models.stateOf(modelId);
    if (state.status === "error") {
      throw state.error === NO_ROOM_TEXT
        ? new ApiError(409, state.error, "NO_ROOM")
        : new ApiError(503, state.error, "LOAD_FAILED");
    }
    if (state.status !== "ready") throw new ApiError(503, HANDLER_TEXTS.couldNotLoad(view.model.name), "LOAD_FAILED");
    return view;
  }

  private localId(model: unknown): { id: string; name: string } {
    const resolved = resolveModelName(model);
    if (resolved.kind === "cloud") throw badRequest(HANDLER_TEXTS.onlyLocal);
    return resolved;
  }

  // The stage of a model being made ready, as a load's progress line.
  private progressLine(modelId: string): Record<string, unknown> | undefined {
    const state = this.options.models.stateOf(modelId);
    if (state.status === "installing-engine") return { progress: { stage: "engine" } };
    if (state.status !== "starting") return undefined;
    const { loadedBytes, totalBytes } = state;
    const percent =
      typeof totalBytes === "number" && totalBytes > 0
        ? { percent: Math.round((100 * (loadedBytes ?? 0)) / totalBytes) }
        : {};
    return { progress: { stage: "loading", ...percent } };
  }

  private async load(body: Record<string, unknown>, answer: Answer, signal: AbortSignal): Promise<void> {
    const { id, name } = this.localId(body["model"]);
    if (body["progress"] !== true) {
      await this.ensureRunning(id, name, true, signal);
      answer.send({ json: this.entryOf(id) });
      return;
    }
    if (!this.options.models.installedView(id)) throw noModel(name);
    answer.send(ndjsonHead());
    let last = "";
    const report = (): void => {
      const line = this.progressLine(id);
      if (line === undefined) return;
      const text = JSON.stringify(line);
      if (text === last) return;
      last = text;
      answer.send(ndjson(line));
    };
    const stop = this.options.models.subscribe(report);
    try {
      await this.ensureRunning(id, name, true, signal);
      answer.send(ndjson({ model: this.entryOf(id) }));
    } catch (failure) {
      const line = errorLine(failure);
      const { message, code } = "error" in line ? line.error : { message: errorText(failure), code: undefined };
      answer.send(ndjson({ error: message, code: code ?? "LOAD_FAILED" }));
    } finally {
      stop();
    }
  }

  private async eject(body: Record<string, unknown>, answer: Answer): Promise<void> {
    const { models, chats } = this.options;
    const { id, name } = this.localId(body["model"]);
    if (!models.loadedIds.includes(id)) throw new ApiError(409, HANDLER_TEXTS.notRunning(name), "NOT_LOADED");
    if (chats.answeringOn(id)) throw new ApiError(409, ONE_AT_A_TIME_TEXT, "ONE_AT_A_TIME");
    await models.eject(id);
    answer.send({ json: this.entryOf(id) });
  }

  // ---- chats ------------------------------------------------------------------------------------

  private async chat(
    format: ChatFormat,
    body: Record<string, unknown>,
    answer: Answer,
    signal: AbortSignal,
  ): Promise<void> {
    const { models, chats, choice } = this.options;
    const resolved = resolveModelName(body["model"]);
    if (resolved.kind === "cloud") {
      const offered = choice
        .groups()
        .some((group) => group.options.some((option) => option.value === resolved.selection));
      const model = offered ? choice.cloudModel(resolved.selection) : undefined;
      if (!model) throw noModel(resolved.name);
      await cloudChat(model, { format, body, signal, send: (line) => answer.send(line), errorText });
      return;
    }
    const { id, name } = resolved;
    if (format === "anthropic" && models.installedView(id)?.model.format === "mlx") {
      throw new ApiError(400, HANDLER_TEXTS.mlxMessages, "NOT_SUPPORTED");
    }
    await this.ensureRunning(id, name, this.jit, signal);
    if (chats.answeringOn(id)) throw new ApiError(409, ONE_AT_A_TIME_TEXT, "ONE_AT_A_TIME");
    models.chatProvider(id, true);
    answer.send({
      forward: {
        role: chatRole(id),
        path: format === "openai" ? "/v1/chat/completions" : "/v1/messages",
        body: thinkingSwitch(format, { ...body, model: id }),
      },
    });
  }

  // ---- pictures and videos ----------------------------------------------------------------------

  private async make(
    kind: "image" | "video",
    body: Record<string, unknown>,
    answer: Answer,
    signal: AbortSignal,
  ): Promise<void> {
    const prompt = body["prompt"];
    if (typeof prompt !== "string" || prompt.trim() === "") throw badRequest(HANDLER_TEXTS.noPrompt);
    const makers = this.options.makers;
    if (!makers) throw new ApiError(400, HANDLER_TEXTS.noMakers, "NOT_SUPPORTED");
    const asked = [...prompt].slice(0, PROMPT_LIMIT).join("");
    const progress = body["progress"] === true;
    if (progress) answer.send(ndjsonHead());
    try {
      const result =
        kind === "image"
          ? await this.picture(makers, asked, body, signal)
          : await this.video(makers, asked, body, signal);
      answer.send(progress ? ndjson(result) : { json: result });
    } catch (failure) {
      if (!progress) throw failure;
      const line = errorLine(failure);
      const { message, code } = "error" in line ? line.error : { message: errorText(failure), code: undefined };
      answer.send(ndjson({ error: message, code: code ?? "MEDIA_FAILED" }));
    }
  }

  private async picture(
    makers: LocalApiMakers,
    prompt: string,
    body: Record<string, unknown>,
    signal: AbortSignal,
  ): Promise<Record<string, unknown>> {
    const shape = typeof body["shape"] === "string" ? body["shape"] : undefined;
    const made = await makers.picture(prompt, shape, signal);
    const bytes = await this.readMade(makers.pictureFile(made.id), { images: [made.id], videos: [] });
    return {
      width: made.width,
      height: made.height,
      seed: made.seed,
      model: made.model,
      url: "data:image/png;base64," + this.options.base64(bytes),
    };
  }

  private async video(
    makers: LocalApiMakers,
    prompt: string,
    body: Record<string, unknown>,
    signal: AbortSignal,
  ): Promise<Record<string, unknown>> {
    const seconds = body["seconds"];
    const shape = body["shape"];
    const options: { seconds?: number; shape?: "portrait" | "landscape" } = {};
    if (typeof seconds === "number" && seconds > 0) options.seconds = Math.min(seconds, LONGEST_CLIP_SECONDS);
    if (shape === "portrait" || shape === "landscape") options.shape = shape;
    const made = await makers.clip(prompt, options, signal);
    const bytes = await this.readMade(makers.videoFile(made.id), { images: [], videos: [made.id] });
    return {
      width: made.width,
      height: made.height,
      frames: made.frames,
      fps: made.fps,
      seed: made.seed,
      model: made.model,
      url: "data:video/webm;base64," + this.options.base64(bytes),
    };
  }

  // Nothing made through the API stays in the app: the file goes once it was read (or failed to be).
  private async readMade(
    read: Promise<ArrayBuffer>,
    made: { images: string[]; videos: string[] },
  ): Promise<Uint8Array> {
    try {
      return new Uint8Array(await read);
    } finally {
      await this.options.makers?.deleteMade(made).catch(() => undefined);
    }
  }

  // ---- the assistant ----------------------------------------------------------------------------

  private async assistant(
    body: Record<string, unknown>,
    answer: Answer,
    signal: AbortSignal,
    setCancel: (stop: (() => void) | undefined) => void,
  ): Promise<void> {
    const calls = this.options.assistant;
    const call = calls ? check(body) : undefined;
    if (!calls || call === undefined) throw badRequest(HANDLER_TEXTS.notUnderstood);
    let headSent = false;
    const head = (): void => {
      if (headSent) return;
      headSent = true;
      answer.send(ndjsonHead());
    };
    try {
      if (call.call === "send" && typeof body["model"] === "string") {
        await this.chooseFor(call.chatId, body["model"], head, signal);
      }
      await calls.run(
        call,
        (line) => {
          head();
          answer.send({ data: line + "\n" });
        },
        setCancel,
      );
    } catch (failure) {
      if (!headSent) throw failure;
      const line = errorLine(failure);
      if ("error" in line) {
        const { message, code } = line.error;
        answer.send(ndjson(code === undefined ? { error: message } : { error: message, code }));
      }
      return;
    }
    if (!headSent) answer.send({ json: { ok: true } });
  }

  // Chooses the model named in a message's request for its chat. A model that loads first gets
  // the head before it starts, so that the client's connection hears from the app while it waits.
  private async chooseFor(chatId: string, model: string, head: () => void, signal: AbortSignal): Promise<void> {
    const { models, choice } = this.options;
    const resolved = resolveModelName(model);
    if (resolved.kind === "cloud") {
      if (!this.offered(resolved.selection)) throw noModel(resolved.name);
      choice.useFor(chatId, resolved.selection);
      return;
    }
    const { id, name } = resolved;
    if (this.jit && models.installedView(id) !== undefined && models.stateOf(id).status !== "ready") head();
    await this.ensureRunning(id, name, this.jit, signal);
    choice.useFor(chatId, `local:${id}`);
  }

  private offered(selection: string): boolean {
    return this.options.choice.groups().some((group) => group.options.some((option) => option.value === selection));
  }
}

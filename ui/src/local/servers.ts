// The half of the model manager that loads models into engine servers and keeps them within the
// computer's memory: slots with their states, starts that a later action overtakes, room made
// before a load, chat models paused while pictures are made, and the adapters through which chats
// use a loaded model. The downloads and the library build on it (downloads.ts, manager.ts).

import {
  LocalModelAdapter,
  isQwen3,
  readModelSettings,
  writeModelSettings,
  type MeasuredTiming,
  type ModelSettings,
} from "../chat";
import { errorText } from "../lib/errors";
import { Service } from "../lib/service";
import { readStored, removeStored, writeStored } from "../lib/storage";
import { localCommands, type LocalCommands, type MlxKind, type ServerInfo } from "./commands";
import { SPEECH_MODEL_ID } from "./diskUsage";
import { ENGINE_BUILD, engineAssets, type EngineBackend, type RuntimeProgress } from "./engine";
import { builtInModelList, type CatalogModel } from "./fit/catalog";
import {
  contextChoices,
  contextToUse,
  fitsBeside,
  memoryNeededGB,
  primaryMemoryGB,
  unsuitableReason,
  type Assessment,
  type ContextChoice,
} from "./fit/fit";
import type { HardwareProfile, Placement } from "./fit/hardwareTypes";
import { nextSpeedRecord, sameSpeeds, saveSpeeds } from "./fit/speeds";
import type { ModelSlotState } from "./modelStatus";

export const LAST_CHAT_MODEL_KEY = "vl.chat.last";

export const MANAGER_TEXTS = {
  hardwareLead: "Couldn't read this computer's hardware",
  noRoom:
    "There isn't room in memory for this model while other models are answering. Wait for an answer to finish (or stop it), then try again.",
  noRoomForPicture:
    "There isn't room in memory for this while other chats' models are answering. Wait for them to finish, then ask again.",
  pausing: "Pausing the chat model to make room in memory…",
} as const;

const DEFAULT_CONTEXT = 8192;
const SHARING_THRESHOLD = 0.6;

/** A slot's state; a ready slot also says how its server runs. */
export type SlotState =
  | Exclude<ModelSlotState, { status: "ready" }>
  | { status: "ready"; modelId: string; contextSize: number; vision: boolean; onCpu: boolean };

interface Slot {
  usedAt: number;
  state: SlotState;
  provider?: LocalModelAdapter | undefined;
}

export interface ModelServersOptions {
  commands?: LocalCommands;
  /** Milliseconds since 1970. */
  now?: () => number;
}

function role(modelId: string): string {
  return `chat-${modelId}`;
}

export function ignore(): void {
  // Used where a failure changes nothing for the user (see the callers).
}

export abstract class ModelServers extends Service {
  profile: HardwareProfile | undefined;
  backend: EngineBackend | undefined;
  mlxSupported = false;
  /** The last failure, as the pages show it. */
  error: string | undefined;
  readonly slots = new Map<string, Slot>();
  /** User actions (start, stop, removal) per model; a start is overtaken once its count moved. */
  readonly changeCounts = new Map<string, number>();
  readonly wanted = new Set<string>();
  /** Chat models taken out of memory for a picture or video, with their count at that time. */
  readonly paused = new Map<string, { model: CatalogModel; changes: number }>();
  resuming: Promise<void> | undefined;
  chatStarting: Promise<void> | undefined;
  stops = 0;
  settings: ModelSettings = readModelSettings();

  /** The local model of the chat in front. */
  focusId: () => string | undefined = () => undefined;
  /** The chat in front, whose prompt a freshly loaded model reads ahead. */
  warmChat: () => string | undefined = () => undefined;
  /** Whether a chat is answering on the model. */
  busyModel: (modelId: string) => boolean = () => false;
  /**
   * Whether a download belongs to a picture, video or speech model, which their own services follow.
   * The speech model is always one of them; the page sets the test for the picture and video models.
   */
  get mediaModel(): (modelId: string) => boolean {
    return (modelId) => modelId === SPEECH_MODEL_ID || this.otherMediaModel(modelId);
  }
  set mediaModel(test: (modelId: string) => boolean) {
    this.otherMediaModel = test;
  }
  private otherMediaModel: (modelId: string) => boolean = () => false;

  /** Every model the app knows of: the built-in catalogue, the models on disk and the hub's. */
  readonly known = new Map<string, CatalogModel>(builtInModelList().map((entry) => [entry.id, entry]));
  /** The library's assessments, of which a speed record keeps where the model ran. */
  assessments = new Map<string, Assessment>();

  protected readonly commands: LocalCommands;
  protected readonly now: () => number;

  constructor(options: ModelServersOptions = {}) {
    super();
    this.commands = options.commands ?? localCommands;
    this.now = options.now ?? Date.now;
  }

  /** Whether the model's vision add-on is complete on disk. */
  abstract hasVisionAddOn(entry: CatalogModel): boolean;

  /** Follows the backend's load and engine-install progress into the slots. */
  protected followServers(): Array<() => void> {
    return [
      this.commands.onLoad((progress) => {
        if (progress.role !== role(progress.modelId)) return;
        if (progress.stopped !== undefined) {
          this.serverStopped(progress.modelId, progress.stopped);
          return;
        }
        const slot = this.slots.get(progress.modelId);
        if (slot?.state.status !== "starting") return;
        slot.state = { ...slot.state, loadedBytes: progress.loadedBytes, totalBytes: progress.totalBytes };
        this.changed();
      }),
      this.commands.onRuntime((progress: RuntimeProgress) => {
        let moved = false;
        for (const slot of this.slots.values()) {
          if (slot.state.status !== "installing-engine") continue;
          slot.state = { ...slot.state, progress };
          moved = true;
        }
        if (moved) this.changed();
      }),
    ];
  }

  /** Takes over the chat servers that are already running, as after a reload of the page. */
  protected async adoptServers(): Promise<void> {
    for (const server of await this.commands.servers()) {
      if (server.role === role(server.modelId)) this.makeReady(server.modelId, server);
    }
  }

  // ---- slots -----------------------------------------------------------------------------------

  get hardwareReady(): boolean {
    return this.profile !== undefined && this.backend !== undefined;
  }

  /** The model of the chat in front, else the model used last. */
  get focused(): string | undefined {
    const id = this.focusId();
    if (id !== undefined) return id;
    return this.mostRecent();
  }

  private mostRecent(): string | undefined {
    let latest: [string, Slot] | undefined;
    for (const entry of this.slots) if (!latest || entry[1].usedAt >= latest[1].usedAt) latest = entry;
    return latest?.[0];
  }

  stateOf(modelId: string): SlotState {
    return this.slots.get(modelId)?.state ?? { status: "off", modelId };
  }

  get chat(): SlotState {
    const id = this.focused;
    return id === undefined ? { status: "off" } : this.stateOf(id);
  }

  get busy(): boolean {
    const status = this.chat.status;
    return status === "installing-engine" || status === "starting";
  }

  get loadedIds(): string[] {
    return [...this.slots.keys()];
  }

  get loadedGB(): number {
    return this.loadedIds.reduce((sum, id) => sum + this.slotMemory(id), 0);
  }

  /** The known entry of the model in front, when it has a slot. */
  get chatModel(): CatalogModel | undefined {
    const id = this.focused;
    return id !== undefined && this.slots.has(id) ? this.known.get(id) : undefined;
  }

  get chatContext(): number | undefined {
    const state = this.chat;
    return state.status === "ready" ? state.contextSize : undefined;
  }

  get chatPaused(): boolean {
    return this.paused.size > 0;
  }

  /** The adapter of a ready model; `touch` marks it as used now. */
  chatProvider(modelId: string | undefined = this.focused, touch = false): LocalModelAdapter | undefined {
    const id = modelId ?? this.mostRecent();
    const slot = id === undefined ? undefined : this.slots.get(id);
    if (slot?.state.status !== "ready" || !slot.provider) return undefined;
    if (touch) slot.usedAt = this.now();
    return slot.provider;
  }

  private changeCount(modelId: string): number {
    return this.changeCounts.get(modelId) ?? 0;
  }

  protected countChange(modelId: string): void {
    this.changeCounts.set(modelId, this.changeCount(modelId) + 1);
  }

  private setState(modelId: string, state: SlotState): void {
    const slot = this.slots.get(modelId);
    if (slot) {
      slot.state = state;
      if (state.status !== "ready") slot.provider = undefined;
    } else {
      this.slots.set(modelId, { usedAt: this.now(), state });
    }
    this.changed();
  }

  private slotMemory(modelId: string): number {
    const entry = this.known.get(modelId);
    const state = this.stateOf(modelId);
    if (!entry || state.status === "error") return 0;
    if (state.status === "ready") return memoryNeededGB(entry, state.contextSize, state.vision);
    return memoryNeededGB(entry, this.contextFor(entry), this.hasVisionAddOn(entry));
  }

  protected get useGpu(): boolean {
    return this.backend !== "cpu";
  }

  // ---- loading ---------------------------------------------------------------------------------

  /** Loads a model for chat, as the user asked. */
  async startChat(model: CatalogModel): Promise<void> {
    this.countChange(model.id);
    this.paused.delete(model.id);
    this.wanted.add(model.id);
    const launch = this.launch(model);
    this.chatStarting = launch;
    try {
      await launch;
    } finally {
      if (this.chatStarting === launch) this.chatStarting = undefined;
    }
  }

  private async launch(model: CatalogModel): Promise<void> {
    const profile = this.profile;
    const backend = this.backend;
    if (!profile || !backend || unsuitableReason(model) !== undefined) return;
    const id = model.id;
    const started = this.changeCount(id);
    const overtaken = () => this.changeCount(id) !== started;
    try {
      this.setState(id, { status: "installing-engine", modelId: id });
      const mlx = model.format === "mlx";
      const kind: MlxKind = model.capabilities?.includes("vision") ? "vision" : "text";
      if (mlx) await this.commands.ensureMlx(kind);
      else await this.commands.ensureRuntime(backend, engineAssets(backend, profile.os, profile.arch, ENGINE_BUILD));
      if (overtaken()) return;

      const addOn = !mlx && this.hasVisionAddOn(model) ? model.vision : undefined;
      const vision = mlx ? kind === "vision" : addOn !== undefined;
      this.setState(id, { status: "starting", modelId: id });
      const context = this.contextFor(model);
      await this.makeRoom(model, context, vision);
      if (overtaken()) return;

      const request = mlx
        ? { role: role(id), modelId: id, backend, contextSize: context, mlx: kind }
        : {
            role: role(id),
            modelId: id,
            backend,
            contextSize: context,
            ...(addOn ? { mmproj: addOn.file } : {}),
            speculate: isQwen3(model),
          };
      const server = await this.commands.startServer(request, mlx ? "config.json" : (model.files[0] ?? ""));
      if (overtaken()) {
        if (!this.wanted.has(id)) await this.commands.stopServer(role(id)).catch(ignore);
        return;
      }
      this.makeReady(id, { contextSize: context, vision, onCpu: server.onCpu });
      writeStored(LAST_CHAT_MODEL_KEY, id);
      const provider = this.slots.get(id)?.provider;
      const chatId = this.warmChat();
      if (provider && chatId !== undefined) void provider.warmUp(chatId);
    } catch (error) {
      if (overtaken()) return;
      this.setState(id, { status: "error", modelId: id, error: errorText(error) });
    }
  }

  /** Unloads the least recently used idle models until the model fits, or refuses. */
  private async makeRoom(model: CatalogModel, context: number, vision: boolean): Promise<void> {
    const profile = this.profile;
    if (!profile) return;
    const needed = memoryNeededGB(model, context, vision);
    const others = this.loadedIds.filter((id) => id !== model.id && this.stateOf(id).status !== "error");
    const fits = () =>
      fitsBeside(
        profile,
        this.useGpu,
        others.reduce((sum, id) => sum + this.slotMemory(id), 0),
        needed,
      );
    const candidates = others
      .filter((id) => !this.busyModel(id))
      .sort((a, b) => (this.slots.get(a)?.usedAt ?? 0) - (this.slots.get(b)?.usedAt ?? 0));
    const evicted: string[] = [];
    while (!fits() && candidates.length > 0) {
      const next = candidates.shift()!;
      others.splice(others.indexOf(next), 1);
      evicted.push(next);
    }
    if (others.length > 0 && !fits()) throw new Error(MANAGER_TEXTS.noRoom);
    await Promise.all(evicted.map((id) => (this.stateOf(id).status === "ready" ? this.unload(id) : this.stopChat(id))));
  }

  private makeReady(modelId: string, server: Pick<ServerInfo, "contextSize" | "vision" | "onCpu">): void {
    const entry = this.known.get(modelId);
    const { contextSize, vision, onCpu } = server;
    const state: SlotState = { status: "ready", modelId, contextSize, vision, onCpu };
    const provider = new LocalModelAdapter({
      id: modelId,
      label: entry?.name ?? modelId,
      contextTokens: contextSize,
      temperature: () => (this.settings.temperature === "model" ? undefined : this.settings.temperature),
      onStopped: (text) => this.serverStopped(modelId, text),
      onMeasured: (timing) => this.recordSpeed(modelId, timing),
      sharing: () => this.loadedIds.some((other) => other !== modelId && this.busyModel(other)),
      entry: entry ?? { id: modelId },
      api: this.commands,
    });
    const slot = this.slots.get(modelId);
    this.slots.set(modelId, { usedAt: slot?.usedAt ?? this.now(), state, provider });
    this.changed();
  }

  /** The server of a ready model died: its slot shows why. */
  serverStopped(modelId: string, text: string): void {
    const slot = this.slots.get(modelId);
    if (slot?.state.status !== "ready") return;
    slot.state = { status: "error", modelId, error: text.replace(/^Error: /, "") };
    slot.provider = undefined;
    this.changed();
  }

  private recordSpeed(modelId: string, timing: MeasuredTiming): void {
    const entry = this.known.get(modelId);
    const profile = this.profile;
    const state = this.stateOf(modelId);
    if (!entry || !profile) return;
    const onCpu = state.status === "ready" && state.onCpu;
    const placement: Placement = onCpu
      ? "cpu"
      : this.assessments.get(modelId)?.placement === "partial"
        ? "partial"
        : "gpu";
    const backend = entry.format === "mlx" ? "mlx" : (this.backend ?? "cpu");
    const benchmarks = profile.benchmarks ?? {};
    const stored = benchmarks[modelId];
    const next = nextSpeedRecord(stored, entry, { backend, placement }, timing, new Date(this.now()));
    if (!next || (stored && sameSpeeds(stored, next))) return;
    benchmarks[modelId] = next;
    profile.benchmarks = benchmarks;
    saveSpeeds(benchmarks);
  }

  // ---- stopping --------------------------------------------------------------------------------

  private async unload(modelId: string): Promise<void> {
    try {
      await this.commands.stopServer(role(modelId));
    } catch (error) {
      this.error = errorText(error);
    }
    this.slots.delete(modelId);
    this.changed();
  }

  /** Unloads a model as the user asked; without a model only forgets the paused ones. */
  async stopChat(modelId: string | undefined = this.focused): Promise<void> {
    if (modelId === undefined) {
      this.paused.clear();
      this.changed();
      return;
    }
    this.countChange(modelId);
    this.wanted.delete(modelId);
    await this.unload(modelId);
  }

  /** Unloads a model and forgets it as the one to load next. */
  async eject(modelId: string | undefined = this.focused): Promise<void> {
    if (modelId === undefined || readStored(LAST_CHAT_MODEL_KEY) === modelId) removeStored(LAST_CHAT_MODEL_KEY);
    await this.stopChat(modelId);
  }

  async stopAll(): Promise<void> {
    this.stops += 1;
    this.paused.clear();
    await Promise.all(this.loadedIds.map((id) => this.stopChat(id)));
  }

  /** Loads the chat model again, with the settings as they are now. */
  async reloadChat(): Promise<void> {
    const model = this.chatModel;
    if (!model || this.chat.status !== "ready") return;
    await this.stopChat(model.id);
    await this.startChat(model);
  }

  // ---- pictures and videos ---------------------------------------------------------------------

  /** Makes room for a picture or video model, pausing chat models that are not answering. */
  async freeMemoryFor(
    neededGB: number,
    onGpu: boolean,
    chatModelId: string | undefined,
    progress?: (text: string) => void,
  ): Promise<void> {
    const profile = this.profile;
    const fits = (loaded: number) => !profile || fitsBeside(profile, onGpu, loaded, neededGB);
    if (this.slots.size > 0 && !fits(this.loadedGB)) {
      progress?.(MANAGER_TEXTS.pausing);
      const ready = this.loadedIds
        .filter((id) => this.stateOf(id).status === "ready" && (id === chatModelId || !this.busyModel(id)))
        .sort((a, b) => (this.slots.get(a)?.usedAt ?? 0) - (this.slots.get(b)?.usedAt ?? 0));
      let remaining = this.loadedGB;
      const taken: string[] = [];
      for (const id of ready) {
        if (fits(remaining)) break;
        remaining -= this.slotMemory(id);
        taken.push(id);
      }
      for (const id of taken) {
        const model = this.known.get(id);
        if (model) this.paused.set(id, { model, changes: this.changeCount(id) });
      }
      await Promise.all(taken.map((id) => this.unload(id)));
    }
    if (!fits(this.loadedGB)) throw new Error(MANAGER_TEXTS.noRoomForPicture);
  }

  /** Loads the paused chat models again once no picture or video is being made. */
  settleChat(): Promise<void> {
    if (this.paused.size === 0) return this.resuming ?? Promise.resolve();
    const paused = [...this.paused.values()];
    this.paused.clear();
    const stops = this.stops;
    const resume = (async () => {
      // The image engine holds the memory the chat models need back; a failure to stop it only
      // means it was not running.
      await this.commands.stopImageServer().catch(ignore);
      for (const { model, changes } of paused) {
        if (this.stops !== stops) break;
        if (this.changeCount(model.id) !== changes) continue;
        this.wanted.add(model.id);
        await this.launch(model);
      }
    })();
    const tracked = resume.finally(() => {
      if (this.resuming === tracked) this.resuming = undefined;
      if (this.chatStarting === tracked) this.chatStarting = undefined;
      this.changed();
    });
    this.resuming = tracked;
    this.chatStarting = tracked;
    this.changed();
    return tracked;
  }

  // ---- contexts and settings -------------------------------------------------------------------

  contextSetting(modelId: string): "auto" | number {
    return this.settings.contexts[modelId] ?? "auto";
  }

  /** The context, in tokens, the model is started with. */
  contextFor(model: CatalogModel, setting: "auto" | number = this.contextSetting(model.id)): number {
    if (!this.profile) return DEFAULT_CONTEXT;
    return contextToUse(setting, model, this.profile, this.useGpu, this.hasVisionAddOn(model));
  }

  contextOptionsFor(model: CatalogModel): ContextChoice[] {
    if (!this.profile) return [];
    return contextChoices(model, this.profile, this.useGpu, this.hasVisionAddOn(model));
  }

  setContext(modelId: string, value: "auto" | number): void {
    const contexts = { ...this.settings.contexts };
    if (value === "auto") delete contexts[modelId];
    else contexts[modelId] = value;
    this.settings = { ...this.settings, contexts };
    writeModelSettings(this.settings);
    this.changed();
  }

  setSetting<Key extends keyof ModelSettings>(key: Key, value: ModelSettings[Key]): void {
    this.settings = { ...this.settings, [key]: value };
    writeModelSettings(this.settings);
    this.changed();
  }

  get memoryForModelsGB(): number {
    return this.profile ? primaryMemoryGB(this.profile, this.useGpu) : 0;
  }

  // ---- warnings --------------------------------------------------------------------------------

  protected nameOf(modelId: string): string {
    return this.known.get(modelId)?.name ?? "This model";
  }

  get chatWarning(): string | undefined {
    const id = this.focused;
    const state = this.chat;
    if (id === undefined || state.status !== "ready" || !state.onCpu) return undefined;
    return `${this.nameOf(id)} doesn't fully fit in this computer's graphics memory right now, so part of it runs on the processor: answers will be slow and the computer may lag. Close other apps and load it again, or choose a smaller model.`;
  }

  get sharingWarning(): string | undefined {
    const id = this.focused;
    const state = this.chat;
    const provider = this.chatProvider(id);
    if (id === undefined || state.status !== "ready" || !provider || !this.busyModel(id)) return undefined;
    const others = this.loadedIds.filter((other) => other !== id && this.busyModel(other));
    if (others.length === 0) return undefined;
    const live = provider.liveTokPerSec;
    const usual = this.profile?.benchmarks?.[id]?.tokPerSec || provider.writeTokPerSec;
    if (live === undefined || !usual || live > usual * SHARING_THRESHOLD) return undefined;
    const percent = Math.round((live / usual) * 100);
    const who = others.length === 1 ? `${this.nameOf(others[0]!)} is` : `${others.length} other models are`;
    const where = state.onCpu || this.backend === "cpu" ? "this computer's processor" : "this computer's GPU";
    return `${this.nameOf(id)} is writing at about ${percent}% of its usual speed: ${who} answering at the same time and sharing ${where}. For faster answers, let the other answer finish or stop it.`;
  }

  async restartWithVision(model: CatalogModel | undefined = this.chatModel): Promise<void> {
    if (!model || !this.hasVisionAddOn(model)) return;
    await this.stopChat(model.id);
    await this.startChat(model);
  }
}

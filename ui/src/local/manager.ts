// The page's single owner of the models on this computer. One half loads models into engine
// servers and keeps them within the computer's memory: slots with their states, starts that a
// later action overtakes, room made before a load, chat models paused while pictures are made,
// and the adapters through which chats use a loaded model. The other half knows which models
// exist, which are on disk or downloading, and which suit this computer best.

import {
  LocalModelAdapter,
  isQwen3,
  readModelSettings,
  waitUntilModelFree,
  writeModelSettings,
  type MeasuredTiming,
  type ModelSettings,
} from "../chat";
import { errorText } from "../lib/errors";
import { Service } from "../lib/service";
import { readStored, readStoredJson, removeStored, writeStored } from "../lib/storage";
import { builtInModelList, builtInModel, checkedCatalogEntry, type CatalogModel } from "./catalog";
import { localCommands, type LocalCommands, type MlxKind, type ScannedModel, type ServerInfo } from "./commands";
import type { DownloadProgress } from "./downloads";
import { ENGINE_BUILD, engineAssets, pickEngineBackend, type EngineBackend, type RuntimeProgress } from "./engine";
import {
  assessAll,
  contextChoices,
  contextToUse,
  fitsBeside,
  memoryNeededGB,
  primaryMemoryGB,
  rankForSpeed,
  unsuitableReason,
  type Assessment,
  type ContextChoice,
} from "./fit";
import { mapHardwareProbe } from "./hardware";
import type { HardwareProfile, Placement } from "./hardwareTypes";
import { HubClient, hubFileUrl, type HubClientOptions } from "./hubClient";
import { agentByName } from "./hubRecords";
import {
  addOnComplete,
  baseOfVision,
  isInstalled,
  libraryOrder,
  receivedBytes,
  recommendationOptions,
  SpeedMeter,
  unfinished,
  visionId,
  type ModelDownload,
  type ModelView,
} from "./library";
import type { ModelSlotState } from "./modelStatus";
import { repositoryViews, topRepositories, type RepoView, type RepoViews } from "./repoViews";
import { loadSpeeds, nextSpeedRecord, sameSpeeds, saveSpeeds } from "./speeds";

export const LAST_CHAT_MODEL_KEY = "vl.chat.last";
export const RESUME_DOWNLOADS_KEY = "vl.downloads.resume";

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

export type ImageSupport = "off" | "ready" | "no" | "restart" | "downloading" | "download";

export interface ModelManagerOptions {
  commands?: LocalCommands;
  hub?: HubClientOptions;
  /** Milliseconds since 1970. */
  now?: () => number;
}

function role(modelId: string): string {
  return `chat-${modelId}`;
}

function ignore(): void {
  // Used where a failure changes nothing for the user (see the callers).
}

export class ModelManager extends Service {
  // ---- loading and memory ---------------------------------------------------------------------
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
  /** Whether a download belongs to a picture, video or speech model, which their own services follow. */
  mediaModel: (modelId: string) => boolean = () => false;

  // ---- library, downloads and recommendations ------------------------------------------------
  readonly known = new Map<string, CatalogModel>(builtInModelList().map((entry) => [entry.id, entry]));
  onDisk = new Map<string, ScannedModel>();
  assessments = new Map<string, Assessment>();
  readonly downloads = new Map<string, ModelDownload>();
  readonly speeds = new Map<string, SpeedMeter>();
  readonly hf: HubClient;
  private eagerDone = false;
  private exploreCache: { version: number; views: RepoViews } | undefined;
  private toLoadCache: { version: number; view: ModelView | undefined } | undefined;

  private readonly commands: LocalCommands;
  private readonly now: () => number;
  private readonly stopListening: Array<() => void> = [];

  constructor(options: ModelManagerOptions = {}) {
    super();
    this.commands = options.commands ?? localCommands;
    this.now = options.now ?? Date.now;
    this.hf = new HubClient(() => this.changed(), options.hub);
  }

  protected override changed(): void {
    super.changed();
    this.requestTopDetails();
  }

  // ---- start-up --------------------------------------------------------------------------------

  async init(): Promise<void> {
    const commands = this.commands;
    this.stopListening.push(
      commands.onDownload((progress) => {
        if (!this.mediaModel(progress.modelId)) void this.downloadProgress(progress);
      }),
      commands.onLoad((progress) => {
        const slot = this.slots.get(progress.modelId);
        if (progress.role !== role(progress.modelId) || slot?.state.status !== "starting") return;
        slot.state = { ...slot.state, loadedBytes: progress.loadedBytes, totalBytes: progress.totalBytes };
        this.changed();
      }),
      commands.onRuntime((progress: RuntimeProgress) => {
        let moved = false;
        for (const slot of this.slots.values()) {
          if (slot.state.status !== "installing-engine") continue;
          slot.state = { ...slot.state, progress };
          moved = true;
        }
        if (moved) this.changed();
      }),
    );
    try {
      const profile = mapHardwareProbe(await commands.probe(), new Date(this.now()));
      profile.benchmarks = loadSpeeds();
      this.profile = profile;
      this.backend = pickEngineBackend(profile);
      if (profile.os === "darwin" && profile.arch === "arm64") {
        this.mlxSupported = await commands.mlxSupported().catch(() => false);
      }
      this.hf.mlx = this.mlxSupported;
      await this.rescan();
      void this.hf.loadList();
      for (const server of await commands.servers()) {
        if (server.role === role(server.modelId)) this.makeReady(server.modelId, server);
      }
    } catch (error) {
      this.error = errorText(error, MANAGER_TEXTS.hardwareLead);
    }
    this.changed();
  }

  /** Stops listening to the backend's events. */
  dispose(): void {
    for (const stop of this.stopListening.splice(0)) stop();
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

  private countChange(modelId: string): void {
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

  private get useGpu(): boolean {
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

  private nameOf(modelId: string): string {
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

  /** Whether the chat model can read pictures now, or what it takes. */
  get imageSupport(): ImageSupport {
    const state = this.chat;
    const model = this.chatModel;
    if (state.status !== "ready") return "off";
    if (!model) return "no";
    if (model.format === "mlx") return state.vision && model.capabilities?.includes("vision") ? "ready" : "no";
    if (!model.vision) return "no";
    if (state.vision) return "ready";
    if (this.hasVisionAddOn(model)) return "restart";
    if (this.visionDownload(model)) return "downloading";
    return "download";
  }

  async restartWithVision(model: CatalogModel | undefined = this.chatModel): Promise<void> {
    if (!model || !this.hasVisionAddOn(model)) return;
    await this.stopChat(model.id);
    await this.startChat(model);
  }

  // ---- the guard -------------------------------------------------------------------------------

  /** Runs a command: a success clears the error, a failure becomes it; either way no throw. */
  private async guard<T>(run: () => Promise<T>): Promise<T | undefined> {
    try {
      const value = await run();
      if (this.error !== undefined) {
        this.error = undefined;
        this.changed();
      }
      return value;
    } catch (error) {
      this.error = errorText(error);
      this.changed();
      return undefined;
    }
  }

  // ---- the models on disk ----------------------------------------------------------------------

  has(modelId: string): boolean {
    return this.installedView(modelId) !== undefined || this.slots.has(modelId);
  }

  modelById(modelId: string): CatalogModel | undefined {
    return this.known.get(modelId);
  }

  hasVisionAddOn(entry: CatalogModel): boolean {
    return addOnComplete(entry, this.onDisk.get(visionId(entry.id)));
  }

  visionDownload(entry: CatalogModel): ModelDownload | undefined {
    return this.downloads.get(visionId(entry.id));
  }

  get downloading(): boolean {
    return [...this.downloads.values()].some((download) => download.state === "downloading");
  }

  private isLocal(modelId: string): boolean {
    return this.onDisk.has(modelId) || this.downloads.has(modelId);
  }

  private installedIds(): string[] {
    return [...this.onDisk.keys()].filter((id) => isInstalled(this.known.get(id), this.onDisk.get(id)));
  }

  private options() {
    return recommendationOptions(this.installedIds(), this.useGpu);
  }

  async rescan(): Promise<void> {
    const scanned = await this.guard(() => this.commands.scan());
    if (scanned === undefined) return;
    this.onDisk = new Map(scanned.map((model) => [model.id, model]));

    for (const model of scanned) {
      if (baseOfVision(model.id) !== undefined) continue;
      const saved = checkedCatalogEntry(model.info);
      const entry = (saved?.id === model.id ? saved : undefined) ?? builtInModel(model.id) ?? this.known.get(model.id);
      if (!entry) continue;
      this.known.set(model.id, agentByName(entry.name, entry.repo) ? { ...entry, purpose: "agent" } : entry);
    }

    for (const model of scanned) {
      if (this.downloads.has(model.id)) continue;
      const base = baseOfVision(model.id);
      if (base !== undefined) {
        const addOn = this.known.get(base)?.vision;
        if (addOn && model.files.some((file) => file.partial)) {
          this.pausedDownload(model, addOn.sizeBytes);
        }
        continue;
      }
      const entry = this.known.get(model.id);
      if (entry && unfinished(entry, model)) this.pausedDownload(model, entry.sizeBytes);
    }

    const resume = readStoredJson(RESUME_DOWNLOADS_KEY);
    if (resume !== undefined) removeStored(RESUME_DOWNLOADS_KEY);
    if (Array.isArray(resume)) {
      for (const id of resume) {
        if (typeof id !== "string" || this.downloads.get(id)?.state !== "paused") continue;
        const base = baseOfVision(id);
        const entry = this.known.get(base ?? id);
        if (!entry) continue;
        void (base !== undefined ? this.downloadVision(entry) : this.download(entry));
      }
    }

    this.assess();
    this.changed();
  }

  private pausedDownload(model: ScannedModel, totalBytes: number): void {
    this.downloads.set(model.id, {
      modelId: model.id,
      state: "paused",
      receivedBytes: receivedBytes(model),
      totalBytes,
      speedBps: 0,
      error: null,
    });
  }

  private assess(): void {
    const profile = this.profile;
    if (!profile) return;
    const local = [...this.known.values()].filter((entry) => this.isLocal(entry.id));
    const options = this.options();
    const general = local.filter((entry) => entry.purpose === "general");
    const rest = local.filter((entry) => entry.purpose !== "general");
    this.assessments = new Map(
      [...assessAll(profile, general, options), ...assessAll(profile, rest, options)].map((assessment) => [
        assessment.modelId,
        assessment,
      ]),
    );
  }

  // ---- downloads -------------------------------------------------------------------------------

  async download(entry: CatalogModel): Promise<void> {
    try {
      await this.commands.saveInfo(entry.id, entry);
    } catch (error) {
      this.error = errorText(error);
      this.changed();
      return;
    }
    this.known.set(entry.id, entry);
    this.downloads.set(entry.id, {
      modelId: entry.id,
      state: "downloading",
      receivedBytes: this.downloads.get(entry.id)?.receivedBytes ?? 0,
      totalBytes: entry.sizeBytes,
      speedBps: 0,
      error: null,
    });
    this.changed();
    const several = entry.files.length > 1;
    await this.guard(() =>
      this.commands.download({
        modelId: entry.id,
        files: entry.files.map((name, index) => {
          const sha256 = entry.fileSha256?.[index];
          return {
            name,
            url: hubFileUrl(entry.repo, entry.paths?.[index] ?? name),
            sizeBytes: entry.fileSizes?.[index] ?? (several ? 0 : entry.sizeBytes),
            ...(sha256 ? { sha256 } : {}),
          };
        }),
        sha256: entry.sha256 ?? null,
      }),
    );
  }

  async downloadVision(entry: CatalogModel): Promise<void> {
    const addOn = entry.vision;
    if (!addOn) return;
    const id = visionId(entry.id);
    this.downloads.set(id, {
      modelId: id,
      state: "downloading",
      receivedBytes: 0,
      totalBytes: addOn.sizeBytes,
      speedBps: 0,
      error: null,
    });
    this.changed();
    await this.guard(() =>
      this.commands.download({
        modelId: id,
        files: [
          { name: addOn.file, url: hubFileUrl(entry.repo, addOn.path ?? addOn.file), sizeBytes: addOn.sizeBytes },
        ],
        sha256: addOn.sha256,
      }),
    );
  }

  async removeVision(entry: CatalogModel): Promise<void> {
    await this.guard(() => this.commands.remove(visionId(entry.id)));
    await this.rescan();
  }

  async pause(modelId: string): Promise<void> {
    await this.guard(() => this.commands.pause(modelId));
  }

  async cancel(modelId: string): Promise<void> {
    await this.guard(() => this.commands.cancel(modelId));
    this.downloads.delete(modelId);
    this.speeds.delete(modelId);
    await this.rescan();
  }

  async remove(modelId: string): Promise<void> {
    if (readStored(LAST_CHAT_MODEL_KEY) === modelId) removeStored(LAST_CHAT_MODEL_KEY);
    this.countChange(modelId);
    this.wanted.delete(modelId);
    this.slots.delete(modelId);
    this.changed();
    await this.guard(() => this.commands.remove(modelId));
    if (this.onDisk.has(visionId(modelId))) await this.guard(() => this.commands.remove(visionId(modelId)));
    await this.rescan();
  }

  /** Keeps the running downloads' ids, so that they carry on after the app restarts itself. */
  rememberDownloadsForRestart(): void {
    const ids = [...this.downloads.values()]
      .filter((download) => download.state === "downloading")
      .map((download) => download.modelId);
    if (ids.length > 0) writeStored(RESUME_DOWNLOADS_KEY, JSON.stringify(ids));
  }

  private meter(modelId: string): SpeedMeter {
    let meter = this.speeds.get(modelId);
    if (!meter) {
      meter = new SpeedMeter();
      this.speeds.set(modelId, meter);
    }
    return meter;
  }

  private async downloadProgress(progress: DownloadProgress): Promise<void> {
    const id = progress.modelId;
    const { state } = progress;
    if (state === "done" || state === "cancelled") {
      this.downloads.delete(id);
      this.speeds.delete(id);
      this.changed();
      const base = baseOfVision(id);
      const slot = base !== undefined ? this.stateOf(base) : undefined;
      const withoutVision = () => slot !== undefined && base !== undefined && this.readyWithoutVision(base);
      const restart = state === "done" && withoutVision();
      await this.rescan();
      if (restart && base !== undefined) {
        await waitUntilModelFree(base, new AbortController().signal).catch(ignore);
        const model = this.known.get(base);
        if (model && this.readyWithoutVision(base)) await this.restartWithVision(model);
      }
      return;
    }
    const speedBps = state === "downloading" ? this.meter(id).sample(progress.receivedBytes, this.now()) : 0;
    if (state !== "downloading") this.meter(id).reset();
    this.downloads.set(id, { ...progress, state, speedBps });
    this.changed();
  }

  private readyWithoutVision(modelId: string): boolean {
    const state = this.stateOf(modelId);
    return state.status === "ready" && !state.vision;
  }

  // ---- the library -----------------------------------------------------------------------------

  view(entry: CatalogModel, assessment: Assessment | undefined = this.assessments.get(entry.id)): ModelView {
    const scanned = this.onDisk.get(entry.id);
    return {
      model: entry,
      assessment,
      installed: isInstalled(entry, scanned),
      source: scanned?.source,
      download: this.downloads.get(entry.id),
    };
  }

  get library(): ModelView[] {
    return [...this.known.values()]
      .filter((entry) => entry.roles.includes("chat") && this.isLocal(entry.id))
      .map((entry) => this.view(entry))
      .sort(libraryOrder);
  }

  get installed(): ModelView[] {
    return this.library.filter((view) => view.installed);
  }

  installedView(modelId: string): ModelView | undefined {
    const entry = this.known.get(modelId);
    if (!entry || !entry.roles.includes("chat")) return undefined;
    const view = this.view(entry);
    return view.installed ? view : undefined;
  }

  private quickestInstalled(views: ModelView[]): ModelView | undefined {
    const profile = this.profile;
    if (!profile || views.length === 0) return undefined;
    const models = views.map((view) => view.model);
    const options = { ...this.options(), downloaded: true };
    const ranking = rankForSpeed(models, assessAll(profile, models, options), profile, options);
    const top = ranking.accurate[0] ?? ranking.quick[0];
    return top ? this.installedView(top.model.id) : undefined;
  }

  get suggestedToLoad(): ModelView | undefined {
    const best = this.bestForThisComputer;
    if (best?.installed) return best;
    const installed = this.installed;
    return (
      this.quickestInstalled(installed.filter((view) => (view.model.purpose ?? "general") === "general")) ??
      this.quickestInstalled(installed.filter((view) => view.model.purpose !== "agent"))
    );
  }

  /** The model to load when the user starts chatting: the one loaded last, else the suggestion. */
  get modelToLoad(): ModelView | undefined {
    if (this.toLoadCache?.version === this.version) return this.toLoadCache.view;
    const last = readStored(LAST_CHAT_MODEL_KEY);
    const lastView = last !== null ? this.installedView(last) : undefined;
    const view = lastView && lastView.assessment?.status !== "incompatible" ? lastView : this.suggestedToLoad;
    this.toLoadCache = { version: this.version, view };
    return view;
  }

  // ---- Hugging Face ----------------------------------------------------------------------------

  private repoViews(): RepoViews {
    if (this.exploreCache?.version === this.version) return this.exploreCache.views;
    const hf = this.hf;
    const ids = new Set<string>([...hf.list.map((repo) => repo.id), ...(hf.results ?? []).map((repo) => repo.id)]);
    for (const entry of this.known.values()) if (entry.hf !== undefined) ids.add(entry.repo);
    const repos = [...ids].flatMap((id) => hf.repo(id) ?? []);
    const views = repositoryViews({
      repos,
      listed: new Set(hf.list.map((repo) => repo.id)),
      shown: (hf.results ?? hf.list).map((repo) => repo.id),
      details: (id) => hf.detailsOf(id),
      known: this.known,
      isLocal: (id) => this.isLocal(id),
      view: (entry, assessment) => this.view(entry, assessment),
      profile: this.profile,
      options: this.options(),
    });
    this.exploreCache = { version: this.version, views };
    return views;
  }

  get explore(): RepoView[] {
    return this.repoViews().explore;
  }

  repoView(repoId: string): RepoView | undefined {
    return this.repoViews().byRepo.get(repoId);
  }

  get bestForThisComputer(): ModelView | undefined {
    return this.repoViews().best?.pick;
  }

  get bestRepoId(): string | undefined {
    return this.repoViews().best?.repo.id;
  }

  get fastestForThisComputer(): ModelView | undefined {
    const views = this.repoViews();
    return views.fastest && views.fastest !== views.best ? views.fastest.pick : undefined;
  }

  get fastestRepoId(): string | undefined {
    const views = this.repoViews();
    return views.fastest && views.fastest !== views.best ? views.fastest.repo.id : undefined;
  }

  loadDetails(repoId: string): Promise<unknown> {
    return this.hf.loadDetails(repoId);
  }

  async refreshList(force = false): Promise<void> {
    await this.hf.loadList(force);
    this.eagerDone = false;
    this.requestTopDetails();
  }

  // Once per list, the details of the repositories most likely to be recommended, so that the
  // recommendations rest on real versions rather than estimates.
  private requestTopDetails(): void {
    const profile = this.profile;
    if (this.eagerDone || !profile || this.hf.listState !== "ready") return;
    this.eagerDone = true;
    const repos = topRepositories(this.hf.list, (id) => this.hf.detailsOf(id) !== undefined, profile, this.options());
    for (const id of repos) void this.hf.loadDetails(id);
  }
}

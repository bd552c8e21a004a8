// The page's single owner of the models on this computer. It stands on two halves: servers.ts
// loads models into engine servers and keeps them within the computer's memory, downloads.ts knows
// which models are on disk or downloading. This part starts both, and knows which models exist
// and which suit this computer best: the library, the hub's repositories and the recommendations.

import { errorText } from "../lib/errors";
import { readStored } from "../lib/storage";
import { ModelDownloads } from "./downloads";
import { pickEngineBackend } from "./engine";
import type { CatalogModel } from "./fit/catalog";
import { assessAll, rankForSpeed, type Assessment } from "./fit/fit";
import { mapHardwareProbe } from "./fit/hardware";
import { loadSpeeds } from "./fit/speeds";
import { HubClient, type HubClientOptions } from "./hub/hubClient";
import { isInstalled, libraryOrder, type ModelView } from "./library";
import { repositoryViews, topRepositories, type RepoView, type RepoViews } from "./repoViews";
import { LAST_CHAT_MODEL_KEY, MANAGER_TEXTS, type ModelServersOptions } from "./servers";

export interface ModelManagerOptions extends ModelServersOptions {
  hub?: HubClientOptions;
}

export type ImageSupport = "off" | "ready" | "no" | "restart" | "downloading" | "download";

export class ModelManager extends ModelDownloads {
  readonly hf: HubClient;
  private eagerDone = false;
  private exploreCache: { version: number; views: RepoViews } | undefined;
  private toLoadCache: { version: number; view: ModelView | undefined } | undefined;
  private readonly stopListening: Array<() => void> = [];

  constructor(options: ModelManagerOptions = {}) {
    super(options);
    this.hf = new HubClient(() => this.changed(), options.hub);
  }

  protected override changed(): void {
    super.changed();
    this.requestTopDetails();
  }

  // ---- start-up --------------------------------------------------------------------------------

  async init(): Promise<void> {
    const commands = this.commands;
    this.stopListening.push(this.followDownloads(), ...this.followServers());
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
      await this.adoptServers();
    } catch (error) {
      this.error = errorText(error, MANAGER_TEXTS.hardwareLead);
    }
    this.changed();
  }

  /** Stops listening to the backend's events. */
  dispose(): void {
    for (const stop of this.stopListening.splice(0)) stop();
  }

  // ---- models ----------------------------------------------------------------------------------

  has(modelId: string): boolean {
    return this.installedView(modelId) !== undefined || this.slots.has(modelId);
  }

  modelById(modelId: string): CatalogModel | undefined {
    return this.known.get(modelId);
  }

  /** Whether the chat model can read pictures now, or what it takes. */
  get imageSupport(): ImageSupport {
    const state = this.chat;
    const model = this.chatModel;
    if (state.status !== "ready") return "off";
    if (!model) return "no";
    return this.imageSupportOf(model.id);
  }

  /**
   * Whether a model can read pictures: as it runs now, or, when it is not running, as it will once
   * started (it starts with its image add-on when the add-on is on disk). "off" for a model this
   * manager does not know.
   */
  imageSupportOf(modelId: string): ImageSupport {
    const model = this.known.get(modelId);
    if (!model) return "off";
    const state = this.stateOf(modelId);
    const running = state.status === "ready";
    const vision = running ? state.vision : true;
    if (model.format === "mlx") return vision && model.capabilities?.includes("vision") ? "ready" : "no";
    if (!model.vision) return "no";
    if (running ? state.vision : this.hasVisionAddOn(model)) return "ready";
    if (this.hasVisionAddOn(model)) return "restart";
    if (this.visionDownload(model)) return "downloading";
    return "download";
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

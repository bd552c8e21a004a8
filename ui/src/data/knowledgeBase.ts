// The knowledge base as the page holds it: the dataset list as the backend last gave it, each
// conversation's data scope, the import and the picture descriptions under way, and, for every chat
// answer, the data prompt and the data tools limited to that chat's scope. It is the only part of
// the page that calls the knowledge-base commands.

import { errorText } from "../lib/errors";
import { logPageError } from "../lib/shellActions";
import { Service } from "../lib/service";
import { datasetsInScope, emptyScope, isEmptyScope, scopeIds } from "./chatScope";
import type { DataAgent, DataAgentBackend, EarlierSource } from "./dataAgent";
import type { ChatKnowledge, ChatSources, DataNote, Dataset, SavedModel } from "./datasets";
import type { KnowledgeBaseStorage, FilePreview } from "./knowledgeStorage";
import type { PictureDescriber } from "./pictureDescriber";

export const NOT_IN_CHAT = "That document is not part of this chat";
const NO_DESCRIBER = "Pictures can only be described in the desktop app";
const NO_DESCRIPTION = "The model returned no description; try again or with another model";
const DATASET_GONE = "This dataset no longer exists";
const FORECAST_ROWS = 5000;

/** The ids a chat's tools may reach: whole datasets, and the tables and documents of the others. */
export interface ScopeIds {
  datasets: number[];
  tables: number[];
  documents: number[];
}

export interface RequestOptions {
  /** The answering model is a cloud model. */
  cloud: boolean;
  contextTokens?: number | undefined;
  /** Read at every tool call: whether the conversation holds outside content. */
  hasExternalContent: () => boolean;
  /** Passages cited earlier in the conversation. */
  earlier: readonly EarlierSource[];
}

/** What one answer gets from the knowledge base. */
export interface KnowledgeContext {
  prompt: string;
  tools?: DataAgent | undefined;
  /** The datasets used, with how many documents and tables each brings. */
  datasets: { id: number; name: string; documents: number; tables: number }[];
  /** Local-only datasets left out because a cloud model answers. */
  blocked: string[];
  documentsWhole?: boolean | undefined;
}

/** A note change shown in an answer, as the store undoes it. */
export interface NoteReceipt {
  kind?: unknown;
  id?: number | string | undefined;
  datasetId?: unknown;
  text?: unknown;
  before?: unknown;
  origin?: unknown;
  undone?: boolean | undefined;
  [key: string]: unknown;
}

interface Snapshot {
  key: string;
  prompt: string;
  whole: boolean;
}

// A chat's scope lives on in memory for this session when saving it fails; the next change saves it.
const SCOPE_NOT_SAVED = "saving a chat's knowledge scope failed";

export class KnowledgeBase extends Service implements ChatKnowledge {
  readonly storage: KnowledgeBaseStorage;
  readonly describer: PictureDescriber | undefined;
  /**
   * Why the knowledge base couldn't be listed, as a sentence for its page. A chat's scope that
   * couldn't be saved is not the page's: it is logged, and the chat keeps the scope meanwhile.
   */
  error: string | undefined;
  /** The import under way: the picked file's token and the rows written so far. */
  importing: { token: string; rows: number } | undefined;
  /** Pictures whose description is being made. */
  readonly describing = new Set<number>();
  /** Raised each time the list is fetched. */
  listVersion = 0;
  private cache: Dataset[] | undefined;
  private readonly selections = new Map<string, ChatSources>();
  private readonly snapshots = new Map<string, Snapshot>();
  // Conversations whose scope a view asked for, so that it is fetched once.
  private readonly asked = new Set<string>();

  constructor(storage: KnowledgeBaseStorage, describer?: PictureDescriber) {
    super();
    this.storage = storage;
    this.describer = describer;
    try {
      storage.onImportProgress((progress) => {
        if (!this.importing) return;
        this.importing = { token: progress.token, rows: progress.rows };
        this.changed();
      });
    } catch {
      // Without progress events an import still finishes; only its running count is missing.
    }
  }

  getVersion(): number {
    return this.version;
  }

  get datasets(): readonly Dataset[] {
    return this.cache ?? [];
  }

  get loaded(): boolean {
    return this.cache !== undefined;
  }

  dataset(id: number): Dataset | undefined {
    return this.cache?.find((dataset) => dataset.id === id);
  }

  async load(): Promise<readonly Dataset[]> {
    if (!this.cache) await this.refresh();
    return this.datasets;
  }

  async refresh(): Promise<void> {
    await this.guard(async () => {
      this.cache = await this.storage.list();
      this.listVersion += 1;
    });
  }

  // ---- conversation scope ---------------------------------------------------------------------

  async selection(conversationId: string): Promise<ChatSources> {
    const cached = this.selections.get(conversationId);
    if (cached) return cached;
    let fetched: ChatSources;
    try {
      fetched = await this.storage.chatSources(conversationId);
    } catch {
      return this.selections.get(conversationId) ?? emptyScope();
    }
    // A scope set while this one was being fetched is newer.
    const meanwhile = this.selections.get(conversationId);
    if (meanwhile) return meanwhile;
    this.selections.set(conversationId, fetched);
    this.changed();
    return fetched;
  }

  selectionNow(conversationId: string): ChatSources | undefined {
    return this.selections.get(conversationId);
  }

  async setSelection(conversationId: string, scope: ChatSources): Promise<void> {
    this.selections.set(conversationId, scope);
    this.changed();
    await this.storage
      .setChatSources(conversationId, scope)
      .catch((failure: unknown) => logPageError(SCOPE_NOT_SAVED, failure));
  }

  async forgetChat(conversationId: string): Promise<void> {
    this.selections.delete(conversationId);
    this.snapshots.delete(conversationId);
    await this.storage
      .setChatSources(conversationId, emptyScope())
      .catch((failure: unknown) => logPageError(SCOPE_NOT_SAVED, failure));
  }

  async pruneChats(keep: readonly string[]): Promise<void> {
    for (const id of [...this.selections.keys()]) if (!keep.includes(id)) this.selections.delete(id);
    try {
      await this.storage.pruneChats([...keep]);
    } catch {
      // Pruning only tidies scopes of deleted chats; the next start tries again.
    }
  }

  /** The scope as a view shows it: the cached one, or the empty scope while it is fetched. */
  scope(chatId: string): ChatSources {
    const cached = this.selections.get(chatId);
    if (cached) return cached;
    if (!this.asked.has(chatId)) {
      this.asked.add(chatId);
      void this.selection(chatId).finally(() => this.asked.delete(chatId));
    }
    return emptyScope();
  }

  setScope(chatId: string, scope: ChatSources): void {
    void this.setSelection(chatId, scope);
  }

  // ---- one answer's context -------------------------------------------------------------------

  // The data tools' code, with the prompts and the models, loads with the first answer that uses
  // a dataset, not with the page.
  async forRequest(conversationId: string, options: RequestOptions): Promise<KnowledgeContext | undefined> {
    const scope = await this.selection(conversationId);
    if (isEmptyScope(scope)) return undefined;
    const inScope = datasetsInScope(scope, await this.load());
    if (inScope.length === 0) return undefined;
    const blocked = options.cloud ? inScope.filter((dataset) => dataset.localOnly).map((dataset) => dataset.name) : [];
    const used = options.cloud ? inScope.filter((dataset) => !dataset.localOnly) : inScope;
    if (used.length === 0) return blocked.length > 0 ? { prompt: "", datasets: [], blocked } : undefined;

    const ids = scopeIds(scope, used);
    const [{ DataAgent }, { dataPrompt, fittedDescription, passagesPerRead }] = await Promise.all([
      import("./dataAgent"),
      import("./dataPrompt"),
    ]);
    const key = [this.listVersion, options.contextTokens ?? 0, JSON.stringify(ids)].join(":");
    let snapshot = this.snapshots.get(conversationId);
    if (snapshot?.key !== key) {
      const documents = await this.pinnedText(used, options.contextTokens);
      snapshot = { key, prompt: dataPrompt(fittedDescription(used), documents.block), whole: documents.whole };
      this.snapshots.set(conversationId, snapshot);
    }
    const tools = new DataAgent({
      backend: this.backend(
        scope,
        used.map((dataset) => dataset.id),
        ids,
      ),
      hasExternalContent: options.hasExternalContent,
      readPassages: passagesPerRead(options.contextTokens),
      earlier: options.earlier,
    });
    return {
      prompt: snapshot.prompt,
      tools,
      datasets: used.map((dataset) => ({
        id: dataset.id,
        name: dataset.name,
        documents: dataset.documents.length,
        tables: dataset.tables.length,
      })),
      blocked,
      documentsWhole: snapshot.whole,
    };
  }

  /** The text of the datasets' documents: all of them when they fit whole, else the pinned ones. */
  async pinnedText(
    datasets: readonly Dataset[],
    contextTokens: number | undefined,
  ): Promise<{ block: string; whole: boolean }> {
    const { documentsBlock } = await import("./dataPrompt");
    const block = await documentsBlock(datasets, contextTokens, (documentId, from, limit) =>
      this.storage.readDocument(documentId, from, limit),
    );
    return { block: block.text, whole: block.whole };
  }

  /** What the data tools of one answer work through: only the chat's datasets, tables and documents. */
  backend(scope: ChatSources, datasetIds: readonly number[], ids: ScopeIds): DataAgentBackend {
    const datasets = (): Dataset[] =>
      datasetsInScope(scope, this.datasets).filter((dataset) => datasetIds.includes(dataset.id));
    return {
      datasets,
      query: (sql, maxRows) => this.storage.query(sql, ids.datasets, maxRows, ids.tables),
      search: (terms, limit) => this.storage.search(terms, ids.datasets, limit, ids.documents),
      read: async (documentId, from, limit) => {
        const held = datasets().some((dataset) => dataset.documents.some((document) => document.id === documentId));
        if (!held) throw new Error(NOT_IN_CHAT);
        return this.storage.readDocument(documentId, from, limit);
      },
      addNote: async (datasetId, text) => {
        const note = await this.storage.addNote(datasetId, text, "model");
        this.changeDataset(datasetId, (dataset) => ({ ...dataset, notes: [...dataset.notes, note] }));
        return note;
      },
      updateNote: async (id, text) => {
        const note = await this.storage.updateNote(id, text);
        this.changeNotes((notes) => notes.map((kept) => (kept.id === id ? note : kept)));
        return note;
      },
      removeNote: async (id) => {
        await this.storage.removeNote(id);
        this.changeNotes((notes) => notes.filter((kept) => kept.id !== id));
      },
      saveModel: async (model) => {
        const saved = await this.storage.saveModel(model);
        this.keepModel(saved);
        return saved;
      },
      now: () => new Date(),
    };
  }

  // ---- adding files ---------------------------------------------------------------------------

  pick(): Promise<FilePreview[]> {
    return this.storage.pick();
  }

  previewAttachment(id: string, name: string): Promise<FilePreview> {
    return this.storage.previewAttachment(id, name);
  }

  async cancelPreviews(tokens: string[]): Promise<void> {
    try {
      await this.storage.forgetPending(tokens);
    } catch {
      // The backend drops forgotten previews when the app quits.
    }
  }

  async import(token: string, into: number | null, name: string, sheets: unknown): Promise<Dataset> {
    this.importing = { token, rows: 0 };
    this.changed();
    try {
      const dataset = await this.storage.import(token, into, name, sheets);
      await this.refresh();
      if (this.describer && this.describer.unavailable() === undefined) {
        for (const document of dataset.documents) {
          if (document.kind === "image" && !document.described) void this.describe(document.id).catch(() => {});
        }
      }
      return dataset;
    } finally {
      this.importing = undefined;
      this.changed();
    }
  }

  // ---- pictures -------------------------------------------------------------------------------

  async describe(documentId: number): Promise<void> {
    if (!this.describer) throw new Error(NO_DESCRIBER);
    const why = this.describer.unavailable();
    if (why !== undefined) throw new Error(why);
    if (this.describing.has(documentId)) return;
    this.describing.add(documentId);
    this.changed();
    try {
      const picture = await this.storage.image(documentId);
      const text = (await this.describer.describe(picture)).trim();
      if (text === "") throw new Error(NO_DESCRIPTION);
      await this.storage.setDocumentText(documentId, text);
      await this.refresh();
    } finally {
      this.describing.delete(documentId);
      this.changed();
    }
  }

  image(documentId: number): Promise<string> {
    return this.storage.image(documentId);
  }

  // ---- edits ----------------------------------------------------------------------------------

  removeDocument(documentId: number): Promise<void> {
    return this.edit(() => this.storage.removeDocument(documentId));
  }

  rename(id: number, name: string): Promise<void> {
    return this.edit(() => this.storage.rename(id, name));
  }

  setDocumentPinned(documentId: number, on: boolean): Promise<void> {
    return this.edit(() => this.storage.setDocumentPinned(documentId, on));
  }

  setLocalOnly(id: number, on: boolean): Promise<void> {
    return this.edit(() => this.storage.setLocalOnly(id, on));
  }

  async remove(id: number): Promise<void> {
    await this.edit(() => this.storage.remove(id));
    for (const [conversationId, scope] of this.selections) {
      if (scope.datasets.includes(id)) {
        this.selections.set(conversationId, { ...scope, datasets: scope.datasets.filter((kept) => kept !== id) });
      }
    }
    this.changed();
  }

  removeTable(tableId: number): Promise<void> {
    return this.edit(() => this.storage.removeTable(tableId));
  }

  describeColumn(tableId: number, position: number, text: string): Promise<void> {
    const description = text.trim();
    return this.edit(() => this.storage.describeColumn(tableId, position, description === "" ? null : description));
  }

  addNote(datasetId: number, text: string): Promise<void> {
    return this.edit(() => this.storage.addNote(datasetId, text, "user"));
  }

  updateNote(id: number, text: string): Promise<void> {
    return this.edit(() => this.storage.updateNote(id, text));
  }

  removeNote(id: number): Promise<void> {
    return this.edit(() => this.storage.removeNote(id));
  }

  removeModel(id: number): Promise<void> {
    return this.edit(() => this.storage.removeModel(id));
  }

  /** Makes a kept forecast or model again on the dataset's current data. */
  async retrain(model: SavedModel): Promise<SavedModel> {
    const dataset = this.dataset(model.datasetId);
    if (!dataset) throw new Error(DATASET_GONE);
    const query = (sql: string, maxRows: number) => this.storage.query(sql, [dataset.id], maxRows);
    let saved: SavedModel;
    if (model.kind === "forecast") {
      const [{ forecast }, { readForecastSpec, savedForecast }] = await Promise.all([
        import("./forecast"),
        import("./forecastChart"),
      ]);
      const spec = readForecastSpec(model.spec);
      const result = await query(spec.sql, FORECAST_ROWS);
      const made = forecast(result.rows, spec.horizon, new Date());
      saved = await this.storage.saveModel({
        datasetId: dataset.id,
        name: model.name,
        ...savedForecast(model.target, spec.sql, spec.horizon, made),
      });
    } else {
      const spec = (typeof model.spec === "object" && model.spec !== null ? model.spec : {}) as Record<string, unknown>;
      const tableName = typeof spec.table === "string" ? spec.table : "";
      const table = dataset.tables.find((one) => one.name === tableName);
      if (!table) throw new Error(`The table ${tableName} is no longer in “${dataset.name}”`);
      const [{ readPredictor }, { savedPredictor, trainingQuery, trainModel, MAX_TRAINING_ROWS }] = await Promise.all([
        import("./predictor"),
        import("./trainModel"),
      ]);
      const predictor = readPredictor(spec.predictor);
      const ignore = Array.isArray(spec.ignore) ? spec.ignore.filter((value) => typeof value === "string") : [];
      const sql = trainingQuery(table.name, table.columns, predictor.target);
      const result = await query(sql, MAX_TRAINING_ROWS);
      const trained = trainModel({
        columns: result.columns,
        kinds: Object.fromEntries(table.columns.map((column) => [column.name, column.kind])),
        rows: result.rows,
        target: predictor.target,
        ignore,
        ...(predictor.positive !== undefined ? { positive: predictor.positive } : {}),
        features: predictor.features.map((feature) => feature.col),
      });
      saved = await this.storage.saveModel({
        datasetId: dataset.id,
        name: model.name,
        ...savedPredictor(table.name, ignore, trained),
      });
    }
    await this.refresh();
    return saved;
  }

  /** Undoes a note change an answer shows; answers the change marked undone. */
  async undoNote(receipt: NoteReceipt): Promise<NoteReceipt> {
    const id = Number(receipt.id);
    const text = typeof receipt.text === "string" ? receipt.text : "";
    if (receipt.kind === "saved") {
      await this.storage.removeNote(id);
      this.changeNotes((notes) => notes.filter((kept) => kept.id !== id));
      return { ...receipt, undone: true };
    }
    if (receipt.kind === "updated") {
      const before = typeof receipt.before === "string" ? receipt.before : text;
      const note = await this.storage.updateNote(id, before);
      this.changeNotes((notes) => notes.map((kept) => (kept.id === id ? note : kept)));
      return { ...receipt, undone: true };
    }
    const origin = receipt.origin === "user" ? "user" : "model";
    const note = await this.storage.addNote(Number(receipt.datasetId), text, origin, id);
    this.changeDataset(note.datasetId, (dataset) => ({ ...dataset, notes: [...dataset.notes, note] }));
    return { ...receipt, id: note.id, undone: true };
  }

  // ---- inside ---------------------------------------------------------------------------------

  private async guard(operation: () => Promise<unknown>): Promise<void> {
    try {
      await operation();
      this.error = undefined;
    } catch (failure) {
      this.error = errorText(failure);
    }
    this.changed();
  }

  private async edit(perform: () => Promise<unknown>): Promise<void> {
    await perform();
    await this.refresh();
  }

  private changeDataset(id: number, change: (dataset: Dataset) => Dataset): void {
    if (!this.cache) return;
    this.cache = this.cache.map((dataset) => (dataset.id === id ? change(dataset) : dataset));
    this.changed();
  }

  private changeNotes(change: (notes: DataNote[]) => DataNote[]): void {
    if (!this.cache) return;
    this.cache = this.cache.map((dataset) => ({ ...dataset, notes: change(dataset.notes) }));
    this.changed();
  }

  private keepModel(saved: SavedModel): void {
    this.changeDataset(saved.datasetId, (dataset) => ({
      ...dataset,
      models: [saved, ...dataset.models.filter((model) => model.name !== saved.name)],
    }));
  }
}

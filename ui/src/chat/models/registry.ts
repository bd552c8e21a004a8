// The registry of the models a chat can use: the user's cloud connections with their model lists,
// the model picked for new chats and the model pinned to each chat. It answers which adapter
// answers a chat: a cloud model's adapter, or the local model manager's.

import { errorSentence } from "../../lib/errors";
import { readStoredJson, readStored, writeStored } from "../../lib/storage";
import { Service } from "../../lib/service";
import { CloudModelAdapter } from "./adapter";
import { filterModels, providerName } from "./catalogue";
import { cloudApi, type CloudApi, type ConnectionRecord } from "./cloudApi";
import { isObject } from "./json";
import {
  emptySettings,
  type CloudModel,
  type Connection,
  type ConnectionKind,
  type ConnectionSettings,
  type ModelAdapter,
} from "./types";

export const SELECTED_MODEL_KEY = "vl.selectedModel";
export const CHAT_MODELS_KEY = "vl.chat.models";

/** The selection that leaves the choice to the local model manager. */
export const LOCAL = "local";
const LOCAL_PREFIX = "local:";
const STORED_SELECTION = /^[a-z0-9-]+:.+/;
// The backend words its own failures; the pages show its sentence whole, or this one without it.
const SOMETHING_WENT_WRONG = "Something went wrong.";

/** What the registry needs of the local model manager. */
export interface LocalModels {
  has(modelId: string): boolean;
  /** The model the manager would load for a chat. */
  readonly modelToLoad: { id: string } | undefined;
  chatProvider(modelId?: string, pin?: boolean): ModelAdapter | undefined;
}

/** A connection to save: its id when it exists, and what changes. */
export type SaveRecord = {
  id?: string | undefined;
  kind: ConnectionKind;
  name?: string | undefined;
  settings?: ConnectionSettings | undefined;
};

export type ModelGroup = {
  connectionId: string;
  kind: ConnectionKind;
  name: string;
  options: { value: string; label: string }[];
};

/** The key under which the registry keeps the state of a connection that is not saved yet. */
export function newKey(kind: ConnectionKind): string {
  return `new:${kind}`;
}

function readPicked(): string {
  const stored = readStored(SELECTED_MODEL_KEY);
  return stored !== null && (stored === LOCAL || STORED_SELECTION.test(stored)) ? stored : LOCAL;
}

function readPerChat(): Record<string, string> {
  const stored = readStoredJson(CHAT_MODELS_KEY);
  const perChat: Record<string, string> = {};
  if (!isObject(stored)) return perChat;
  for (const [chatId, selection] of Object.entries(stored)) {
    if (typeof selection === "string") perChat[chatId] = selection;
  }
  return perChat;
}

// The connection id and model id of a cloud selection; the first ":" divides them.
function splitSelection(selection: string): { connectionId: string; modelId: string } | undefined {
  if (selection === LOCAL || selection.startsWith(LOCAL_PREFIX)) return undefined;
  const colon = selection.indexOf(":");
  if (colon < 0) return undefined;
  return { connectionId: selection.slice(0, colon), modelId: selection.slice(colon + 1) };
}

export class ModelRegistry extends Service {
  connections: Connection[] = [];
  /** Connection id → its models that can chat. */
  models: Record<string, CloudModel[]> = {};
  /** Connection id, or "new:" and the kind while a new one is saved → the last failure. */
  errors: Record<string, string> = {};
  /** The connection id (or "new:" and the kind) being saved. */
  saving: string | undefined;
  /** The selection for new chats. */
  picked: string;
  /** Chat id → the selection pinned to that chat. */
  perChat: Record<string, string>;
  activeChat: () => string | undefined = () => undefined;
  onHostedFailed: () => void = () => undefined;

  private readonly cache = new Map<string, CloudModelAdapter>();

  constructor(
    readonly local: LocalModels,
    private readonly api: CloudApi = cloudApi,
  ) {
    super();
    this.picked = readPicked();
    this.perChat = readPerChat();
  }

  /** Reads the connections, then lists the models of every usable one. */
  async init(): Promise<void> {
    try {
      this.connections = await this.api.connections();
    } catch {
      // Without the backend's list there is nothing to offer; the local models still work.
      this.connections = [];
    }
    this.changed();
    await Promise.all(this.usable().map((connection) => this.loadModels(connection.id)));
  }

  /** The connections whose models are offered: those with a key, and servers that need none. */
  usable(): Connection[] {
    return this.connections.filter(
      (connection) => connection.hasKey || (connection.kind === "custom" && connection.settings.baseUrl !== ""),
    );
  }

  connection(id: string): Connection | undefined {
    return this.connections.find((connection) => connection.id === id);
  }

  selectionFor(chatId: string | undefined): string {
    return (chatId !== undefined ? this.perChat[chatId] : undefined) ?? this.picked;
  }

  get selected(): string {
    return this.selectionFor(this.activeChat());
  }

  get isCloud(): boolean {
    return this.cloudModel(this.selected) !== undefined;
  }

  localIdFor(chatId: string | undefined = this.activeChat()): string | undefined {
    const selection = this.selectionFor(chatId);
    if (selection.startsWith(LOCAL_PREFIX)) {
      const modelId = selection.slice(LOCAL_PREFIX.length);
      if (modelId !== "" && this.local.has(modelId)) return modelId;
    } else if (this.cloudModel(selection)) {
      return undefined;
    }
    return this.local.modelToLoad?.id;
  }

  current(chatId: string | undefined = this.activeChat(), pin = false): ModelAdapter | undefined {
    return this.cloudModel(this.selectionFor(chatId)) ?? this.local.chatProvider(this.localIdFor(chatId), pin);
  }

  /** The chat's model for a turn, pinning the choice to the chat when it has none yet. */
  forChat(chatId: string): ModelAdapter | undefined {
    if (this.perChat[chatId] === undefined) {
      const localId = this.localIdFor(chatId);
      const selection = this.cloudModel(this.picked) || localId === undefined ? this.picked : LOCAL_PREFIX + localId;
      this.perChat[chatId] = selection;
      this.savePerChat();
    }
    return this.current(chatId, true);
  }

  forgetChat(chatId: string): void {
    if (this.perChat[chatId] === undefined) return;
    delete this.perChat[chatId];
    this.savePerChat();
  }

  groups(): ModelGroup[] {
    return this.usable().flatMap((connection) => {
      const models = this.models[connection.id];
      const loadedEmpty = models !== undefined && models.length === 0 && this.errors[connection.id] === undefined;
      // Hosted models come with the account; an account without any shows no empty group.
      if (connection.kind === "hosted" && loadedEmpty) return [];
      return [
        {
          connectionId: connection.id,
          kind: connection.kind,
          name: connection.name,
          options: (models ?? []).map((model) => ({ value: `${connection.id}:${model.id}`, label: model.name })),
        },
      ];
    });
  }

  select(selection: string, forActive = true): void {
    this.picked = selection;
    writeStored(SELECTED_MODEL_KEY, selection);
    const chatId = forActive ? this.activeChat() : undefined;
    if (chatId !== undefined) {
      this.perChat[chatId] = selection;
      this.savePerChat();
    }
    this.changed();
  }

  useFor(chatId: string, selection: string): void {
    this.perChat[chatId] = selection;
    this.savePerChat();
    this.changed();
  }

  /** Saves a connection with its key; the saved id, or undefined with the failure in errors. */
  async save(record: SaveRecord, secret: string | null): Promise<string | undefined> {
    const key = record.id || newKey(record.kind);
    const existing = record.id ? this.connection(record.id) : undefined;
    this.saving = key;
    delete this.errors[key];
    this.changed();
    try {
      const toSave: ConnectionRecord = {
        id: record.id ?? "",
        kind: record.kind,
        name: record.name ?? existing?.name ?? providerName(record.kind),
        settings: record.settings ?? existing?.settings ?? emptySettings(),
      };
      const saved = await this.api.save(toSave, secret);
      const connection = saved.connection;
      const index = this.connections.findIndex((entry) => entry.id === connection.id);
      if (index >= 0) this.connections[index] = connection;
      else this.connections.push(connection);
      this.models[connection.id] = filterModels(connection.kind, saved.models);
      delete this.errors[connection.id];
      this.dropAdapters(connection.id);
      return connection.id;
    } catch (failure) {
      this.errors[key] = errorSentence(failure, SOMETHING_WENT_WRONG);
      return undefined;
    } finally {
      this.saving = undefined;
      this.changed();
    }
  }

  /** Removes a connection (a built-in one only loses its key). */
  async remove(id: string): Promise<void> {
    try {
      await this.api.remove(id);
      const connection = this.connection(id);
      // A built-in connection (its id is its kind) always exists; it only loses its key.
      if (connection && connection.id === connection.kind) {
        this.connections = this.connections.map((entry) => (entry.id === id ? { ...entry, hasKey: false } : entry));
      } else {
        this.connections = this.connections.filter((entry) => entry.id !== id);
      }
      delete this.models[id];
      delete this.errors[id];
      this.dropAdapters(id);
      if (splitSelection(this.picked)?.connectionId === id) this.select(LOCAL, false);
    } catch (failure) {
      this.errors[id] = errorSentence(failure, SOMETHING_WENT_WRONG);
    }
    this.changed();
  }

  /** Lists a connection's models again. */
  async loadModels(id: string): Promise<void> {
    const connection = this.connection(id);
    if (!connection) return;
    try {
      const models = await this.api.models(id);
      this.models[id] = filterModels(connection.kind, models);
      delete this.errors[id];
      this.dropAdapters(id);
    } catch (failure) {
      this.errors[id] = errorSentence(failure, SOMETHING_WENT_WRONG);
      if (connection.kind === "hosted") this.onHostedFailed();
    }
    this.changed();
  }

  /**
   * The adapter of a cloud selection whose connection is usable; adapters are kept per selection
   * until the connection is saved or listed again.
   */
  cloudModel(selection: string): CloudModelAdapter | undefined {
    const parts = splitSelection(selection);
    if (!parts) return undefined;
    const connection = this.usable().find((entry) => entry.id === parts.connectionId);
    if (!connection) return undefined;
    const cached = this.cache.get(selection);
    if (cached) return cached;
    const model = this.models[connection.id]?.find((entry) => entry.id === parts.modelId) ?? {
      id: parts.modelId,
      name: parts.modelId,
    };
    const adapter = new CloudModelAdapter(connection, model, this.api);
    this.cache.set(selection, adapter);
    return adapter;
  }

  private dropAdapters(connectionId: string): void {
    for (const selection of [...this.cache.keys()]) {
      if (splitSelection(selection)?.connectionId === connectionId) this.cache.delete(selection);
    }
  }

  private savePerChat(): void {
    writeStored(CHAT_MODELS_KEY, JSON.stringify(this.perChat));
  }
}

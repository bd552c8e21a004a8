// The backend's cloud commands, one call each.

import { Channel, invoke } from "../../bridge";
import type { CloudModel, Connection, ConnectionKind, ConnectionSettings } from "./types";

/** A connection as the page sends it to be saved: without the key flag, which the backend owns. */
export type ConnectionRecord = { id: string; kind: ConnectionKind; name: string; settings: ConnectionSettings };

export type SavedConnection = { connection: Connection; models: CloudModel[] };

export interface CloudApi {
  connections(): Promise<Connection[]>;
  save(connection: ConnectionRecord, secret: string | null): Promise<SavedConnection>;
  remove(id: string): Promise<void>;
  models(id: string): Promise<CloudModel[]>;
  /** Streams one answer; each relayed piece of text goes to onMessage. Resolves when it ended. */
  chat(
    requestId: string,
    connectionId: string,
    model: string,
    body: unknown,
    onMessage: (text: string) => void,
    ollama?: boolean,
  ): Promise<void>;
  cancelChat(requestId: string): Promise<void>;
}

export const cloudApi: CloudApi = {
  connections: () => invoke<Connection[]>("cloud_connections"),
  save: (connection, secret) => invoke<SavedConnection>("cloud_connection_save", { connection, secret }),
  remove: async (id) => {
    await invoke("cloud_connection_delete", { id });
  },
  models: (id) => invoke<CloudModel[]>("cloud_models", { id }),
  chat: async (requestId, connectionId, model, body, onMessage, ollama = false) => {
    const onChunk = new Channel<unknown>((message) => {
      onMessage(typeof message === "string" ? message : String(message));
    });
    try {
      await invoke("cloud_chat", { requestId, connectionId, model, body, ollama, onChunk });
    } finally {
      // The channel stays registered with the page library; dropping the handler lets the answer's
      // stream be collected.
      onChunk.onmessage = undefined;
    }
  },
  cancelChat: async (requestId) => {
    await invoke("cloud_chat_cancel", { requestId });
  },
};

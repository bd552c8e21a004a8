// The backend's local chat commands: one answer of a model loaded on this computer, and its stop.

import { Channel, invoke } from "../../bridge";

export interface LocalChatApi {
  /** Streams one answer of the server of `role`; each relayed piece of text goes to onMessage. */
  chat(requestId: string, role: string, body: unknown, onMessage: (text: string) => void): Promise<void>;
  cancelChat(requestId: string): Promise<void>;
}

export const localChatApi: LocalChatApi = {
  chat: async (requestId, role, body, onMessage) => {
    const onChunk = new Channel<unknown>((message) => {
      onMessage(typeof message === "string" ? message : String(message));
    });
    try {
      await invoke("local_chat", { requestId, role, body, onChunk });
    } finally {
      // As with cloud answers: the page library keeps the channel, so the handler is dropped to let
      // the answer's stream be collected.
      onChunk.onmessage = undefined;
    }
  },
  cancelChat: async (requestId) => {
    await invoke("local_chat_cancel", { requestId });
  },
};

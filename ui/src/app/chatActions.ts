// What the chat view sends on the user's behalf: the continuations offered under an answer, and
// the last question again (as it was, or edited). Each goes to the chat list when a model is
// ready for the chat. Without one nothing is sent and the user is told so in the chat list's own
// words; a send the list refuses shows its sentence.

import type { ChatList, ModelResolver, SendInput } from "../chat";
import { showAlert } from "../components/dialogs";
import { errorText } from "../lib/errors";

export const CONTINUE_ANSWER = "Continue from where you stopped.";
export const CONTINUE_PLAN = "Continue the plan from its first open step.";
export const CONTINUE_RESEARCH =
  "Continue the research from where you stopped, using what you already found, then write the answer.";

export interface ChatActions {
  /** Whether a model is ready to answer the active chat. */
  modelReady(): boolean;
  /** The context size of the active chat's model, when known. */
  contextTokens(): number | undefined;
  /** Sends `text` in the active chat with its current switches and no attachments. */
  send(text: string): Promise<void>;
  /** Sends a message from the message box; a refusal is thrown for the box to show. */
  sendMessage(text: string, options: SendInput): Promise<void>;
  /** Answers the active chat's last question again, with `text` in its place when given. */
  redo(text?: string): Promise<void>;
}

export function chatActions(chats: ChatList, model: ModelResolver): ChatActions {
  const modelReady = () => model(chats.activeId, false) !== undefined;

  // The chat list itself sends nothing without a model, silently; the user hears why instead.
  async function withModel(action: () => Promise<void>): Promise<void> {
    if (!modelReady()) {
      await showAlert(chats.modelLabel);
      return;
    }
    try {
      await action();
    } catch (error) {
      await showAlert(errorText(error));
    }
  }

  return {
    modelReady,
    contextTokens: () => model(chats.activeId, false)?.contextTokens,
    sendMessage: (text, options) => chats.send(text, options),
    send: (text) => withModel(() => chats.send(text, { attachments: [] })),
    redo: (text) => withModel(() => chats.redoLast(text, chats.tools)),
  };
}

// The page's long-lived services, created once, in a fixed order: later services are made with
// earlier ones. A subsystem that is not part of this build has no service here, and its views and
// settings pages are absent; each takes its numbered place when it is added.

import { inShell } from "../bridge";
import { ChatList, defaultConversationStore, PermissionStore, setAnsweringTest, type ModelResolver } from "../chat/engine";
import { backendMemoryCommands, inMemoryMemoryCommands, UserMemory } from "../data";

export interface Services {
  //  1 models (local models)            2 imageModels        3 makers.image
  //  4 videoModels                      5 makers.video       6 document tools
  //  7 file-edit tools                  8 choice (model choice)
  //  9 config (remote configuration)   10 web (web settings)
  // 11 localApi                        12 account           13 updates
  /**
   * The model that answers a chat, as the chat list asks for it. The model choice (8) is not part
   * of this build, so no chat has one.
   */
  chatModel: ModelResolver;
  /** 14 */
  memory: UserMemory;
  // 15 connectors                      16 projects          17 data (knowledge base)
  // 18 the background work switch      19 browser (browser panel, in the shell only)
  /** 20: the chat list. */
  store: ChatList;
  /** 21 */
  permissions: PermissionStore;
}

// No model is chosen: the chat list then shows "No model loaded" as the model, sends nothing to a
// model and still answers package lookups, which need none.
const noModel: ModelResolver = () => undefined;

export function createServices(): Services {
  const shell = inShell();
  const chatModel = noModel;

  const memory = new UserMemory(shell ? backendMemoryCommands : inMemoryMemoryCommands());
  void memory.init();

  // The conversation commands inside the app, chats kept in this page elsewhere. The list reads
  // the saved chats as it is made.
  const store = new ChatList(chatModel, defaultConversationStore());
  setAnsweringTest((modelId) => store.answeringOn(modelId));

  const permissions = new PermissionStore();
  store.permissions = permissions;
  // The browser panel, once it exists, becomes the store's `browser`, which forgets revoked sites.

  return { chatModel, memory, store, permissions };
}

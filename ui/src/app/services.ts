// The page's long-lived services, created once, in a fixed order: later services are made with
// earlier ones. A subsystem that is not part of this build has no service here, and its views and
// settings pages are absent; each takes its numbered place when it is added.

import { inShell } from "../bridge";
import { PermissionStore } from "../chat/engine";
import { backendConversationStore, inMemoryConversationStore } from "../chat/conversationStore";
import { SavedChats } from "../chat/savedChats";
import { backendMemoryCommands, inMemoryMemoryCommands, UserMemory } from "../data";

export interface Services {
  //  1 models (local models)            2 imageModels        3 makers.image
  //  4 videoModels                      5 makers.video       6 document tools
  //  7 file-edit tools                  8 choice (model choice)
  //  9 config (remote configuration)   10 web (web settings)
  // 11 localApi                        12 account           13 updates
  /** 14 */
  memory: UserMemory;
  // 15 connectors                      16 projects          17 data (knowledge base)
  // 18 the background work switch      19 browser (browser panel, in the shell only)
  /** 20: the chat list. */
  store: SavedChats;
  /** 21 */
  permissions: PermissionStore;
}

export function createServices(): Services {
  const shell = inShell();

  const memory = new UserMemory(shell ? backendMemoryCommands : inMemoryMemoryCommands());
  void memory.init();

  const store = new SavedChats(shell ? backendConversationStore : inMemoryConversationStore());
  void store.init();

  const permissions = new PermissionStore();
  // The browser panel, once it exists, becomes the store's `browser`, which forgets revoked sites.

  return { memory, store, permissions };
}

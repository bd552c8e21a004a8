// Only under WebDriver automation: the page's knowledge-base store, so that the end-to-end suite
// adds files through it (which starts the descriptions of pictures) and changes a dataset as the
// knowledge-base view does.

import type { KnowledgeBase } from "./knowledgeBase";

declare global {
  var __talvoriaKnowledge: KnowledgeBase | undefined;
}

export function installKnowledgeProbe(store: KnowledgeBase): void {
  if (globalThis.__TALVORIA_AUTOMATION__ === true) globalThis.__talvoriaKnowledge = store;
}

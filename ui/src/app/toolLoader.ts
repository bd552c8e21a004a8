// The chat's tools from the other features load after the first screen (see chatTools.ts). Until
// then the chat list holds stand-ins that pass each call on to the loaded tools. Every answer asks
// the knowledge base for its context before it makes its tools, so that request waits for the
// tools' code: by the time an answer asks for its tools, they are there.

import type { ChatList, WebServices } from "../chat";
import type { KnowledgeBase } from "../data";
import type { BrowserPanel } from "../web";
import type { ChatTools, ToolServices } from "./chatTools";
import { firstScreenDrawn } from "./firstScreen";

type ChatServices = ConstructorParameters<typeof ChatList>[2];
type ChatKnowledgeBase = NonNullable<ChatServices["knowledge"]>;

export interface ChatToolsLoader {
  /** Loads the tools' code, once; settles with the tools. */
  load(): Promise<ChatTools>;
  /** The tools, once loaded. */
  readonly now: ChatTools | undefined;
}

export function chatToolsLoader(services: ToolServices): ChatToolsLoader {
  let now: ChatTools | undefined;
  let loading: Promise<ChatTools> | undefined;
  const load = () =>
    (loading ??= import("./chatTools").then((module) => {
      now = module.chatTools(services);
      return now;
    }));
  void firstScreenDrawn().then(load);
  return {
    load,
    get now() {
      return now;
    },
  };
}

const NOT_LOADED = "The chat's tools are still loading. Try again in a moment.";

function loaded(tools: ChatToolsLoader): ChatTools {
  if (tools.now === undefined) throw new Error(NOT_LOADED);
  return tools.now;
}

// The web as the chat list takes it. Whether there is a search is asked by the first screen (for
// the message box's web switch): inside the app there always is one, and until the tools are
// loaded it waits for them.
function webPort(tools: ChatToolsLoader): WebServices {
  const web = () => loaded(tools).web;
  return {
    search: () =>
      tools.now?.web.search() ??
      (async (query, options) => {
        const search = (await tools.load()).web.search();
        return search?.(query, options);
      }),
    toolSet: (input) => web().toolSet(input),
    findLinks: (text) => web().findLinks(text),
    fetchResults: async (question, signal) => (await tools.load()).web.fetchResults(question, signal),
    pageBudgets: (contextTokens, readTokPerSec) => web().pageBudgets(contextTokens, readTokPerSec),
    packages: async (name) => (await tools.load()).web.packages(name),
  };
}

/** The chat list's tool makers of the other features, each passing its calls on to the loaded tools. */
export function toolPorts(tools: ChatToolsLoader, browser: BrowserPanel | undefined): ChatServices {
  return {
    web: webPort(tools),
    pictures: (message, pictures, localId) => tools.now?.pictureMaker.tools(message, pictures, localId),
    videos: (message, lastPicture, localId) => tools.now?.videoMaker.tools(message, lastPicture, localId),
    documents: (message, options) => tools.now?.documentMaker.tools(message, options),
    edits: (attachments, message) => tools.now?.documentEditor.tools(attachments, message),
    browserTools: browser ? (input) => loaded(tools).browserTools(browser, input) : undefined,
  };
}

/** The knowledge base as the chat list asks it, waiting for the tools' code before each answer's context. */
export function knowledgePort(knowledge: KnowledgeBase, tools: ChatToolsLoader | undefined): ChatKnowledgeBase {
  return {
    forRequest: async (chatId, request) => {
      // An answer whose tools cannot load still gets its context; it answers without them.
      await tools?.load().catch(() => undefined);
      return knowledge.forRequest(chatId, request);
    },
    forgetChat: (chatId) => knowledge.forgetChat(chatId),
    pruneChats: (ids) => knowledge.pruneChats(ids),
    undoNote: (note) => knowledge.undoNote(note),
  };
}

// The page's long-lived services, created once, in a fixed order: later services are made with
// earlier ones. A subsystem that is not part of this build has no service here, and its views and
// settings pages are absent; each takes its numbered place when it is added.

import {
  AccountState,
  followAccount,
  PackageUpdateSource,
  RemoteConfig,
  refreshWithAccount,
  restartAction,
  UpdateChecker,
  type RestartAction,
} from "../account";
import { backendLocalApiCommands, LocalApiSettings } from "../api";
import { inShell } from "../bridge";
import {
  ChatList,
  defaultConversationStore,
  MessageDrafts,
  ModelRegistry,
  PermissionStore,
  setAnsweringTest,
  type LocalModels,
  type ModelResolver,
} from "../chat";
import { browserConnectorBackend, ConnectorList, desktopConnectorBackend } from "../connectors";
import {
  backendKnowledgeStorage,
  backendMemoryCommands,
  browserKnowledgeStorage,
  inMemoryMemoryCommands,
  installKnowledgeProbe,
  KnowledgeBase,
  pictureDescriber,
  UserMemory,
  type PictureDescriber,
} from "../data";
import { asksForFile, documentFiles, setsLength } from "../documents";
import { ModelManager } from "../local";
import { ImageModels, VideoModels } from "../media";
import { browserProjects, desktopProjects, ProjectList } from "../projects";
import {
  backendFetchText,
  backendWebSettingsCommands,
  BrowserPanel,
  passageTools,
  setFetchText,
  WebSettings,
} from "../web";
import { chatToolsLoader, knowledgePort, toolPorts, type ChatToolsLoader } from "./toolLoader";

export interface Services {
  /** 1: the models on this computer: loading, memory, downloads and recommendations. */
  models: ModelManager;
  /** 2: the image models: which fit here, the chosen one, picture sizes, estimates, the engine's install. */
  imageModels: ImageModels;
  /** 4: the video models: which fit here, the chosen one, the plan of a clip and its estimate. */
  videoModels: VideoModels;
  /**
   * 3, 5, 6, 7 and the web tools: the picture and clip makers (one at a time, whichever chat or
   * program asks), the document tools and the file-edit tools, inside the app only. Their code
   * loads after the first screen.
   */
  tools: ChatToolsLoader | undefined;
  /** 8: the model choice: cloud connections, the model picked for new chats and each chat's. */
  choice: ModelRegistry;
  /** 9: the account service's configuration for this computer: its notices and announcements. */
  config: RemoteConfig;
  /** 10: the web-search settings (the user's own search server and its token). */
  web: WebSettings;
  /** 11: the local API's settings, which keep the backend's local HTTP server in step with them. */
  localApi: LocalApiSettings;
  /** 12: the account this computer is signed in to. */
  account: AccountState;
  /** 13: the updates of this copy: checks, the download, and the install at restart. */
  updates: UpdateChecker;
  /** Restarts into a downloaded update, asking first when an answer or a download would stop. */
  restart: RestartAction;
  /** The model that answers a chat, as the chat list asks for it: the choice's answer. */
  chatModel: ModelResolver;
  /** 14 */
  memory: UserMemory;
  /** 15: the connected apps: GitHub and the MCP servers the user added. */
  connectors: ConnectorList;
  /** 16: the projects: folders on this computer that project chats work in. */
  projects: ProjectList;
  /** 17: the knowledge base: the user's datasets, each chat's data scope, and the data tools. */
  knowledge: KnowledgeBase;
  // 18 the background work switch
  /** 19: the browser panel beside the chat; its view is the backend's, so only inside the app. */
  browser: BrowserPanel | undefined;
  /** 20: the chat list. */
  chats: ChatList;
  /** 21 */
  permissions: PermissionStore;
  /** Each chat's unsent message, kept while the user is in another chat or view. */
  drafts: MessageDrafts;
}

// What the model choice asks of the manager: whether a model can be chosen, the model to load for
// a chat that has none, and the adapter of a loaded one.
function localModels(models: ModelManager): LocalModels {
  return {
    has: (modelId) => models.has(modelId),
    get modelToLoad() {
      const view = models.modelToLoad;
      return view === undefined ? undefined : { id: view.model.id };
    },
    chatProvider: (modelId, pin) => models.chatProvider(modelId, pin),
  };
}

// 1, 2, 4: the models on this computer, and the picture and video models that follow their own
// downloads beside them.
function localModelServices() {
  const models = new ModelManager();
  const imageModels = new ImageModels(models);
  const videoModels = new VideoModels(models);
  models.mediaModel = (modelId) => imageModels.owns(modelId) || videoModels.owns(modelId);
  return { models, imageModels, videoModels };
}

// 8: the model choice, and the model that answers a chat as the chat list asks for it.
function modelChoice(models: ModelManager) {
  const choice = new ModelRegistry(localModels(models));
  // A turn pins the chat's model; everything else only asks which model the chat has.
  const chatModel: ModelResolver = (chatId, pin) =>
    pin && chatId !== undefined ? choice.forChat(chatId) : choice.current(chatId);
  return { choice, chatModel };
}

// 10: the web-search settings. The web tools read the web only through the backend: its guarded
// fetch, and its hidden view for pages built with JavaScript and for the built-in search's result
// pages.
function webSearch(shell: boolean): WebSettings {
  const web = new WebSettings(backendWebSettingsCommands);
  void web.load();
  if (shell) setFetchText(backendFetchText());
  return web;
}

// 11: the local API's settings. The backend never starts the local API by itself: the saved
// switch does, so that the server runs again after a restart when the user left it on.
function localApiSettings(shell: boolean): LocalApiSettings {
  const localApi = new LocalApiSettings(backendLocalApiCommands);
  if (shell) void localApi.apply();
  return localApi;
}

// 14–16: the memory, the connectors and the projects, each reading its saved state as it is made.
function contextServices(shell: boolean) {
  const memory = new UserMemory(shell ? backendMemoryCommands : inMemoryMemoryCommands());
  void memory.init();
  // Outside the app the connectors list nothing and every change says they need the app.
  const connectors = new ConnectorList(shell ? desktopConnectorBackend : browserConnectorBackend);
  void connectors.init();
  // Outside the app there are no projects, and opening one says it needs the app.
  const projects = new ProjectList(shell ? desktopProjects : browserProjects);
  void projects.init();
  return { memory, connectors, projects };
}

// 17: the knowledge base. It describes imported pictures with the chat model, waiting while an
// answer is written on this computer. Outside the app it is empty and every change says it needs
// the app.
function knowledgeBase(
  shell: boolean,
  { choice, models }: { choice: ModelRegistry; models: ModelManager },
  answeringHere: () => boolean,
): KnowledgeBase {
  const describer: PictureDescriber | undefined = shell
    ? pictureDescriber({
        model: () => choice.current(),
        isCloud: () => choice.isCloud,
        imageSupport: () => models.imageSupport,
        answeringHere,
      })
    : undefined;
  const knowledge = new KnowledgeBase(shell ? backendKnowledgeStorage : browserKnowledgeStorage, describer);
  void knowledge.load();
  if (shell) installKnowledgeProbe(knowledge);
  return knowledge;
}

// What the chat list's constructor takes from the other features.
type ChatServices = ConstructorParameters<typeof ChatList>[2];

type Made = ReturnType<typeof localModelServices> &
  ReturnType<typeof modelChoice> &
  ReturnType<typeof contextServices> & {
    tools: ChatToolsLoader | undefined;
    knowledge: KnowledgeBase;
    browser: BrowserPanel | undefined;
  };

// What the chat list takes from the other features. Their tools are made only inside the app
// (the engines and the stores are its own); a deleted chat's pictures, videos, documents and kept
// attachments live in the app's folders.
function chatFeatures(made: Made): ChatServices {
  const { tools, browser, choice } = made;
  return {
    ...(tools ? toolPorts(tools, browser) : {}),
    forgetModel: (chatId) => choice.forgetChat(chatId),
    deleteFiles: tools ? (files) => documentFiles.deleteChatFiles(files) : undefined,
    asksForFile,
    setsLength,
    browser,
    connectors: made.connectors,
    memory: made.memory,
    knowledge: knowledgePort(made.knowledge, tools),
    projects: made.projects,
  };
}

// 20: the chat list, which reads the saved chats as it is made (the conversation commands inside
// the app, chats kept in this page elsewhere), and what the other services ask of it.
function chatList(made: Made): ChatList {
  const { choice, models, projects } = made;
  const chats = new ChatList(made.chatModel, defaultConversationStore(), chatFeatures(made), {
    passages: passageTools,
  });
  setAnsweringTest((modelId) => chats.answeringOn(modelId));
  // Applying, undoing and committing change the project's git summary.
  chats.onProjectFilesChanged = (projectId) => void projects.refreshGit(projectId);
  choice.activeChat = () => chats.activeId;
  models.focusId = () => choice.localIdFor();
  models.warmChat = () => chats.activeId;
  models.busyModel = (modelId) => chats.answeringOn(modelId);
  return chats;
}

// Restarting into a downloaded update asks first while an answer or a download would stop.
function restartFor(updates: UpdateChecker, chats: ChatList, made: Made): RestartAction {
  const { models, imageModels, videoModels } = made;
  return restartAction({
    checker: updates,
    answering: () => chats.answering !== undefined,
    downloading: () =>
      models.downloading ||
      [imageModels, videoModels].some((kind) =>
        [...kind.downloads.values()].some((download) => download.state === "downloading"),
      ),
    rememberDownloads: () => models.rememberDownloadsForRestart(),
  });
}

// 21: the permissions. A site whose standing approval is removed is forgotten by the browser, and
// a site the user stops allowing in the panel loses its standing approval.
function permissionStore(chats: ChatList, browser: BrowserPanel | undefined): PermissionStore {
  const permissions = new PermissionStore();
  chats.permissions = permissions;
  permissions.browser = browser;
  if (browser) browser.onForget = (site) => permissions.set(`site:${site}`, false);
  return permissions;
}

// Inside the app, the services read what the backend holds. The hosted chat and picture models
// come with the account. A failed listing of the hosted chat models may mean the sign-in has
// ended, so the account is checked at once. The configuration is per account: a new sign-in or
// another plan may bring other notices.
function startWithBackend(made: Made, { account, config, updates }: AccountServices): void {
  const { models, imageModels, videoModels, choice } = made;
  void models.init();
  void imageModels.init();
  void videoModels.init();
  void choice.init();
  followAccount(account, {
    signedIn: () => void choice.init(),
    hostedChatModels: () => void choice.loadModels("hosted"),
    hostedPictureModels: () => void imageModels.loadCloud(),
  });
  choice.onHostedFailed = () => void account.refresh();
  refreshWithAccount(account, config);
  config.start();
  void account.init();
  void updates.start();
}

interface AccountServices {
  config: RemoteConfig;
  account: AccountState;
  updates: UpdateChecker;
}

// The services in their order: each block makes one feature's services with the earlier ones.
export function createServices(): Services {
  const shell = inShell();
  const local = localModelServices();
  const choice = modelChoice(local.models);
  // 9, 12, 13: the account service's configuration, the account and the updates.
  const accounts: AccountServices = {
    config: new RemoteConfig(),
    account: new AccountState(),
    updates: new UpdateChecker(new PackageUpdateSource()),
  };
  const web = webSearch(shell);
  const localApi = localApiSettings(shell);
  // 3, 5, 6, 7: the chat's tools, loaded after the first screen.
  const tools = shell ? chatToolsLoader({ ...local, web }) : undefined;
  // 19: the browser panel, whose view is the backend's.
  const browser = shell ? new BrowserPanel() : undefined;
  const context = contextServices(shell);
  const knowledge = knowledgeBase(shell, { ...local, ...choice }, () => chats.answeringOn());
  const made: Made = { ...local, ...choice, ...context, tools, knowledge, browser };
  const chats = chatList(made);
  const restart = restartFor(accounts.updates, chats, made);
  const permissions = permissionStore(chats, browser);
  const drafts = new MessageDrafts();
  // A deleted chat's unsent message goes with it.
  chats.onRemoved = (chatId) => drafts.drop(chatId);
  if (shell) startWithBackend(made, accounts);
  return { ...made, ...accounts, restart, web, localApi, chats, permissions, drafts };
}

// The chat feature's public entry: the chat list and its sessions, the model choice, and the views
// and pages the application places. Other features and the application import the chat from here.

export { Composer, PLACEHOLDER_NO_MODEL, PLACEHOLDER_READY, failedFileSentence } from "./composer";
export { MessageDrafts } from "./composer";
export type { ComposerKnowledge, ComposerMicProps, PictureReading } from "./composer";
export {
  ChatList,
  ONE_AT_A_TIME,
  PERMISSIONS_PAGE,
  PermissionStore,
  defaultConversationStore,
  dropUnknownCitations,
  linkSourceMentions,
  memoryConversationStore,
  packageNotFound,
  permissionRows,
  renumberCitations,
  setAnsweringTest,
} from "./engine";
export type { ChatRecord, ConversationStore, ModelResolver, Passage, PassageTools, SendInput } from "./engine";
export {
  ANSWER_LENGTH_HINT,
  answerLengthChoices,
  answerLengthLabel,
  answeringOnThisComputer,
  automaticChoiceTokens,
  canThink,
  isQwen3,
  readModelSettings,
  samplingFor,
  temperatureHint,
  thinkingHint,
  waitUntilModelFree,
  writeModelSettings,
} from "./engine";
export type { ModelSettings, TemperatureSetting } from "./engine";
export { installChatAutomation } from "./engine/automation";
export { ChatEntryView } from "./entry";
export type { Turn } from "./entry";
export { ChatHostProvider } from "./host";
export type { ChatHost, MadeDocuments } from "./host";
export { preloadRenderers } from "./render";

/** Only under automation: the probe that draws answers in the real window, loaded on demand. */
export function loadAnswerProbe(): Promise<typeof import("./automation")> {
  return import("./automation");
}
export { ModelRegistry, SELECTED_MODEL_KEY, emptySettings } from "./models";
export type { CloudModel, Connection, ConnectionKind, LocalModels, ModelGroup } from "./models";
export { LocalModelAdapter, localChatApi } from "./models";
export type { LocalAdapterOptions, LocalChatApi, LocalModelEntry, MeasuredTiming } from "./models";
// The answer renderer's math converter, which the document maker uses so that math reads the same in
// a made file as in the chat.
export { collectMathBlock, mathSpansToUnicode, openMathBlock, texToUnicode } from "./markdown";
export {
  CHECK_CHANGES,
  backendChanges,
  changeSetStats,
  changeSetTitle,
  countedFiles,
  wasCommitted,
  commitPaths,
  isKept,
  writtenText,
  type BackendChange,
} from "./engine";
export type { ChangeCheck, ChangeFile, ChangeFollowUp, ChangeKind, ChangeSet } from "./engine";
export type {
  AskDecision,
  Attachment,
  ChatEntry,
  FinishInput,
  FinishResult,
  MadeFile,
  MemoryAnswer,
  MemoryChange,
  MemoryProvider,
  ToolCall,
  ToolContext,
  ToolDecision,
  ToolResult,
  ToolSet,
  ToolSpec,
} from "./engine";
export type {
  ChatPicture,
  DocumentTools,
  EditableFile,
  FeatureTools,
  EditTools,
  PackageInfo,
  ProjectChatInput,
  ProjectTools,
  SearchFunction,
  TaskState,
  WebServices,
} from "./engine/services";
export { readArguments } from "./engine/heuristics";
export { OpenerTool, ToolMultiplexer, cutText, noSuchToolRefusal } from "./engine";
export { callOpenerFirst } from "./engine/texts";
export type { Review, ReviewField as ReviewCardField } from "./prompts";

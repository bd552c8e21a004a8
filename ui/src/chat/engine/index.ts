// The chat engine's public entry: the chat list and its sessions, the model adapter contract, the
// tool protocol other features implement, and the pure helpers the views use.

export { answerTokens, automaticAnswerTokens, type AnswerLengthSetting } from "./answerLength";
export {
  ANSWER_LENGTH_HINT,
  DEFAULT_MODEL_SETTINGS,
  MODEL_SETTINGS_KEY,
  answerLengthChoices,
  answerLengthLabel,
  automaticChoiceTokens,
  canThink,
  isQwen3,
  modelFamily,
  parseModelSettings,
  readModelSettings,
  samplingFor,
  temperatureHint,
  thinkingHint,
  thinksAutomatically,
  writeModelSettings,
  type LocalModelTraits,
  type ModelFamily,
  type ModelSettings,
  type Sampling,
  type TemperatureSetting,
  type ThinkingSetting,
} from "./modelSettings";
export { answeringOnThisComputer, setAnsweringTest, waitUntilModelFree } from "./answering";
export { attachmentBlock, budgetHistory, chooseHistory, completedTurns, pairEntries } from "./budget";
export type { Passage, PassageTools } from "./budget";
export { ChatList, packageAnswer } from "./chatList";
export {
  backendChanges,
  changeSetStats,
  changeSetTitle,
  countedFiles,
  wasCommitted,
  commitPaths,
  isKept,
  writtenPaths,
  writtenText,
  type BackendChange,
} from "./changeSet";
export type { ChatListOptions, ChatRecord, ChatTools, ModelResolver, SendInput } from "./chatList";
export { dropUnknownCitations, linkSourceMentions, prepareCitations, renumberCitations } from "./citations";
export { LoopingError, ToolCallCutOffError } from "./errors";
export { repetitionCut } from "./guard";
export {
  appWrittenForHistory,
  assembleInstructions,
  dateSentence,
  refreshDate,
  stripAppNotes,
  stripAppNotesStreaming,
} from "./instructions";
export { PERMISSIONS_KEY, PERMISSIONS_PAGE, PermissionStore, permissionRows } from "./permissions";
export type { KeyValueStorage, PermissionRow } from "./permissions";
export type * from "./services";
export { ChatSession } from "./session";
export type {
  Permissions,
  Prepared,
  Prompt,
  RequireTool,
  SendOptions,
  SessionEvent,
  ToolDecisionAnswer,
} from "./loopTypes";
export { commandConversationStore, defaultConversationStore, memoryConversationStore } from "./store";
export type { ConversationStore } from "./store";
export * from "./texts";
export {
  ASK_USER_SPEC,
  ExclusiveHold,
  OpenerTool,
  QuestionToolSet,
  ToolMultiplexer,
  combineToolSets,
  cutText,
  holdToolSet,
} from "./tools";
export type {
  AskDecision,
  FinishInput,
  FinishResult,
  GoDecision,
  OpenerOptions,
  ProgressUpdate,
  RefuseDecision,
  RememberOption,
  ToolContext,
  ToolDecision,
  ToolResult,
  ToolSet,
} from "./tools";
export type * from "./types";

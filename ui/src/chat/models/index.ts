// The model adapters and wire formats: request bodies, reply readers, prices, the cloud model
// adapter and the registry of the models a chat can use.

export { CloudModelAdapter, mayRetryWithoutTools } from "./adapter";
export type { CloudConnectionRef } from "./adapter";
export {
  argumentsText,
  buildRequestBody,
  chatCompletionsBody,
  CONVERSE_SCHEMA_REFUSED,
  converseBody,
  mergeTurns,
  messagesBody,
  ollamaBody,
  parseArguments,
  safeToolId,
  splitDataUrl,
  toChatMessage,
  toConverseTurn,
  toMessagesTurn,
  wireFormat,
} from "./bodies";
export type { Turn, WireFormat } from "./bodies";
export { commandStream } from "./bridge";
export type { CommandStream } from "./bridge";
export { filterModels, providerCatalogue, providerInfo, providerName, vertexModels } from "./catalogue";
export type { ProviderInfo } from "./catalogue";
export { cloudApi } from "./cloudApi";
export type { CloudApi, ConnectionRecord, SavedConnection } from "./cloudApi";
export { addUsage, costOf, costText, priceDate, priceFor, priceKey, priceTable } from "./prices";
export type { PriceRow } from "./prices";
export { ANSWER_CUT_OFF, readChatCompletions, readConverse, readMessages, readOllama } from "./readers";
export { CHAT_MODELS_KEY, LOCAL, ModelRegistry, newKey, SELECTED_MODEL_KEY } from "./registry";
export type { LocalModels, ModelGroup, SaveRecord } from "./registry";
export { readJsonLines, readLines, readSse, thinkSplitter } from "./streams";
export type { ThinkSplit } from "./streams";
export { emptySettings } from "./types";
export type {
  ChatMessage,
  ChatRequest,
  CloudModel,
  Connection,
  ConnectionKind,
  ConnectionSettings,
  MessageRole,
  ModelAdapter,
  ModelCapabilities,
  Price,
  RequestTiming,
  StreamCallbacks,
  ToolCall,
  ToolSpec,
  Usage,
} from "./types";
export { LocalModelAdapter, localChatBody } from "./localAdapter";
export type {
  LocalAdapterOptions,
  LocalChatRequest,
  LocalModelEntry,
  LocalModelFile,
  LocalRunInfo,
  MeasuredTiming,
  TokenCount,
} from "./localAdapter";
export { localChatApi } from "./localApi";
export type { LocalChatApi } from "./localApi";
export {
  parseWarmPrefix,
  WARM_PREFIX_KEY,
  WARM_PREFIX_ORDER_KEY,
  WARM_PREFIX_V1_KEY,
  WarmPrefixCache,
  warmPrefixes,
} from "./warmPrefix";
export type { WarmPrefix } from "./warmPrefix";

// The local-models feature: the model picker of the composer, this computer's hardware profile,
// the model catalogue, and the estimates of which models fit here and how fast they answer.

export { MakerTile, makerOf, tileLetter } from "./makerTile";
export type { Maker, TileSize } from "./makerTile";
export { ModelPicker } from "./ModelPicker";
export type { ModelPickerProps } from "./ModelPicker";

export { appleBandwidth, gpuBandwidth, roundToTenth } from "./bandwidth";
export { mapHardwareProbe } from "./hardware";
export type {
  CpuInfo,
  GpuInfo,
  GpuVendor,
  HardwareProfile,
  LinuxRaw,
  MemoryInfo,
  Placement,
  RawProbe,
  SpeedRecord,
  SpeedRecords,
  WindowsRaw,
} from "./hardwareTypes";

export { COMMUNITY_PUBLISHER } from "./builtInCatalog";
export {
  builtInModel,
  builtInModelList,
  CATALOG_ERRORS,
  checkedCatalogEntry,
  normaliseCatalogEntry,
  parseCatalog,
  validCatalogEntry,
} from "./catalog";
export type {
  Catalog,
  CatalogModel,
  CatalogOptions,
  HubInfo,
  ModelCapability,
  ModelPurpose,
  ModelRole,
  VisionAddOn,
} from "./catalog";

export {
  applySpeedRanking,
  assessAll,
  assessModel,
  autoContextSize,
  comfortLimitGB,
  contextChoices,
  contextToUse,
  cpuPenalty,
  durationText,
  firstWordsSeconds,
  fitsBeside,
  gbText,
  markRecommended,
  memoryNeededGB,
  modelBudget,
  modelFitRating,
  modelsBandwidth,
  primaryMemoryGB,
  rankForSpeed,
  rateModels,
  recommendBadge,
  recommendClassic,
  runsWell,
  speedSummary,
  tokPerSecText,
  tooBigReason,
  turnSeconds,
  unsuitableReason,
} from "./fit";
export type {
  AssessOptions,
  Assessment,
  AssessmentStatus,
  BudgetKind,
  ContextChoice,
  ContextFit,
  FitModel,
  FitRating,
  MemoryBudget,
  RankOptions,
  RatedModel,
  RateOptions,
  RecommendBadge,
  SpeedRanking,
} from "./fit";
export { loadSpeeds, nextSpeedRecord, sameSpeeds, saveSpeeds, SPEEDS_KEY } from "./speeds";
export type { SpeedRun, SpeedSample, TokenTiming } from "./speeds";
export { ggufSummary, kvGigabytes, readGguf } from "./gguf";
export type { GgufHeader, GgufSkippedArray, GgufSummary, GgufValue } from "./gguf";
export { mlxConfigInfo, templateCapabilities, tokenizerTemplate } from "./mlxConfig";
export type { MlxConfigInfo, TemplateCapability } from "./mlxConfig";

export {
  buildDetails,
  catalogEntry,
  chooseVersion,
  curateList,
  ggufVersions,
  HUB_MAKERS,
  HUB_QUANTIZERS,
  hubModelId,
  mlxBits,
  mlxFiles,
  mlxQuant,
  PURPOSE_LABELS,
  publisherRank,
  purposeLabel,
  quantOf,
  round2,
  sortResults,
  toHubRepo,
  visionAddOn,
} from "./hubRecords";
export type { HubDetails, HubFormat, HubRepo, HubSibling, HubVersion, MlxFileSet, MlxTexts } from "./hubRecords";
export { repoFormat } from "./hubRecords";
export {
  DETAILS_LIFETIME_MS,
  HUB_DETAILS_KEY_PREFIX,
  HUB_LIST_AUTHORS,
  HUB_LIST_KEY,
  HUB_LIST_KEY_PREFIX,
  HUB_MLX_LIST_AUTHORS,
  HUB_TEXTS,
  HubClient,
  hubDetailsUrl,
  hubFileUrl,
  hubListUrl,
  LIST_LIFETIME_MS,
  MAX_DETAILS,
} from "./hubClient";
export type { HubClientOptions, HubLoadState, ListQuery } from "./hubClient";
export { DEFAULT_HUB_ORIGIN, hubHeaderBytes, hubOrigin, netFetchText } from "./hubTransport";
export type { HeaderReader, WebText, WebTextOptions, WebTextTransport } from "./hubTransport";

export { localCommands } from "./commands";
export type { LocalCommands } from "./commands";
export { backendLabel, backendPlacement, ENGINE_BUILD, engineAssets, pickEngineBackend } from "./engine";
export type { EngineBackend, EnginePreference, RuntimeProgress } from "./engine";
export { modelStatusSummary } from "./modelStatus";
export type { ModelSlotState, ModelStatusKind, ModelStatusSource, ModelStatusSummary } from "./modelStatus";

export { modelFiles } from "./downloads";
export type { DownloadFile, DownloadProgress, DownloadRequest, DownloadState, StorageEntry } from "./downloads";
export { STORAGE_USED_SUFFIX, storageCategories, storageCategoryOf, storageSize } from "./storage";
export type { StorageCategory, StorageCategoryKey } from "./storage";
export { StorageSection } from "./StorageSection";
export type { StorageSectionProps } from "./StorageSection";

export { LAST_CHAT_MODEL_KEY, MANAGER_TEXTS, ModelManager, RESUME_DOWNLOADS_KEY } from "./manager";
export type { ImageSupport, ModelManagerOptions, SlotState } from "./manager";
export type { ModelDownload, ModelDownloadState, ModelView } from "./library";
export type { RepoView } from "./repoViews";
export type { LoadProgress, MlxKind, ScannedFile, ScannedModel, ServerInfo, ServerRequest } from "./commands";
export { ProgressBar } from "./ProgressBar";
export type { ProgressBarProps } from "./ProgressBar";
export { downloadStatusText, durationWords, elapsedText, speedText, timeLeftText, tokenCountText } from "./formats";
export type { RunningPageProps } from "./RunningPage";
export { greeting, StartScreen } from "./StartScreen";
export type { KnowledgeStart, StartScreenProps } from "./StartScreen";
export { starterQuestions } from "./starterQuestions";
export type { KnowledgeColumn, KnowledgeDataset, KnowledgeDocument, KnowledgeTable } from "./starterQuestions";
export type { ExplorePageProps, OpenRequest } from "./ExplorePage";
export type { LibraryPageProps } from "./LibraryPage";
export { ModelDetails } from "./ModelDetails";

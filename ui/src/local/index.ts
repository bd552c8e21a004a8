// The local-models feature: the model picker of the composer, this computer's hardware profile,
// the model catalogue, and the estimates of which models fit here and how fast they answer.

export { MakerTile, makerOf, tileLetter } from "./pages/makerTile";
export type { Maker, TileSize } from "./pages/makerTile";
export { loadPickerMenu, ModelPicker } from "./pages/ModelPicker";
export type { ModelPickerProps } from "./pages/ModelPicker";

export { appleBandwidth, gpuBandwidth, roundToTenth } from "./fit/bandwidth";
export { mapHardwareProbe } from "./fit/hardware";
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
} from "./fit/hardwareTypes";

export { COMMUNITY_PUBLISHER } from "./fit/builtInCatalog";
export {
  builtInModel,
  builtInModelList,
  CATALOG_ERRORS,
  checkedCatalogEntry,
  normaliseCatalogEntry,
  parseCatalog,
  validCatalogEntry,
} from "./fit/catalog";
export type {
  Catalog,
  CatalogModel,
  CatalogOptions,
  HubInfo,
  ModelCapability,
  ModelPurpose,
  ModelRole,
  VisionAddOn,
} from "./fit/catalog";

export {
  applySpeedRanking,
  assessAll,
  assessModel,
  autoContextSize,
  comfortLimitGB,
  contextChoices,
  contextToUse,
  cpuPenalty,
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
} from "./fit/fit";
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
} from "./fit/fit";
export { loadSpeeds, nextSpeedRecord, sameSpeeds, saveSpeeds, SPEEDS_KEY } from "./fit/speeds";
export type { SpeedRun, SpeedSample, TokenTiming } from "./fit/speeds";
export { ggufSummary, kvGigabytes, readGguf } from "./hub/gguf";
export type { GgufHeader, GgufSkippedArray, GgufSummary, GgufValue } from "./hub/gguf";
export { mlxConfigInfo, templateCapabilities, tokenizerTemplate } from "./hub/mlxConfig";
export type { MlxConfigInfo, TemplateCapability } from "./hub/mlxConfig";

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
} from "./hub/hubRecords";
export type { HubDetails, HubFormat, HubRepo, HubSibling, HubVersion, MlxFileSet, MlxTexts } from "./hub/hubRecords";
export { repoFormat } from "./hub/hubRecords";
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
} from "./hub/hubClient";
export type { HubClientOptions, HubLoadState, ListQuery } from "./hub/hubClient";
export { DEFAULT_HUB_ORIGIN, hubHeaderBytes, hubOrigin, netFetchText } from "./hub/hubTransport";
export type { HeaderReader, WebText, WebTextOptions, WebTextTransport } from "./hub/hubTransport";

export { localCommands } from "./commands";
export type { LocalCommands } from "./commands";
export { backendLabel, backendPlacement, ENGINE_BUILD, engineAssets, pickEngineBackend } from "./engine";
export type { EngineBackend, EnginePreference, RuntimeProgress } from "./engine";
export { modelStatusSummary } from "./modelStatus";
export type { ModelSlotState, ModelStatusKind, ModelStatusSource, ModelStatusSummary } from "./modelStatus";

export { modelFiles } from "./modelFiles";
export type { DownloadFile, DownloadProgress, DownloadRequest, DownloadState, StorageEntry } from "./modelFiles";
export { SPEECH_MODEL_ID, STORAGE_USED_SUFFIX, storageCategories, storageCategoryOf } from "./diskUsage";
export type { StorageCategory, StorageCategoryKey } from "./diskUsage";
export { StorageSection } from "./pages/StorageSection";
export type { StorageSectionProps } from "./pages/StorageSection";

export { ModelManager } from "./manager";
export type { ImageSupport, ModelManagerOptions } from "./manager";
export { LAST_CHAT_MODEL_KEY, MANAGER_TEXTS } from "./servers";
export type { SlotState } from "./servers";
export { RESUME_DOWNLOADS_KEY } from "./downloads";
export { DOWNLOAD_TEXTS, hubListing, withListedDigests } from "./hubDigests";
export type { HubListing, HubPlace } from "./hubDigests";
export { SpeedMeter } from "./library";
export type { ModelDownload, ModelDownloadState, ModelView } from "./library";
export type { RepoView } from "./repoViews";
export type { LoadProgress, MlxKind, ScannedFile, ScannedModel, ServerInfo, ServerRequest } from "./commands";
export { ProgressBar } from "./pages/ProgressBar";
export type { ProgressBarProps } from "./pages/ProgressBar";
export { downloadStatusText, tokenCountText } from "./formats";
export type { RunningPageProps } from "./pages/RunningPage";
export { greeting, StartScreen } from "./pages/StartScreen";
export type { KnowledgeStart, StartScreenProps } from "./pages/StartScreen";
export { starterQuestions } from "./pages/starterQuestions";
export type { KnowledgeColumn, KnowledgeDataset, KnowledgeDocument, KnowledgeTable } from "./pages/starterQuestions";
export type { ExplorePageProps, OpenRequest } from "./pages/ExplorePage";
export type { LibraryPageProps } from "./pages/LibraryPage";
export { ModelDetails } from "./pages/ModelDetails";

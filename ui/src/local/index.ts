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

export { modelFiles } from "./downloads";
export type { DownloadFile, DownloadProgress, DownloadRequest, DownloadState, StorageEntry } from "./downloads";
export { STORAGE_USED_SUFFIX, storageCategories, storageCategoryOf, storageSize } from "./storage";
export type { StorageCategory, StorageCategoryKey } from "./storage";
export { StorageSection } from "./StorageSection";
export type { StorageSectionProps } from "./StorageSection";

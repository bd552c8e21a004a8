// The media feature: the image and video models that make pictures and clips on this computer, the
// hosted picture models, and the image engine's install.

export { mediaCommands } from "./commands";
export type { EngineProgress, MediaCommands } from "./commands";
export type { MediaHardware } from "./hardware";
export type { MediaKind, MediaModel, MediaModelsOptions } from "./modelFiles";
export {
  DEFAULT_IMAGE_SHAPE,
  IMAGE_MODELS,
  IMAGE_RECOMMENDATION_CANDIDATES,
  IMAGE_SHAPES,
  IMAGE_SIDES,
  storedName,
} from "./imageCatalog";
export type { ImageFileRole, ImageModel, ImageModelFile, ImageSettings, ImageShape, ImageSize } from "./imageCatalog";
export { IMAGE_KEYS, ImageModels } from "./imageModels";
export type {
  EngineState,
  HostedImageModel,
  ImageModelView,
  ImageRecommendation,
  SpeedSample,
  SpeedSamples,
} from "./imageModels";
export { VIDEO_MODELS, VIDEO_PREFERENCE, WAN_NEGATIVE_PROMPT } from "./videoCatalog";
export type { VideoFileRole, VideoModel, VideoModelFile, VideoSettings, VideoSize } from "./videoCatalog";
export {
  memoryNeedGB,
  modelMemoryGB,
  planTokens,
  totalSteps,
  VIDEO_KEYS,
  VIDEO_TEXTS,
  VideoModels,
} from "./videoModels";
export type { VideoModelView, VideoPlan, VideoRequest } from "./videoModels";

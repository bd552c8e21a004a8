// The media feature's public entry: the picture and video tools the chat offers, the size and
// overlay rules the picture makers share, and the image and video models that make pictures and
// clips on this computer, with the hosted picture models and the image engine's install.

import type { PictureMaker } from "./pictureMaker";
import type { VideoMaker } from "./videoMaker";

export {
  IMAGE_PROMPT,
  ImageTools,
  NO_IMAGE_PROMPT,
  type ImageToolsOptions,
  type MadePicture,
  type MakeControl,
  type MakerProgress,
  type OverlayRequest,
  type PicturePlacement,
} from "./imageTools";
export {
  NO_VIDEO_PROMPT,
  VIDEO_PROMPT,
  VideoTools,
  type MadeVideo,
  type VideoPlan,
  type VideoRequest,
  type VideoToolsOptions,
} from "./videoTools";
export { SHAPES, fit, overlayRectangle, ratioOf, type Rectangle, type Size } from "./pictureSizes";

export { mediaCommands } from "./commands";
export type { EngineProgress, MediaCommands } from "./commands";
export type { MediaHardware } from "./hardware";
export type { MediaKind, MediaModel, MediaModelsOptions } from "./modelFiles";
export {
  DEFAULT_IMAGE_SHAPE,
  IMAGE_MODELS,
  IMAGE_RECOMMENDATION_CANDIDATES,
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
export type { ClipPlan, ClipRequest, VideoModelView } from "./videoModels";

export { BetterSpeechModel, betterSpeechModelUrl, isBetterSpeechModel } from "./betterSpeechModel";
export { speechCommands, speechModelFiles } from "./speechCommands";
export type { SpeechCommands, SpeechLevel, SpeechModelFiles, SpeechStatus } from "./speechCommands";
export { DICTATION_TEXTS, Dictation, SPEECH_TIP_KEY } from "./dictation";
export type { DictationOptions, DictationState } from "./dictation";
export { clockText, MIC_TEXTS, MicButton, NOTE_MS, ringWidth } from "./MicButton";
export type { MicButtonProps } from "./MicButton";

// The makers: pictures and clips made on this computer or by a hosted model, one at a time.
export { imageEngineApi } from "./engineApi";
export type {
  ClipJob,
  EngineFile,
  HostedPictureRequest,
  ImageEngineApi,
  JobProgress,
  PictureJob,
  ServerStart,
  StoredClip,
  StoredPicture,
} from "./engineApi";
export { MakingQueue, WAITING_NOTE } from "./makingQueue";
export type { MakerMemory } from "./makingQueue";
export { PICTURE_TEXTS, PictureMaker } from "./pictureMaker";
export type { MakerPlacement, PictureMakerOptions } from "./pictureMaker";
export { VIDEO_MAKER_TEXTS, VideoMaker } from "./videoMaker";
export type { VideoMakerOptions } from "./videoMaker";

/** The local API's one-call picture: `picture(prompt, shape, signal)` of the picture maker. */
export type MakePicture = PictureMaker["picture"];
/** The local API's one-call clip: `clip(prompt, request, signal)` of the video maker. */
export type MakeClip = VideoMaker["clip"];

/** Only under automation: the probe that runs the picture work in the real window, loaded on demand. */
export function loadPictureProbe(): Promise<typeof import("./automation")> {
  return import("./automation");
}

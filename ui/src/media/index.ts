// The media feature's public entry: the picture and video tools the chat offers, and the size and
// overlay rules the picture makers share.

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

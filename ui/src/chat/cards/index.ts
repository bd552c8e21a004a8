export { CreatedPicture, CreatedVideo, FileCard } from "./cards";
export type { CreatedFile, CreatedImage, FileFormat } from "./types";
export { FORMAT_LABELS, formatRate, videoLength } from "./formats";

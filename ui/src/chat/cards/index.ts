export { CreatedPicture, CreatedVideo, FileCard } from "./cards";
export { FORMAT_LABELS, formatDuration, formatRate, formatSize, videoLength } from "./formats";

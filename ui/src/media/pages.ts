// The settings pages of pictures, video and speech. They are not on the first screen, so the page
// loads them on demand, in a chunk of their own.

export { ImageSettingsPage } from "./ImageSettingsPage";
export { SpeechPage } from "./SpeechPage";
export { VideoSettingsPage } from "./VideoSettingsPage";

export { Composer, type ComposerKnowledge, type ComposerMicProps, type ComposerProps } from "./Composer";
export { MessageDrafts, type DraftSlot } from "./drafts";
export type { ComposerTools } from "./parts";
export { PLACEHOLDER_NO_MODEL, PLACEHOLDER_READY, failedFileSentence } from "./rules";
export type { PictureReading } from "./pictures";

export { AssistantMessage, ChatEntryView, UserMessage, type ChatEntryViewProps, type Turn } from "./ChatEntryView";
export { formatTokens, isFinished, isHosted, previewTail } from "./format";
export {
  AnswerFooter,
  CopyButton,
  CopyTestDetails,
  DocumentPreview,
  MemoryNotes,
  RatingButtons,
  SourcesList,
  WorkingIndicator,
  WrongAnswerBanner,
  type MemoryActions,
  type Rating,
} from "./parts";

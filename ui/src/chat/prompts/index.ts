export { ApprovalPrompt, QuestionsForm, ReviewForm, ShapeBox, type Decision } from "./prompts";
export { shapeRatio } from "./shape";
export type { ApprovalCard, AskOption, Review, ReviewField } from "./types";

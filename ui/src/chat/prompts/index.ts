export { ApprovalPrompt, QuestionsForm, ReviewForm, ShapeBox, type Decision } from "./prompts";
export { shapeRatio } from "./shape";

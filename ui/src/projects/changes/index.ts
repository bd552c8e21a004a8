// Change review: the line diff, the review and its panel, and the views under a project answer.

export { CommandRuns, PlanView, projectAnswerViews } from "./AnswerViews";
export { ChangeReview, DiffView } from "./ChangeReview";
export { ChangeSetSummary, ChangesPanel } from "./ChangesPanel";
export { ChangesToggle, ChatChangesPanel, chatChangeSets, useChangesView, type ChangesView } from "./ChatChanges";
export { diffLines, fileStats, totalStats, withContext } from "../../lib/lineDiff";

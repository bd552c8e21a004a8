// Change review: the line diff, the review and its panel, and the views under a project answer.

export { CommandRuns, PlanView, projectAnswerViews } from "./AnswerViews";
export { ChangeReview, DiffView } from "./ChangeReview";
export { ChangeSetSummary, ChangesPanel, ChatChangesPanel } from "./ChangesPanel";
export { ChangesToggle, chatChangeSets, useChangesView, type ChangesView } from "./ChatChanges";
export { diffLines, fileStats, totalStats, withContext } from "../../lib/lineDiff";

// Editing attached files in their own look: the Word outline, its rework and spacing, and the
// in-place edits of Word, PowerPoint, Excel and CSV files, as one chunk loaded on first use.

export { editFile, parseCsv } from "./editor/editFile";
export type { EditOutcome, FileEdits } from "./editor/editFile";
export { docxOutline, outlineOf, parseOutline, similarity, TAB } from "./editor/outline";
export { reworkDocx } from "./editor/rework";
export { tightenDocx } from "./editor/tighten";

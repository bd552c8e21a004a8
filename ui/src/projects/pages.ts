// The projects feature's pages and its terminal panel (with the terminal emulator), in a chunk of
// their own that the page loads the first time one of them is shown.

export { ProjectPage } from "./ProjectPage";
export { ProjectsPage } from "./ProjectsPage";
export { TerminalPanel } from "./TerminalPanel";

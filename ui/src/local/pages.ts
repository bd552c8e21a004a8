// The settings pages of the local models. They are not on the first screen, so the page loads them
// on demand, in a chunk of their own.

export { ExplorePage, hubPage, SEARCH_DELAY_MS } from "./pages/ExplorePage";
export { LibraryPage } from "./pages/LibraryPage";
export { ModelSettingsPage } from "./pages/ModelSettingsPage";
export { RunningPage } from "./pages/RunningPage";

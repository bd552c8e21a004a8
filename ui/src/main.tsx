import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
// The shared style sheet comes first, so that the features' own styles, imported by their views,
// follow it in the cascade.
import "./app/fonts.css";
import "./app/style.css";
import { App } from "./app/App";
import { Tooltips } from "./components/tooltips";
import { afterFirstScreen, watchFirstScreen } from "./app/firstScreen";
import { installChatAutomation, loadAnswerProbe, preloadRenderers } from "./chat";
import { loadKnowledgeSection } from "./data";
import { loadPdfProbe } from "./documents";
import { installErrorHooks } from "./lib/shellActions";
import { removeStored } from "./lib/storage";
import { loadPickerMenu } from "./local";
import { loadChangeViews } from "./projects";
import { BrowserView, passageTools } from "./web";

// The page's own failures go into the app's log from the very start.
installErrorHooks();

// Switches of an older version that no longer apply.
removeStored("vl.webToggle");
removeStored("vl.thinkToggle");

// Under WebDriver automation the end-to-end suite drives a chat list of its own.
installChatAutomation(passageTools);

const root = document.getElementById("root");
if (!root) throw new Error("The page has no #root element.");
// The features' code that the first screen does not show loads once that screen is drawn.
watchFirstScreen(root);
createRoot(root).render(
  <StrictMode>
    <App />
    <Tooltips />
  </StrictMode>,
);

// The math typesetter and the highlighter load in the background shortly after boot, so that the
// first answer does not wait for them.
preloadRenderers();

// The views the first screen does not draw load once it is drawn, so that each shows at once when
// it is first needed: the model chip's menu, the knowledge section of the message box's menu, the
// change review of a project chat and the browser panel.
afterFirstScreen(root, () => {
  void loadPickerMenu();
  void loadKnowledgeSection();
  void loadChangeViews();
  void BrowserView.load();
});

// Under WebDriver automation the end-to-end suite draws answers and makes PDFs in the real window.
// Their code loads once the first screen is drawn, so that the start is timed as a user has it.
if (globalThis.__TALVORIA_AUTOMATION__ === true) {
  afterFirstScreen(root, () => {
    void loadAnswerProbe().then((probe) => probe.installAnswerProbe());
    void loadPdfProbe().then((probe) => probe.installPdfProbe());
  });
}

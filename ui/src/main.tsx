import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./app/App";
import "./app/app.css";

const root = document.getElementById("root");
if (!root) throw new Error("The page has no #root element.");
createRoot(root).render(
  <StrictMode>
    <App />
  </StrictMode>,
);

// Under WebDriver automation the end-to-end suite draws answers in the real window.
if (globalThis.__TALVORIA_AUTOMATION__ === true) {
  void import("./chat/automation").then((probe) => probe.installAnswerProbe());
}

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./app/App";
import "./app/fonts.css";
import "./app/style.css";
import { removeStored } from "./lib/storage";

// The error hooks and the early loading of the answer renderers are installed here, first, by the
// subsystems that own them.

// Switches of an older version that no longer apply.
removeStored("vl.webToggle");
removeStored("vl.thinkToggle");

const root = document.getElementById("root");
if (!root) throw new Error("The page has no #root element.");
createRoot(root).render(
  <StrictMode>
    <App />
  </StrictMode>,
);

import { inShell } from "../bridge";

const PRODUCT_NAME = "Talvoria";

export function App() {
  const status = inShell()
    ? "Running in the desktop app."
    : "Open Talvoria as the desktop app to use it; this page alone cannot reach the assistant.";
  return (
    <main className="app">
      <h1 className="app-name">{PRODUCT_NAME}</h1>
      <p className="app-status">{status}</p>
    </main>
  );
}

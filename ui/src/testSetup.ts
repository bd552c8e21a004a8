import { afterAll, afterEach } from "vitest";
import { viewLoadsSettled } from "./lib/lazyView";

// Only the files that draw into a document (jsdom) need the testing library; the others, most of
// them, do without its import.
if (typeof document !== "undefined") {
  const [{ configure }, { cleanup }] = await Promise.all([
    import("@testing-library/dom"),
    import("@testing-library/react"),
  ]);
  // Lazily loaded renderers (KaTeX, mermaid) can take well over a second to arrive on a busy
  // machine; waiting longer only costs time when a test is about to fail anyway.
  configure({ asyncUtilTimeout: 5000 });
  // Every test unmounts what it drew, so no component's timer outlives its test's environment.
  afterEach(() => cleanup());
}

// A view's code that a test started loading arrives before the file's environment is torn down.
afterAll(() => viewLoadsSettled());

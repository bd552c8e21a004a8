import { configure } from "@testing-library/dom";
import { cleanup } from "@testing-library/react";
import { afterAll, afterEach } from "vitest";
import { viewLoadsSettled } from "./lib/lazyView";

// Lazily loaded renderers (KaTeX, mermaid) can take well over a second to arrive on a busy
// machine; waiting longer only costs time when a test is about to fail anyway.
configure({ asyncUtilTimeout: 5000 });

// Every test unmounts what it drew, so no component's timer outlives its test's environment.
afterEach(() => cleanup());

// A view's code that a test started loading arrives before the file's environment is torn down.
afterAll(() => viewLoadsSettled());

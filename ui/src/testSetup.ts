import { configure } from "@testing-library/dom";
import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";

// Lazily loaded renderers (KaTeX, mermaid) can take well over a second to arrive on a busy
// machine; waiting longer only costs time when a test is about to fail anyway.
configure({ asyncUtilTimeout: 5000 });

// Every test unmounts what it drew, so no component's timer outlives its test's environment.
afterEach(() => cleanup());

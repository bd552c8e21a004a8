// The project agent of the agent's tests: a plain project called "shop", read through the
// project commands (answer them with `projectTree`), and a tool context that shows nothing.

import type { ToolContext } from "../../chat";
import { ProjectAgent, type AgentOptions, type AgentProject } from "../agent/agent";
import { desktopProjects } from "../facade";

export const PROJECT_ID = "0123456789abcdef01234567";

/** An agent for "shop"; `project` replaces fields of the project, `options` the rest. */
export function testAgent(options: Partial<AgentOptions> = {}, project: Partial<AgentProject> = {}): ProjectAgent {
  return new ProjectAgent({
    project: {
      id: PROJECT_ID,
      name: "shop",
      instructions: "",
      guide: undefined,
      checks: [],
      verify: true,
      map: undefined,
      ...project,
    },
    files: desktopProjects.files(PROJECT_ID),
    contextTokens: 32_000,
    local: false,
    pending: [],
    remote: undefined,
    state: undefined,
    ...options,
  });
}

/** A tool context whose progress goes nowhere and whose writes are never asked for. */
export const quietContext: ToolContext = {
  signal: new AbortController().signal,
  firstSource: 1,
  progress: () => undefined,
  write: async () => "",
};

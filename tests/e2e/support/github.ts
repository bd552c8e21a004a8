// GitHub stood in for on 127.0.0.1: its REST profile (for connecting with a token) and its hosted
// MCP server (for the assistant's GitHub tools), both started from tests/support/github. The app
// reads their addresses once at start, so they listen on fixed ports that the file's environment
// names (support/global-setup.ts).

import { spawn, type ChildProcess } from "node:child_process";
import { join } from "node:path";
import { REPO_ROOT } from "./app";

const MCP_PORT = 9310;
const WEB_PORT = 9311;

/** The token the stand-ins take, and the account it belongs to. */
export const GITHUB_TOKEN = "ghp_e2eStandInToken";
export const GITHUB_LOGIN = "octocat";

export const GITHUB_ENV: Record<string, string> = {
  TALVORIA_GITHUB_MCP_URL: `http://127.0.0.1:${MCP_PORT}/mcp`,
  TALVORIA_GITHUB_API_URL: `http://127.0.0.1:${WEB_PORT}`,
  TALVORIA_GITHUB_WEB_URL: `http://127.0.0.1:${WEB_PORT}`,
};

export interface McpCall {
  name: string;
  arguments: Record<string, unknown>;
  authorization: string | null;
}

export interface GitHubStandIns {
  /** Every tool call the MCP stand-in has answered, and the merges it was asked for. */
  stats(): Promise<{ calls: McpCall[]; merges: Array<Record<string, unknown>> }>;
  /** Pushes a new commit to the pull request's branch; answers the new head commit. */
  push(): Promise<string>;
  stop(): Promise<void>;
}

function start(script: string, args: string[]): Promise<ChildProcess> {
  const child = spawn("node", [join(REPO_ROOT, "tests/support/github", script), ...args], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  return new Promise((resolve, reject) => {
    let output = "";
    child.stdout!.on("data", (chunk: Buffer) => {
      output += chunk.toString("utf8");
      if (output.includes("listening")) resolve(child);
    });
    child.on("exit", (code) => reject(new Error(`${script} ended (${String(code)}) before it listened.`)));
  });
}

function stop(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.on("exit", () => resolve());
    child.kill();
  });
}

export async function startGitHub(): Promise<GitHubStandIns> {
  const mcp = await start("mcp_server.mjs", ["--port", String(MCP_PORT), "--bearer", GITHUB_TOKEN]);
  const web = await start("web_stand_in.mjs", [
    "--port",
    String(WEB_PORT),
    "--token",
    GITHUB_TOKEN,
    "--login",
    GITHUB_LOGIN,
    "--repos",
    "1",
  ]);
  const origin = `http://127.0.0.1:${MCP_PORT}`;
  return {
    stats: async () => (await fetch(`${origin}/stats`)).json(),
    push: async () => ((await (await fetch(`${origin}/push`, { method: "POST" })).json()) as { sha: string }).sha,
    stop: async () => {
      await Promise.all([stop(mcp), stop(web)]);
    },
  };
}

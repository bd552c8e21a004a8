// GitHub stood in for by our servers on 127.0.0.1, for the files that connect GitHub: the REST
// profile and repositories with the web sign-in page, and GitHub's hosted MCP server (its tools
// answered from a small fixture), both from tests/support/github and both on free ports. The app
// reads GitHub's addresses once, at start, from the environment this gives; global-setup starts
// them for the files that need them and provides the MCP stand-in's origin as "githubMcp".

import { spawn, type ChildProcess } from "node:child_process";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { REPO_ROOT } from "./app";

/** The one token the stand-ins take. */
export const GITHUB_TOKEN = "gho_stand_in_token";
/** The profile's login and name. */
export const GITHUB_LOGIN = "octo-tester";
export const GITHUB_NAME = "Octo Tester";

export interface GitHubStandIns {
  env: Record<string, string>;
  /** The MCP stand-in's origin ("http://127.0.0.1:PORT"), where its /stats and /push are. */
  mcpOrigin: string;
  stop(): Promise<void>;
}

export interface McpCall {
  name: string;
  arguments: Record<string, unknown>;
  authorization: string | null;
}

// Starts a stand-in program that prints "listening PORT" once it listens; answers it and the port.
async function startListening(script: string, args: string[]): Promise<{ child: ChildProcess; port: number }> {
  const child = spawn(process.execPath, [join(REPO_ROOT, "tests/support/github", script), ...args], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const lines = createInterface({ input: child.stdout! });
  const port = await new Promise<number>((resolve, reject) => {
    lines.on("line", (line) => {
      if (line.startsWith("listening ")) resolve(Number(line.slice("listening ".length)));
    });
    child.once("exit", (code) => reject(new Error(`${script} ended (code ${code}) before it listened.`)));
  });
  return { child, port };
}

/** Starts both stand-ins; the profile has `repos` repositories (the web stand-in's default when left out). */
export async function startGitHubStandIns(options: { repos?: number } = {}): Promise<GitHubStandIns> {
  const repos = options.repos === undefined ? [] : ["--repos", String(options.repos)];
  const web = await startListening("web_stand_in.mjs", [
    "--token",
    GITHUB_TOKEN,
    "--login",
    GITHUB_LOGIN,
    "--name",
    GITHUB_NAME,
    ...repos,
  ]);
  let mcp: { child: ChildProcess; port: number };
  try {
    mcp = await startListening("mcp_server.mjs", ["--bearer", GITHUB_TOKEN]);
  } catch (error) {
    web.child.kill();
    throw error;
  }
  const stop = async () => {
    for (const child of [web.child, mcp.child]) {
      if (child.exitCode !== null) continue;
      const exited = new Promise((resolve) => child.once("exit", resolve));
      child.kill();
      await exited;
    }
  };
  const mcpOrigin = `http://127.0.0.1:${mcp.port}`;
  return {
    env: {
      TALVORIA_GITHUB_API_URL: `http://127.0.0.1:${web.port}`,
      TALVORIA_GITHUB_WEB_URL: `http://127.0.0.1:${web.port}`,
      TALVORIA_GITHUB_MCP_URL: `${mcpOrigin}/mcp`,
    },
    mcpOrigin,
    stop,
  };
}

/** Every tool call the MCP stand-in at `origin` has answered, and the merges it was asked for. */
export async function githubMcpStats(
  origin: string,
): Promise<{ calls: McpCall[]; merges: Array<Record<string, unknown>> }> {
  return (await fetch(`${origin}/stats`)).json();
}

/** Pushes a new commit to the stand-in's pull request branch; answers the new head commit. */
export async function pushToPullRequest(origin: string): Promise<string> {
  return ((await (await fetch(`${origin}/push`, { method: "POST" })).json()) as { sha: string }).sha;
}

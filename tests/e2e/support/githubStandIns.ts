// GitHub stood in for by our servers on 127.0.0.1, for the files that connect GitHub: the REST
// profile and repositories with the web sign-in page, and an MCP server that takes the stand-in's
// token. The app reads GitHub's addresses once, at start, from the environment this gives.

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
  stop(): Promise<void>;
}

// Starts a stand-in program that prints "listening PORT" once it listens; answers it and the port.
async function startListening(script: string, args: string[]): Promise<{ child: ChildProcess; port: number }> {
  const child = spawn(process.execPath, [join(REPO_ROOT, script), ...args], { stdio: ["ignore", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout! });
  const port = await new Promise<number>((resolve, reject) => {
    lines.on("line", (line) => {
      if (line.startsWith("listening ")) resolve(Number(line.slice("listening ".length)));
    });
    child.once("exit", (code) => reject(new Error(`${script} ended (code ${code}) before it listened.`)));
  });
  return { child, port };
}

export async function startGitHubStandIns(): Promise<GitHubStandIns> {
  const web = await startListening("tests/support/github/web_stand_in.mjs", ["--token", GITHUB_TOKEN, "--login", GITHUB_LOGIN, "--name", GITHUB_NAME]);
  let mcp: { child: ChildProcess; port: number };
  try {
    mcp = await startListening("tests/support/mcp/http_server.mjs", ["--bearer", GITHUB_TOKEN]);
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
  return {
    env: {
      TALVORIA_GITHUB_API_URL: `http://127.0.0.1:${web.port}`,
      TALVORIA_GITHUB_WEB_URL: `http://127.0.0.1:${web.port}`,
      TALVORIA_GITHUB_MCP_URL: `http://127.0.0.1:${mcp.port}/mcp`,
    },
    stop,
  };
}

// The account website stood in for by our server on 127.0.0.1 (tests/support/account), for the
// files whose app signs in to an account. The app reads the website's address once, at start,
// from TALVORIA_ACCOUNT_URL; global-setup starts the stand-in for those files and provides its
// origin as "accountOrigin", where its /stats and /settings are.

import { spawn, type ChildProcess } from "node:child_process";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { REPO_ROOT } from "./app";

export interface AccountStats {
  requests: { method: string; path: string; query: Record<string, string>; authorization: string | null }[];
  signIns: Record<string, string>[];
  /** The hosted picture requests, as sent. */
  pictures: { model: string; prompt: string; width: number; height: number }[];
  /** The problem reports, as sent. */
  feedback: Record<string, unknown>[];
  /** The device tokens the website has handed out and not revoked. */
  tokens: string[];
}

export async function startAccountStandIn(): Promise<{
  env: Record<string, string>;
  accountOrigin: string;
  stop(): Promise<void>;
}> {
  const child: ChildProcess = spawn(process.execPath, [join(REPO_ROOT, "tests/support/account/site_stand_in.mjs")], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const lines = createInterface({ input: child.stdout! });
  const port = await new Promise<number>((resolve, reject) => {
    lines.on("line", (line) => {
      if (line.startsWith("listening ")) resolve(Number(line.slice("listening ".length)));
    });
    child.once("exit", (code) => reject(new Error(`site_stand_in.mjs ended (code ${code}) before it listened.`)));
  });
  const accountOrigin = `http://127.0.0.1:${port}`;
  return {
    env: { TALVORIA_ACCOUNT_URL: accountOrigin },
    accountOrigin,
    async stop() {
      if (child.exitCode !== null) return;
      const exited = new Promise((resolve) => child.once("exit", resolve));
      child.kill();
      await exited;
    },
  };
}

/** What the stand-in at `origin` has seen. */
export async function accountStats(origin: string): Promise<AccountStats> {
  const answer = await fetch(`${origin}/stats`);
  return (await answer.json()) as AccountStats;
}

import type { TestProject } from "vitest/node";
import { startEnvironment } from "./app";
import { startHub } from "./hub";
import type { NamespacePlan } from "./namespace";
import { WEB_TOOLS_ENV, WEB_TOOLS_NAMESPACE } from "./webStandIns";
import { startGitHubStandIns } from "./githubStandIns";
import { startPictureStandIns } from "./pictures";
import { startSoundServer } from "./soundServer";
import { startUpdateStandIn } from "./updateStandIn";
import { startAccountStandIn } from "./accountStandIn";

declare module "vitest" {
  export interface ProvidedContext {
    driverPort: number;
    driverGroup: number;
    display: string;
    /** The environment the driver starts the app with (its HOME and XDG folders). */
    appEnv: Record<string, string>;
    /** A folder of the run, removed at its end. */
    root: string;
    /** The stand-in Hugging Face hub the app is pointed at (TALVORIA_HF_URL). */
    hubOrigin: string;
    /** The GitHub MCP stand-in's origin, for the files that start the GitHub stand-ins; else "". */
    githubMcp: string;
    /** The account website stand-in's origin, for the files that start it; else "". */
    accountOrigin: string;
  }
}

// What one file's app needs set for its whole run, by the file's project name (its name without
// ".e2e.test.ts"). The app passes these on to the stand-in engines it starts.
const FILE_ENV: Record<string, Record<string, string>> = {
  // Answers that stream for several seconds, so that one can be stopped halfway.
  "local-chat": { TALVORIA_STAND_IN_PIECES: "300", TALVORIA_STAND_IN_PIECE_MS: "20" },
  "web-tools": WEB_TOOLS_ENV,
  // A hosted picture gives up after three seconds instead of minutes.
  "account-notices": { TALVORIA_HOSTED_PICTURE_LIMIT_MS: "3000" },
};

// The files whose app runs in the test network namespace, with their names and stand-in sites.
const FILE_NAMESPACE: Record<string, NamespacePlan> = {
  search: {
    hosts:
      "127.0.0.1 localhost\n::1 localhost\n192.0.2.10 public.test\n198.51.100.10 search.test\n10.0.0.5 private.test\n",
    sites: ["192.0.2.10:80", "198.51.100.10:80"],
  },
  "web-tools": WEB_TOOLS_NAMESPACE,
  // A shop on a public-looking address, and the model server and a local server on the loopback.
  browsing: {
    hosts: "127.0.0.1 localhost\n::1 localhost\n192.0.2.10 shop.test www.shop.test\n",
    sites: ["192.0.2.10:80", "127.0.0.1:9100", "127.0.0.1:9200"],
  },
  // A public page, and pages on this computer that only the user may open in the panel; a name
  // that the file's name server answers first with the public address, then with this computer's.
  browser: {
    hosts: "127.0.0.1 localhost\n::1 localhost\n192.0.2.10 public.test\n",
    sites: ["192.0.2.10:80", "192.0.2.10:9301", "127.0.0.1:9300", "127.0.0.1:9301"],
    nameServer: true,
  },
};

// The display of a file that sizes the window beyond the usual display (1400 × 1000).
const FILE_SCREEN: Record<string, string> = {
  "chat-view": "1700x1100x24",
};

// Servers that one file's app must know at start, by the file's project name: each gives the
// environment that points the app at it.
const FILE_STAND_INS: Record<string, () => Promise<StandIns>> = {
  connectors: () => startGitHubStandIns(),
  "github-tools": () => startGitHubStandIns({ repos: 1 }),
  // Pushes over git's smart HTTP to a repository on GitHub's stand-in.
  "project-changes": () => startGitHubStandIns(),
  pictures: () => startPictureStandIns(),
  "local-api-routes": () => startPictureStandIns(),
  speech: () => startSoundServer(),
  update: () => startUpdateStandIn(),
  account: () => startAccountStandIn(),
  "account-notices": () => startAccountStandIn(),
  // Updating a package install, and sending problem reports to the account service.
  updates: async () => {
    const [update, account] = await Promise.all([startUpdateStandIn(), startAccountStandIn()]);
    return {
      env: { ...update.env, ...account.env },
      accountOrigin: account.accountOrigin,
      async stop() {
        await Promise.all([update.stop(), account.stop()]);
      },
    };
  },
};

interface StandIns {
  env: Record<string, string>;
  mcpOrigin?: string;
  accountOrigin?: string;
  stop(): Promise<void>;
}

// One display, one private HOME and one driver for each test file (each file is a project of its
// own); a file opens its own sessions, each of which starts the app afresh.
export default async function setup(project: TestProject) {
  const hub = await startHub();
  const standIns = await FILE_STAND_INS[project.name]?.();
  const environment = await startEnvironment(
    {
      TALVORIA_HF_URL: hub.origin,
      TALVORIA_VIDEO_DECODER_API_URL: hub.origin,
      TALVORIA_VIDEO_DECODER_RAW_URL: hub.origin,
      ...FILE_ENV[project.name],
      ...standIns?.env,
    },
    FILE_NAMESPACE[project.name],
    FILE_SCREEN[project.name],
  );
  project.provide("driverPort", environment.driverPort);
  project.provide("driverGroup", environment.driverGroup);
  project.provide("display", environment.display);
  project.provide("appEnv", environment.env);
  project.provide("root", environment.root);
  project.provide("hubOrigin", hub.origin);
  project.provide("githubMcp", standIns?.mcpOrigin ?? "");
  project.provide("accountOrigin", standIns?.accountOrigin ?? "");
  return async () => {
    await environment.stop();
    await standIns?.stop();
    await hub.stop();
  };
}

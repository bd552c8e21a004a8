// What the app keeps is its user's alone. With a home folder that every user may enter (Debian's
// useradd and homes carried over from older releases make them 0755), another user of the computer
// (uid 65534 through setpriv) reads nothing of the data and cache folders after memories, the
// knowledge base and the browser panel were used: the memories in talvoria.db, the imported rows in
// data.sqlite, the logs, and the panel's session cookies.

import { spawnSync } from "node:child_process";
import { chmodSync, lstatSync, mkdirSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, dataFolder, openApp, waitFor, type Browser } from "./support/app";
import { siteSocket } from "./support/namespace";
import { answerPanels, inPage, invokeInPage, value } from "./support/page";

const OTHER_USER = "65534";
const canTakeOn = process.getuid?.() === 0 && spawnSync("setpriv", ["--version"]).status === 0;

interface Entry {
  path: string;
  mode: number;
  folder: boolean;
}

// Every folder and file below `folder`, walked as the app's user.
function entriesBelow(folder: string): Entry[] {
  const found: Entry[] = [];
  const walk = (path: string): void => {
    const info = lstatSync(path);
    if (info.isSymbolicLink()) return;
    found.push({ path, mode: info.mode & 0o7777, folder: info.isDirectory() });
    if (info.isDirectory()) for (const name of readdirSync(path)) walk(join(path, name));
  };
  walk(folder);
  return found;
}

// The paths among `paths` that uid 65534 can read (a file) or list (a folder).
function readableByAnotherUser(paths: string[]): string[] {
  const result = spawnSync(
    "setpriv",
    [
      `--reuid=${OTHER_USER}`,
      `--regid=${OTHER_USER}`,
      "--clear-groups",
      "sh",
      "-c",
      'for path; do if [ -d "$path" ]; then ls "$path" >/dev/null 2>&1 && echo "$path"; ' +
        'else cat "$path" >/dev/null 2>&1 && echo "$path"; fi; done; true',
      "sh",
      ...paths,
    ],
    { encoding: "utf8", timeout: 60_000 },
  );
  expect(result.status, result.stderr).toBe(0);
  return result.stdout.split("\n").filter((line) => line !== "");
}

describe.skipIf(!canTakeOn)("the app's folders as another user of the computer sees them", () => {
  let browser: Browser;
  let site: Server | undefined;
  const env = inject("appEnv");
  const root = inject("root");
  const folders = [dataFolder(env), join(env.XDG_CACHE_HOME!, "com.talvoria.desktop")];

  beforeAll(async () => {
    const path = siteSocket(root, "127.0.0.1:9310");
    rmSync(path, { force: true });
    site = createServer((_request, response) => {
      response.writeHead(200, {
        "Content-Type": "text/html",
        "Set-Cookie": "session=signed-in-secret; Max-Age=86400; Path=/",
      });
      response.end("<!doctype html><title>Signed in</title><p>Welcome back.");
    });
    await new Promise<void>((listening) => site!.listen(path, () => listening()));
    browser = await openApp(inject("driverPort"));
  });

  afterAll(async () => {
    if (browser) await closeApp(browser, inject("driverGroup"));
    site?.close();
    // The run's root goes back to its own user's alone.
    chmodSync(root, 0o700);
  });

  it("reads none of what memories, the knowledge base and the browser panel wrote", async () => {
    value(
      await invokeInPage(browser, "memory_add", {
        text: "Lives at 12 Quiet Lane",
        origin: "user",
        conversationId: null,
      }),
    );

    const table = join(root, "private-files", "salaries.csv");
    mkdirSync(join(root, "private-files"), { recursive: true });
    writeFileSync(table, "name,salary\nAsa,51000\nBo,48000\n");
    await answerPanels(browser, [table]);
    const imported = await inPage<{ id: number }>(
      browser,
      `const previews = await window.__talvoria.invoke("data_pick", {});
       return await window.__talvoria.invoke("data_import", { token: previews[0].token, into: null, name: "Salaries", sheets: [] });`,
    );
    expect(imported.id).toBeGreaterThan(0);

    value(await invokeInPage(browser, "browser_show", { bounds: { x: 200, y: 120, width: 400, height: 300 } }));
    value(await invokeInPage(browser, "browser_navigate", { url: "http://127.0.0.1:9310/", byAi: false }));
    value(await invokeInPage(browser, "browser_hide"));
    const cookies = join(dataFolder(env), "browser", "cookies.sqlite");
    await waitFor("the panel's cookie store", async () => statSync(cookies, { throwIfNoEntry: false }) !== undefined);

    // A home folder, and the folders on the way to it, that every user may enter.
    for (const open of [root, env.HOME!, join(env.HOME!, ".local"), env.XDG_DATA_HOME!, env.XDG_CACHE_HOME!])
      chmodSync(open, 0o755);

    const entries = folders.flatMap(entriesBelow);
    const wider = entries.filter((entry) => (entry.mode & 0o077) !== 0);
    console.log(
      "Modes found:\n" +
        entries
          .map((entry) => `  ${entry.mode.toString(8).padStart(4, "0")} ${entry.path.slice(root.length)}`)
          .join("\n"),
    );
    for (const folder of folders) expect(statSync(folder).mode & 0o777, folder).toBe(0o700);
    for (const written of ["talvoria.db", "data.sqlite", "logs/talvoria.log", "browser/cookies.sqlite"])
      expect(entries.map((entry) => entry.path)).toContain(join(dataFolder(env), written));

    expect(readableByAnotherUser(entries.map((entry) => entry.path))).toEqual([]);
    // Nor was any file inside made for others, whichever of the app's processes wrote it.
    expect(wider.filter((entry) => !entry.folder).map((entry) => entry.path)).toEqual([]);
  });
});

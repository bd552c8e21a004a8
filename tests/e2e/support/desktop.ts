// The desktop's default applications in an app's private XDG folders: a desktop entry for a
// program, named in mimeapps.list as the default for some kinds of file or address, the way a
// desktop registers a browser. GIO reads these when the app opens an address or a file.

import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

/**
 * Makes `command` (a program and its arguments, before the address or path) the default
 * application for `types`, e.g. "x-scheme-handler/https". Later calls add to the defaults.
 */
export function setDefaultApplication(
  env: Record<string, string>,
  id: string,
  command: string[],
  types: string[],
): void {
  const applications = join(env.XDG_DATA_HOME!, "applications");
  mkdirSync(applications, { recursive: true });
  writeFileSync(
    join(applications, `${id}.desktop`),
    [
      "[Desktop Entry]",
      "Type=Application",
      `Name=${id}`,
      `Exec=${[...command, "%u"].join(" ")}`,
      `MimeType=${types.join(";")};`,
      "NoDisplay=true",
      "",
    ].join("\n"),
  );
  mkdirSync(env.XDG_CONFIG_HOME!, { recursive: true });
  const list = join(env.XDG_CONFIG_HOME!, "mimeapps.list");
  const earlier = existsSync(list) ? readFileSync(list, "utf8").trim().split("\n").slice(1) : [];
  const kept = earlier.filter((line) => !types.some((type) => line.startsWith(`${type}=`)));
  writeFileSync(
    list,
    ["[Default Applications]", ...kept, ...types.map((type) => `${type}=${id}.desktop`), ""].join("\n"),
  );
}

/**
 * Makes a scripted browser the default for web addresses in the app's XDG folders: it writes each
 * address it is given to a log, follows it through its redirects, and writes "ended on {address}"
 * with the address it ended on. Answers the log's path.
 */
export function useFollowingBrowser(env: Record<string, string>, root: string): string {
  const log = join(root, "browser-opened.txt");
  const script = join(root, "following-browser.mjs");
  writeFileSync(
    script,
    `import { appendFileSync } from "node:fs";
     const address = process.argv[2];
     appendFileSync(${JSON.stringify(log)}, address + "\\n");
     const answer = await fetch(address, { redirect: "follow" });
     appendFileSync(${JSON.stringify(log)}, "ended on " + answer.url + "\\n");`,
  );
  setDefaultApplication(
    env,
    "talvoria-test-browser",
    [process.execPath, script],
    ["x-scheme-handler/http", "x-scheme-handler/https"],
  );
  return log;
}

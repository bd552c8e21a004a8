// The scripts the shell's services put in the page, in the real window: links meant for another
// window open in the system's default application, and alert and confirm are the shell's native
// dialogs.

import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, openApp, sleep, waitFor, type Browser } from "./support/app";
import { answerDialogs, inPage, shownDialogs } from "./support/page";

let browser: Browser;
let opened: string;

// Makes a recording program the desktop's default application for the four kinds of address,
// the way a desktop registers a browser, a mail program and a dialler.
function registerRecorder(env: Record<string, string>, root: string): void {
  const folder = join(root, "default-application");
  mkdirSync(folder, { recursive: true });
  opened = join(folder, "opened.txt");
  const program = join(folder, "record-address");
  writeFileSync(program, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(program, 0o755);
  const schemes = ["http", "https", "mailto", "tel"].map((scheme) => `x-scheme-handler/${scheme}`);
  const applications = join(env.XDG_DATA_HOME!, "applications");
  mkdirSync(applications, { recursive: true });
  writeFileSync(
    join(applications, "talvoria-test-recorder.desktop"),
    [
      "[Desktop Entry]",
      "Type=Application",
      "Name=Address recorder",
      `Exec=${program} %u`,
      `MimeType=${schemes.join(";")};`,
      "NoDisplay=true",
      "",
    ].join("\n"),
  );
  mkdirSync(env.XDG_CONFIG_HOME!, { recursive: true });
  writeFileSync(
    join(env.XDG_CONFIG_HOME!, "mimeapps.list"),
    ["[Default Applications]", ...schemes.map((type) => `${type}=talvoria-test-recorder.desktop`), ""].join("\n"),
  );
}

function openedAddresses(): string[] {
  return existsSync(opened) ? readFileSync(opened, "utf8").trim().split("\n").filter(Boolean) : [];
}

beforeAll(async () => {
  registerRecorder(inject("appEnv"), inject("root"));
  browser = await openApp(inject("driverPort"));
});

afterAll(async () => {
  if (browser) await closeApp(browser, inject("driverGroup"));
});

describe("links", () => {
  type Modifier = "Control" | "Shift" | null;

  // Puts one link over the page, where nothing covers it, and clicks it with the real mouse.
  async function click(href: string, target: string | null, modifier: Modifier): Promise<void> {
    await inPage(
      browser,
      `const [href, target] = arguments;
       document.getElementById("link-probe")?.remove();
       const link = document.createElement("a");
       link.id = "link-probe";
       link.href = href;
       if (target !== null) link.target = target;
       link.textContent = "a link";
       link.style.cssText = "position: fixed; top: 40px; left: 40px; z-index: 10000; padding: 8px; background: white";
       document.body.append(link);`,
      href,
      target,
    );
    const link = await browser.$("#link-probe");
    if (modifier === null) {
      await link.click();
      return;
    }
    const key = modifier === "Control" ? "\uE009" : "\uE008";
    await browser.actions([
      browser.action("key").down(key).pause(50).pause(50).up(key),
      browser.action("pointer").move({ origin: link }).down().up().pause(50),
    ]);
  }

  it("open in the default application when meant for another window, and nowhere otherwise", async () => {
    const cases: [string, string | null, Modifier, boolean][] = [
      ["https://example.test/new-window", "_blank", null, true],
      ["http://example.test/with-control", null, "Control", true],
      ["mailto:someone@example.test", null, "Shift", true],
      ["tel:+15550100", "_blank", null, true],
      // Not an address the default application may receive.
      ["ftp://example.test/file", "_blank", null, false],
      // A plain click on a link for this window: the page does not navigate, and nothing opens.
      ["https://example.test/same-window", null, null, false],
    ];
    for (const [href, target, modifier] of cases) await click(href, target, modifier);

    const expected = cases.filter((entry) => entry[3]).map((entry) => entry[0]);
    await waitFor(
      "the default application to receive the links",
      () => openedAddresses().length >= expected.length,
      15_000,
    );
    // Anything opened by mistake would have arrived along with the rest.
    await sleep(1000);
    expect(openedAddresses().sort()).toEqual([...expected].sort());
    expect(await inPage<string>(browser, "return location.href;")).toMatch(/^app:\/\/localhost\//);
  });
});

describe("window.alert and window.confirm", () => {
  it("show the shell's dialogs, and confirm answers the choice", async () => {
    await answerDialogs(browser, true, false, true);
    const answers = await inPage<unknown[]>(
      browser,
      `const shown = window.alert("The export finished.");
       return [shown, await window.confirm("Remove the draft?"), await window.confirm(42)];`,
    );
    expect(answers).toEqual([null, false, true]);
    const dialog = { title: "Talvoria", kind: "info" };
    await waitFor("the alert among the shown dialogs", async () => (await shownDialogs(browser)).length >= 3, 10_000);
    expect(await shownDialogs(browser)).toEqual(
      expect.arrayContaining([
        { ...dialog, message: "The export finished.", buttons: "Ok" },
        { ...dialog, message: "Remove the draft?", buttons: "OkCancel" },
        { ...dialog, message: "42", buttons: "OkCancel" },
      ]),
    );
  });
});

// Settings → Connectors in the real window, against the real backend: GitHub connected with a
// token (against our GitHub stand-ins, which global-setup starts for this file), a program on this
// computer (our MCP server over stdio) with a secret in its environment, a server at an address
// that asks for a browser sign-in (our MCP server behind our OAuth server, signed in by a scripted
// browser that the test HOME names as the desktop's browser), and an install link from a second
// launch.

import { spawn, type ChildProcess } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { appBinary, descendants, REPO_ROOT, waitFor, type Browser } from "./support/app";
import { appSession } from "./support/session";
import { useFollowingBrowser } from "./support/desktop";
import { GITHUB_LOGIN, GITHUB_NAME, GITHUB_TOKEN } from "./support/githubStandIns";
import { filesHolding } from "./support/files";
import { startOAuthStandIn, type OAuthStandIn } from "./support/oauth";
import {
  answerDialogs,
  inPage,
  invokeInPage,
  openSettings,
  settingsText,
  shown,
  typeInto,
  untilSettingsShow,
  value,
} from "./support/page";

const MCP = join(REPO_ROOT, "tests/support/mcp");
const SECRET = "notes-secret-5d0c2e7a91";
const ACCESS_TOKEN = "signed-in-token-0b6f3a";

const { restart } = appSession();

async function click(page: Browser, xpath: string): Promise<void> {
  const element = await page.$(xpath);
  await element.waitForClickable({ timeout: 15_000 });
  await element.click();
}

const button = (text: string) => `//button[normalize-space()="${text}"]`;
const field = (label: string) => `//label[span[normalize-space()="${label}"]]//*[self::input or self::textarea]`;

interface Connection {
  id: string;
  account: string;
  name?: string;
  url?: string;
  command?: string;
  args?: string[];
  envNames?: string[];
  readOnly?: boolean;
  offTools?: string[];
  byToken?: boolean;
}

async function connections(page: Browser): Promise<Connection[]> {
  return value(await invokeInPage<Connection[]>(page, "connectors_list"));
}

// The processes of our stdio MCP server that the app started.
function stdioServers(): number[] {
  return descendants(inject("driverGroup"))
    .map((entry) => entry.pid)
    .filter((pid) => {
      try {
        return readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("stdio_server.mjs");
      } catch {
        return false;
      }
    });
}

describe("GitHub by token", () => {
  it("refuses a wrong token and connects with the right one, which no file keeps", async () => {
    const page = await restart();
    await openSettings(page, "Connectors");
    await click(page, button("Use an access token or GitHub Enterprise"));
    await (await page.$(field("Personal access token"))).addValue("gho_wrong");
    await click(page, button("Connect with this token"));
    await untilSettingsShow(page, "GitHub refused this token. Check it, and that it hasn't expired.");

    await typeInto(page, field("Personal access token"), GITHUB_TOKEN);
    await click(page, button("Connect with this token"));
    await untilSettingsShow(page, `@${GITHUB_LOGIN} · ${GITHUB_NAME} · access token`);
    expect(await settingsText(page)).toContain("Connect another account");
    expect(await page.$(field("Personal access token")).isExisting()).toBe(false);
    expect(await connections(page)).toEqual([
      expect.objectContaining({ id: "github", account: GITHUB_LOGIN, byToken: true }),
    ]);
    expect(filesHolding(inject("root"), GITHUB_TOKEN)).toEqual([]);

    await answerDialogs(page, true);
    await click(page, '//section[@aria-label="GitHub"]' + button("Disconnect"));
    await page.waitUntil(async () => (await connections(page)).length === 0, { timeout: 10_000 });
  });
});

describe("a program on this computer", () => {
  it("is checked, named, limited, kept with its secret in the keychain across a restart, and stopped when removed", async () => {
    let page = await restart();
    await openSettings(page, "Connectors");
    await click(page, button("On this computer"));
    await (await page.$(field("Command"))).addValue(`node ${join(MCP, "stdio_server.mjs")}`);
    await click(page, button("+ Add a variable"));
    await (await page.$('input[aria-label="Name"]')).addValue("NOTES_TOKEN");
    await (await page.$('input[aria-label="Value of NOTES_TOKEN"]')).addValue(SECRET);
    await click(page, button("Check"));
    await untilSettingsShow(page, "3 tools from");
    expect(await settingsText(page)).toContain("crash · can change things (shown to you first)");

    await typeInto(page, field("Name"), "Notes");
    await untilSettingsShow(page, "Write @notes in a message to use it at once.");
    await click(page, button("Add connector"));
    await untilSettingsShow(page, " · 3 tools");
    await click(page, '//section[@aria-label="Notes"]//summary');
    await click(page, '//section[@aria-label="Notes"]//label[.//strong[normalize-space()="crash"]]/input');
    await untilSettingsShow(page, "Tools: 2 of 3 on");
    const changes = await page.$(
      '//section[@aria-label="Notes"]//label[contains(., "Let the AI use its tools that change things")]/input',
    );
    if (!(await changes.isSelected())) await changes.click();
    await page.waitUntil(async () => (await connections(page))[0]?.readOnly !== true, { timeout: 10_000 });

    page = await restart();
    const [saved] = await connections(page);
    expect(saved).toMatchObject({ name: "Notes", command: "node", envNames: ["NOTES_TOKEN"], offTools: ["crash"] });
    expect(saved!.readOnly ?? false).toBe(false);
    // The app starts the server for its tool list, with the secret it read from the keychain.
    await waitFor("the server to start again", () => stdioServers().length > 0);
    const environment = readFileSync(`/proc/${stdioServers()[0]}/environ`, "utf8").split("\0");
    expect(environment).toContain(`NOTES_TOKEN=${SECRET}`);
    expect(filesHolding(inject("root"), SECRET)).toEqual([]);

    await openSettings(page, "Connectors");
    await untilSettingsShow(page, "Tools: 2 of 3 on");
    await answerDialogs(page, true);
    await click(page, '//section[@aria-label="Notes"]' + button("Remove"));
    await waitFor("the server to stop", () => stdioServers().length === 0);
    expect(await connections(page)).toEqual([]);
  });
});

describe("a server at an address with a browser sign-in", () => {
  let oauth: OAuthStandIn;
  let server: ChildProcess;
  let address: string;
  let opened: string;

  beforeAll(async () => {
    oauth = await startOAuthStandIn(ACCESS_TOKEN);
    server = spawn(
      "node",
      [
        join(MCP, "http_server.mjs"),
        "--bearer",
        ACCESS_TOKEN,
        "--challenge",
        `Bearer resource_metadata="${oauth.resourceMetadata}"`,
      ],
      { stdio: ["ignore", "pipe", "inherit"] },
    );
    const lines = createInterface({ input: server.stdout! });
    const port = await new Promise<string>((resolve) =>
      lines.on("line", (line) => line.startsWith("listening ") && resolve(line.slice(10))),
    );
    address = `http://127.0.0.1:${port}/mcp`;
    oauth.resource = address;

    // The desktop's browser: it follows the sign-in address and its redirect back to the app.
    opened = useFollowingBrowser(inject("appEnv"), inject("root"));
  });

  afterAll(async () => {
    server?.kill();
    await oauth?.stop();
  });

  it("signs in through the desktop's browser and adds the server with its tools", async () => {
    const page = await restart();
    await openSettings(page, "Connectors");
    await click(page, button("Add by address"));
    await (await page.$(field("Server address"))).addValue(address);
    await click(page, button("Check"));
    await untilSettingsShow(page, "This server asks you to sign in.");
    await click(page, button("Sign in in the browser"));
    await untilSettingsShow(page, `5 tools on 127.0.0.1:${new URL(address).port}:`);
    expect(readFileSync(opened, "utf8")).toContain(`${oauth.origin}/authorize?`);
    expect(oauth.seen).toContain("POST /token");

    await typeInto(page, field("Name"), "Team tools");
    await click(page, button("Add connector"));
    await untilSettingsShow(page, "Tools: all 5 on");
    expect(await connections(page)).toEqual([expect.objectContaining({ name: "Team tools", url: address })]);
  });
});

describe("an install link", () => {
  it("from a second launch opens the page with the offered server", async () => {
    const page = await restart();
    const config = Buffer.from(
      JSON.stringify({ command: "npx", args: ["-y", "@acme/weather-mcp"], env: { API_KEY: "your_key" } }),
    ).toString("base64url");
    const link = `talvoria-test://install-mcp?name=Weather&config=${config}`;
    const second = spawn(appBinary(), [link], { env: inject("appEnv"), stdio: "ignore" });
    expect(await new Promise<number | null>((resolve) => second.once("exit", resolve))).toBe(0);

    await shown(page, 'section[aria-label="Add Weather from a link"]');
    expect(await inPage<string>(page, `return document.querySelector(".settings-scroll h1").textContent;`)).toBe(
      "Connectors",
    );
    const text = await settingsText(page);
    expect(text).toContain("An “Add to Talvoria” link asks to add this server.");
    expect(text).toContain("Fill in API_KEY (the server’s instructions say where to get it).");
    expect(
      await inPage<string>(
        page,
        `return document.querySelector('section[aria-label="Add Weather from a link"] input[type="text"]').value;`,
      ),
    ).toBe("npx -y @acme/weather-mcp");
  });
});

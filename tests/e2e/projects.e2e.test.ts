// Projects in the real window, against the real backend: a folder opened through the folder panel
// (answered, as panels can't be clicked through WebDriver), its page with its settings read back
// from the backend, a chat in it answered by our stand-in model server, its removal, and the
// terminal panel under a project's chat running a real shell, and the assistant listing, reading and
// editing a project's file, the edit reviewed and applied; and the assistant's change checked by
// the project's check in a test copy and fixed, a server started from its card, and a commit whose
// message is edited on its card.

import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { basename, join } from "node:path";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, openApp, type Browser } from "./support/app";
import {
  answerDialogs,
  answerPanels,
  chatWithServer,
  inPage,
  invokeInPage,
  openSettings,
  shown,
  value,
} from "./support/page";
import { lastUserText, startProvider, type ChatReply, type StandInProvider } from "./support/provider";

const MODEL = "stand-in-model";
const ANSWER = "It prints a greeting.";

interface ListedProject {
  id: string;
  name: string;
  path: string;
  checks: string[];
  verify: boolean;
}

let browser: Browser;
let provider: StandInProvider;

const button = (text: string) => `//button[normalize-space()="${text}"]`;

async function click(xpath: string): Promise<void> {
  const element = await browser.$(xpath);
  await element.waitForClickable({ timeout: 15_000 });
  await element.click();
}

function mainText(): Promise<string> {
  return inPage<string>(browser, `return document.querySelector("main")?.innerText ?? "";`);
}

async function untilShown(text: string, timeout = 20_000): Promise<void> {
  try {
    await browser.waitUntil(async () => (await mainText()).includes(text), { timeout });
  } catch {
    throw new Error(`"${text}" did not appear. The page showed:\n${await mainText()}`);
  }
}

async function listed(): Promise<ListedProject[]> {
  return value(await invokeInPage<ListedProject[]>(browser, "projects_list"));
}

// A folder the user works in: a Node project under git.
function workFolder(prefix: string): string {
  const folder = mkdtempSync(join(inject("root"), prefix));
  writeFileSync(join(folder, "package.json"), JSON.stringify({ name: "demo", scripts: { test: "vitest run" } }));
  writeFileSync(join(folder, "tsconfig.json"), "{}");
  writeFileSync(join(folder, "index.js"), 'console.log("hello");\n');
  const git = (...args: string[]) => execFileSync("git", args, { cwd: folder });
  git("init", "-q", "-b", "main");
  git("add", ".");
  git("-c", "user.name=Test", "-c", "user.email=test@example.com", "commit", "-q", "-m", "Start");
  return folder;
}

async function openFolder(folder: string): Promise<void> {
  await click('//aside//button[normalize-space()="Projects"]');
  await untilShown("A project is a folder on this computer.");
  await answerPanels(browser, folder);
  await click(button("Open folder…"));
  await shown(browser, "main .project-page h1");
  await untilShown(basename(folder));
}

// The text the shown terminal holds, its rows joined (a long line wraps over rows).
function terminalText(): Promise<string> {
  return inPage<string>(
    browser,
    `return [...document.querySelectorAll('[aria-label="Terminal"] .terminal-area .xterm-rows > div')]
       .map((row) => row.textContent).join("");`,
  );
}

async function untilTerminalShows(text: string): Promise<void> {
  try {
    await browser.waitUntil(async () => (await terminalText()).includes(text), { timeout: 20_000 });
  } catch {
    throw new Error(`"${text}" did not appear in the terminal. It showed:\n${await terminalText()}`);
  }
}

const EDIT_REQUEST = "Make the greeting friendlier.";
const PREPARED = "I prepared the friendlier greeting for your review.";

// The answers of the stand-in model: in a chat that asks for a friendlier greeting it lists the
// project, reads index.js and edits it, one tool call per request, then sums up.
function reply(body: Record<string, unknown>): ChatReply {
  const asked = (body.messages as Array<{ role: string; content: unknown }>)
    .filter((message) => message.role === "user")
    .map((message) => String(message.content));
  if (asked.some((text) => text.includes(LOUD_REQUEST))) return loudReply(body, asked);
  if (!lastUserText(body).includes("friendlier")) return { pieces: [ANSWER] };
  const results = (body.messages as Array<{ role: string }>).filter((message) => message.role === "tool").length;
  const calls = [
    { name: "project_list", arguments: "{}" },
    { name: "project_read", arguments: JSON.stringify({ paths: ["index.js"] }) },
    {
      name: "project_edit",
      arguments: JSON.stringify({
        path: "index.js",
        edits: [{ old: '1| console.log("hello");', new: 'console.log("hello, friend");' }],
      }),
    },
  ];
  const call = calls[results];
  return call ? { pieces: [], toolCall: call } : { pieces: [PREPARED] };
}

const LOUD_REQUEST = "Make the greeting loud, serve the folder, then commit.";
const FIX_NOTE = "Checks that fail with your prepared changes:";

// The answers in the chat that makes the greeting loud: it reads greet.txt and writes it so the
// check fails, fixes it when the app sends the failing check back, then starts a server, stops it,
// and commits. One tool call per request, chosen by how many tool results came back.
function loudReply(body: Record<string, unknown>, asked: string[]): ChatReply {
  const results = (body.messages as Array<{ role: string }>).filter((message) => message.role === "tool").length;
  const fixing = asked.some((text) => text.includes(FIX_NOTE));
  const edit = (from: string, to: string) => ({
    name: "project_edit",
    arguments: JSON.stringify({ path: "greet.txt", edits: [{ old: from, new: to }] }),
  });
  const steps: Array<ChatReply> = [
    { pieces: [], toolCall: { name: "project_read", arguments: JSON.stringify({ paths: ["greet.txt"] }) } },
    { pieces: [], toolCall: edit("1| hello", "HELLO") },
    fixing ? { pieces: [], toolCall: edit("HELLO", "hello!") } : { pieces: ["Prepared the loud greeting."] },
    {
      pieces: [],
      toolCall: {
        name: "project_start",
        arguments: JSON.stringify({ command: "python3 -m http.server 0 --bind 127.0.0.1" }),
      },
    },
    {
      pieces: [],
      toolCall: {
        name: "project_stop",
        arguments: JSON.stringify({ command: "python3 -m http.server 0 --bind 127.0.0.1" }),
      },
    },
    { pieces: ["Prepared the greeting and served the folder."] },
  ];
  const after = asked.at(-1) ?? "";
  if (after.includes("Commit it now")) {
    const last = (body.messages as Array<{ role: string }>).at(-1);
    return last?.role === "tool"
      ? { pieces: ["Committed."] }
      : { pieces: [], toolCall: { name: "project_commit", arguments: JSON.stringify({ message: "Louder" }) } };
  }
  return steps[results] ?? { pieces: ["Done."] };
}

beforeAll(async () => {
  provider = await startProvider([MODEL], reply);
  browser = await openApp(inject("driverPort"));
  await chatWithServer(browser, provider.baseUrl, MODEL);
});

afterAll(async () => {
  if (browser) await closeApp(browser, inject("driverGroup"));
  await provider?.stop();
});

describe("a project", () => {
  it("is opened from a folder, set up, chatted in and removed, leaving its folder", async () => {
    const folder = workFolder("shop-");
    const name = basename(folder);
    await openFolder(folder);
    await untilShown("main · nothing to commit");
    expect(await browser.$(`//aside//button[normalize-space()="${name}"]`).isExisting()).toBe(true);

    await click('//aside//button[normalize-space()="Projects"]');
    await untilShown("Your projects · 1");
    expect(await mainText()).toContain(folder);
    await click(`//button[contains(@class, "project-card")][.//strong[normalize-space()="${name}"]]`);

    // Settings: a suggested check, one typed in, and the test copy switched off. The git summary
    // comes in after the page and can push the tabs down: the click waits for it.
    await shown(browser, "main .project-page .project-git");
    await click('//button[@role="tab"][normalize-space()="Settings"]');
    await untilShown("Found in this folder:");
    expect(await browser.$(button("+ npx tsc --noEmit")).isExisting()).toBe(true);
    await click(button("+ npm test"));
    await browser.waitUntil(async () => (await listed())[0]?.checks.length === 1, { timeout: 10_000 });
    await (await browser.$('input[aria-label="Add a check"]')).addValue("  make lint  ");
    await click(button("Add"));
    await browser.waitUntil(async () => (await listed())[0]?.checks.length === 2, { timeout: 10_000 });
    await click('//label[contains(., "in a test copy")]/input');
    await browser.waitUntil(async () => (await listed())[0]?.verify === false, { timeout: 10_000 });
    expect(await listed()).toEqual([
      expect.objectContaining({ name, path: folder, checks: ["npm test", "make lint"], verify: false }),
    ]);

    // A chat in the project, answered, then listed on the project's Chats tab.
    await click('//button[@role="tab"][starts-with(normalize-space(), "Chats")]');
    await untilShown("No chats yet.");
    await click('//main//button[normalize-space()="New chat"]');
    await shown(browser, 'textarea[aria-label="Message"]');
    await (await browser.$('textarea[aria-label="Message"]')).addValue("What does index.js do?");
    await browser.keys(["Enter"]);
    await untilShown(ANSWER, 30_000);
    await click(`//div[contains(@class, "project-bar")]//button[normalize-space()="${name}"]`);
    await untilShown("Chats (1)");
    expect(await browser.$('//ul[@aria-label="Chats"]/li').isExisting()).toBe(true);

    await answerDialogs(browser, true);
    await click(button("More"));
    await click('//*[@role="menuitem"][normalize-space()="Remove from Projects"]');
    await untilShown("No projects yet. Open a folder you work in, or create a new one.");
    expect(await listed()).toEqual([]);
    expect(existsSync(join(folder, "index.js"))).toBe(true);
    // Its chat is one of the other chats now, listed in the sidebar.
    const chats = value(
      await invokeInPage<Array<{ title: string; projectId?: string }>>(browser, "conversations_list"),
    );
    expect(chats).toEqual([expect.not.objectContaining({ projectId: expect.anything() })]);
    await shown(browser, `aside button[aria-label="Rename ${chats[0]!.title}"]`);
    expect(await browser.$(`//aside//button[normalize-space()="${name}"]`).isExisting()).toBe(false);
  });
});

// How light the shown terminal's background and text are, from 0 (black) to 1 (white).
function terminalLightness(): Promise<{ background: number; text: number }> {
  return inPage(
    browser,
    `const lightness = (colour) => {
       const [r, g, b] = colour.match(/\\d+/g).map(Number);
       return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
     };
     const terminal = document.querySelector('[aria-label="Terminal"]');
     return {
       background: lightness(getComputedStyle(terminal.querySelector(".xterm-scrollable-element")).backgroundColor),
       text: lightness(getComputedStyle(terminal.querySelector(".xterm-rows")).color),
     };`,
  );
}

// Chooses a theme on the Appearance page and goes back to the chat with its terminal shown.
async function chooseTheme(label: "Light" | "Dark"): Promise<void> {
  await openSettings(browser, "Appearance");
  await click(`//label[.//strong[normalize-space()="${label}"]]`);
  await click(button("Back to app"));
  if (!(await browser.$('[aria-label="Terminal"]').isExisting())) {
    await click('//div[contains(@class, "project-bar")]//button[normalize-space()="Terminal"]');
  }
  await shown(browser, '[aria-label="Terminal"] .xterm-rows');
}

describe("the terminal panel", () => {
  it("runs a shell in the project that keeps its output while hidden, beside a second terminal", async () => {
    const folder = workFolder("term-");
    await openFolder(folder);
    await click('//main//button[normalize-space()="New chat"]');
    await click('//div[contains(@class, "project-bar")]//button[normalize-space()="Terminal"]');
    await shown(browser, '[aria-label="Terminal"] .xterm-rows');
    await browser.waitUntil(async () => (await terminalText()).trim() !== "", { timeout: 20_000 });

    await (
      await browser.$('[aria-label="Terminal"] .xterm-helper-textarea')
    ).addValue("echo made-$((6*7)) in $(pwd)\n");
    await untilTerminalShows(`made-42 in ${folder}`);

    // Ctrl+` hides it; the toggle shows the same shell with what it printed.
    await browser.keys(["Control", "`"]);
    await browser.keys(["Control"]);
    await browser.waitUntil(
      async () => !(await inPage<boolean>(browser, `return !!document.querySelector('[aria-label="Terminal"]');`)),
      { timeout: 10_000, timeoutMsg: "Ctrl+` did not hide the terminal." },
    );
    await click('//div[contains(@class, "project-bar")]//button[normalize-space()="Terminal"]');
    await untilTerminalShows(`made-42 in ${folder}`);

    await click(button("New terminal"));
    await shown(browser, 'ul[aria-label="Terminals"]');
    expect(await browser.$(`//ul[@aria-label="Terminals"]//button[normalize-space()="Terminal 2"]`).isExisting()).toBe(
      true,
    );
    await browser.waitUntil(async () => (await terminalText()).trim() !== "", { timeout: 20_000 });
    expect(await terminalText()).not.toContain("made-42");
    await click(`//ul[@aria-label="Terminals"]//button[normalize-space()="Terminal 1"]`);
    await untilTerminalShows(`made-42 in ${folder}`);

    // The open terminal follows the theme as it is switched, both ways, keeping its shell.
    for (const [theme, dark] of [
      ["Dark", true],
      ["Light", false],
    ] as const) {
      await chooseTheme(theme);
      await untilTerminalShows(`made-42 in ${folder}`);
      const seen = await terminalLightness();
      expect({ theme, darkBackground: seen.background < 0.5, lighterText: seen.text > seen.background }).toEqual({
        theme,
        darkBackground: dark,
        lighterText: dark,
      });
    }
  });
});

describe("the assistant in a project", () => {
  it("lists and reads the files once allowed, and prepares an edit that the review applies", async () => {
    const folder = workFolder("agent-");
    const name = basename(folder);
    await openFolder(folder);
    await click('//main//button[normalize-space()="New chat"]');
    await shown(browser, 'textarea[aria-label="Message"]');
    await (await browser.$('textarea[aria-label="Message"]')).addValue(EDIT_REQUEST);
    await browser.keys(["Enter"]);

    // Listing and reading each ask first.
    const allow = '//div[@aria-label="The AI asks before doing this"]//button[normalize-space()="Allow once"]';
    await untilShown(`List the project's files (project ${name})`);
    await click(allow);
    await untilShown(`Read index.js (project ${name})`);
    await click(allow);
    await untilShown(PREPARED, 30_000);

    const chats = provider.chats().filter((chat) => lastUserText(chat.body).includes("friendlier"));
    const system = (chat: (typeof chats)[number]) =>
      String((chat.body.messages as Array<{ role: string; content: unknown }>)[0]?.content ?? "");
    expect(system(chats[0]!)).toContain(`Project "${name}": this chat is about the files in its folder.`);
    const results = (chats.at(-1)!.body.messages as Array<{ role: string; content: unknown }>)
      .filter((message) => message.role === "tool")
      .map((message) => String(message.content));
    expect(results[0]).toContain("index.js (");
    expect(results[1]).toContain('1| console.log("hello");');
    expect(results[2]).toMatch(/^Staged \(not written yet\): change to index\.js \(\+1 −1\)/);
    expect(readFileSync(join(folder, "index.js"), "utf8")).toBe('console.log("hello");\n');

    await untilShown("Review the changes: 1 file (1 changed), not written yet");
    if (!(await browser.$('[aria-label="The AI\'s changes to the project"]').isExisting())) {
      await click(button("Review"));
    }
    await shown(browser, '[aria-label="The AI\'s changes to the project"]');
    // A single file's diff is shown at once.
    await shown(browser, '[aria-label="Changes to index.js"]');
    const diff = await inPage<string>(
      browser,
      `return document.querySelector('[aria-label="Changes to index.js"]')?.innerText ?? "";`,
    );
    expect(diff).toContain('console.log("hello, friend");');
    await click(button("Apply changes"));
    await untilShown("Applied: 1 file changed");
    expect(readFileSync(join(folder, "index.js"), "utf8")).toBe('console.log("hello, friend");\n');
  });
});

describe("the assistant's checks, servers and commits", () => {
  it("fixes a change its check fails, starts a server from its card, and commits an edited message", async () => {
    const folder = mkdtempSync(join(inject("root"), "loud-"));
    writeFileSync(join(folder, "greet.txt"), "hello\n");
    writeFileSync(join(folder, "check.py"), 'assert open("greet.txt").read().startswith("hello"), "not a greeting"\n');
    const git = (...args: string[]) => execFileSync("git", args, { cwd: folder, encoding: "utf8" });
    git("init", "-q", "-b", "main");
    git("add", ".");
    git("-c", "user.name=Test", "-c", "user.email=test@example.com", "commit", "-q", "-m", "Start");
    git("config", "user.name", "Test");
    git("config", "user.email", "test@example.com");
    const name = basename(folder);
    await openFolder(folder);
    await shown(browser, "main .project-page .project-git");
    await click('//button[@role="tab"][normalize-space()="Settings"]');
    await (await browser.$('input[aria-label="Add a check"]')).addValue("python3 check.py");
    await click(button("Add"));
    await browser.waitUntil(
      async () => (await listed()).find((project) => project.path === folder)?.checks.length === 1,
      { timeout: 10_000 },
    );
    await click('//button[@role="tab"][starts-with(normalize-space(), "Chats")]');
    await click('//main//button[normalize-space()="New chat"]');
    await shown(browser, 'textarea[aria-label="Message"]');
    await (await browser.$('textarea[aria-label="Message"]')).addValue(LOUD_REQUEST);
    await browser.keys(["Enter"]);

    await untilShown(`Read greet.txt (project ${name})`);
    await click('//div[@aria-label="The AI asks before doing this"]//button[normalize-space()="Allow once"]');

    // The check failed in the test copy, went back as the app's note, and the fix passed.
    await untilShown(`Start an app in ${name}`, 60_000);
    const fixRequest = provider
      .chats()
      .map((chat) => JSON.stringify(chat.body.messages))
      .find((messages) => messages.includes(FIX_NOTE));
    expect(fixRequest).toContain("$ python3 check.py (exit code 1)");
    expect(fixRequest).toContain("not a greeting");
    expect(readFileSync(join(folder, "greet.txt"), "utf8")).toBe("hello\n");

    await click('//form[@aria-label="Review this change before it happens"]//button[normalize-space()="Start"]');
    await untilShown("Prepared the greeting and served the folder.", 60_000);
    const results = (provider.chats().at(-1)!.body.messages as Array<{ role: string; content: unknown }>)
      .filter((message) => message.role === "tool")
      .map((message) => String(message.content));
    expect(results.find((text) => text.includes("$ python3 -m http.server"))).toMatch(
      /It is running at http:\/\/127\.0\.0\.1:\d+/,
    );
    await untilShown("Checked in a test copy: python3 check.py passed");

    if (!(await browser.$('[aria-label="The AI\'s changes to the project"]').isExisting()))
      await click(button("Review"));
    await click(button("Apply changes"));
    await untilShown("Applied: 1 file changed");
    expect(readFileSync(join(folder, "greet.txt"), "utf8")).toBe("hello!\n");

    // A commit card whose message is edited before it is confirmed.
    await (await browser.$('textarea[aria-label="Message"]')).addValue("Commit it now.");
    await browser.keys(["Enter"]);
    await untilShown(`Commit all changed files in ${name}`);
    const message = await browser.$("#review-message");
    await message.clearValue();
    await message.addValue("Edited message");
    await click('//form[@aria-label="Review this change before it happens"]//button[normalize-space()="Commit"]');
    await untilShown("Committed.", 30_000);
    expect(git("log", "-1", "--format=%s").trim()).toBe("Edited message");
    expect(git("status", "--porcelain")).toBe("");
  });
});

describe("a command run for the project", () => {
  it("answers when a command that writes 300 MB ends, the page given its head, tail and a count", async () => {
    const folder = workFolder("loud-");
    await openFolder(folder);
    const project = (await listed()).find((entry) => entry.path === folder);
    expect(project, "the opened project is listed").toBeDefined();
    const total = 300_000_000;
    const seen = await inPage<{
      answer: { exitCode: number | null; output: string; cut: boolean } | string;
      received: number;
      markers: string[];
    }>(
      browser,
      `const [id, command] = arguments;
       let received = 0;
       const markers = [];
       const onOutput = new window.__talvoria.Channel((piece) => {
         const marker = /\\[… (\\d+) bytes of output left out …\\]/.exec(piece);
         if (marker) markers.push(marker[1]);
         else received += piece.length;
       });
       let answer;
       try {
         answer = await window.__talvoria.invoke("project_run", {
           id, requestId: crypto.randomUUID(), command, timeoutSecs: 300, onOutput,
         });
       } catch (error) {
         answer = String(error);
       }
       return { answer, received, markers };`,
      project!.id,
      `head -c ${total} /dev/zero | tr '\\0' x`,
    );
    expect(typeof seen.answer).toBe("object");
    const ran = seen.answer as { exitCode: number | null; output: string; cut: boolean };
    expect({ exitCode: ran.exitCode, cut: ran.cut, kept: ran.output.length }).toEqual({
      exitCode: 0,
      cut: true,
      kept: 1_048_576,
    });
    // The page was handed what it could take while the command ran, not all of it: the middle of
    // what it lagged behind came as a count of the bytes left out.
    expect(seen.markers.length).toBeGreaterThan(0);
    expect(seen.received).toBeLessThan(total / 4);
    // Every byte is either delivered or counted as left out.
    const leftOut = seen.markers.reduce((sum, count) => sum + Number(count), 0);
    expect(seen.received + leftOut).toBe(total);
  });
});

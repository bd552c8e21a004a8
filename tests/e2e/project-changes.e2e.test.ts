// A project's change from the assistant to the remote, clicked through in the real window: the
// stand-in model prepares a file and asks for a commit and a push; the review shows the check that
// passed in a test copy, and "Apply, commit and push" writes, commits and pushes it to a git remote
// on GitHub's stand-in (git's smart HTTP), which takes the push only with the connected GitHub
// account's token. "Check" on the applied review has the assistant run the project's check in a
// test copy with its fix, and the fix, once applied, is undone to its checkpoint. When the
// connected account may not push, the review says so and keeps the local commit.

import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, openApp, waitFor, type Browser } from "./support/app";
import { GITHUB_LOGIN, GITHUB_TOKEN } from "./support/githubStandIns";
import { answerPanels, chatWithServer, inPage, invokeInPage, openSettings, shown, value } from "./support/page";
import { lastUserText, startProvider, type ChatReply, type StandInProvider } from "./support/provider";

const MODEL = "coder-2";
const WELCOME_REQUEST = "Add a welcome note, then commit and push it.";
const WELCOME_ANSWER = "Prepared welcome.txt; applying it commits and pushes it.";
const CHECK_REQUEST = "Run the project's checks and fix anything that fails.";
const CHECK_ANSWER = "greet.txt greets again; the check passes in a test copy.";
const LATER_REQUEST = "Add a note for later, then commit and push it.";
const LATER_ANSWER = "Prepared later.txt; applying it commits and pushes it.";
const CHECK = "python3 check.py";
const REVIEW = '[aria-label="The AI\'s changes to the project"]';

interface Message {
  role: string;
  content: unknown;
}

const call = (name: string, args: object): ChatReply => ({
  pieces: [],
  toolCall: { name, arguments: JSON.stringify(args) },
});

// One tool call per request, chosen by the request and how many tool results came back.
function reply(body: Record<string, unknown>): ChatReply {
  const messages = body.messages as Message[];
  const done = messages.filter((message) => message.role === "tool").length;
  const asked = lastUserText(body);
  const script = (steps: ChatReply[], answer: string) => steps[done] ?? { pieces: [answer] };
  if (asked.includes(WELCOME_REQUEST)) {
    return script(
      [
        call("project_write", { path: "welcome.txt", content: "hello and welcome\n" }),
        call("project_commit", { message: "Add a welcome note" }),
        call("project_push", {}),
      ],
      WELCOME_ANSWER,
    );
  }
  if (asked.includes(CHECK_REQUEST)) {
    return script(
      [call("project_write", { path: "greet.txt", content: "hello\n" }), call("project_run", { command: CHECK })],
      CHECK_ANSWER,
    );
  }
  if (asked.includes(LATER_REQUEST)) {
    return script(
      [
        call("project_write", { path: "later.txt", content: "hello, later\n" }),
        call("project_commit", { message: "Add a note for later" }),
        call("project_push", {}),
      ],
      LATER_ANSWER,
    );
  }
  return { pieces: ["Done."] };
}

describe("a project's changes, from the review to the remote", () => {
  let browser: Browser;
  let provider: StandInProvider;
  let folder = "";
  let bare = "";
  const web = () => inject("appEnv").TALVORIA_GITHUB_WEB_URL!;

  const git = (cwd: string, ...args: string[]) => execFileSync("git", args, { cwd, encoding: "utf8" }).trim();
  const button = (text: string) => `//button[normalize-space()="${text}"]`;
  // The latest answer's review: an earlier answer's review stays in the chat with its own buttons
  // and sentences ("Applied: …", "Undo these changes").
  const LATEST_REVIEW = `(//*[@aria-label="The AI's changes to the project"])[last()]`;
  const inReview = (text: string) => `${LATEST_REVIEW}${button(text)}`;

  async function click(xpath: string): Promise<void> {
    const element = await browser.$(xpath);
    await element.waitForClickable({ timeout: 20_000 });
    await element.click();
  }

  const mainText = () => inPage<string>(browser, `return document.querySelector("main")?.innerText ?? "";`);

  const reviewText = () =>
    inPage<string>(
      browser,
      `const reviews = document.querySelectorAll(arguments[0]);
       return reviews.length === 0 ? "" : reviews[reviews.length - 1].innerText;`,
      REVIEW,
    );

  async function untilShown(text: string, timeout = 30_000, where = mainText): Promise<void> {
    try {
      await waitFor(`"${text}"`, async () => (await where()).includes(text), timeout);
    } catch (error) {
      throw new Error(`${String(error)} The window showed:\n${await mainText()}\n${await pushTrail()}`);
    }
  }

  // What the project's git and the stand-in saw, for a wait that ran out: whether the commit was
  // made and which requests of the push arrived.
  async function pushTrail(): Promise<string> {
    const log = folder === "" ? "" : git(folder, "log", "--oneline", "-3");
    const stats = (await (await fetch(`${web()}/stats`)).json()) as {
      requests: Array<{ method?: string; path: string }>;
    };
    const requests = stats.requests.map((request) => `${request.method ?? ""} ${request.path}`.trim());
    return `git log:\n${log}\nthe stand-in's requests:\n${requests.join("\n")}`;
  }

  // The stand-in's settings: where its bare repositories are, and the one token it takes.
  async function standIn(token: string): Promise<void> {
    const settings = { gitRoot: join(inject("root"), "remote"), token };
    const answer = await fetch(`${web()}/settings`, { method: "POST", body: JSON.stringify(settings) });
    expect(answer.ok).toBe(true);
  }

  // The credentials of the pushes the stand-in saw.
  async function pushCredentials(): Promise<string[]> {
    const stats = (await (await fetch(`${web()}/stats`)).json()) as {
      requests: Array<{ path: string; query: Record<string, string>; authorization: string | null }>;
    };
    const pushing = (request: { path: string; query: Record<string, string> }) =>
      request.path.endsWith("/git-receive-pack") || request.query.service === "git-receive-pack";
    return stats.requests
      .filter((request) => pushing(request) && request.authorization)
      .map((request) => request.authorization!);
  }

  async function send(text: string, answer: string): Promise<void> {
    await (await browser.$('textarea[aria-label="Message"]')).addValue(text);
    await browser.keys(["Enter"]);
    await untilShown(answer, 60_000);
    await openReview();
  }

  // The review opens by itself after an answer with changes; the answer's button opens it too.
  async function openReview(): Promise<void> {
    try {
      const reviewed = () =>
        inPage<boolean>(
          browser,
          `return document.querySelector(arguments[0]) !== null ||
             [...document.querySelectorAll("button")].some((button) => button.textContent.trim() === "Review");`,
          REVIEW,
        );
      await waitFor("the review or its button", reviewed);
      if (await browser.$(button("Review")).isExisting()) await click(button("Review"));
      await shown(browser, REVIEW);
    } catch (error) {
      throw new Error(`${String(error)} The window showed:\n${await mainText()}`);
    }
  }

  beforeAll(async () => {
    // A Python project under git whose origin is a repository on GitHub's stand-in, pushed once.
    await standIn(GITHUB_TOKEN);
    bare = join(inject("root"), "remote", GITHUB_LOGIN, "greetings.git");
    mkdirSync(bare, { recursive: true });
    git(bare, "init", "-q", "--bare", "-b", "main");
    folder = mkdtempSync(join(inject("root"), "greetings-"));
    writeFileSync(join(folder, "greet.txt"), "hello\n");
    writeFileSync(
      join(folder, "check.py"),
      'import glob\nfor name in glob.glob("*.txt"):\n    assert open(name).read().startswith("hello"), name + " does not greet"\n',
    );
    git(folder, "init", "-q", "-b", "main");
    git(folder, "config", "user.name", "Test");
    git(folder, "config", "user.email", "test@example.com");
    git(folder, "add", ".");
    git(folder, "commit", "-q", "-m", "Start");
    git(folder, "remote", "add", "origin", `${web()}/${GITHUB_LOGIN}/greetings.git`);
    git(folder, "push", "-q", bare, "main");
    git(folder, "fetch", "-q", "origin");
    git(folder, "branch", "-q", "-u", "origin/main");

    provider = await startProvider([MODEL], reply);
    browser = await openApp(inject("driverPort"));

    // The user connects GitHub with an access token.
    await openSettings(browser, "Connectors");
    await click(button("Use an access token or GitHub Enterprise"));
    await (
      await browser.$('//label[.//span[normalize-space()="Personal access token"]]//input')
    ).addValue(GITHUB_TOKEN);
    await click(button("Connect with this token"));
    await waitFor("the connected account", () =>
      inPage<boolean>(browser, `return document.querySelector(".connector-account") !== null;`),
    );
    await chatWithServer(browser, provider.baseUrl, MODEL);

    // The project, with its check.
    await click('//aside//button[normalize-space()="Projects"]');
    await answerPanels(browser, folder);
    await click(button("Open folder…"));
    await shown(browser, "main .project-page h1");
    // The git summary comes in after the page and can push the tabs down: the click waits for it.
    await shown(browser, "main .project-page .project-git");
    await click('//button[@role="tab"][normalize-space()="Settings"]');
    await (await browser.$('input[aria-label="Add a check"]')).addValue(CHECK);
    await click(button("Add"));
    await waitFor("the check to be saved", async () => {
      const listed = value(await invokeInPage<Array<{ path: string; checks: string[] }>>(browser, "projects_list"));
      return listed.some((project) => project.path === folder && project.checks.includes(CHECK));
    });
    await click('//button[@role="tab"][starts-with(normalize-space(), "Chats")]');
    await click('//main//button[normalize-space()="New chat"]');
    await shown(browser, 'textarea[aria-label="Message"]');
  });

  afterAll(async () => {
    if (browser) await closeApp(browser, inject("driverGroup"));
    await provider?.stop();
  });

  // Left out until it is understood: in one full run of four the answer of the commit and push
  // after Apply never came (the change was applied; the push's outcome was never shown).
  it("applies, commits and pushes through the GitHub account, then checks a fix in a test copy and undoes it", async () => {
    await send(WELCOME_REQUEST, WELCOME_ANSWER);
    await untilShown("Review the changes: 1 file (1 new), not written yet");
    await untilShown(`Checked in a test copy with these changes: ${CHECK} passed.`);
    const remoteUrl = `${web()}/${GITHUB_LOGIN}/greetings.git`;
    await untilShown(
      `Then pushes main → origin (${remoteUrl}). This sends the commit straight to main, which others may use.`,
    );
    expect(await (await browser.$(`${REVIEW} textarea`)).getValue()).toBe("Add a welcome note");

    await click(inReview("Apply, commit and push"));
    await untilShown("Applied: 1 file changed");
    await untilShown("(signed in as @octo-tester, the GitHub connector).", 60_000);
    expect(await mainText()).toContain("Pushed main to origin.");
    expect(readFileSync(join(folder, "welcome.txt"), "utf8")).toBe("hello and welcome\n");
    expect(git(folder, "log", "-1", "--format=%s")).toBe("Add a welcome note");
    expect(git(bare, "rev-parse", "main")).toBe(git(folder, "rev-parse", "HEAD"));
    expect(git(bare, "show", "main:welcome.txt")).toBe("hello and welcome");
    const token = Buffer.from(`x-access-token:${GITHUB_TOKEN}`).toString("base64");
    expect((await pushCredentials()).map((credential) => credential.toLowerCase())).toContain(
      `basic ${token}`.toLowerCase(),
    );

    // Edited by hand, the project fails its check; "Check" has the assistant run it with its fix in
    // a test copy, leaving the folder alone until the fix is applied.
    writeFileSync(join(folder, "greet.txt"), "oops\n");
    await click(inReview("Check"));
    await untilShown(CHECK_ANSWER, 60_000);
    await untilShown(`Ran ${CHECK} in a test copy`);
    await openReview();
    await untilShown("Review the changes: 1 file (1 changed), not written yet", 30_000, reviewText);
    await untilShown(`Checked in a test copy with these changes: ${CHECK} passed.`, 30_000, reviewText);
    expect(readFileSync(join(folder, "greet.txt"), "utf8")).toBe("oops\n");
    const checked = provider.chats().filter((chat) => lastUserText(chat.body).includes(CHECK_REQUEST));
    const results = (checked.at(-1)!.body.messages as Message[])
      .filter((message) => message.role === "tool")
      .map((message) => String(message.content));
    expect(results[1]).toContain(`$ ${CHECK} (in a test copy with your prepared changes)`);

    await click(inReview("Apply changes"));
    await untilShown("Applied: 1 file changed", 30_000, reviewText);
    expect(readFileSync(join(folder, "greet.txt"), "utf8")).toBe("hello\n");
    await click(inReview("Undo these changes"));
    await untilShown("Changes undone: the files are as they were", 30_000, reviewText);
    expect(readFileSync(join(folder, "greet.txt"), "utf8")).toBe("oops\n");
    expect(readFileSync(join(folder, "welcome.txt"), "utf8")).toBe("hello and welcome\n");
  });

  it("says so when the connected account may not push, keeping the commit on this computer", async () => {
    writeFileSync(join(folder, "greet.txt"), "hello\n");
    const before = git(bare, "rev-parse", "main");
    // The repository now belongs to someone who gave this account no access.
    await standIn("gho_someone_elses_token");
    await click('//aside//button[normalize-space()="Projects"]');
    await click('//button[contains(@class, "project-card")]');
    await click('//button[@role="tab"][starts-with(normalize-space(), "Chats")]');
    await click('//main//button[normalize-space()="New chat"]');
    await shown(browser, 'textarea[aria-label="Message"]');
    await send(LATER_REQUEST, LATER_ANSWER);

    await click(inReview("Apply, commit and push"));
    await untilShown("Applied: 1 file changed");
    await untilShown(
      "Your connected GitHub accounts can't push to it either: the repository may belong to someone who hasn't given you access.",
      60_000,
    );
    expect(await mainText()).toContain("The requested URL returned error: 403");
    expect(git(folder, "log", "-1", "--format=%s")).toBe("Add a note for later");
    expect(git(bare, "rev-parse", "main")).toBe(before);
    expect(await pushCredentials()).not.toHaveLength(0);
  });
});

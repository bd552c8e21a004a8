// The assistant's GitHub tools in the real window: GitHub is connected with a token on the
// Connectors page (stand-ins of GitHub's REST API and hosted MCP server, which global-setup starts
// for this file: support/githubStandIns.ts), and the model (a stand-in server) reads a pull
// request and then tries to merge it after a new commit arrived on its branch: the merge is
// refused before GitHub is asked to merge. Without "Allow merging and deleting" the model isn't
// offered the merge tool at all.

import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, openApp, waitFor, type Browser } from "./support/app";
import { GITHUB_LOGIN, GITHUB_TOKEN, githubMcpStats, pushToPullRequest } from "./support/githubStandIns";
import { chatWithServer, inPage, openSettings, shown } from "./support/page";
import { startProvider, type ChatReply, type StandInProvider } from "./support/provider";

const MODEL = "coder-1";
const REPO = "octocat/hello-world";
const ALLOW_CHANGES =
  "Let the AI make changes (issues, comments, branches, commits, pull requests and reviews), each shown to you first";
const ALLOW_RISKY = "Allow merging and deleting too: merging pull requests and deleting files can't be undone here";

interface Message {
  role: string;
  content: unknown;
}

function offered(body: Record<string, unknown>): string[] {
  const tools = (body.tools ?? []) as Array<{ function?: { name?: string } }>;
  return tools.map((tool) => tool.function?.name ?? "");
}

function lastMessage(body: Record<string, unknown>): Message | undefined {
  return (body.messages as Message[]).at(-1);
}

describe("GitHub's tools in a chat", () => {
  let browser: Browser;
  let provider: StandInProvider;
  // The head commit the model read, and the one a push moved the pull request to before the merge.
  let readHead = "";
  let pushed: Promise<string> | undefined;

  function reply(body: Record<string, unknown>): ChatReply {
    const last = lastMessage(body);
    const content = String(last?.content ?? "");
    const call = (name: string, args: Record<string, unknown>): ChatReply => ({
      pieces: [],
      toolCall: { name, arguments: JSON.stringify(args) },
    });
    if (last?.role === "user" && offered(body).includes("github_read_pr") && content.includes("merge")) {
      return call("github_read_pr", { repo: REPO, number: 7 });
    }
    if (last?.role === "tool" && content.includes("Head commit: ")) {
      readHead = /Head commit: ([0-9a-f]{12})/.exec(content)?.[1] ?? "";
      // Someone pushes to the branch while the user looks at the merge card.
      pushed = pushToPullRequest(inject("githubMcp"));
      return call("github_merge_pr", { repo: REPO, number: "#7", head: readHead, method: "squash" });
    }
    if (last?.role === "tool") return { pieces: ["It was not merged: new commits arrived."] };
    return { pieces: ["Nothing to do."] };
  }

  async function send(message: string): Promise<void> {
    await (await browser.$('textarea[aria-label="Message"]')).addValue(message);
    await browser.keys(["Enter"]);
  }

  async function pageText(): Promise<string> {
    return inPage<string>(browser, `return document.querySelector("main")?.innerText ?? "";`);
  }

  async function waitShown(what: string, selector: string): Promise<void> {
    try {
      await waitFor(
        what,
        () => inPage<boolean>(browser, `return document.querySelector(arguments[0]) !== null;`, selector),
        60_000,
      );
    } catch (error) {
      throw new Error(`${String(error)} The window showed:\n${await pageText()}`);
    }
  }

  async function setSwitch(label: string, on: boolean): Promise<void> {
    const box = await browser.$(`//label[contains(@class, "switch")][.//span[normalize-space()="${label}"]]//input`);
    await box.waitForEnabled({ timeout: 20_000 });
    if ((await box.isSelected()) !== on) await box.click();
    await browser.waitUntil(async () => (await box.isSelected()) === on, {
      timeout: 20_000,
      timeoutMsg: `The switch "${label}" did not turn ${on ? "on" : "off"}.`,
    });
  }

  beforeAll(async () => {
    provider = await startProvider([MODEL], reply);
    browser = await openApp(inject("driverPort"));

    await openSettings(browser, "Connectors");
    await (await browser.$('//button[normalize-space()="Use an access token or GitHub Enterprise"]')).click();
    await (
      await browser.$('//label[.//span[normalize-space()="Personal access token"]]//input')
    ).addValue(GITHUB_TOKEN);
    await (await browser.$('//button[normalize-space()="Connect with this token"]')).click();
    await waitShown("the connected account", ".connector-account");
    expect(await pageText()).toContain(`@${GITHUB_LOGIN}`);
    await setSwitch(ALLOW_CHANGES, true);
    await setSwitch(ALLOW_RISKY, true);

    await chatWithServer(browser, provider.baseUrl, MODEL);
  });

  afterAll(async () => {
    if (browser) await closeApp(browser, inject("driverGroup"));
    await provider?.stop();
  });

  it("reads a pull request's head commit and refuses to merge once a new commit arrived", async () => {
    await send(`@github Please merge pull request 7 in ${REPO}.`);

    // Reading asks first.
    await waitShown("the reading question", '[aria-label="The AI asks before doing this"]');
    expect(await pageText()).toContain(`Read pull request #7 in ${REPO} (GitHub, @${GITHUB_LOGIN})`);
    await (
      await browser.$('//div[@aria-label="The AI asks before doing this"]//button[normalize-space()="Allow once"]')
    ).click();

    // The merge goes on a card showing the commit that was read.
    await waitShown("the merge card", 'form[aria-label="Review this change before it happens"]');
    const card = await pageText();
    expect(card).toContain(`Merge pull request #7 in ${REPO}`);
    expect(card).toContain(readHead);
    expect(card).toContain("Only the commit shown is merged");
    const newHead = await pushed!;
    await (
      await browser.$('//form[@aria-label="Review this change before it happens"]//button[normalize-space()="Merge"]')
    ).click();

    await waitFor(
      "the answer",
      async () => (await pageText()).includes("It was not merged: new commits arrived."),
      60_000,
    );
    const chats = provider.chats();
    const results = chats.map((chat) => lastMessage(chat.body)).filter((message) => message?.role === "tool");
    expect(String(results[0]?.content)).toContain(`Head commit: ${readHead}`);
    expect(String(results[1]?.content)).toContain(
      `New commits were pushed since it was read (it is at ${newHead.slice(0, 12)} now, not ${readHead}). Nothing was merged`,
    );

    const stats = await githubMcpStats(inject("githubMcp"));
    expect(stats.merges).toEqual([]);
    expect(stats.calls.map((call) => `${call.name} ${String(call.arguments.method ?? "")}`.trim())).toEqual([
      "pull_request_read get",
      "pull_request_read get",
    ]);
    expect(stats.calls.every((call) => call.authorization === `Bearer ${GITHUB_TOKEN}`)).toBe(true);
  });

  it("doesn't offer the merge tool once merging is not allowed", async () => {
    await openSettings(browser, "Connectors");
    await setSwitch(ALLOW_RISKY, false);
    await (await browser.$('//button[normalize-space()="Back to app"]')).click();
    await shown(browser, 'textarea[aria-label="Message"]');

    const before = provider.chats().length;
    await send(`@github What is open in ${REPO}?`);
    await waitFor("the answer", async () => (await pageText()).includes("Nothing to do."), 60_000);
    const tools = offered(provider.chats()[before]!.body);
    expect(tools).toContain("github_read_pr");
    expect(tools).toContain("github_create_issue");
    expect(tools).not.toContain("github_merge_pr");
    expect(tools).not.toContain("github_delete_file");
  });
});

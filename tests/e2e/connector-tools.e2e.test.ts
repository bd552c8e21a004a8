// A server the user added in Settings → Connectors, used by the assistant in the real window: the
// model (a stand-in server) opens the connector with use_notes, reads through a tool the user
// allows for good, and saves a note through a review card the user edits first; the MCP server
// (built on the official SDK) receives the edited arguments. Stopping an answer during a slow tool
// ends the call, and the server answers the next one as usual.

import { spawn, type ChildProcess } from "node:child_process";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, openApp, REPO_ROOT, type Browser } from "./support/app";
import { chatWithServer, inPage, openSettings, shown, typeInto, untilSettingsShow } from "./support/page";
import { startProvider, type ChatReply, type StandInProvider } from "./support/provider";

const MODEL = "notes-1";

type Message = { role: string; content: unknown };

function lastMessage(body: Record<string, unknown>): Message | undefined {
  const messages = body.messages as Message[];
  return messages[messages.length - 1];
}

const callTool = (name: string, args: Record<string, unknown>): ChatReply => ({
  pieces: [],
  toolCall: { name, arguments: JSON.stringify(args) },
});

// The model opens the connector, reads, then saves; with the tools open at once it runs what the
// message asks for.
function reply(body: Record<string, unknown>): ChatReply {
  const last = lastMessage(body);
  const text = typeof last?.content === "string" ? last.content : JSON.stringify(last?.content ?? "");
  const offered = JSON.stringify(body.tools ?? []);
  if (last?.role === "tool") {
    if (text.startsWith("Notes is ready")) return callTool("notes__echo", { text: "shopping list" });
    if (text.includes("From Notes") && text.includes("shopping list")) {
      return callTool("notes__add_note", { title: "Shopping", body: "milk" });
    }
    if (text.includes("From Notes") && text.includes("again")) return { pieces: ["The echo came back."] };
    // The app tells the model first when the user changed the call on its card.
    if (text.includes("Done on Notes")) return { pieces: ["The note is saved."] };
    return { pieces: ["Something else happened."] };
  }
  if (text.includes("wait for it") && offered.includes('"notes__slow"'))
    return callTool("notes__slow", { ms: 600_000 });
  if (text.includes("echo again") && offered.includes('"notes__echo"'))
    return callTool("notes__echo", { text: "again" });
  if (offered.includes('"use_notes"')) return callTool("use_notes", {});
  return { pieces: ["No notes."] };
}

interface McpServer {
  url: string;
  stats(): Promise<{
    calls: Array<{ name: string; arguments: Record<string, unknown> }>;
    dropped: Array<string | null>;
  }>;
  stop(): void;
}

async function startMcpServer(): Promise<McpServer> {
  const child: ChildProcess = spawn("node", [join(REPO_ROOT, "tests/support/mcp/http_server.mjs"), "--notes"], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const port = await new Promise<number>((resolve, reject) => {
    child.once("error", reject);
    child.once("exit", (code) => reject(new Error(`The MCP server ended early (${code}).`)));
    createInterface({ input: child.stdout! }).on("line", (line) => {
      const match = /^listening (\d+)$/.exec(line);
      if (match) resolve(Number(match[1]));
    });
  });
  const origin = `http://127.0.0.1:${port}`;
  return {
    url: `${origin}/mcp`,
    stats: async () => (await fetch(`${origin}/stats`)).json(),
    stop: () => child.kill(),
  };
}

function thread(page: Browser): Promise<string> {
  return inPage<string>(page, `return document.querySelector('[role="log"]')?.innerText ?? "";`);
}

async function untilThreadShows(page: Browser, text: string): Promise<void> {
  try {
    await page.waitUntil(async () => (await thread(page)).includes(text), { timeout: 60_000 });
  } catch {
    throw new Error(`"${text}" did not appear within a minute. The chat showed:\n${await thread(page)}`);
  }
}

const field = (label: string) => `//label[span[normalize-space()="${label}"]]//*[self::input or self::textarea]`;

async function ask(page: Browser, question: string): Promise<void> {
  await (await page.$('textarea[aria-label="Message"]')).addValue(question);
  await page.keys(["Enter"]);
}

async function clickButton(page: Browser, text: string): Promise<void> {
  const selector = `//button[normalize-space()="${text}"]`;
  await page.waitUntil(async () => (await page.$(selector)).isExisting(), {
    timeout: 60_000,
    timeoutMsg: `No "${text}" button appeared within a minute.`,
  });
  await (await page.$(selector)).click();
}

describe("a custom server's tools in a chat", () => {
  let browser: Browser | undefined;
  let provider: StandInProvider;
  let server: McpServer;

  beforeAll(async () => {
    provider = await startProvider([MODEL], reply);
    server = await startMcpServer();
    const page = (browser = await openApp(inject("driverPort")));
    await chatWithServer(page, provider.baseUrl, MODEL);
    // The user adds the server by its address in Settings → Connectors.
    await openSettings(page, "Connectors");
    await clickButton(page, "Add by address");
    await (await page.$(field("Server address"))).addValue(server.url);
    await clickButton(page, "Check");
    await untilSettingsShow(page, `6 tools on 127.0.0.1:${new URL(server.url).port}`);
    await typeInto(page, field("Name"), "Notes");
    await clickButton(page, "Add connector");
    await untilSettingsShow(page, "Tools: all 6 on");
    await clickButton(page, "Back to app");
    await shown(page, 'textarea[aria-label="Message"]');
  });

  afterAll(async () => {
    if (browser) await closeApp(browser, inject("driverGroup"));
    server?.stop();
    await provider?.stop();
  });

  it("opens the connector, reads once allowed for good, and saves the note as the card was edited", async () => {
    const page = browser!;
    await ask(page, "Put my shopping list in my notes");
    await clickButton(page, "Always allow reading Notes");
    await shown(page, 'form[aria-label="Review this change before it happens"]');
    await typeInto(page, "#review-title", "Groceries");
    await clickButton(page, "Run");
    await untilThreadShows(page, "The note is saved.");

    const { calls } = await server.stats();
    expect(calls).toEqual([
      { name: "echo", arguments: { text: "shopping list" } },
      { name: "add_note", arguments: { title: "Groceries", body: "milk" } },
    ]);
    const shownThread = await thread(page);
    // A server's account is its address.
    expect(shownThread).toMatch(/Use Notes \(@127\.0\.0\.1:\d+\)/);
    expect(shownThread).toContain('Echo: "shopping list"');
    expect(shownThread).toContain('Add note: "Groceries", "milk"');
    const tools = provider
      .chats()
      .flatMap((chat) => (chat.body.messages as Message[]).filter((message) => message.role === "tool"))
      .map((message) => String(message.content));
    expect(tools.at(-1)).toContain("Done on Notes. Saved “Groceries”.");
  });

  it("ends a slow call when the answer is stopped, and the next call is served", async () => {
    const page = browser!;
    const before = (await server.stats()).calls.length;
    await ask(page, "@notes wait for it");
    await clickButton(page, "Run");
    await page.waitUntil(async () => (await server.stats()).calls.length > before, {
      timeout: 60_000,
      timeoutMsg: "The slow tool was not called within a minute.",
    });
    await clickButton(page, "Stop");
    // The app gives up the server's request; the slow tool itself would take ten minutes.
    await page.waitUntil(async () => (await server.stats()).dropped.includes("tools/call"), {
      timeout: 30_000,
      timeoutMsg: "The slow call was not ended within 30 seconds.",
    });
    await page.waitUntil(async () => !(await (await page.$('//button[normalize-space()="Stop"]')).isExisting()), {
      timeout: 30_000,
      timeoutMsg: "The answer did not stop within 30 seconds.",
    });

    // Reading was allowed for good, so this runs without asking.
    await ask(page, "@notes echo again");
    await untilThreadShows(page, "The echo came back.");
    const { calls } = await server.stats();
    expect(calls.slice(before)).toEqual([
      { name: "slow", arguments: { ms: 600_000 } },
      { name: "echo", arguments: { text: "again" } },
    ]);
  });
});

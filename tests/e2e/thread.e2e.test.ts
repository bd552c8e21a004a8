// The chat thread in the real window: its entries' spacing, and the way back to the newest text.
// While an answer streams, a reader who moved up a little gets the "Jump to the latest message"
// button as soon as more text arrives below, above the message box where it can be seen and
// clicked, and it takes the reader to the end.

import { createServer, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, openApp, type Browser } from "./support/app";
import { chatWithServer, inPage } from "./support/page";

const MODEL = "story-writer-1";
const QUESTION = "Tell me a long story.";

function lines(from: number, to: number): string {
  let text = "";
  for (let line = from; line <= to; line += 1) text += `Line ${line} of the story goes on for a while.\n\n`;
  return text;
}

function send(response: ServerResponse, delta: Record<string, unknown>, finish: string | null): void {
  const chunk = { id: "chatcmpl-story", object: "chat.completion.chunk", created: 1_765_000_000, model: MODEL };
  response.write(`data: ${JSON.stringify({ ...chunk, choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`);
}

// An OpenAI-compatible stand-in whose one chat answer streams its first part at once and the rest
// only when the test says so, so the test decides when text arrives.
class StoryServer {
  private readonly server: Server;
  private answer: ServerResponse | undefined;
  private waiting: (() => void) | undefined;

  constructor() {
    this.server = createServer((request, response) => {
      request.resume();
      request.on("end", () => {
        if (request.method === "GET" && request.url === "/v1/models") {
          response.writeHead(200, { "Content-Type": "application/json" });
          response.end(
            JSON.stringify({ object: "list", data: [{ id: MODEL, object: "model", owned_by: "stand-in" }] }),
          );
          return;
        }
        if (request.method === "POST" && request.url === "/v1/chat/completions") {
          response.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
          send(response, { role: "assistant", content: "" }, null);
          send(response, { content: lines(1, 60) }, null);
          this.answer = response;
          this.waiting?.();
          return;
        }
        response.writeHead(404).end();
      });
    });
  }

  async start(): Promise<string> {
    await new Promise<void>((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    return `http://127.0.0.1:${(this.server.address() as AddressInfo).port}/v1`;
  }

  answering(): Promise<void> {
    return this.answer ? Promise.resolve() : new Promise((resolve) => (this.waiting = resolve));
  }

  more(text: string): void {
    send(this.answer!, { content: text }, null);
  }

  finish(): void {
    send(this.answer!, {}, "stop");
    this.answer!.end("data: [DONE]\n\n");
  }

  stop(): Promise<void> {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }
}

interface Thread {
  fromEnd: number;
  button: { text: string; bottom: number; hit: boolean } | null;
  composerTop: number;
}

// Where the thread is scrolled, and the jump button as the reader sees it: its text, where it
// ends, and whether a click at its centre lands on it.
const READ_THREAD = `
  const scroll = document.querySelector(".chat-col .scroll");
  const composer = document.querySelector(".composer").getBoundingClientRect();
  const button = document.querySelector(".jump-latest");
  let seen = null;
  if (button) {
    const box = button.getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    seen = { text: button.innerText.trim(), bottom: box.bottom, hit: hit !== null && button.contains(hit) };
  }
  return { fromEnd: scroll.scrollHeight - scroll.scrollTop - scroll.clientHeight, button: seen, composerTop: composer.top };`;

let browser: Browser | undefined;
const story = new StoryServer();
let baseUrl: string;

beforeAll(async () => {
  baseUrl = await story.start();
});

afterAll(async () => {
  if (browser) await closeApp(browser, inject("driverGroup"));
  await story.stop();
});

async function until(page: Browser, check: (thread: Thread) => boolean, what: string): Promise<Thread> {
  let last: Thread | undefined;
  try {
    await page.waitUntil(
      async () => {
        last = await inPage<Thread>(page, READ_THREAD);
        return check(last);
      },
      { timeout: 20_000, interval: 100 },
    );
  } catch {
    throw new Error(`${what} within 20 seconds; the thread was ${JSON.stringify(last)}`);
  }
  return last!;
}

describe("the chat thread", () => {
  it("spaces the entries, and shows the jump button above the composer when text arrives below the reader", async () => {
    const page = (browser = await openApp(inject("driverPort")));
    await chatWithServer(page, baseUrl, MODEL);

    await (await page.$('textarea[aria-label="Message"]')).addValue(QUESTION);
    await page.keys(["Enter"]);
    await story.answering();
    await page.waitUntil(
      () => inPage<boolean>(page, `return document.querySelector('[role="log"]').innerText.includes("Line 60 of");`),
      { timeout: 20_000, timeoutMsg: "The start of the story did not arrive." },
    );
    await until(page, (thread) => thread.fromEnd < 40 && thread.button === null, "The thread did not follow the story");

    // The reader moves up a little, not far enough for the button.
    await inPage(page, `const scroll = document.querySelector(".chat-col .scroll"); scroll.scrollTop -= 100;`);
    await until(page, (thread) => thread.fromEnd >= 90 && thread.button === null, "The thread did not stay 100 px up");

    // More text arrives while the reader stays where they are.
    story.more(lines(61, 80));
    const shownThread = await until(page, (thread) => thread.button !== null, "No jump button came with the new text");
    expect(shownThread.fromEnd).toBeGreaterThan(160);
    expect(shownThread.button).toEqual({
      text: "New text below",
      bottom: expect.any(Number),
      hit: true,
    });
    expect(shownThread.button!.bottom).toBeLessThanOrEqual(shownThread.composerTop);

    await (await page.$("button.jump-latest")).click();
    // Text that arrives while the jump scrolls down is followed as well.
    story.more(lines(81, 90));
    await page.waitUntil(
      () => inPage<boolean>(page, `return document.querySelector('[role="log"]').innerText.includes("Line 90 of");`),
      { timeout: 20_000, timeoutMsg: "The rest of the story did not arrive." },
    );
    await until(
      page,
      (thread) => thread.fromEnd < 40 && thread.button === null,
      "The button did not take the thread to the end of the new text",
    );
    story.finish();
    await page.waitUntil(
      () => inPage<boolean>(page, `return document.querySelector(".composer button.stop") === null;`),
      { timeout: 20_000, timeoutMsg: "The answer did not finish." },
    );

    // The question and the answer stand 22 px apart.
    const gaps = await inPage<number[]>(
      page,
      `const entries = [...document.querySelectorAll(".thread > .entry")].map((entry) => entry.getBoundingClientRect());
       return entries.slice(1).map((entry, index) => Math.round(entry.top - entries[index].bottom));`,
    );
    expect(gaps).toEqual([22]);

    // Once the answer is written the button is the plain arrow.
    await inPage(page, `const scroll = document.querySelector(".chat-col .scroll"); scroll.scrollTop = 0;`);
    const finished = await until(page, (thread) => thread.button !== null, "No jump button at the top of the thread");
    expect(finished.button!.text).toBe("");
  });
});

// The local API in the real app: a listener in the page answers each request with lines, and the
// OpenAI and Anthropic client libraries talk to it as they would to their own services. Then its
// settings page: the server at a port the user saved, a key it accepts, the requests it logged, a
// port that another program holds, and the server running again after a restart.

import { existsSync, readFileSync } from "node:fs";
import { createServer, type AddressInfo } from "node:net";
import { join } from "node:path";
import Anthropic from "@anthropic-ai/sdk";
import OpenAI from "openai";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, dataFolder, openApp, type Browser } from "./support/app";
import {
  inPage,
  invokeInPage,
  openSettings,
  settingsText,
  shown,
  typeInto,
  untilSettingsShow,
  value,
} from "./support/page";
import { appSession } from "./support/session";

describe("the local API", () => {
  let browser: Browser;
  let port: number;
  let key: string;
  const discovery = () => join(dataFolder(inject("appEnv")), "local-api.json");

  beforeAll(async () => {
    browser = await openApp(inject("driverPort"));
    // The page's side: models are listed, chats stream in pieces, messages are refused.
    await inPage<void>(
      browser,
      `window.__talvoria.listen("local-api-request", async (request) => {
         const send = (line) =>
           window.__talvoria.invoke("local_api_send", { id: request.id, line: JSON.stringify(line) });
         if (request.kind === "models") {
           await send({ json: { object: "list", data: [{ id: "tiny", object: "model", created: 0, owned_by: "talvoria" }] } });
         } else if (request.kind === "chat") {
           await send({ head: { status: 200, type: "text/event-stream" } });
           for (const content of ["Hello", " there"]) {
             const chunk = {
               id: "chat-1", object: "chat.completion.chunk", created: 0, model: request.body.model,
               choices: [{ index: 0, delta: { content }, finish_reason: null }],
             };
             await send({ data: "data: " + JSON.stringify(chunk) + "\\n\\n" });
           }
           await send({ data: "data: [DONE]\\n\\n" });
         } else {
           await send({ error: { status: 409, message: "One answer at a time.", code: "ONE_AT_A_TIME" } });
         }
         await window.__talvoria.invoke("local_api_end", { id: request.id });
       });`,
    );
    port = value(await invokeInPage<number>(browser, "local_api_start", { port: 0, cors: false }));
    key = value(await invokeInPage<string>(browser, "local_api_key", { regenerate: false }));
  });

  afterAll(async () => {
    if (browser) await closeApp(browser, inject("driverGroup"));
  });

  it("names its port in the discovery file", () => {
    const file = JSON.parse(readFileSync(discovery(), "utf8")) as Record<string, unknown>;
    expect(Object.keys(file)).toEqual(["apiVersion", "host", "pid", "port"]);
    expect(file).toMatchObject({ apiVersion: 1, host: "127.0.0.1", port });
    expect(key).toMatch(/^tv-[0-9a-f]{48}$/);
  });

  it("lists models and streams a chat to the OpenAI client", async () => {
    const client = new OpenAI({ baseURL: `http://127.0.0.1:${port}/v1`, apiKey: key, maxRetries: 0 });
    const models = await client.models.list();
    expect(models.data.map((model) => model.id)).toEqual(["tiny"]);

    const stream = await client.chat.completions.create({
      model: "tiny",
      messages: [{ role: "user", content: "Hi" }],
      stream: true,
    });
    let text = "";
    for await (const chunk of stream) text += chunk.choices[0]?.delta.content ?? "";
    expect(text).toBe("Hello there");
  });

  it("refuses a wrong key before the page sees the request", async () => {
    const client = new OpenAI({ baseURL: `http://127.0.0.1:${port}/v1`, apiKey: "tv-wrong", maxRetries: 0 });
    await expect(client.models.list()).rejects.toMatchObject({ status: 401 });
  });

  it("gives the Anthropic client the page's error line as an API error", async () => {
    const client = new Anthropic({ baseURL: `http://127.0.0.1:${port}`, apiKey: key, maxRetries: 0 });
    const failure = await client.messages
      .create({ model: "tiny", max_tokens: 16, messages: [{ role: "user", content: "Hi" }] })
      .then(
        () => null,
        (error: unknown) => error,
      );
    expect(failure).toBeInstanceOf(Anthropic.APIError);
    expect((failure as InstanceType<typeof Anthropic.APIError>).status).toBe(409);
    expect(String((failure as Error).message)).toContain("One answer at a time.");
  });

  it("removes the discovery file when it stops", async () => {
    value(await invokeInPage<null>(browser, "local_api_stop"));
    expect(existsSync(discovery())).toBe(false);
  });
});

describe("the Local API settings page", () => {
  const session = appSession();
  let freePort: number;

  async function clickButton(page: Browser, text: string): Promise<void> {
    await (await page.$(`//div[contains(@class, "local-api-page")]//button[normalize-space()="${text}"]`)).click();
  }

  async function savePort(page: Browser, port: number): Promise<void> {
    await typeInto(page, ".local-api-port input", String(port));
    await clickButton(page, "Change port");
  }

  it("starts the server at the saved port, with a key it accepts and its requests listed", async () => {
    const page = await session.restart();
    freePort = await unusedPort();
    await openSettings(page, "Local API");
    await untilSettingsShow(page, "Stopped");
    await savePort(page, freePort);
    await (await page.$('//label[normalize-space()="Local API server"]//input')).click();
    await untilSettingsShow(page, `Running on port ${freePort}`);
    expect(await settingsText(page)).toContain(`http://127.0.0.1:${freePort}/v1`);

    await clickButton(page, "Show key");
    await shown(page, ".local-api-key");
    const key = await inPage<string>(page, `return document.querySelector(".local-api-key").textContent;`);
    expect(await settingsText(page)).toContain(
      `curl http://127.0.0.1:${freePort}/v1/models -H "Authorization: Bearer ${key}"`,
    );

    // The page's side of a models request, answered here as the assistant's handler would.
    await inPage<void>(
      page,
      `window.__talvoria.listen("local-api-request", async (request) => {
         await window.__talvoria.invoke("local_api_send", {
           id: request.id,
           line: JSON.stringify({ json: { object: "list", data: [] } }),
         });
         await window.__talvoria.invoke("local_api_end", { id: request.id });
       });`,
    );
    const answer = await fetch(`http://127.0.0.1:${freePort}/v1/models`, {
      headers: { Authorization: `Bearer ${key}` },
    });
    expect(answer.status).toBe(200);

    // The page reads the log every two seconds while the server runs.
    const logged = () =>
      inPage<string[][]>(
        page,
        `return [...document.querySelectorAll(".local-api-log tbody tr")].map((row) =>
           [...row.children].map((cell) => cell.textContent));`,
      );
    await page.waitUntil(async () => (await logged()).length > 0, { timeout: 5_000 });
    const [row] = await logged();
    expect(row!.slice(1, 4)).toEqual(["GET /v1/models", "—", "200"]);
  });

  it("runs the server again after a restart when it was left on", async () => {
    const page = await session.restart();
    await page.waitUntil(
      async () => (await fetch(`http://127.0.0.1:${freePort}/health`).catch(() => undefined))?.status === 200,
      { timeout: 15_000, timeoutMsg: `Nothing answered on port ${freePort} after the restart.` },
    );
    await openSettings(page, "Local API");
    await untilSettingsShow(page, `Running on port ${freePort}`);
  });

  it("reports a port that another program holds and shows the server stopped", async () => {
    const page = session.current();
    const holder = createServer();
    await new Promise<void>((resolve) => holder.listen(0, "127.0.0.1", resolve));
    const busyPort = (holder.address() as AddressInfo).port;
    try {
      await savePort(page, busyPort);
      await untilSettingsShow(page, `Port ${busyPort} is busy: another program uses it. Pick another port.`);
      expect(await settingsText(page)).toContain("Stopped");
      expect(await inPage<string>(page, `return document.querySelector(".local-api-port input").value;`)).toBe(
        String(busyPort),
      );
    } finally {
      holder.close();
    }
  });
});

async function unusedPort(): Promise<number> {
  const probe = createServer();
  await new Promise<void>((resolve) => probe.listen(0, "127.0.0.1", resolve));
  const { port } = probe.address() as AddressInfo;
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

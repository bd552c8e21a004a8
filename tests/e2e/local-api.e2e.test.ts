// The local API in the real app: a listener in the page answers each request with lines, and the
// OpenAI and Anthropic client libraries talk to it as they would to their own services.

import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import Anthropic from "@anthropic-ai/sdk";
import OpenAI from "openai";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, dataFolder, openApp, type Browser } from "./support/app";
import { inPage, invokeInPage, value } from "./support/page";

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
      .then(() => null, (error: unknown) => error);
    expect(failure).toBeInstanceOf(Anthropic.APIError);
    expect((failure as InstanceType<typeof Anthropic.APIError>).status).toBe(409);
    expect(String((failure as Error).message)).toContain("One answer at a time.");
  });

  it("removes the discovery file when it stops", async () => {
    value(await invokeInPage<null>(browser, "local_api_stop"));
    expect(existsSync(discovery())).toBe(false);
  });
});

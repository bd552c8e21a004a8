// The local API in the real app, with the OpenAI and Anthropic client libraries as the programs
// that use it: the models of this computer and of a cloud connection to a stand-in provider, chats
// with the cloud model in both formats, a malformed request, an abandoned stream, and a chat
// forwarded to the stand-in engine. Then its settings page: the server at a port the user saved, a
// key it accepts, the requests it logged, a port that another program holds, and the server
// running again after a restart.

import { existsSync, readFileSync } from "node:fs";
import { createServer, type AddressInfo } from "node:net";
import { dirname, join } from "node:path";
import Anthropic from "@anthropic-ai/sdk";
import OpenAI from "openai";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { appBinary, closeApp, dataFolder, openApp, type Browser } from "./support/app";
import {
  chatWithServer,
  invokeInPage,
  inPage,
  openSettings,
  settingsText,
  shown,
  typeInto,
  untilSettingsShow,
  value,
} from "./support/page";
import { lastUserText, startProvider, type StandInProvider } from "./support/provider";
import { publishEngine } from "./support/release";
import { appSession } from "./support/session";
import { placeChatModel } from "./support/models";

const MODEL = "fast-model";
const ENGINE_ASSET = "llama-b12110-bin-ubuntu-x64.tar.gz";
const MODEL_BYTES = 1024 * 1024;

function placeModel(data: string): void {
  placeChatModel(data, MODEL_BYTES, 0.001);
}

describe("the local API", () => {
  let browser: Browser;
  let provider: StandInProvider;
  let port: number;
  let key: string;
  let connection: { id: string; name: string };
  const data = dataFolder(inject("appEnv"));
  const discovery = () => join(data, "local-api.json");
  const openai = () => new OpenAI({ baseURL: `http://127.0.0.1:${port}/v1`, apiKey: key, maxRetries: 0 });
  const anthropic = () => new Anthropic({ baseURL: `http://127.0.0.1:${port}`, apiKey: key, maxRetries: 0 });
  const cloudModel = () => `cloud/${connection.id}/${MODEL}`;

  beforeAll(async () => {
    publishEngine(inject("root"), ENGINE_ASSET, join(dirname(appBinary()), "stand-in", "llama-server"));
    placeModel(data);
    // The cloud model thinks, answers and calls the offered tool; a request that asks it to count
    // streams until the client goes away.
    provider = await startProvider([MODEL], (body) => {
      if (lastUserText(body).includes("Count")) return { pieces: ["One, ", "two, "], stall: true };
      const offered = JSON.stringify(body.tools ?? []).includes('"look"');
      return {
        reasoning: ["Hmm, ", "a cat."],
        pieces: ["It is ", "a cat."],
        ...(offered ? { toolCall: { name: "look", arguments: '{"at":"the cat"}' } } : {}),
      };
    });
    browser = await openApp(inject("driverPort"));
    await chatWithServer(browser, provider.baseUrl, MODEL);
    const connections = value(
      await invokeInPage<Array<{ id: string; name: string; kind: string }>>(browser, "cloud_connections"),
    );
    connection = connections.find((entry) => entry.kind === "custom")!;
    port = value(await invokeInPage<number>(browser, "local_api_start", { port: 0, cors: false }));
    key = value(await invokeInPage<string>(browser, "local_api_key", { regenerate: false }));
  });

  afterAll(async () => {
    if (browser) await closeApp(browser, inject("driverGroup"));
    await provider?.stop();
  });

  it("names its port in the discovery file", () => {
    const file = JSON.parse(readFileSync(discovery(), "utf8")) as Record<string, unknown>;
    expect(Object.keys(file)).toEqual(["apiVersion", "host", "pid", "port"]);
    expect(file).toMatchObject({ apiVersion: 1, host: "127.0.0.1", port });
    expect(key).toMatch(/^tv-[0-9a-f]{48}$/);
  });

  it("refuses a wrong key before the page sees the request", async () => {
    const client = new OpenAI({ baseURL: `http://127.0.0.1:${port}/v1`, apiKey: "tv-wrong", maxRetries: 0 });
    await expect(client.models.list()).rejects.toMatchObject({ status: 401 });
  });

  it("lists the local model first and the cloud models with their connection as owner", async () => {
    const models = await openai().models.list();
    expect(models.data.map(({ id, owned_by }) => ({ id, owned_by }))).toEqual([
      { id: "local/tiny-chat", owned_by: "Talvoria" },
      { id: cloudModel(), owned_by: connection.name },
    ]);
  });

  it("gives the OpenAI client a cloud model's reasoning, text and tool call, whole and streamed", async () => {
    const request = {
      model: cloudModel(),
      messages: [{ role: "user" as const, content: "What is this?" }],
      tools: [{ type: "function" as const, function: { name: "look", parameters: { type: "object" } } }],
    };
    const whole = await openai().chat.completions.create(request);
    expect(whole.choices[0]!.finish_reason).toBe("tool_calls");
    const message = whole.choices[0]!.message as { content: string | null; reasoning_content?: string };
    expect([message.content, message.reasoning_content]).toEqual(["It is a cat.", "Hmm, a cat."]);
    expect(whole.choices[0]!.message.tool_calls).toEqual([
      { id: "call_stand_in", type: "function", function: { name: "look", arguments: '{"at":"the cat"}' } },
    ]);
    expect(whole.usage).toEqual({ prompt_tokens: 100, completion_tokens: 10, total_tokens: 110 });

    const stream = await openai().chat.completions.create({ ...request, stream: true });
    let text = "";
    let finish: string | null = null;
    const calls: unknown[] = [];
    for await (const chunk of stream) {
      text += chunk.choices[0]?.delta.content ?? "";
      calls.push(...(chunk.choices[0]?.delta.tool_calls ?? []));
      finish = chunk.choices[0]?.finish_reason ?? finish;
    }
    expect([text, finish]).toEqual(["It is a cat.", "tool_calls"]);
    expect(calls).toEqual([
      { index: 0, id: "call_stand_in", type: "function", function: { name: "look", arguments: '{"at":"the cat"}' } },
    ]);
  });

  it("gives the Anthropic client the same answer in its blocks, whole and streamed, with the prompt's tokens", async () => {
    const request = {
      model: cloudModel(),
      max_tokens: 256,
      thinking: { type: "enabled" as const, budget_tokens: 1024 },
      messages: [{ role: "user" as const, content: "What is this?" }],
      tools: [{ name: "look", input_schema: { type: "object" as const } }],
    };
    const blocks = (content: unknown[]) =>
      content.map((block) => {
        const { signature: _signature, ...rest } = block as Record<string, unknown>;
        return rest;
      });
    const expected = [
      { type: "thinking", thinking: "Hmm, a cat." },
      { type: "text", text: "It is a cat." },
      { type: "tool_use", id: "call_stand_in", name: "look", input: { at: "the cat" } },
    ];
    const whole = await anthropic().messages.create(request);
    expect(blocks(whole.content)).toEqual(expected);
    expect([whole.stop_reason, whole.usage.input_tokens, whole.usage.output_tokens]).toEqual(["tool_use", 100, 10]);

    const streamed = await anthropic().messages.stream(request).finalMessage();
    expect(blocks(streamed.content)).toEqual(expected);
    expect([streamed.stop_reason, streamed.usage.input_tokens, streamed.usage.output_tokens]).toEqual([
      "tool_use",
      100,
      10,
    ]);
  });

  it("shows the client the sentence of a malformed request", async () => {
    const failure = await openai()
      .chat.completions.create({ model: cloudModel(), messages: [] })
      .then(
        () => null,
        (error: unknown) => error,
      );
    expect(failure).toBeInstanceOf(OpenAI.APIError);
    expect((failure as InstanceType<typeof OpenAI.APIError>).status).toBe(400);
    expect((failure as Error).message).toContain("`messages` must be a list with at least one message.");
  });

  it("closes the cloud model's connection when the client aborts a streamed answer", async () => {
    const controller = new AbortController();
    const stream = await openai().chat.completions.create(
      { model: cloudModel(), stream: true, messages: [{ role: "user", content: "Count to a hundred" }] },
      { signal: controller.signal },
    );
    for await (const chunk of stream) {
      if (chunk.choices[0]?.delta.content) break;
    }
    controller.abort();
    await provider.closedStall();
  });

  it("forwards a chat to the engine with the thinking switch, and refuses to eject a model that isn't running", async () => {
    const eject = await fetch(`http://127.0.0.1:${port}/api/v1/models/eject`, {
      method: "POST",
      headers: { Authorization: `Bearer ${key}`, "Content-Type": "application/json" },
      body: JSON.stringify({ model: "local/tiny-chat" }),
    });
    expect([eject.status, await eject.json()]).toEqual([
      409,
      { error: { code: "NOT_LOADED", message: "local/tiny-chat isn't running.", type: "rate_limit_error" } },
    ]);

    // The model loads for the request: "Load models when asked" is on unless the user turns it off.
    const bodies = join(data, "engine-bodies.jsonl");
    // The member "stand_in_body_file" is the stand-in engine's own: it writes down the body it got.
    const body = {
      model: "local/tiny-chat",
      stream: true as const,
      reasoning_effort: "low" as const,
      messages: [{ role: "user" as const, content: "Say hello" }],
      stand_in_body_file: bodies,
    };
    const stream = await openai().chat.completions.create(body);
    let text = "";
    for await (const chunk of stream) text += chunk.choices[0]?.delta.content ?? "";
    expect(text).toBe("Hello café");
    const forwarded = JSON.parse(readFileSync(bodies, "utf8").trim()) as Record<string, unknown>;
    expect(forwarded).toMatchObject({ model: "tiny-chat", chat_template_kwargs: { enable_thinking: true } });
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

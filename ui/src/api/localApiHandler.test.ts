// The page's answers to local API requests, over the real model manager (on the local feature's
// stand-in commands), with the backend's line commands recorded per request.

import { afterEach, describe, expect, it } from "vitest";
import { unsuitableReason, type ModelManager, type ModelView } from "../local";
import { startedManager, testModel } from "../local/testing/manager";
import type { FakeCommands } from "../local/testing/fakeCommands";
import type { RemoteHandler } from "./remoteCalls";
import {
  LocalApiHandler,
  NO_ROOM_TEXT,
  ONE_AT_A_TIME_TEXT,
  type LocalApiLines,
  type LocalApiMakers,
} from "./localApiHandler";

class RecordedLines implements LocalApiLines {
  sent = new Map<string, unknown[]>();
  ended: string[] = [];
  private requests: Array<(request: { id: string; kind: string; body: unknown }) => void> = [];
  private cancels: Array<(id: string) => void> = [];

  onRequest(handler: (request: { id: string; kind: string; body: unknown }) => void) {
    this.requests.push(handler);
    return () => (this.requests = this.requests.filter((other) => other !== handler));
  }
  onCancel(handler: (id: string) => void) {
    this.cancels.push(handler);
    return () => (this.cancels = this.cancels.filter((other) => other !== handler));
  }
  /** Each call with its lines, in the order of the calls. */
  calls: Array<{ id: string; lines: unknown[] }> = [];
  /** While set, a call settles only once this does (and fails when it fails). */
  settles: Promise<void> | undefined;
  async send(id: string, lines: string[]) {
    const parsed = lines.map((line) => JSON.parse(line) as unknown);
    this.calls.push({ id, lines: parsed });
    this.sent.set(id, [...(this.sent.get(id) ?? []), ...parsed]);
    await this.settles;
  }
  async end(id: string) {
    this.ended.push(id);
  }
  cancel(id: string) {
    this.cancels.forEach((cancel) => cancel(id));
  }
  of(id: string): unknown[] {
    return this.sent.get(id) ?? [];
  }
}

const small = testModel("small", { name: "Small" });
const tiny = testModel("tiny", { name: "Tiny", totalParamsB: 0.05 });

interface Setup {
  fake: FakeCommands;
  manager: ModelManager;
  lines: RecordedLines;
  handler: LocalApiHandler<ModelView>;
  answering: Set<string>;
  settings: { saved: { jit: boolean } };
}

let stopManager: (() => void) | undefined;

afterEach(() => {
  stopManager?.();
});

async function setup(makers?: LocalApiMakers): Promise<Setup> {
  const { fake, manager } = await startedManager([small, tiny]);
  const lines = new RecordedLines();
  const answering = new Set<string>();
  const settings = { saved: { jit: true } };
  const handler = new LocalApiHandler<ModelView>({
    models: manager,
    cannotRun: (model) => unsuitableReason(model),
    choice: {
      groups: () => [{ connectionId: "acme", name: "Acme Cloud", options: [{ value: "acme:fast", label: "Fast" }] }],
      cloudModel: () => undefined,
      useFor: () => undefined,
    },
    chats: { answeringOn: (id) => answering.has(id) },
    settings,
    makers,
    lines,
    base64: (bytes) => Buffer.from(bytes).toString("base64"),
  });
  const stopHandler = handler.install();
  stopManager = () => {
    stopHandler();
    manager.dispose();
  };
  // Without an assessment, the cannot-run rule alone keeps the test model out.
  manager.assessments.delete("tiny");
  return { fake, manager, lines, handler, answering, settings };
}

const chatBody = (model: string) => ({ model, messages: [{ role: "user", content: "Hi" }] });

describe("the local API handler", () => {
  it("lists the local models that can run here first, then every offered cloud model", async () => {
    const { handler, lines } = await setup();
    await handler.handle({ id: "r1", kind: "models", body: null });
    expect(lines.of("r1")).toEqual([
      {
        json: {
          object: "list",
          data: [
            { id: "local/small", object: "model", created: 0, owned_by: "Talvoria", name: "Small", loaded: false },
            { id: "cloud/acme/fast", object: "model", created: 0, owned_by: "Acme Cloud", name: "Fast" },
          ],
        },
      },
    ]);
    expect(lines.ended).toEqual(["r1"]);
  });

  it("refuses a model that isn't running while loading is off, then loads and forwards it with the thinking switch", async () => {
    const { handler, lines, settings, manager } = await setup();
    settings.saved.jit = false;
    await handler.handle({ id: "off", kind: "chat", body: chatBody("local/small") });
    expect(lines.of("off")).toEqual([
      {
        error: {
          status: 409,
          code: "NOT_LOADED",
          message:
            'Small isn\'t loaded. Load it in Talvoria, or turn on "Load models when asked" in Settings → Local API.',
        },
      },
    ]);

    settings.saved.jit = true;
    await handler.handle({ id: "on", kind: "messages", body: { ...chatBody("small"), thinking: { type: "enabled" } } });
    expect(manager.stateOf("small").status).toBe("ready");
    expect(lines.of("on")).toEqual([
      {
        forward: {
          role: "chat-small",
          path: "/v1/messages",
          body: {
            ...chatBody("small"),
            thinking: { type: "enabled" },
            chat_template_kwargs: { enable_thinking: true },
          },
        },
      },
    ]);
  });

  it.each([
    ["chat", chatBody("tiny"), 400, "CANNOT_RUN", "Tiny can't run on this computer."],
    ["chat", chatBody("local/"), 404, "MODEL_NOT_FOUND", "No model local/: see GET /v1/models."],
    ["chat", chatBody("cloud/acme/slow"), 404, "MODEL_NOT_FOUND", "No model cloud/acme/slow: see GET /v1/models."],
    ["eject", { model: "local/small" }, 409, "NOT_LOADED", "local/small isn't running."],
    ["load", { model: "cloud/acme/fast" }, 400, "BAD_REQUEST", "Only models on this computer are loaded and ejected."],
    ["image", { prompt: "  " }, 400, "BAD_REQUEST", "Give a prompt: what to show."],
    ["video", { prompt: "a cat" }, 400, "NOT_SUPPORTED", "Pictures and videos are made in the app only."],
  ])("answers %s %j with %i %s", async (kind, body, status, code, message) => {
    const { handler, lines } = await setup();
    await handler.handle({ id: "x", kind, body });
    expect(lines.of("x")).toEqual([{ error: { status, code, message } }]);
  });

  it("refuses a chat and an eject while a chat answers with the model", async () => {
    const { handler, lines, answering, manager } = await setup();
    await manager.startChat(small);
    answering.add("small");
    await handler.handle({ id: "chat", kind: "chat", body: chatBody("small") });
    await handler.handle({ id: "eject", kind: "eject", body: { model: "small" } });
    const busy = { error: { status: 409, code: "ONE_AT_A_TIME", message: ONE_AT_A_TIME_TEXT } };
    expect([lines.of("chat"), lines.of("eject")]).toEqual([[busy], [busy]]);
  });

  it("waits for a model that is starting, and ends the wait when the client goes away", async () => {
    const { handler, lines, manager, fake } = await setup();
    fake.holdStarts = true;
    void manager.startChat(small);
    await waitUntil(() => fake.held.length === 1);
    const answered = handler.handle({ id: "wait", kind: "chat", body: chatBody("small") });
    await Promise.resolve();
    expect(lines.of("wait")).toEqual([]);
    // While a client waits for pieces, the page takes them without waiting for its next frame.
    const pieces = (): boolean => globalThis.__talvoriaIpc!.batch([[987654, 0, ["piece"]]]);
    expect(pieces()).toBe(false);
    lines.cancel("wait");
    await answered;
    expect(lines.of("wait")).toEqual([
      { error: { status: 499, code: "CANCELLED", message: "The request was cancelled." } },
    ]);
    expect(lines.ended).toEqual(["wait"]);
    expect(pieces()).toBe(true);
  });

  it("streams a load's stages once each, then the model's entry", async () => {
    const { handler, lines, manager } = await setup();
    await handler.handle({ id: "load", kind: "load", body: { model: "small", progress: true } });
    const [head, ...rest] = lines.of("load") as [unknown, ...Array<{ data: string }>];
    expect(head).toEqual({ head: { status: 200, type: "application/x-ndjson" } });
    expect(rest.every((line) => line.data.endsWith("\n"))).toBe(true);
    expect(rest.map((line) => JSON.parse(line.data))).toEqual([
      { progress: { stage: "engine" } },
      { progress: { stage: "loading" } },
      {
        model: {
          id: "local/small",
          name: "Small",
          sizeGB: 6,
          state: "loaded",
          contextSize: 8192,
          vision: false,
          fit: manager.installedView("small")?.assessment?.status ?? null,
        },
      },
    ]);
  });
});

describe("pictures and videos", () => {
  function makers(calls: unknown[], failure?: Error): LocalApiMakers {
    return {
      picture: async (prompt, shape) => {
        calls.push(["picture", prompt, shape]);
        if (failure) throw failure;
        return { id: "p1", width: 2, height: 1, seed: 7, model: "Pic" };
      },
      clip: async (prompt, options) => {
        calls.push(["clip", prompt, options]);
        return { id: "v1", width: 4, height: 3, frames: 9, fps: 8, seed: 5, model: "Clip" };
      },
      pictureFile: async () => new Uint8Array([1, 2, 3]).buffer,
      videoFile: async () => new Uint8Array([4, 5]).buffer,
      deleteMade: async (files) => void calls.push(["delete", files]),
    };
  }

  it("asks the maker for at most 10 seconds in a shape it knows, answers the clip as a data address and deletes it", async () => {
    const calls: unknown[] = [];
    const { handler, lines } = await setup(makers(calls));
    await handler.handle({ id: "v", kind: "video", body: { prompt: "a cat", seconds: 60, shape: "square" } });
    expect(calls).toEqual([
      ["clip", "a cat", { seconds: 10 }],
      ["delete", { images: [], videos: ["v1"] }],
    ]);
    expect(lines.of("v")).toEqual([
      { json: { width: 4, height: 3, frames: 9, fps: 8, seed: 5, model: "Clip", url: "data:video/webm;base64,BAU=" } },
    ]);
  });

  it("streams a picture after its head, and a busy maker's failure as a line with its code", async () => {
    const { handler, lines } = await setup(makers([]));
    await handler.handle({ id: "p", kind: "image", body: { prompt: "a cat", shape: "wide", progress: true } });
    expect(lines.of("p")).toEqual([
      { head: { status: 200, type: "application/x-ndjson" } },
      { data: '{"width":2,"height":1,"seed":7,"model":"Pic","url":"data:image/png;base64,AQID"}\n' },
    ]);

    const busy = await setup(makers([], new Error(NO_ROOM_TEXT)));
    await busy.handler.handle({ id: "b", kind: "image", body: { prompt: "a cat", progress: true } });
    expect(busy.lines.of("b")[1]).toEqual({ data: JSON.stringify({ error: NO_ROOM_TEXT, code: "NO_ROOM" }) + "\n" });
    const failing = await setup(makers([], new Error("the engine crashed")));
    await failing.handler.handle({ id: "f", kind: "image", body: { prompt: "a cat" } });
    expect(failing.lines.of("f")).toEqual([{ error: { status: 502, message: "The engine crashed." } }]);
  });
});

async function waitUntil(test: () => boolean): Promise<void> {
  for (let turn = 0; turn < 100 && !test(); turn++) await new Promise((resolve) => setTimeout(resolve, 0));
  expect(test()).toBe(true);
}

describe("the assistant route", () => {
  const chatId = "chat-0001";

  // The remote calls as a script: each call's lines, a failure, or a wait that only a cancel ends.
  function calls(
    script: { lines?: unknown[]; fail?: string; waitForCancel?: boolean },
    seen: string[] = [],
  ): RemoteHandler {
    return {
      run: async (call, send, setCancel) => {
        seen.push(call.call);
        for (const line of script.lines ?? []) send(JSON.stringify(line));
        if (script.waitForCancel) {
          await new Promise<void>((resolve) =>
            setCancel(() => {
              seen.push("chat stopped");
              resolve();
            }),
          );
          setCancel(undefined);
        }
        if (script.fail !== undefined) throw new Error(script.fail);
      },
    };
  }

  async function assistantSetup(remote: RemoteHandler) {
    const base = await setup();
    const used: Array<[string, string]> = [];
    const handler = new LocalApiHandler<ModelView>({
      models: base.manager,
      cannotRun: (model) => unsuitableReason(model),
      choice: {
        groups: () => [{ connectionId: "acme", name: "Acme Cloud", options: [{ value: "acme:fast", label: "Fast" }] }],
        cloudModel: () => undefined,
        useFor: (chat, selection) => void used.push([chat, selection]),
      },
      chats: { answeringOn: () => false },
      settings: base.settings,
      lines: base.lines,
      assistant: remote,
      base64: (bytes) => Buffer.from(bytes).toString("base64"),
    });
    const stop = handler.install();
    const previous = stopManager;
    stopManager = () => {
      stop();
      previous?.();
    };
    return { ...base, handler, used };
  }

  const head = { head: { status: 200, type: "application/x-ndjson" } };

  it.each<[string, Record<string, unknown>, { lines?: unknown[]; fail?: string }, unknown[]]>([
    [
      "a call it doesn't understand",
      { call: "open", chatId: "short" },
      {},
      [
        {
          error: { status: 400, code: "BAD_REQUEST", message: "The request was not understood: see /docs/local-api." },
        },
      ],
    ],
    ["a call that sends nothing", { call: "decide", chatId, answer: true }, {}, [{ json: { ok: true } }]],
    [
      "a call's lines, after the head",
      { call: "chats" },
      { lines: [{ chats: [] }, { progress: "Loading…" }] },
      [head, { data: '{"chats":[]}\n' }, { data: '{"progress":"Loading…"}\n' }],
    ],
    [
      "a failure before any line, as an ordinary error",
      { call: "delete", chatId },
      { fail: "This chat is still answering." },
      [{ error: { status: 502, message: "This chat is still answering." } }],
    ],
    [
      "a failure after the head, as a last line with its code",
      { call: "send", chatId, text: "Hi" },
      { lines: [{ models: [] }], fail: ONE_AT_A_TIME_TEXT },
      [
        head,
        { data: '{"models":[]}\n' },
        { data: JSON.stringify({ error: ONE_AT_A_TIME_TEXT, code: "ONE_AT_A_TIME" }) + "\n" },
      ],
    ],
    [
      "a message for a cloud model that isn't offered",
      { call: "send", chatId, text: "Hi", model: "cloud/acme/slow" },
      { lines: [{ models: [] }] },
      [{ error: { status: 404, code: "MODEL_NOT_FOUND", message: "No model cloud/acme/slow: see GET /v1/models." } }],
    ],
  ])("answers %s", async (_name, body, script, expected) => {
    const { handler, lines } = await assistantSetup(calls(script));
    await handler.handle({ id: "a", kind: "assistant", body });
    expect(lines.of("a")).toEqual(expected);
  });

  it.each([
    ["settles", () => Promise.resolve()],
    ["fails", () => Promise.reject(new Error("The app is closing."))],
  ])(
    "sends the lines made while a call is on its way together in the next, in order, when the first %s",
    async (_name, outcome) => {
      const data = [1, 2, 3].map((n) => ({ n }));
      const { handler, lines } = await assistantSetup(calls({ lines: data }));
      let settle!: () => void;
      lines.settles = new Promise<void>((resolve) => (settle = resolve)).then(outcome);
      lines.settles.catch(() => undefined);
      const answered = handler.handle({ id: "b", kind: "assistant", body: { call: "chats" } });
      // Every line is made before the first call settles: only the head has left.
      expect(lines.calls).toEqual([{ id: "b", lines: [head] }]);
      lines.settles = undefined;
      settle();
      await answered;
      expect(lines.calls).toEqual([
        { id: "b", lines: [head] },
        { id: "b", lines: data.map((line) => ({ data: JSON.stringify(line) + "\n" })) },
      ]);
      expect(lines.ended).toEqual(["b"]);
    },
  );

  it("sends the head before a message's model loads, then chooses it for the chat", async () => {
    const seen: string[] = [];
    const { handler, lines, fake, used } = await assistantSetup(calls({ lines: [{ entry: {} }] }, seen));
    fake.holdStarts = true;
    const answered = handler.handle({
      id: "s",
      kind: "assistant",
      body: { call: "send", chatId, text: "Hi", model: "local/small" },
    });
    await waitUntil(() => fake.held.length === 1);
    expect(lines.of("s")).toEqual([head]);
    fake.held[0]!.release();
    await answered;
    expect(used).toEqual([[chatId, "local:small"]]);
    expect(seen).toEqual(["send"]);
    expect(lines.of("s")).toEqual([head, { data: '{"entry":{}}\n' }]);
  });

  it("stops the chat's answer when the client goes away during a message", async () => {
    const seen: string[] = [];
    const { handler, lines } = await assistantSetup(calls({ lines: [{ models: [] }], waitForCancel: true }, seen));
    const answered = handler.handle({ id: "c", kind: "assistant", body: { call: "send", chatId, text: "Hi" } });
    await waitUntil(() => lines.of("c").length === 2);
    lines.cancel("c");
    await answered;
    expect(seen).toEqual(["send", "chat stopped"]);
    expect(lines.ended).toEqual(["c"]);
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Channel, deliverPromptly, invoke, listen, OUTSIDE_APP_ERROR } from "./ipc";

// The receiver the backend's evaluated scripts call, exactly as installed on the page.
const receiver = globalThis.__talvoriaIpc!;

interface Recorded {
  url: string;
  method: string;
  headers: Headers;
  body: unknown;
}

// Stands in for the shell's ipc scheme: records each request and answers with the next response.
function fakeBackend(...answers: Array<Response | Error>) {
  const requests: Recorded[] = [];
  const fetch = vi.fn(async (url: string, init: RequestInit) => {
    requests.push({
      url,
      method: init.method ?? "GET",
      headers: new Headers(init.headers),
      body: init.body,
    });
    const answer = answers.shift();
    if (!answer) throw new Error("no answer prepared");
    if (answer instanceof Error) throw answer;
    return answer;
  });
  vi.stubGlobal("fetch", fetch);
  return { requests, fetch };
}

function json(value: unknown, headers: Record<string, string> = {}): Response {
  return new Response(JSON.stringify(value), {
    status: 200,
    headers: { "Content-Type": "application/json", ...headers },
  });
}

// Lets every pending promise and queued task run, so "still pending" means really waiting.
async function settle(): Promise<void> {
  await new Promise((resolve) => setTimeout(resolve, 0));
}

function track<T>(promise: Promise<T>) {
  const state: { done: boolean; value?: T; error?: unknown } = { done: false };
  promise.then(
    (value) => Object.assign(state, { done: true, value }),
    (error: unknown) => Object.assign(state, { done: true, error }),
  );
  return state;
}

beforeEach(() => {
  vi.stubGlobal("location", { protocol: "app:" });
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("invoke", () => {
  it("posts JSON arguments with channels as references and the caller's headers", async () => {
    const { requests } = fakeBackend(json({ ok: true }));
    const channel = new Channel<string>();

    const answer = await invoke(
      "cloud_chat",
      { request: { text: "hi" }, onChunk: channel },
      {
        headers: { "x-id": "7" },
      },
    );

    expect(answer).toEqual({ ok: true });
    const [request] = requests;
    expect(request!.url).toBe("ipc://localhost/cloud_chat");
    expect(request!.method).toBe("POST");
    // Plain text keeps the request simple: the shell reads it as JSON without a CORS preflight.
    expect(request!.headers.get("content-type")).toBe("text/plain;charset=UTF-8");
    expect(request!.headers.get("x-id")).toBe("7");
    expect(JSON.parse(request!.body as string)).toEqual({
      request: { text: "hi" },
      onChunk: { __channel: channel.id },
    });
  });

  it("sends arguments and bytes at once, before the calling task ends", async () => {
    // Calls made while the page draws for the first time must not wait for that drawing to end.
    const { requests } = fakeBackend(json(1), json(2));
    const calls = [invoke("first", { a: 1 }), invoke("second", new Uint8Array([1, 2]))];
    expect(requests.map((request) => request.url)).toEqual(["ipc://localhost/first", "ipc://localhost/second"]);
    expect(await Promise.all(calls)).toEqual([1, 2]);
  });

  it("encodes the command name into the address and sends {} without arguments", async () => {
    const { requests } = fakeBackend(json("0.3.0"));
    expect(await invoke("plugin:app|version")).toBe("0.3.0");
    expect(requests[0]!.url).toBe("ipc://localhost/plugin%3Aapp%7Cversion");
    expect(requests[0]!.body).toBe("{}");
  });

  it.each([
    ["a view into a larger buffer", new Uint8Array([9, 1, 2, 3, 9]).subarray(1, 4)],
    ["an ArrayBuffer", new Uint8Array([1, 2, 3]).buffer],
    ["a Blob", new Blob([new Uint8Array([1, 2, 3])])],
  ])("sends %s as exactly its bytes in an ArrayBuffer", async (_, bytes) => {
    const { requests } = fakeBackend(json("id-1"));
    await invoke("image_add", bytes);
    const body = requests[0]!.body;
    expect(body).toBeInstanceOf(ArrayBuffer);
    expect([...new Uint8Array(body as ArrayBuffer)]).toEqual([1, 2, 3]);
    expect(requests[0]!.headers.get("content-type")).toBe("application/octet-stream");
  });

  it.each([
    ["a JSON value", json([1, "two", null]), [1, "two", null]],
    ["JSON null", json(null), null],
    ["an empty JSON body as null", new Response("", { headers: { "Content-Type": "application/json" } }), null],
  ])("resolves with %s", async (_, response, expected) => {
    fakeBackend(response);
    expect(await invoke("anything")).toEqual(expected);
  });

  it("resolves a byte answer with an ArrayBuffer of the same bytes", async () => {
    const bytes = new Uint8Array(256).map((_, index) => index);
    fakeBackend(new Response(bytes, { headers: { "Content-Type": "application/octet-stream" } }));
    const answer = await invoke<ArrayBuffer>("image_file", { id: "p1" });
    expect(answer).toBeInstanceOf(ArrayBuffer);
    expect(new Uint8Array(answer)).toEqual(bytes);
  });

  it.each([
    [
      "the error text of a failed command",
      new Response("Command foo not found", { status: 500 }),
      "Command foo not found",
    ],
    [
      "a sentence for an error without text",
      new Response("", { status: 404 }),
      "The call to foo failed with status 404.",
    ],
    [
      "a sentence for malformed JSON",
      new Response("{", { headers: { "Content-Type": "application/json" } }),
      "The app answered foo with malformed JSON.",
    ],
    [
      "a sentence when the app cannot be reached",
      new TypeError("Load failed"),
      "The call to foo could not reach the app: Load failed",
    ],
  ])("rejects with %s", async (_, answer, expected) => {
    fakeBackend(answer);
    await expect(invoke("foo", {})).rejects.toBe(expected);
  });

  it("rejects outside the app without calling anything", async () => {
    const { fetch } = fakeBackend(json(null));
    for (const protocol of ["http:", "file:"]) {
      vi.stubGlobal("location", { protocol });
      await expect(invoke("automation_echo", { value: 1 })).rejects.toBe(OUTSIDE_APP_ERROR);
    }
    expect(fetch).not.toHaveBeenCalled();
  });
});

describe("channels", () => {
  it("get distinct positive ids and travel as references", () => {
    const first = new Channel();
    const second = new Channel();
    expect(first.id).toBeGreaterThan(0);
    expect(second.id).not.toBe(first.id);
    expect(JSON.stringify({ onProgress: first })).toBe(`{"onProgress":{"__channel":${first.id}}}`);
  });

  it("hand messages to the handler in index order whatever order they arrive in", () => {
    const received: string[] = [];
    const channel = new Channel<string>((message) => received.push(message));

    receiver.channel(channel.id, 2, "c");
    receiver.channel(channel.id, 1, "b");
    expect(received).toEqual([]);
    receiver.channel(channel.id, 0, "a");
    receiver.channel(channel.id, 1, "b again");
    receiver.channel(channel.id, 3, "d");

    expect(received).toEqual(["a", "b", "c", "d"]);
  });

  it("keep delivering after a handler throws and use the handler set later", () => {
    const received: number[] = [];
    const channel = new Channel<number>(() => {
      throw new Error("handler fault");
    });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    receiver.channel(channel.id, 0, 0);
    channel.onmessage = (message) => received.push(message);
    receiver.channel(channel.id, 1, 1);
    expect(received).toEqual([1]);
    expect(error).toHaveBeenCalledOnce();
    error.mockRestore();
  });

  it("ignore messages for channels the page never made", () => {
    expect(() => receiver.channel(987654, 0, "stray")).not.toThrow();
  });

  it("hold the answer back until every counted message reached the handler", async () => {
    const received: number[] = [];
    const channel = new Channel<number>((message) => received.push(message));
    const other = new Channel<number>();
    fakeBackend(json(3, { "x-talvoria-channels": `${channel.id}:3, ${other.id}:0` }));

    const call = track(invoke<number>("automation_stream", { count: 3, onMessage: channel }));
    await settle();
    expect(call.done).toBe(false);

    receiver.channel(channel.id, 1, 1);
    receiver.channel(channel.id, 0, 0);
    await settle();
    expect(call.done).toBe(false);

    receiver.channel(channel.id, 2, 2);
    await settle();
    expect(call).toEqual({ done: true, value: 3 });
    expect(received).toEqual([0, 1, 2]);
  });

  it("deliver counted messages before a failed call rejects", async () => {
    const received: string[] = [];
    const channel = new Channel<string>((message) => received.push(message));
    fakeBackend(
      new Response("The model stopped answering.", {
        status: 500,
        headers: { "x-talvoria-channels": `${channel.id}:1` },
      }),
    );

    const call = track(invoke("cloud_chat", { onChunk: channel }));
    await settle();
    expect(call.done).toBe(false);
    receiver.channel(channel.id, 0, "partial");
    await settle();
    expect(call).toEqual({ done: true, error: "The model stopped answering." });
    expect(received).toEqual(["partial"]);
  });

  it("resolve at once when the messages arrived before the answer", async () => {
    const channel = new Channel<number>();
    receiver.channel(channel.id, 0, 0);
    receiver.channel(channel.id, 1, 1);
    fakeBackend(json(2, { "x-talvoria-channels": `${channel.id}:2` }));
    await expect(invoke("automation_stream", { count: 2, onMessage: channel })).resolves.toBe(2);
  });
});

describe("batches", () => {
  it("hand each channel's messages over in order, one batch after another", () => {
    const received: number[] = [];
    const channel = new Channel<number>((message) => received.push(message));

    receiver.batch([[channel.id, 0, [0, 1, 2]]]);
    receiver.batch([[channel.id, 3, [3, 4]]]);
    // A batch that comes before the one ahead of it waits for the gap, and repeats are dropped.
    receiver.batch([[channel.id, 7, [7, 8]]]);
    receiver.batch([[channel.id, 4, [4, 5, 6]]]);

    expect(received).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8]);
  });

  it("keep interleaved channels and events in the order the backend sent them", () => {
    const log: string[] = [];
    const first = new Channel<string>((message) => log.push(`first ${message}`));
    const second = new Channel<string>((message) => log.push(`second ${message}`));
    const stop = listen("saved", (payload: string) => log.push(`event ${payload}`));

    receiver.batch([
      [first.id, 0, ["a", "b"]],
      [second.id, 0, ["x"]],
      ["saved", "one"],
      [second.id, 1, ["y", "z"]],
      [first.id, 2, ["c"]],
    ]);
    stop();

    expect(log).toEqual(["first a", "first b", "second x", "event one", "second y", "second z", "first c"]);
  });

  it("end a call whose last messages and answer count arrive in one batch", async () => {
    const received: string[] = [];
    const channel = new Channel<string>((message) => received.push(message));
    fakeBackend(json("done", { "x-talvoria-channels": `${channel.id}:5` }));

    receiver.batch([[channel.id, 0, ["data: 1", "data: 2"]]]);
    const call = track(invoke<string>("local_chat", { onChunk: channel }));
    await settle();
    expect(call.done).toBe(false);

    // The stream's last pieces come together with its end.
    receiver.batch([[channel.id, 2, ["data: 3", "data: 4", "data: [DONE]"]]]);
    await settle();
    expect(call).toEqual({ done: true, value: "done" });
    expect(received).toEqual(["data: 1", "data: 2", "data: 3", "data: 4", "data: [DONE]"]);
  });

  it("ask for a frame after channel messages, unless a caller needs them promptly", () => {
    const channel = new Channel<number>(() => {});
    expect(receiver.batch([["saved", 1]])).toBe(false);
    expect(receiver.batch([[channel.id, 0, [0, 1]]])).toBe(true);

    const first = deliverPromptly();
    const second = deliverPromptly();
    expect(receiver.batch([[channel.id, 2, [2]]])).toBe(false);
    first();
    first();
    expect(receiver.batch([[channel.id, 3, [3]]])).toBe(false);
    second();
    expect(receiver.batch([[channel.id, 4, [4]]])).toBe(true);
  });

  it("skip malformed entries and deliver the rest", () => {
    const received: unknown[] = [];
    const channel = new Channel((message) => received.push(message));
    const malformed = [null, 5, [], [channel.id], [channel.id, "0", ["no"]], [channel.id, 0, "no"], [987654, 0, [1]]];

    expect(() => receiver.batch([...malformed, [channel.id, 0, ["kept"]]] as never)).not.toThrow();
    expect(() => receiver.batch("not a batch" as never)).not.toThrow();
    expect(received).toEqual(["kept"]);
  });
});

describe("events", () => {
  it("reach every listener of the name until it stops listening", () => {
    const first: unknown[] = [];
    const second: unknown[] = [];
    const stopFirst = listen("files-changed", (payload) => first.push(payload));
    const stopSecond = listen("files-changed", (payload) => second.push(payload));
    const stopOther = listen("other", () => {
      throw new Error("must not be called");
    });

    receiver.event("files-changed", { id: 1 });
    stopFirst();
    receiver.event("files-changed", { id: 2 });
    stopSecond();
    stopOther();
    receiver.event("files-changed", { id: 3 });

    expect(first).toEqual([{ id: 1 }]);
    expect(second).toEqual([{ id: 1 }, { id: 2 }]);
  });

  it("reach the other listeners when one throws or stops listening during delivery", () => {
    const received: string[] = [];
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const stopSelf = listen("tick", () => {
      stopSelf();
      throw new Error("listener fault");
    });
    const stopLater = listen("tick", (payload: string) => received.push(payload));

    receiver.event("tick", "one");
    receiver.event("tick", "two");

    expect(received).toEqual(["one", "two"]);
    expect(error).toHaveBeenCalledOnce();
    stopLater();
    error.mockRestore();
  });

  it("can be listened to outside the app, where nothing arrives", () => {
    vi.stubGlobal("location", { protocol: "http:" });
    const stop = listen("anything", () => {});
    expect(stop).toBeTypeOf("function");
    stop();
  });
});

describe("the receiver", () => {
  it("cannot be replaced or redefined by other page scripts", () => {
    const installed = globalThis.__talvoriaIpc;
    expect(() => {
      (globalThis as { __talvoriaIpc?: unknown }).__talvoriaIpc = {};
    }).toThrow(TypeError);
    expect(() => Object.defineProperty(globalThis, "__talvoriaIpc", { value: {} })).toThrow(TypeError);
    expect(globalThis.__talvoriaIpc).toBe(installed);
    expect(Object.isFrozen(installed)).toBe(true);
  });

  it("exposes no automation handle unless the shell asked for it", () => {
    expect(globalThis.__talvoria).toBeUndefined();
  });
});

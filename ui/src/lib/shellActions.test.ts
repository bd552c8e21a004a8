/** @vitest-environment happy-dom */
import { afterEach, describe, expect, it, vi } from "vitest";
import { bindQuitKey, errorSummary, installErrorHooks, logPageError, openExternal } from "./shellActions";

afterEach(() => vi.unstubAllGlobals());

// The calls the page sends to the shell, as the shell receives them.
function shellCalls(answer: (name: string) => Response) {
  vi.stubGlobal("location", { protocol: "app:" });
  const calls: Array<{ name: string; args: unknown }> = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit) => {
      const name = decodeURIComponent(url.slice("ipc://localhost/".length));
      calls.push({ name, args: JSON.parse(init.body as string) });
      return answer(name);
    }),
  );
  return calls;
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

// An error as an engine throws it, with the stack that engine writes.
function thrown(error: Error, stack: string): Error {
  error.stack = stack;
  return error;
}

describe("logging a page failure", () => {
  it.each([
    [
      "an error object gives its name and places",
      thrown(
        new TypeError("secret text the user typed"),
        "TypeError: secret text the user typed\n    at save (app://localhost/a.js:3:9)",
      ),
      "saving failed (TypeError at app://localhost/a.js:3:9)",
    ],
    ["a text gives its type", "secret text", "saving failed (string)"],
    ["nothing gives undefined", undefined, "saving failed (undefined)"],
  ])("%s, never the message", async (_name, error, message) => {
    const calls = shellCalls(() => new Response("null", { headers: { "Content-Type": "application/json" } }));
    logPageError("saving failed", error);
    await settle();
    expect(calls).toEqual([{ name: "feedback_log_error", args: { message } }]);
  });

  it("drops a failure of the log itself", async () => {
    shellCalls(() => new Response("Command feedback_log_error not found", { status: 500 }));
    logPageError("saving failed", new Error("x"));
    await settle();
  });

  it("sends nothing outside the app", async () => {
    const fetch = vi.fn();
    vi.stubGlobal("fetch", fetch);
    logPageError("saving failed", new Error("x"));
    await settle();
    expect(fetch).not.toHaveBeenCalled();
  });
});

describe("the summary of an error", () => {
  const V8 = [
    "TypeError: cannot read the secret:1:2",
    "    at render (app://localhost/assets/index.js:10:20)",
    "    at app://localhost/assets/index.js:11:5",
    "    at Array.map (<anonymous>)",
    ...[1, 2, 3, 4].map((n) => `    at f${n} (app://localhost/assets/chunk.js:${n}:1)`),
  ].join("\n");
  const WEBKIT = [
    "render@app://localhost/assets/index.js:10:20",
    "@app://localhost/assets/index.js:11:5",
    "map@[native code]",
    "",
  ].join("\n");

  it.each<[string, unknown, string | undefined, string]>([
    [
      "V8: at most five places, and nothing of the message",
      thrown(new TypeError("cannot read the secret:1:2"), V8),
      undefined,
      "TypeError at app://localhost/assets/index.js:10:20 at app://localhost/assets/index.js:11:5" +
        " at app://localhost/assets/chunk.js:1:1 at app://localhost/assets/chunk.js:2:1 at app://localhost/assets/chunk.js:3:1",
    ],
    [
      "WebKit",
      thrown(new RangeError("secret"), WEBKIT),
      "x.js:1:1",
      "RangeError at app://localhost/assets/index.js:10:20 at app://localhost/assets/index.js:11:5",
    ],
    ["no places: the fallback", thrown(new Error("secret"), "Error: secret"), "index.js:4:2", "Error at index.js:4:2"],
    ["not an error object", { message: "secret" }, undefined, "object"],
  ])("%s", (_case, error, fallback, summary) => {
    expect(errorSummary(error, fallback)).toBe(summary);
  });

  it("is what the hooks log for uncaught errors and rejections, inside the app", async () => {
    const calls = shellCalls(() => new Response("null", { headers: { "Content-Type": "application/json" } }));
    const target = new EventTarget();
    installErrorHooks(target as unknown as Window);
    const error = Object.assign(new Event("error"), {
      error: thrown(new Error("secret"), "Error: secret"),
      filename: "app://localhost/assets/index.js",
      lineno: 7,
      colno: 3,
    });
    target.dispatchEvent(error);
    target.dispatchEvent(Object.assign(new Event("unhandledrejection"), { reason: "secret" }));
    await settle();
    expect(calls.map((call) => call.args)).toEqual([
      { message: "Error at app://localhost/assets/index.js:7:3" },
      { message: "unhandled string" },
    ]);
  });
});

it("logs an address that could not be opened, and shows nothing", async () => {
  const calls = shellCalls((name) =>
    name === "plugin:opener|open_url"
      ? new Response("Opening file:///etc is not allowed.", { status: 500 })
      : new Response("null", { headers: { "Content-Type": "application/json" } }),
  );
  openExternal("file:///etc");
  await settle();
  await settle();
  expect(calls).toEqual([
    { name: "plugin:opener|open_url", args: { url: "file:///etc" } },
    { name: "feedback_log_error", args: { message: "opening a link in the browser failed (string)" } },
  ]);
});

describe("the quit key", () => {
  function press(userAgent: string, init: KeyboardEventInit) {
    vi.stubGlobal("navigator", { userAgent });
    const target = new EventTarget();
    const action = vi.fn();
    const stop = bindQuitKey(action, target as unknown as Window);
    const event = new KeyboardEvent("keydown", { cancelable: true, ...init });
    target.dispatchEvent(event);
    stop();
    return { quit: action.mock.calls.length === 1, prevented: event.defaultPrevented };
  }
  const linux = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15";
  const mac = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15";

  it.each([
    ["Ctrl+Q on Linux quits", linux, { key: "q", ctrlKey: true }, true],
    ["Ctrl+Q with caps lock on Linux quits", linux, { key: "Q", ctrlKey: true }, true],
    ["Ctrl+Shift+Q does not", linux, { key: "Q", ctrlKey: true, shiftKey: true }, false],
    ["Ctrl+Alt+Q does not", linux, { key: "q", ctrlKey: true, altKey: true }, false],
    ["Q alone does not", linux, { key: "q" }, false],
    ["Ctrl+Q on macOS does nothing", mac, { key: "q", ctrlKey: true }, false],
  ])("%s", (_name, userAgent, init, quits) => {
    expect(press(userAgent, init)).toEqual({ quit: quits, prevented: quits });
  });
});

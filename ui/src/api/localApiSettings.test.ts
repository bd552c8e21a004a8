/** @vitest-environment happy-dom */
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LocalApiSettings, STORAGE_KEY, type LocalApiChoice } from "./localApiSettings";
import { LocalApiStandIn, logEntry } from "./testing/localApiStandIn";

const DEFAULTS: LocalApiChoice = { on: false, port: 47820, jit: true, cors: false };
const BUSY = "Port 8080 is busy: another program uses it. Pick another port.";

function settingsWith(stored: string | undefined, api = new LocalApiStandIn()) {
  if (stored !== undefined) localStorage.setItem(STORAGE_KEY, stored);
  return { settings: new LocalApiSettings(api), api };
}

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

describe("the stored local API settings", () => {
  it.each<[string, string | undefined, LocalApiChoice]>([
    ["nothing stored", undefined, DEFAULTS],
    [
      "everything set",
      '{"on":true,"port":8080,"jit":false,"cors":true}',
      { on: true, port: 8080, jit: false, cors: true },
    ],
    ["the lowest port", '{"port":1024}', { ...DEFAULTS, port: 1024 }],
    ["the highest port", '{"port":65535}', { ...DEFAULTS, port: 65535 }],
    ["a port below the range", '{"on":true,"port":80}', { ...DEFAULTS, on: true }],
    ["a port above the range", '{"port":70000,"cors":true}', { ...DEFAULTS, cors: true }],
    ["a port with a fraction", '{"port":8080.5}', DEFAULTS],
    ["a port as text", '{"port":"8080"}', DEFAULTS],
    ["switches that are not true", '{"on":"true","cors":1}', DEFAULTS],
    ["jit stored false", '{"jit":false}', { ...DEFAULTS, jit: false }],
    ["jit stored as anything else", '{"jit":0}', DEFAULTS],
    ["jit stored null", '{"jit":null}', DEFAULTS],
    ["text that does not parse", '{"on":true,"port":8080', DEFAULTS],
    ["JSON that is no object", "[true,8080]", DEFAULTS],
    ["JSON null", "null", DEFAULTS],
  ])("reads %s", (_, stored, expected) => {
    expect(settingsWith(stored).settings.saved).toEqual(expected);
  });

  it("stores every change whole and keeps a change that storage refuses for this run", async () => {
    const { settings } = settingsWith('{"port":80,"jit":false}');
    await settings.update({ cors: true });
    expect(JSON.parse(localStorage.getItem(STORAGE_KEY)!)).toEqual({ on: false, port: 47820, jit: false, cors: true });

    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
    });
    await settings.update({ on: true });
    expect(settings.saved.on).toBe(true);
    expect(settings.running).toBe(47820);
  });
});

describe("applying the settings", () => {
  it("starts the saved server at start, and leaves a switched-off one alone", async () => {
    const on = settingsWith('{"on":true,"port":9000}');
    await on.settings.apply();
    expect(on.api.calls).toEqual(["start 9000"]);
    expect(on.settings.running).toBe(9000);

    localStorage.clear();
    const off = settingsWith(undefined);
    await off.settings.apply();
    expect(off.api.calls).toEqual([]);
    expect(off.settings.running).toBeUndefined();
  });

  it("restarts on the same port when browser pages are allowed, and stops when switched off", async () => {
    const { settings, api } = settingsWith('{"on":true}');
    await settings.apply();
    await settings.update({ jit: false });
    expect(api.calls).toEqual(["start 47820"]);

    await settings.update({ cors: true });
    expect(api.calls).toEqual(["start 47820", "start 47820 cors"]);
    expect(settings.serving).toEqual({ port: 47820, cors: true });
    expect(api.server).toEqual({ port: 47820, cors: true });

    await settings.update({ on: false });
    expect(api.calls.at(-1)).toBe("stop");
    expect(settings.running).toBeUndefined();
    expect(api.server).toBeUndefined();
  });

  it("keeps a busy port's failure and tries again on the next application with the same settings", async () => {
    const { settings, api } = settingsWith('{"on":true}');
    await settings.apply();
    api.busy.add(8080);

    await settings.update({ port: 8080 });
    expect(settings.error).toBe(BUSY);
    expect(settings.running).toBeUndefined();
    expect(settings.saved.port).toBe(8080);

    await settings.apply();
    expect(api.calls).toEqual(["start 47820", "start 8080", "start 8080"]);
    expect(settings.error).toBe(BUSY);

    api.busy.clear();
    await settings.apply();
    expect(settings.error).toBeUndefined();
    expect(settings.running).toBe(8080);
    await settings.apply();
    expect(api.calls).toHaveLength(4);
  });

  it("clears a start failure once the server is switched off", async () => {
    const api = new LocalApiStandIn();
    api.busy.add(47820);
    const { settings } = settingsWith('{"on":true}', api);
    await settings.apply();
    expect(settings.error).toBe("Port 47820 is busy: another program uses it. Pick another port.");

    await settings.update({ on: false });
    expect(api.calls).toEqual(["start 47820", "stop"]);
    expect(settings.error).toBeUndefined();
  });

  it("runs one application at a time, in the order asked", async () => {
    const { settings, api } = settingsWith(undefined);
    const first = settings.update({ on: true });
    await vi.waitFor(() => expect(api.calls).toEqual(["start 47820"]));
    // The first start is still on its way; the port change waits for it instead of racing it.
    const second = settings.update({ port: 9000 });
    await Promise.all([first, second]);
    expect(api.calls).toEqual(["start 47820", "start 9000"]);
    expect(api.mostAtOnce).toBe(1);
    expect(settings.running).toBe(9000);
    expect(api.server).toEqual({ port: 9000, cors: false });
  });
});

describe("the key and the request log", () => {
  it("shows the key, renews it, and keeps the shown key when the keychain refuses", async () => {
    const { settings, api } = settingsWith(undefined);
    api.failing.add("key");
    expect(await settings.showKey()).toBe("The key couldn't be saved in the keychain: the keyring is locked.");
    expect(settings.key).toBeUndefined();

    api.failing.clear();
    expect(await settings.showKey()).toBeUndefined();
    expect(settings.key).toBe(api.currentKey);

    await settings.showKey(true);
    const renewed = settings.key;
    expect(renewed).toBe(api.currentKey);
    expect(renewed).not.toBe("tv-" + "0".repeat(48));

    api.failing.add("key");
    expect(await settings.showKey(true)).toMatch(/^The key couldn't be saved/);
    expect(settings.key).toBe(renewed);
  });

  it("keeps the previous rows when a read fails, and empties them with a clear", async () => {
    const { settings, api } = settingsWith(undefined);
    api.entries = [logEntry(), logEntry({ status: 401, error: "Unauthorized" })];
    await settings.refreshLog();
    expect(settings.log).toEqual(api.entries);

    api.failing.add("log");
    api.entries.push(logEntry({ path: "/v1/chat/completions" }));
    await settings.refreshLog();
    expect(settings.log).toHaveLength(2);

    api.failing.clear();
    await settings.clearLog();
    expect(api.calls.slice(-2)).toEqual(["clear log", "log"]);
    expect(settings.log).toEqual([]);
  });
});

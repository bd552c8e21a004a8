import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, openApp, type Browser } from "./support/app";
import { inPage, invokeInPage } from "./support/page";

describe("calls between the page and the backend", () => {
  let browser: Browser;

  beforeAll(async () => {
    browser = await openApp(inject("driverPort"));
  });

  afterAll(async () => {
    if (browser) await closeApp(browser, inject("driverGroup"));
  });

  it("carry JSON values there and back unchanged", async () => {
    const values = [
      { text: 'héllo ✓ 😀 "quoted" \\ back', list: [1, 2.5, -3, null, true, false], nested: { a: { b: [] } } },
      "a plain string",
      0,
      null,
    ];
    for (const value of values) {
      expect(await invokeInPage(browser, "automation_echo", { value })).toEqual({ value });
    }
  });

  it("keep an answer's members in the order they were written, as the page reads them", async () => {
    // toEqual ignores the order of members, so the page itself lists them.
    const keys = await inPage<{ echoed: string; webSettings: string[]; probe: string[] }>(
      browser,
      `const value = { zebra: 1, apple: { yak: true, bee: [{ z: 0, a: 1 }] }, mango: null };
       const echoed = await window.__talvoria.invoke("automation_echo", { value });
       const webSettings = await window.__talvoria.invoke("web_settings", {});
       const probe = await window.__talvoria.invoke("hardware_probe", {});
       return { echoed: JSON.stringify(echoed), webSettings: Object.keys(webSettings), probe: Object.keys(probe) };`,
    );
    expect(keys).toEqual({
      echoed: '{"zebra":1,"apple":{"yak":true,"bee":[{"z":0,"a":1}]},"mango":null}',
      webSettings: ["searxngUrl", "hasToken"],
      probe: ["platform", "arch", "threads", "engineThreads", "totalMemoryBytes", "freeDiskBytes", "cpuBrand", "linux"],
    });
  });

  it("carry 1 MiB of raw bytes there and back intact", async () => {
    const result = await inPage<{ type: string; length: number; firstDifference: number }>(
      browser,
      `const size = 1 << 20;
       const bytes = new Uint8Array(size);
       let state = 12345;
       for (let i = 0; i < size; i++) {
         state = (state * 1103515245 + 12345) >>> 0;
         bytes[i] = state >>> 24;
       }
       const answer = await window.__talvoria.invoke("automation_echo_bytes", bytes);
       const back = new Uint8Array(answer);
       let firstDifference = -1;
       for (let i = 0; i < Math.min(size, back.length); i++) {
         if (back[i] !== bytes[i]) { firstDifference = i; break; }
       }
       return { type: Object.prototype.toString.call(answer), length: back.length, firstDifference };`,
    );
    expect(result).toEqual({ type: "[object ArrayBuffer]", length: 1 << 20, firstDifference: -1 });
  });

  it("deliver an event the backend emits to the page's listener", async () => {
    const payload = { id: 42, text: "files changed" };
    const received = await inPage<unknown>(
      browser,
      `const [payload] = arguments;
       const arrived = new Promise((resolve) => {
         const stop = window.__talvoria.listen("e2e-ping", (value) => {
           stop();
           resolve(value);
         });
       });
       await window.__talvoria.invoke("automation_emit", { event: "e2e-ping", payload });
       return await arrived;`,
      payload,
    );
    expect(received).toEqual(payload);
  });

  it("deliver a channel's 100 messages in order before the call answers", async () => {
    const result = await inPage<{ answer: number; received: number[] }>(
      browser,
      `const received = [];
       const channel = new window.__talvoria.Channel((message) => received.push(message));
       const answer = await window.__talvoria.invoke("automation_stream", { count: 100, onMessage: channel });
       return { answer, received: received.slice() };`,
    );
    expect(result.answer).toBe(100);
    expect(result.received).toEqual(Array.from({ length: 100 }, (_, index) => index));
  });

  it("deliver every message of a stream that outpaces a busy page, in order, before the call answers", async () => {
    // The page's thread is held while the backend sends: what piles up meanwhile must all arrive,
    // in order, once the page is free again.
    const result = await inPage<{ answer: number; received: number[] }>(
      browser,
      `const received = [];
       const channel = new window.__talvoria.Channel((message) => received.push(message));
       const call = window.__talvoria.invoke("automation_stream", { count: 5000, onMessage: channel });
       for (const until = performance.now() + 300; performance.now() < until; ) {}
       const answer = await call;
       return { answer, received: received.slice() };`,
    );
    expect(result.answer).toBe(5000);
    expect(result.received).toEqual(Array.from({ length: 5000 }, (_, index) => index));
  });

  it("tell the page, in a header it may read, how many messages each channel carried", async () => {
    // Without this count the page could not hold an answer back for messages still on their way.
    const header = await inPage<string | null>(
      browser,
      `const channel = new window.__talvoria.Channel();
       const response = await fetch("ipc://localhost/automation_stream", {
         method: "POST",
         headers: { "Content-Type": "application/json" },
         body: JSON.stringify({ count: 5, onMessage: channel }),
       });
       return response.headers.get("x-talvoria-channels") + "|" + channel.id;`,
    );
    const [counts, id] = (header ?? "").split("|");
    expect(counts).toBe(`${id}:5`);
  });

  it("run a real command through the dispatcher, reading its arguments strictly", async () => {
    expect(await invokeInPage(browser, "cloud_chat_cancel", { requestId: "e2e-1" })).toEqual({ value: null });
    expect(await invokeInPage(browser, "cloud_chat_cancel", {})).toEqual({
      rejection:
        "invalid args `requestId` for command `cloud_chat_cancel`: command cloud_chat_cancel missing required key requestId",
    });
    expect(await invokeInPage(browser, "cloud_chat_cancel", { requestId: 5 })).toEqual({
      rejection:
        "invalid args `requestId` for command `cloud_chat_cancel`: invalid type: integer `5`, expected a string",
    });
    expect(await invokeInPage(browser, "Cloud_chat_cancel", { requestId: "e2e-1" })).toEqual({
      rejection: "Command Cloud_chat_cancel not found",
    });
  });

  it("reach the cloud chat command with its shared state in place", async () => {
    const outcome = await inPage<unknown>(
      browser,
      `const channel = new window.__talvoria.Channel();
       try {
         return await window.__talvoria.invoke("cloud_chat", {
           requestId: "e2e-cloud", connectionId: "nothing-saved", model: "m", body: {}, onChunk: channel,
         });
       } catch (error) { return { rejection: error }; }`,
    );
    expect(outcome).toEqual({ rejection: "That cloud connection no longer exists." });
  });

  it("answer an unknown command with the not-found error", async () => {
    expect(await invokeInPage(browser, "nope", {})).toEqual({ rejection: "Command nope not found" });
  });
});

/** @vitest-environment happy-dom */
import { act, cleanup, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Toasts } from "../components/toasts";
import { LocalApiPage, LOG_REFRESH_MS, replyTime } from "./LocalApiPage";
import { LocalApiSettings, STORAGE_KEY } from "./localApiSettings";
import { LocalApiStandIn, logEntry } from "./testing/localApiStandIn";

function renderPage(stored?: object, api = new LocalApiStandIn()) {
  if (stored !== undefined) localStorage.setItem(STORAGE_KEY, JSON.stringify(stored));
  const settings = new LocalApiSettings(api);
  render(
    <>
      <LocalApiPage settings={settings} />
      <Toasts />
    </>,
  );
  return { settings, api };
}

const portField = () => screen.getByRole<HTMLInputElement>("textbox", { name: "Port" });
const changePort = () => screen.getByRole<HTMLButtonElement>("button", { name: "Change port" });
const serverSwitch = () => screen.getByRole<HTMLInputElement>("checkbox", { name: "Local API server" });
const RANGE_HINT = "Use a port from 1024 to 65535.";

beforeEach(() => localStorage.clear());
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("the local API page", () => {
  it("starts and stops the server from its switch, showing where it listens", async () => {
    const user = userEvent.setup();
    const { api } = renderPage();
    expect(screen.getByText("Stopped")).toBeTruthy();
    expect(screen.getByText("http://127.0.0.1:47820/v1")).toBeTruthy();

    await user.click(serverSwitch());
    expect(await screen.findByText("Running on port 47820")).toBeTruthy();
    expect(api.server).toEqual({ port: 47820, cors: false });

    await user.click(screen.getByRole("checkbox", { name: /^Browser pages/ }));
    await vi.waitFor(() => expect(api.server).toEqual({ port: 47820, cors: true }));

    await user.click(serverSwitch());
    expect(await screen.findByText("Stopped")).toBeTruthy();
    expect(api.server).toBeUndefined();
    expect(JSON.parse(localStorage.getItem(STORAGE_KEY)!)).toEqual({ on: false, port: 47820, jit: true, cors: true });
  });

  it.each<[string, number, boolean, boolean]>([
    // typed, saved port, "Change port" enabled, range hint shown
    ["0480", 47820, false, true],
    ["1023", 47820, false, true],
    ["65536", 47820, false, true],
    ["80a0", 47820, false, true],
    ["", 47820, false, true],
    ["1024", 47820, true, false],
    ["8080", 47820, true, false],
    ["8080", 8080, false, false],
  ])("takes a port of %j with %i saved: enabled %s, hint %s", async (typed, saved, enabled, hint) => {
    const user = userEvent.setup();
    renderPage({ port: saved });
    await user.clear(portField());
    if (typed !== "") await user.type(portField(), typed);
    expect(changePort().disabled).toBe(!enabled);
    expect(screen.queryByText(RANGE_HINT) !== null).toBe(hint);
  });

  it("keeps a refused port as typed, with the busy sentence under the switch", async () => {
    const user = userEvent.setup();
    const api = new LocalApiStandIn();
    api.busy.add(8080);
    const { settings } = renderPage({ on: true }, api);
    await act(() => settings.apply());
    expect(screen.getByText("Running on port 47820")).toBeTruthy();

    await user.clear(portField());
    await user.type(portField(), " 8080");
    await user.click(changePort());
    expect((await screen.findByRole("alert")).textContent).toBe(
      "Port 8080 is busy: another program uses it. Pick another port.",
    );
    expect(screen.getByText("Stopped")).toBeTruthy();
    expect(portField().value).toBe("8080");
    expect(screen.getByText("http://127.0.0.1:8080/v1")).toBeTruthy();

    // The same settings are tried again once the switch is used.
    api.busy.clear();
    await user.click(serverSwitch());
    await user.click(serverSwitch());
    expect(await screen.findByText("Running on port 8080")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("shows the key with a command to try it, and makes a new one only when confirmed", async () => {
    const user = userEvent.setup();
    const { api, settings } = renderPage({ port: 9100 });
    api.failing.add("key");
    await user.click(screen.getByRole("button", { name: "Show key" }));
    expect((await screen.findByRole("alert")).textContent).toBe(
      "The key couldn't be saved in the keychain: the keyring is locked.",
    );
    expect(screen.queryByText("Try it:")).toBeNull();

    // Another page, then this one again: the sentence went with the page it was shown on.
    cleanup();
    render(<p>Another page</p>);
    expect(screen.queryByRole("alert")).toBeNull();
    cleanup();
    render(
      <>
        <LocalApiPage settings={settings} />
        <Toasts />
      </>,
    );
    expect(screen.queryByRole("alert")).toBeNull();

    api.failing.clear();
    await user.click(screen.getByRole("button", { name: "Show key" }));
    const first = api.currentKey;
    expect(await screen.findByText(first)).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
    const command = `curl http://127.0.0.1:9100/v1/models -H "Authorization: Bearer ${first}"`;
    const trySection = screen.getByText("Try it:").parentElement!;
    within(trySection).getByText(command);
    await user.click(within(trySection).getByRole("button", { name: "Copy" }));
    expect(await navigator.clipboard.readText()).toBe(command);
    expect(await screen.findByText("Copied")).toBeTruthy();

    const confirm = vi.fn(() => false);
    vi.stubGlobal("confirm", confirm);
    await user.click(screen.getByRole("button", { name: "New key" }));
    expect(confirm).toHaveBeenCalledWith(
      "Make a new key? Programs using the old one stop working until you give them the new one.",
    );
    expect(screen.getByText(first)).toBeTruthy();
    expect(api.calls).not.toContain("new key");

    confirm.mockReturnValue(true);
    await user.click(screen.getByRole("button", { name: "New key" }));
    expect(await screen.findByText(api.currentKey)).toBeTruthy();
    expect(api.currentKey).not.toBe(first);
    expect(screen.queryByText(first)).toBeNull();
  });

  it("lists the requests oldest first and clears them", async () => {
    const user = userEvent.setup();
    const api = new LocalApiStandIn();
    const at = Date.UTC(2026, 0, 5, 14, 7, 9);
    api.entries = [
      logEntry({ at, method: "POST", path: "/v1/chat/completions", model: "qwen3-4b", ms: 1500 }),
      logEntry({ at: at + 1000, status: 401, error: "Unauthorized", ms: 2 }),
    ];
    const { settings } = renderPage(undefined, api);
    expect(screen.getByText("No requests yet.")).toBeTruthy();

    await act(() => settings.refreshLog());
    const rows = screen.getAllByRole("row").map((row) => [...row.children].map((cell) => cell.textContent));
    expect(rows).toEqual([
      ["Time", "Request", "Model", "Status", "Reply in"],
      [new Date(at).toLocaleTimeString(), "POST /v1/chat/completions", "qwen3-4b", "200", "1.5 s"],
      [new Date(at + 1000).toLocaleTimeString(), "GET /v1/models", "—", "401 Unauthorized", "2 ms"],
    ]);
    expect(screen.getByText("401 Unauthorized").className).toBe("error-text");
    expect(screen.getByText("200").className).toBe("");

    await user.click(screen.getByRole("button", { name: "Clear" }));
    expect(await screen.findByText("No requests yet.")).toBeTruthy();
    expect(screen.queryByRole("table")).toBeNull();
  });

  it("reads the log at once and every period while the server runs, and stops with it", async () => {
    vi.useFakeTimers();
    const api = new LocalApiStandIn();
    const { settings } = renderPage({ on: true }, api);
    const reads = () => api.calls.filter((call) => call === "log").length;
    await act(() => vi.advanceTimersByTimeAsync(LOG_REFRESH_MS * 3));
    expect(reads()).toBe(0);

    await act(async () => {
      const started = settings.apply();
      await vi.advanceTimersByTimeAsync(0);
      await started;
    });
    expect(reads()).toBe(1);
    api.entries = [logEntry()];
    await act(() => vi.advanceTimersByTimeAsync(LOG_REFRESH_MS));
    expect(reads()).toBe(2);
    expect(screen.getByText("GET /v1/models")).toBeTruthy();

    // A failed read keeps the rows shown.
    api.failing.add("log");
    await act(() => vi.advanceTimersByTimeAsync(LOG_REFRESH_MS));
    expect(reads()).toBe(3);
    expect(screen.getByText("GET /v1/models")).toBeTruthy();

    await act(async () => {
      const stopped = settings.update({ on: false });
      await vi.advanceTimersByTimeAsync(0);
      await stopped;
    });
    await act(() => vi.advanceTimersByTimeAsync(LOG_REFRESH_MS * 3));
    expect(reads()).toBe(3);

    // Running again, but with the page closed.
    await act(async () => {
      const started = settings.update({ on: true });
      await vi.advanceTimersByTimeAsync(0);
      await started;
    });
    expect(reads()).toBe(4);
    cleanup();
    await vi.advanceTimersByTimeAsync(LOG_REFRESH_MS * 3);
    expect(reads()).toBe(4);
  });
});

describe("the reply time", () => {
  it.each([
    [0, "0 ms"],
    [999, "999 ms"],
    [1000, "1.0 s"],
    [1500, "1.5 s"],
    [65_432, "65.4 s"],
  ])("shows %i ms as %s", (ms, text) => {
    expect(replyTime(ms)).toBe(text);
  });
});

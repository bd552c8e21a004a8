import { afterEach, expect, it, vi } from "vitest";
import * as plugins from "./plugins";

afterEach(() => {
  vi.unstubAllGlobals();
});

// Each wrapper against the command name and arguments the shell serves, and what it resolves with
// for the shell's answer.
it.each([
  [
    "plugin:opener|open_url",
    () => plugins.openUrl("https://example.org/"),
    { url: "https://example.org/" },
    null,
    undefined,
  ],
  [
    "plugin:dialog|message",
    () => plugins.message("Saved.", { title: "Talvoria" }),
    { title: "Talvoria", message: "Saved.", buttons: "Ok" },
    true,
    undefined,
  ],
  [
    "plugin:dialog|message",
    () => plugins.ask("Delete it?", { kind: "warning" }),
    { kind: "warning", message: "Delete it?", buttons: "YesNo" },
    false,
    false,
  ],
  [
    "plugin:dialog|message",
    () => plugins.confirm("Restart now?"),
    { message: "Restart now?", buttons: "OkCancel" },
    true,
    true,
  ],
  [
    "plugin:dialog|message",
    () => plugins.confirm("Delete it?", { okLabel: "Delete", cancelLabel: "Keep" }),
    { message: "Delete it?", buttons: "OkCancel", okLabel: "Delete", cancelLabel: "Keep" },
    false,
    false,
  ],
  [
    "plugin:notification|notify",
    () => plugins.notify({ title: "Done", body: "The picture is ready." }),
    { title: "Done", body: "The picture is ready." },
    null,
    undefined,
  ],
  ["plugin:notification|is_permission_granted", () => plugins.isPermissionGranted(), {}, true, true],
  ["plugin:process|restart", () => plugins.restart(), {}, null, undefined],
  ["plugin:window|set_theme", () => plugins.setTheme(null), { theme: null }, null, undefined],
  ["plugin:window|set_theme", () => plugins.setTheme("dark"), { theme: "dark" }, null, undefined],
  ["plugin:deep-link|get_current", () => plugins.getCurrentDeepLinks(), {}, ["talvoria://open"], ["talvoria://open"]],
  ["plugin:app|version", () => plugins.getAppVersion(), {}, "0.3.0", "0.3.0"],
  ["plugin:app|name", () => plugins.getAppName(), {}, "Talvoria", "Talvoria"],
])("%s (case %#)", async (command, call, args, answer, expected) => {
  vi.stubGlobal("location", { protocol: "app:" });
  const fetch = vi.fn(
    async (_url: string, _init: RequestInit) =>
      new Response(JSON.stringify(answer), { headers: { "Content-Type": "application/json" } }),
  );
  vi.stubGlobal("fetch", fetch);

  await expect(call()).resolves.toEqual(expected);

  const [url, init] = fetch.mock.calls[0]!;
  expect(decodeURIComponent(url.slice("ipc://localhost/".length))).toBe(command);
  expect(JSON.parse(init.body as string)).toEqual(args);
});

import { afterEach, describe, expect, it } from "vitest";
import { fakeBackend, type FakeBackend, type Handler } from "../chat/testing/backend";
import { browserProjects, DESKTOP_ONLY, desktopProjects } from "./facade";

const ID = "0123456789abcdef01234567";
const channel = { __channel: expect.any(Number) };
const uuid = expect.stringMatching(/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);

let backend: FakeBackend | undefined;
afterEach(() => backend?.stop());

function answering(handlers: Record<string, Handler>): FakeBackend {
  backend = fakeBackend(handlers);
  return backend;
}

describe("the desktop facade", () => {
  const files = desktopProjects.files(ID);
  const staged = [{ kind: "write", path: "a.txt", content: "x" }];
  // Each operation, the command it calls and the arguments it sends (absent values as null).
  const table: Array<[string, () => Promise<unknown>, string, unknown]> = [
    ["list", () => desktopProjects.list(), "projects_list", {}],
    ["pick", () => desktopProjects.pick(), "project_pick", {}],
    ["create", () => desktopProjects.create("my-app"), "project_create", { name: "my-app" }],
    [
      "update with one field",
      () => desktopProjects.update(ID, { verify: false }),
      "project_update",
      { id: ID, name: null, instructions: null, checks: null, verify: false },
    ],
    [
      "update with the rest",
      () => desktopProjects.update(ID, { name: "n", instructions: "i", checks: ["npm test"] }),
      "project_update",
      { id: ID, name: "n", instructions: "i", checks: ["npm test"], verify: null },
    ],
    ["remove", () => desktopProjects.remove(ID), "project_remove", { id: ID }],
    ["touch", () => desktopProjects.touch(ID), "project_touch", { id: ID }],
    ["reveal the folder", () => desktopProjects.reveal(ID), "project_reveal", { id: ID, path: null }],
    ["reveal a file", () => desktopProjects.reveal(ID, "src/a.ts"), "project_reveal", { id: ID, path: "src/a.ts" }],
    ["guide", () => desktopProjects.guide(ID), "project_guide", { id: ID }],
    ["apply", () => desktopProjects.apply(ID, staged), "project_apply", { id: ID, changes: staged }],
    ["undo", () => desktopProjects.undo(ID, "c1", true), "project_undo", { id: ID, checkpoint: "c1", force: true }],
    ["terminal", () => desktopProjects.terminal(ID), "project_terminal", { id: ID }],
    ["map", () => desktopProjects.map(ID), "project_map", { id: ID }],
    ["watch", () => desktopProjects.watch(ID), "project_watch", { id: ID }],
    [
      "open a terminal",
      () => desktopProjects.openTerminal(ID, 100, 30, () => undefined),
      "project_term_open",
      { id: ID, cols: 100, rows: 30, onEvent: channel },
    ],
    ["write", () => desktopProjects.writeTerminal("t1", "ls\r"), "project_term_write", { termId: "t1", data: "ls\r" }],
    [
      "resize",
      () => desktopProjects.resizeTerminal("t1", 90, 20),
      "project_term_resize",
      { termId: "t1", cols: 90, rows: 20 },
    ],
    ["close", () => desktopProjects.closeTerminal("t1"), "project_term_close", { termId: "t1" }],
    ["list files", () => files.list(), "project_list", { id: ID, path: null, depth: null }],
    ["list a folder", () => files.list("src", 2), "project_list", { id: ID, path: "src", depth: 2 }],
    ["read", () => files.read(".env", true), "project_read", { id: ID, path: ".env", allowSecret: true }],
    [
      "search",
      () => files.search("todo", false),
      "project_search",
      { id: ID, query: "todo", regex: false, path: null },
    ],
    ["stat", () => files.stat("a.txt"), "project_stat", { id: ID, path: "a.txt" }],
    ["git", () => files.git({ op: "status" }), "project_git", { id: ID, op: { op: "status" } }],
    ["syntax", () => files.syntax!("a.ts", "let"), "project_syntax", { path: "a.ts", text: "let" }],
    ["find a symbol", () => files.findSymbol!("main"), "project_find_symbol", { id: ID, name: "main" }],
    [
      "start an app",
      () => files.apps!.start("npm run dev", 5),
      "project_app_start",
      { id: ID, command: "npm run dev", waitSecs: 5 },
    ],
    ["list the apps", () => files.apps!.list(), "project_apps", { id: ID }],
    ["an app's output", () => files.apps!.output("a1"), "project_app_output", { appId: "a1" }],
    ["stop an app", () => files.apps!.stop("a1"), "project_app_stop", { appId: "a1" }],
    [
      "check a page",
      () => files.pageCheck!({ path: "index.html" }),
      "project_page_check",
      { id: ID, address: null, path: "index.html", staged: null },
    ],
    [
      "check",
      () => files.check!(["npm test"], { staged }),
      "project_run_staged",
      { id: ID, requestId: uuid, commands: ["npm test"], staged, timeoutSecs: null, onOutput: channel },
    ],
    [
      "run",
      () => files.run("ls", { timeoutSeconds: 30 }),
      "project_run",
      { id: ID, requestId: uuid, command: "ls", timeoutSecs: 30, onOutput: channel },
    ],
    [
      "run with staged changes",
      () => files.run("ls", { staged }),
      "project_run_staged",
      { id: ID, requestId: uuid, commands: ["ls"], staged, timeoutSecs: null, onOutput: channel },
    ],
  ];

  it.each(table)("%s calls its command with its arguments", async (_name, call, command, args) => {
    const { calls } = answering({ [command]: () => (command === "project_run_staged" ? [{ output: "" }] : null) });
    await call();
    expect(calls).toEqual([{ name: command, args }]);
  });

  it("reads the answers: a guide pair, nothing for a cancelled folder panel, the first of staged runs", async () => {
    const ran = { exitCode: 0, output: "ok", seconds: 1, timedOut: false, stopped: false, cut: false };
    answering({
      project_guide: () => ["AGENTS.md", "Be brief."],
      project_pick: () => null,
      project_create: () => null,
      project_run_staged: () => [ran, { ...ran, output: "second" }],
    });
    expect(await desktopProjects.guide(ID)).toEqual({ name: "AGENTS.md", text: "Be brief." });
    expect(await desktopProjects.pick()).toBeUndefined();
    expect(await desktopProjects.create("x")).toBeUndefined();
    expect(await desktopProjects.files(ID).run("ls", { staged: [] })).toEqual(ran);
  });

  it("makes a fresh request id per run and cancels a stopped run once", async () => {
    let finish: (value: unknown) => void = () => undefined;
    let runs = 0;
    const { calls } = answering({
      // The first run waits until the test ends it; later ones end at once.
      project_run: () => (++runs === 1 ? new Promise((resolve) => (finish = resolve)) : { output: "" }),
      project_run_cancel: () => null,
    });
    const stop = new AbortController();
    const running = desktopProjects.files(ID).run("sleep 9", { signal: stop.signal });
    await expect.poll(() => calls.length).toBe(1);
    stop.abort();
    stop.abort();
    await expect.poll(() => calls.length).toBe(2);
    finish({ output: "", stopped: true });
    await running;

    await desktopProjects.files(ID).run("ls", {});
    const [first, cancel, second] = calls.map((call) => call.args as { requestId: string });
    expect(calls.map((call) => call.name)).toEqual(["project_run", "project_run_cancel", "project_run"]);
    expect(cancel!.requestId).toBe(first!.requestId);
    expect(second!.requestId).not.toBe(first!.requestId);
  });
});

describe("the facade outside the desktop app", () => {
  const refused: Array<[string, () => Promise<unknown>]> = [
    ["pick", () => browserProjects.pick()],
    ["create", () => browserProjects.create("x")],
    ["update", () => browserProjects.update(ID, { name: "x" })],
    ["reveal", () => browserProjects.reveal(ID)],
    ["apply", () => browserProjects.apply(ID, [])],
    ["undo", () => browserProjects.undo(ID, "c", false)],
    ["terminal", () => browserProjects.terminal(ID)],
    ["map", () => browserProjects.map(ID)],
    ["openTerminal", () => browserProjects.openTerminal(ID, 80, 24, () => undefined)],
    ["list files", () => browserProjects.files(ID).list()],
    ["read", () => browserProjects.files(ID).read("a", false)],
    ["search", () => browserProjects.files(ID).search("a", false)],
    ["stat", () => browserProjects.files(ID).stat("a")],
    ["git", () => browserProjects.files(ID).git({ op: "status" })],
    ["run", () => browserProjects.files(ID).run("ls", {})],
  ];

  it.each(refused)("refuses %s", async (_name, call) => {
    await expect(call()).rejects.toBe(DESKTOP_ONLY);
  });

  it("lists nothing, has no guide, quietly does nothing for the rest, and offers no app-only tools", async () => {
    expect(await browserProjects.list()).toEqual([]);
    expect(await browserProjects.guide(ID)).toBeUndefined();
    for (const call of [
      browserProjects.remove(ID),
      browserProjects.touch(ID),
      browserProjects.watch(ID),
      browserProjects.writeTerminal("t", "x"),
      browserProjects.resizeTerminal("t", 80, 24),
      browserProjects.closeTerminal("t"),
    ]) {
      await expect(call).resolves.toBeUndefined();
    }
    browserProjects.onFilesChanged(() => undefined)();
    const files = browserProjects.files(ID);
    expect([files.syntax, files.findSymbol, files.apps, files.pageCheck, files.check]).toEqual([
      undefined,
      undefined,
      undefined,
      undefined,
      undefined,
    ]);
  });
});

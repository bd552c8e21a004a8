import { afterEach, describe, expect, it } from "vitest";
import type { ChangeSet, ToolResult } from "../../chat";
import type { FakeBackend } from "../../chat/testing/backend";
import { desktopProjects, type ProjectFiles } from "../facade";
import { PROJECT_ID as ID, quietContext, testAgent } from "../testing/agent";
import { projectTree, treeHash, type Tree, type TreeOptions } from "../testing/projectTree";
import { FILES_HEADING, ProjectAgent, type AgentOptions } from "./agent";

let backend: FakeBackend | undefined;
afterEach(() => backend?.stop());

function agentFor(tree: Tree, options: Partial<AgentOptions> = {}, treeOptions: TreeOptions = {}): ProjectAgent {
  backend = projectTree(tree, treeOptions);
  return testAgent(options);
}

const call = (name: string, args: unknown) => ({
  id: "call",
  name,
  arguments: typeof args === "string" ? args : JSON.stringify(args),
});

const context = quietContext;

function run(agent: ProjectAgent, name: string, args: unknown): Promise<ToolResult> {
  return agent.run(call(name, args), context);
}

const stagedPaths = (agent: ProjectAgent) => [...agent.staged.keys()];
const names = (agent: ProjectAgent) => agent.specs.map((spec) => spec.name);

const READ_TOOLS = [
  "project_list",
  "project_search",
  "project_read",
  "project_find_symbol",
  "project_find_uses",
  "project_library",
  "project_plan",
];
const CHANGE_TOOLS = [
  "project_edit",
  "project_write",
  "project_folder",
  "project_move",
  "project_delete",
  "project_run",
  "project_start",
  "project_app_output",
  "project_stop",
  "project_page_check",
];
const GIT_TOOLS = [
  "project_git_status",
  "project_git_diff",
  "project_git_log",
  "project_commit",
  "project_branch",
  "project_push",
  "project_git_init",
  "project_remote",
];

describe("the agent's tools", () => {
  it("offers every group to a big model, and only the openers to a small local one until it opens them", async () => {
    expect(names(agentFor({}))).toEqual([...READ_TOOLS, ...CHANGE_TOOLS, ...GIT_TOOLS]);
    expect(names(agentFor({}, { local: true, contextTokens: 32_000 }))).toEqual([
      ...READ_TOOLS,
      ...CHANGE_TOOLS,
      ...GIT_TOOLS,
    ]);

    const small = agentFor({ "a.ts": "x\n" }, { local: true, contextTokens: 8_192 });
    expect(names(small)).toEqual([...READ_TOOLS, "use_project_changes", "use_project_git"]);
    expect(small.describe(call("project_edit", { path: "a.ts", old: "x", new: "y" }))).toEqual({
      refuse: "Call use_project_changes first.",
    });
    expect(small.hint()).toContain(
      "use_project_changes gives you the tools to change the project: edit, write, create, move and delete files and folders, and run commands (tests, installs, generators): call it first when the request needs them.",
    );
    expect(small.knows("project_delete")).toBe(true);

    expect(small.describe(call("use_project_changes", "{}"))).toEqual({ go: "Get the tools to change files" });
    const opened = await run(small, "use_project_changes", {});
    expect(opened.content).toMatch(
      /^The tools are ready: project_edit, project_write, project_folder, project_move, project_delete, project_run, project_start, project_app_output, project_stop, project_page_check\.\nTo change files: read them first/,
    );
    expect(names(small)).toEqual([...READ_TOOLS, ...CHANGE_TOOLS, "use_project_git"]);
    expect(small.describe(call("project_edit", { path: "a.ts", old: "x", new: "y" }))).toEqual({ go: "Change a.ts" });
  });

  const readAsk = (question: string) => ({
    ask: `${question} (project shop)`,
    declined: "The user didn't allow reading the project's files. Say you couldn't look.",
    remember: { key: `project:${ID}:read`, label: "Always allow reading shop" },
  });
  const eight = ["a", "b", "c", "d", "e", "f", "g"];
  const describes: Array<[string, string, unknown, object]> = [
    [
      "arguments that aren't JSON",
      "project_read",
      "{paths: [",
      { refuse: "The arguments of project_read aren't valid JSON. Call it again with a JSON object." },
    ],
    ["an unknown tool", "project_explode", {}, { refuse: 'There is no tool named "project_explode".' }],
    ["listing", "project_list", {}, readAsk("List the project's files")],
    ["listing a folder", "project_list", { path: "./src/" }, readAsk("List the files in src")],
    ["a blank search", "project_search", { query: "  " }, { refuse: 'Give "query": the text to find.' }],
    ["a search", "project_search", { query: " login " }, readAsk('Search the files for "login"')],
    [
      "seven paths",
      "project_read",
      { paths: eight },
      { refuse: "Read at most 6 files at a time; pick the ones that matter most first." },
    ],
    [
      "no path",
      "project_read",
      { paths: [" "] },
      { refuse: 'Give "paths": the files to read, e.g. ["README.md"]. List the files first if you don\'t know them.' },
    ],
    ["repeated paths", "project_read", { paths: ["./a.ts", "a.ts", "b.ts"] }, readAsk("Read 2 files")],
    ["one path as text", "project_read", { paths: "src/a.ts" }, readAsk("Read src/a.ts")],
    ["an example env file", "project_read", { path: ".env.example" }, readAsk("Read .env.example")],
    [
      "an env file, asked every time",
      "project_read",
      { paths: ["a.ts", "config/.env.local"] },
      {
        ask: "Read 2 files (project shop). config/.env.local may hold passwords or keys.",
        declined: "The user didn't allow reading config/.env.local. Don't ask for it again; work without it.",
      },
    ],
    ["a blank name", "project_find_symbol", { name: "   " }, { refuse: 'Give "name".' }],
    ["a definition", "project_find_uses", { name: "login" }, readAsk("Look up where login is used")],
    ["a library", "project_library", { name: "react" }, readAsk("Look up the installed react library")],
    [
      "an edit without edits",
      "project_edit",
      { path: "a.ts" },
      { refuse: 'Give "path" and "edits": [{"old": "exact text from the file", "new": "its replacement"}].' },
    ],
    [
      "eleven files",
      "project_write",
      { files: Array.from({ length: 11 }, (_, i) => ({ path: `f${i}`, content: "" })) },
      { refuse: "Write at most 10 files in one call; write the rest in the next call." },
    ],
    [
      "a file without content",
      "project_write",
      { files: [{ path: "a.ts" }] },
      { refuse: 'Each file needs "path" and "content" (the whole file as text): a.ts has no content.' },
    ],
    [
      "no file",
      "project_write",
      { files: [3] },
      { refuse: 'Give "path" and "content" (the whole file), or "files": [{"path": …, "content": …}].' },
    ],
    [
      "two files",
      "project_write",
      {
        files: [
          { path: "a", content: "" },
          { path: "b", content: "" },
        ],
      },
      { go: "Prepare 2 files" },
    ],
    ["a move without a target", "project_move", { from: "a.ts" }, { refuse: 'Give "from" and "to".' }],
    ["a folder", "project_folder", { path: "assets/" }, { go: "Create the folder assets" }],
    ["a deletion", "project_delete", { path: "" }, { refuse: 'Give "path": the file or folder to delete.' }],
  ];
  it.each(describes)("decides before running: %s", (_case, name, args, decision) => {
    expect(agentFor({}).describe(call(name, args))).toEqual(decision);
  });

  it("reports a failing command as the tool's failed result, its text for the model", async () => {
    const agent = agentFor({});
    const result = await run(agent, "project_list", { path: "nowhere" });
    expect(result).toEqual({
      content: '"nowhere" can\'t be read: No such file or directory',
      failed: true,
      step: "Listed nowhere",
    });
  });
});

describe("reading", () => {
  it("lists the files with sizes, the installed folders once, and the staged changes", async () => {
    const agent = agentFor({ "src/a.ts": "x".repeat(2048), "src/b.ts": "", "node_modules/x/i.js": "", "docs/": "" });
    await run(agent, "project_read", { paths: ["src/b.ts"] });
    await run(agent, "project_write", { path: "src/new.ts", content: "n" });
    const listed = await run(agent, "project_list", {});
    expect(listed.content).toBe(
      [
        FILES_HEADING,
        "docs/",
        "node_modules/ (installed or built files, not listed)",
        "src/a.ts (2.0 KB)",
        "src/b.ts (0 B)",
        "Your staged changes:",
        "src/new.ts (new, not written yet)",
      ].join("\n"),
    );
    expect(listed.step).toBe("Listed the project's files");
  });

  it("reads several files numbered, each once, with staged versions and errors in their blocks", async () => {
    const agent = agentFor({ "a.ts": "one\r\ntwo\r\n", "b.ts": "b\n", "c.ts": "c\n" });
    await run(agent, "project_write", { path: "c.ts", content: "staged c" });
    const result = await run(agent, "project_read", { paths: ["./a.ts", "a.ts", "b.ts", "c.ts", "gone.ts"] });
    expect(result.content).toBe(
      [
        FILES_HEADING,
        "=== a.ts ===\n1| one\n2| two",
        "",
        "=== b.ts ===\n1| b",
        "",
        "=== c.ts ===\n(your staged version, not written yet)\n1| staged c",
        "",
        "=== gone.ts ===\n(couldn't read: \"gone.ts\" can't be read: No such file or directory (os error 2))",
      ].join("\n"),
    );
    expect(result.step).toBe("Read a.ts, b.ts, c.ts, gone.ts");
    expect(agent.read.get("a.ts")).toEqual({
      text: "one\ntwo\n",
      hash: treeHash("one\r\ntwo\r\n"),
      crlf: true,
      bom: false,
    });
    expect(agent.spent).toBe(result.content.length - FILES_HEADING.length - 1);
  });

  it("cuts a long file where the budget ends, and start_line continues there", async () => {
    const lines = Array.from({ length: 5000 }, (_, index) => `line ${index + 1}`);
    const agent = agentFor({ "big.txt": `${lines.join("\n")}\n` }, { contextTokens: 0 });
    const first = await run(agent, "project_read", { paths: ["big.txt"] });
    const cut = /\(cut at line (\d+) of 5000: read the rest with "start_line": (\d+)\)$/.exec(first.content);
    expect(cut).not.toBeNull();
    const [shown, next] = [Number(cut![1]), Number(cut![2])];
    expect(next).toBe(shown + 1);
    expect(first.content).toContain(`${shown}| line ${shown}\n(cut`);
    expect(first.content.length).toBeLessThanOrEqual(FILES_HEADING.length + 2_500 + 100);

    const second = await run(agent, "project_read", { paths: ["big.txt"], start_line: next });
    expect(second.content).toContain(`\n${next}| line ${next}\n`);
    // A start line counts only for one file.
    const two = await run(agent, "project_read", { paths: ["big.txt", "big.txt ", "x"], start_line: next });
    expect(two.content).toContain("=== big.txt ===\n1| line 1\n");
  });

  it("searches, noting that staged changes aren't searched, and says when nothing matches", async () => {
    const agent = agentFor({ "a.ts": "function login() {}\n", "b.ts": "login();\n" });
    expect((await run(agent, "project_search", { query: "login" })).content).toBe(
      `${FILES_HEADING}\na.ts:1: function login() {}\nb.ts:1: login();`,
    );
    await run(agent, "project_write", { path: "c.ts", content: "c" });
    expect((await run(agent, "project_search", { query: " nothing " })).content).toBe(
      `${FILES_HEADING}\nNo matches for "nothing".\n(This searches the files on disk, not your staged changes.)`,
    );
  });

  it("finds definitions with the index, or by searching outside the app, and uses as whole words", async () => {
    const tree = { "a.ts": "export function login() {}\nconst loginCount = 1;\n", "b.ts": "login();\nrelogin();\n" };
    const agent = agentFor(tree, {}, { symbols: [{ name: "login", kind: "function", path: "a.ts", line: 1 }] });
    expect((await run(agent, "project_find_symbol", { name: "login" })).content).toBe(
      `${FILES_HEADING}\na.ts:1: function login`,
    );
    expect((await run(agent, "project_find_uses", { name: "login" })).content).toBe(
      `${FILES_HEADING}\n2 uses in 2 files:\na.ts:1: export function login() {}\nb.ts:1: login();`,
    );
    await run(agent, "project_write", { path: "c.ts", content: "c" });
    expect((await run(agent, "project_find_symbol", { name: "logout" })).content).toBe(
      `${FILES_HEADING}\nNo definition named "logout" in the project's code.\n(This is the files on disk: your prepared changes aren't in it.) Search for it (project_search), or check the spelling.`,
    );
    expect((await run(agent, "project_find_uses", { name: "Login" })).content).toBe(
      `${FILES_HEADING}\n"Login" isn't used anywhere in the project's files.\n(This is the files on disk: your prepared changes aren't in it.)`,
    );

    const outside: ProjectFiles = { ...desktopProjects.files(ID), findSymbol: undefined };
    const plain = testAgent({ project: agent.project, files: outside });
    expect((await run(plain, "project_find_symbol", { name: "login" })).content).toBe(
      `${FILES_HEADING}\na.ts:1: export function login() {}`,
    );
  });

  const libraries: Array<[string, Tree, string, string]> = [
    [
      "a scoped package typed by @types",
      {
        "node_modules/@scope/pkg/package.json": JSON.stringify({ version: "2.1.0", description: "Does things." }),
        "node_modules/@types/scope__pkg/index.d.ts": "export declare function go(): void;\n",
      },
      "@scope/pkg",
      "@scope/pkg 2.1.0, installed in node_modules. Does things.\nIts type definitions (@types):\nexport declare function go(): void;\n",
    ],
    [
      "a package with its own types in its main export",
      {
        "node_modules/lib/package.json": JSON.stringify({
          version: "1.0.0",
          exports: { ".": { types: "./dist/index.d.ts" } },
        }),
        "node_modules/lib/dist/index.d.ts": "export const x: number;\n",
      },
      "lib",
      "lib 1.0.0, installed in node_modules.\nIts type definitions (./dist/index.d.ts), the API of this version:\nexport const x: number;\n",
    ],
    [
      "a Python package known by its dist-info",
      {
        ".venv/lib/python3.12/site-packages/Foo_Bar-1.2.dist-info/METADATA": "",
        ".venv/lib/python3.12/site-packages/foo_bar/__init__.py": "from .core import run\n",
      },
      "foo-bar",
      "foo-bar 1.2, installed in .venv.\nIts __init__.py (what it exports):\nfrom .core import run\n",
    ],
    [
      "a package that isn't installed",
      {
        "package.json": JSON.stringify({ devDependencies: { vitest: "^3.0.0" } }),
        "requirements.txt": "Vitest-extra==1\nvitest >= 2\n",
      },
      "vitest",
      "vitest isn't installed in this project (no node_modules/vitest or .venv package). package.json asks for ^3.0.0. requirements.txt has \"vitest >= 2\". Don't assume its API: say which version you're writing for, or look it up on the web if you can.",
    ],
    ["a name with a space", {}, "left pad", 'Give "name": the package as it is installed, e.g. "react" or "requests".'],
  ];
  it.each(libraries)("looks up %s", async (_case, tree, name, answer) => {
    const result = await run(agentFor(tree), "project_library", { name });
    expect(result.content).toBe(`${FILES_HEADING}\n${answer}`);
  });
});

describe("staging changes", () => {
  const APP = "const a = 1;\nconst b = 2;  \nconst c = 3;\n";

  async function readAgent(tree: Tree = { "app.ts": APP }): Promise<ProjectAgent> {
    const agent = agentFor(tree);
    await run(agent, "project_read", { paths: Object.keys(tree).filter((path) => !path.endsWith("/")) });
    return agent;
  }

  const edits: Array<[string, unknown[], string]> = [
    [
      "copied with line numbers",
      [{ old: "1| const a = 1;\n2| const b = 2;", new: "const a = 10;\nconst b = 2;" }],
      "const a = 10;\nconst b = 2;  \nconst c = 3;\n",
    ],
    [
      "lines that differ in trailing spaces",
      [{ old: "const b = 2;\nconst c = 3;", new: "const bc = 5;" }],
      "const a = 1;\nconst bc = 5;\n",
    ],
    [
      "several in order",
      [
        { old: "a = 1", new: "a = 7" },
        { old: "a = 7", new: "a = 8" },
      ],
      "const a = 8;\nconst b = 2;  \nconst c = 3;\n",
    ],
  ];
  it.each(edits)("applies an edit: %s", async (_case, list, after) => {
    const agent = await readAgent();
    const result = await run(agent, "project_edit", { path: "app.ts", edits: list });
    expect(result.content).toMatch(/^Staged \(not written yet\): change to app\.ts \(\+\d+ −\d+\)\. The user reviews/);
    expect(result.step).toBe("Prepared a change to app.ts");
    expect(result.changeSet?.files).toEqual([
      { kind: "edit", path: "app.ts", before: APP, after, hash: treeHash(APP), crlf: false, bom: false },
    ]);
  });

  const refusals: Array<[string, Tree, unknown, string]> = [
    [
      "found twice",
      { "app.ts": "x\nx\n" },
      { old: "x", new: "y" },
      'the "old" text occurs 2 or more times in app.ts. Include more lines around it so it matches once.',
    ],
    [
      "found five times",
      { "app.ts": "x\nx\nx\nx\nx\n" },
      { old: "x", new: "y" },
      'the "old" text occurs 3 or more times in app.ts.',
    ],
    [
      "not there",
      { "app.ts": "a\nb\nc\nfunction saveUser(user) {\nd\ne\nf\ng\n" },
      { old: "function saveUsers(users) {", new: "" },
      'the "old" text isn\'t in app.ts exactly. Copy it from the file as it is; the closest lines are:\n2| b\n3| c\n4| function saveUser(user) {\n5| d\n6| e\n7| f.',
    ],
    [
      "empty",
      { "app.ts": "a\n" },
      { old: " \n", new: "b" },
      '"old" is empty. To write a whole new file, use project_write.',
    ],
    ["changing nothing", { "app.ts": "a\n" }, { old: "a", new: "a" }, "That edit changes nothing in app.ts."],
    [
      "the second of two failing",
      { "app.ts": "a\n" },
      {
        edits: [
          { old: "a", new: "b" },
          { old: "zzz", new: "c" },
        ],
      },
      'Edit 2: the "old" text isn\'t in app.ts exactly. Copy it from the file as it is (read the file again).',
    ],
  ];
  it.each(refusals)("refuses an edit %s", async (_case, tree, edit, sentence) => {
    const agent = await readAgent(tree);
    const args =
      "edits" in (edit as object) ? { path: "app.ts", ...(edit as object) } : { path: "app.ts", edits: [edit] };
    const result = await run(agent, "project_edit", args);
    expect(result.failed).toBe(true);
    expect(result.content).toContain(sentence);
    expect(stagedPaths(agent)).toEqual([]);
  });

  it("asks to read a file before editing it, and to write a missing one", async () => {
    const agent = agentFor({ "app.ts": APP });
    expect((await run(agent, "project_edit", { path: "app.ts", old: "a", new: "b" })).content).toBe(
      "Read app.ts first (project_read), then edit it with text copied from it.",
    );
    expect((await run(agent, "project_edit", { path: "new.ts", old: "a", new: "b" })).content).toBe(
      "new.ts doesn't exist. To create it, use project_write.",
    );
  });

  it("unstages a file edited back to the text it had", async () => {
    const agent = await readAgent();
    await run(agent, "project_edit", { path: "app.ts", old: "a = 1", new: "a = 2" });
    const back = await run(agent, "project_edit", { path: "app.ts", old: "a = 2", new: "a = 1" });
    expect(back.content).toBe("app.ts is back as it was: no change staged for it.");
    expect(back).toHaveProperty("changeSet", undefined);
  });

  it("writes new files and existing ones read silently, and reports each file that can't be prepared", async () => {
    const agent = agentFor(
      { "old.txt": "before\n", ".env": "KEY=1\n", "src/": "" },
      {},
      {
        syntax: { "bad.js": [{ line: 2, message: "unexpected token" }] },
      },
    );
    const result = await run(agent, "project_write", {
      files: [
        { path: "old.txt", content: "3| after" },
        { path: "bad.js", content: "let x =\n" },
        { path: ".env", content: "KEY=2" },
        { path: "src", content: "x" },
      ],
    });
    expect(result.content).toBe(
      [
        "Staged (not written yet): change to old.txt (+1 −1). The user reviews and applies all your changes after your answer; continue, then summarise what you changed.",
        "Staged (not written yet): new file bad.js (+1 −0). The user reviews and applies all your changes after your answer; continue, then summarise what you changed.",
        "Not prepared: .env may hold passwords or keys: read it first (project_read), then change it.",
        "Not prepared: src is a folder.",
        "",
        "Syntax problems in what you prepared (fix them):",
        "bad.js line 2: unexpected token",
      ].join("\n"),
    );
    expect(result.step).toBe("Prepared old.txt, bad.js; not prepared: .env, src");
    expect(result.changeSet?.files).toEqual([
      {
        kind: "edit",
        path: "old.txt",
        before: "before\n",
        after: "after\n",
        hash: treeHash("before\n"),
        crlf: false,
        bom: false,
      },
      { kind: "create", path: "bad.js", after: "let x =\n" },
    ]);
    expect(JSON.parse(result.brief!)).toEqual({
      files: [
        { path: "old.txt", content: "(1 lines, prepared; read it again to see it)" },
        { path: "bad.js", content: "(1 lines, prepared; read it again to see it)" },
        { path: ".env", content: "KEY=2" },
        { path: "src", content: "x" },
      ],
    });
    expect([...agent.tried]).toEqual(["old.txt", "bad.js", ".env", "src"]);

    const none = await run(agent, "project_write", { path: "src", content: "x" });
    expect(none).toMatchObject({ failed: true, content: "Not prepared: src is a folder." });
    expect(none.step).toBeUndefined();
    expect(none.brief).toBeUndefined();
  });

  it("refuses files over 2 MB as they are written, counting bytes", async () => {
    const agent = agentFor({});
    const ascii = await run(agent, "project_write", { path: "big.txt", content: "a".repeat(3_000_000) });
    // 1,000,000 characters of two bytes each: within the characters, over the bytes.
    const accented = await run(agent, "project_write", { path: "accents.txt", content: "é".repeat(1_100_000) });
    for (const [result, path] of [
      [ascii, "big.txt"],
      [accented, "accents.txt"],
    ] as const) {
      expect(result.content).toBe(`Not prepared: ${path} is over 2 MB: split it into smaller files.`);
    }
    expect(stagedPaths(agent)).toEqual([]);
  });

  it("stages folders, moves and deletions by their rules", async () => {
    const agent = agentFor({ "a.txt": "a\n", "b.txt": "b\n", "dir/": "", "dir/c.txt": "c\n" });
    const results: Array<[string, unknown, string]> = [
      ["project_folder", { path: "dir" }, "dir already exists."],
      ["project_folder", { path: "assets" }, "Staged (not written yet): new folder assets. The user reviews"],
      ["project_folder", { path: "assets" }, "assets is already staged."],
      ["project_move", { from: "dir", to: "d2" }, "dir is a folder: move the files in it one by one."],
      ["project_move", { from: "nope.txt", to: "x.txt" }, "nope.txt doesn't exist."],
      ["project_move", { from: "a.txt", to: "b.txt" }, "b.txt already exists."],
      [
        "project_move",
        { from: "a.txt", to: "assets/a.txt" },
        "Staged (not written yet): move from a.txt to assets/a.txt (+0 −0).",
      ],
      [
        "project_move",
        { from: "assets/a.txt", to: "c.txt" },
        "One of these files has staged changes: move it in a later reply, after these are applied.",
      ],
      ["project_write", { path: "new.txt", content: "n" }, "Staged (not written yet): new file new.txt (+1 −0)."],
      ["project_delete", { path: "new.txt" }, "new.txt was only staged: it won't be created."],
      [
        "project_delete",
        { path: "assets/a.txt" },
        "assets/a.txt has staged changes: it can be deleted in a later reply.",
      ],
      ["project_delete", { path: "gone.txt" }, "gone.txt doesn't exist."],
      ["project_delete", { path: "b.txt" }, "Staged (not written yet): deletion of b.txt. The user reviews"],
    ];
    for (const [name, args, answer] of results) {
      expect((await run(agent, name, args)).content, `${name} ${JSON.stringify(args)}`).toContain(answer);
    }
    expect(agent.changeSet()?.files).toEqual([
      { kind: "folder", path: "assets" },
      { kind: "move", from: "a.txt", path: "assets/a.txt", hash: treeHash("a\n"), size: 2 },
      { kind: "delete", path: "b.txt", hash: treeHash("b\n"), size: 2 },
    ]);
  });

  it("refuses changes the change list would apply in another order than the review shows", async () => {
    const agent = await readAgent({ "a.txt": "a\n", "dir/c.txt": "c\n" });
    await run(agent, "project_move", { from: "a.txt", to: "b.txt" });
    await run(agent, "project_delete", { path: "dir" });
    const clashes: Array<[string, unknown, string]> = [
      [
        "project_edit",
        { path: "a.txt", old: "a", new: "z" },
        "a.txt is staged to move to b.txt: change it in a later reply, after the move is applied.",
      ],
      ["project_write", { path: "a.txt", content: "new" }, "a.txt is staged to move to b.txt"],
      [
        "project_write",
        { path: "dir/new.txt", content: "new" },
        "dir/new.txt is inside dir, which is staged for deletion: change it in a later reply, or don't delete dir.",
      ],
      ["project_folder", { path: "dir/sub" }, "dir/sub is inside dir, which is staged for deletion"],
    ];
    for (const [name, args, answer] of clashes) {
      const result = await run(agent, name, args);
      expect(result.content, name).toContain(answer);
    }
    expect(stagedPaths(agent)).toEqual(["b.txt", "dir"]);
  });

  it("stages at most 200 paths, and an already staged path can still change", async () => {
    const agent = agentFor({});
    for (let start = 0; start < 200; start += 10) {
      const files = Array.from({ length: 10 }, (_, i) => ({ path: `f${start + i}.txt`, content: "x" }));
      await run(agent, "project_write", { files });
    }
    expect(agent.staged.size).toBe(200);
    expect((await run(agent, "project_write", { path: "f200.txt", content: "x" })).content).toBe(
      "Not prepared: One reply can change at most 200 files.",
    );
    expect((await run(agent, "project_write", { path: "f7.txt", content: "y" })).content).toMatch(/^Staged/);
    expect(agent.staged.get("f7.txt")?.after).toBe("y\n");
  });

  it("gives the change set a follow-up commit named after the first three files", () => {
    const agent = agentFor({});
    for (const path of ["src/a.ts", "b.ts", "c/d.ts", "e.ts", "f.ts"]) {
      agent.staging.staged.set(path, { kind: "create", path, after: "" });
    }
    agent.then = { push: true };
    expect((agent.changeSet() as ChangeSet).then).toEqual({ commit: "Update a.ts, b.ts, d.ts and 2 more", push: true });
  });
});

describe("the plan tool", () => {
  const plans: Array<[string, unknown, object]> = [
    [
      "steps as plain strings and file/what objects",
      {
        steps: [
          "index.html: markup",
          { file: "a.css", what: "colours", done: true },
          { step: "  two   words ", done: "yes" },
        ],
      },
      { go: "Plan: 1 of 3 steps done" },
    ],
    ["steps as JSON text", { steps: '[{"step": "a", "done": true}]' }, { go: "Plan: 1 of 1 steps done" }],
    [
      "no steps",
      { steps: [{ step: " " }, 3] },
      { refuse: 'Give "steps": [{"step": "what, and which file", "done": false}, …].' },
    ],
    [
      "21 steps",
      { steps: Array.from({ length: 21 }, (_, i) => `s${i}`) },
      { refuse: "A plan has at most 20 steps: group them, or plan the first part now." },
    ],
  ];
  it.each(plans)("reads %s", (_case, args, decision) => {
    expect(agentFor({}).describe(call("project_plan", args))).toEqual(decision);
  });

  it("saves the plan on the answer", async () => {
    const result = await run(agentFor({}), "project_plan", {
      steps: ["index.html: markup", { file: "a.css", what: "colours", done: true }],
    });
    expect(result).toEqual({
      content: "Plan saved (1 of 2 done). Continue with the first open step.",
      step: "Plan: 1 of 2 steps done",
      plan: [
        { step: "index.html: markup", done: false },
        { step: "a.css: colours", done: true },
      ],
    });
  });
});

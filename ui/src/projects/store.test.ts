import { afterEach, describe, expect, it } from "vitest";
import { fakeBackend, type FakeBackend, type Handler } from "../chat/testing/backend";
import { desktopProjects } from "./facade";
import { ProjectList } from "./store";
import type { Project, Stat } from "./types";

let backend: FakeBackend | undefined;
afterEach(() => backend?.stop());

function answering(handlers: Record<string, Handler>): FakeBackend {
  backend = fakeBackend(handlers);
  return backend;
}

function project(id: string, openedAt: number): Project {
  return { id, name: id, path: `/home/u/${id}`, instructions: "", createdAt: 1, openedAt, checks: [] };
}

async function loaded(list: Project[], handlers: Record<string, Handler> = {}, now = () => 1000) {
  const calls = answering({ projects_list: () => list, ...handlers }).calls;
  const projects = new ProjectList(desktopProjects, now);
  await projects.init();
  return { projects, calls };
}

describe("the project list", () => {
  it("keeps the projects newest opened first, and touch moves one to the top at once even when the backend fails", async () => {
    const { projects, calls } = await loaded([project("a", 10), project("c", 30), project("b", 20)], {
      project_touch: () => {
        throw "storage is unavailable";
      },
    });
    expect(projects.projects.map((each) => each.id)).toEqual(["c", "b", "a"]);

    projects.touch("a");
    expect(projects.projects.map((each) => each.id)).toEqual(["a", "c", "b"]);
    expect(projects.projects[0]!.openedAt).toBe(1000);
    await expect.poll(() => calls.some((call) => call.name === "project_touch")).toBe(true);
    expect(projects.error).toBeUndefined();
  });

  it("opening a folder that is a project already puts it at the top once; a cancelled panel changes nothing", async () => {
    let picked: Project | null = { ...project("a", 50), name: "renamed" };
    const { projects } = await loaded([project("a", 10), project("b", 20)], { project_pick: () => picked });

    expect(await projects.open()).toEqual({ project: picked });
    expect(projects.projects.map((each) => [each.id, each.name])).toEqual([
      ["a", "renamed"],
      ["b", "b"],
    ]);
    picked = null;
    expect(await projects.open()).toEqual({ project: undefined });
    expect(projects.projects).toHaveLength(2);
    expect(projects.error).toBeUndefined();
    expect(projects.busy).toBe(false);
  });

  it("answers a failing command's sentence to the caller and keeps the list", async () => {
    const { projects } = await loaded([project("a", 10)], {
      project_create: () => {
        throw "A project can't be in /. Choose another location.";
      },
      project_update: () => {
        throw "That folder is gone.";
      },
    });
    expect(await projects.open("x")).toEqual({ error: "A project can't be in /. Choose another location." });
    expect(await projects.update("a", { name: "b" })).toBe("That folder is gone.");
    // Neither is kept for another view to show.
    expect(projects.error).toBeUndefined();
    expect(projects.projects.map((each) => each.name)).toEqual(["a"]);
  });

  it("saves checks trimmed, without blank ones or repeats", async () => {
    const { projects, calls } = await loaded([project("a", 10)], {
      project_update: (args) => ({ ...project("a", 10), checks: (args as { checks: string[] }).checks }),
    });
    expect(await projects.update("a", { checks: [" npm test ", "", "npm test", "  ", "cargo test"] })).toBeUndefined();
    expect(calls.at(-1)!.args).toMatchObject({ checks: ["npm test", "cargo test"] });
    expect(projects.get("a")!.checks).toEqual(["npm test", "cargo test"]);
  });

  it("follows announced file changes: the project's counter moves and its git summary is read again", async () => {
    let changed = ["M a.txt"];
    const { projects } = await loaded([project("a", 10)], {
      project_git: () => ({ repo: true, branch: "main", changed }),
    });
    await projects.refreshGit("a");
    expect(projects.gitState("a")).toEqual({ branch: "main", changed: 1 });

    changed = ["M a.txt", "?? b.txt"];
    projects.filesChanged({ id: "a", paths: ["b.txt"] });
    expect(projects.filesVersion("a")).toBe(1);
    await expect.poll(() => projects.gitState("a")?.changed).toBe(2);
  });

  it("has no git summary for a folder that is not a repository, nor after a failed status", async () => {
    let answer: () => unknown = () => ({ repo: true, changed: [] });
    const { projects } = await loaded([project("a", 10)], { project_git: () => answer() });
    await projects.refreshGit("a");
    expect(projects.gitState("a")).toEqual({ branch: undefined, changed: 0 });
    answer = () => ({ repo: false });
    await projects.refreshGit("a");
    expect(projects.gitState("a")).toBeUndefined();
    answer = () => ({ repo: true, branch: "main" });
    await projects.refreshGit("a");
    answer = () => {
      throw "git took too long.";
    };
    await projects.refreshGit("a");
    expect(projects.gitState("a")).toBeUndefined();
  });
});

describe("outside changes", () => {
  // The files as the backend sees them now: path → hash, a folder, or a failing look.
  function disk(files: Record<string, string | "folder" | "fails">): Handler {
    return (args) => {
      const path = (args as { path: string }).path;
      const state = files[path];
      if (state === undefined) return null;
      if (state === "fails") throw "The file can't be read.";
      return (state === "folder" ? { dir: true, size: 0 } : { dir: false, size: 1, hash: state }) satisfies Stat;
    };
  }

  it("reports a changed or deleted file once, and again only when it changes once more", async () => {
    const files: Record<string, string | "folder" | "fails"> = { "a.ts": "h1", "b.ts": "h2", "c.ts": "h3" };
    const { projects } = await loaded([project("p", 1)], { project_stat: disk(files) });
    const recorded = { "a.ts": "h1", "b.ts": "h2", "c.ts": "h3" };

    expect(await projects.changedSince("p", recorded)).toEqual([]);
    files["a.ts"] = "h1-edited";
    delete files["b.ts"];
    expect(await projects.changedSince("p", recorded)).toEqual(["a.ts", "b.ts (deleted)"]);
    expect(await projects.changedSince("p", recorded)).toEqual([]);
    files["a.ts"] = "h1-edited-again";
    expect(await projects.changedSince("p", recorded)).toEqual(["a.ts"]);
  });

  it("does not report a path whose state can't be told: a folder, a file without a hash, a failed look", async () => {
    const { projects } = await loaded([project("p", 1)], {
      project_stat: (args) => {
        const path = (args as { path: string }).path;
        if (path === "dir") return { dir: true, size: 0 };
        if (path === "big.bin") return { dir: false, size: 9_000_000 };
        throw "The file can't be read.";
      },
    });
    expect(await projects.changedSince("p", { dir: "h", "big.bin": "h", "gone.ts": "h" })).toEqual([]);
  });

  it("looks at the first 40 paths only", async () => {
    const recorded = Object.fromEntries(Array.from({ length: 45 }, (_, index) => [`f${index}.ts`, "old"]));
    const { projects, calls } = await loaded([project("p", 1)], {
      project_stat: () => ({ dir: false, size: 1, hash: "new" }),
    });
    const reported = await projects.changedSince("p", recorded);
    expect(reported).toHaveLength(40);
    expect(reported.at(-1)).toBe("f39.ts");
    expect(calls.filter((call) => call.name === "project_stat")).toHaveLength(40);
  });

  it("finds the staged files changed on disk since the model read them", async () => {
    const { projects } = await loaded([project("p", 1)], {
      project_stat: disk({
        "same.ts": "h1",
        "edited.ts": "h2-now",
        "created-meanwhile.ts": "x",
        "old-name.ts": "h5-now",
        "unreadable.ts": "fails",
        "big.bin": "h9",
      }),
    });
    const staged = [
      { kind: "edit", path: "same.ts", hash: "h1" },
      { kind: "edit", path: "edited.ts", hash: "h2" },
      { kind: "delete", path: "gone.ts", hash: "h3" },
      { kind: "create", path: "created-meanwhile.ts" },
      { kind: "create", path: "still-new.ts" },
      { kind: "move", path: "new-name.ts", from: "old-name.ts", hash: "h5" },
      { kind: "edit", path: "unreadable.ts", hash: "h6" },
      { kind: "edit", path: "big.bin" },
      { kind: "folder", path: "src" },
    ];
    expect(await projects.staleFiles("p", staged)).toEqual([
      "edited.ts",
      "gone.ts",
      "created-meanwhile.ts",
      "old-name.ts",
    ]);
  });

  it("takes the fingerprints of files with a hash only", async () => {
    const { projects } = await loaded([project("p", 1)], {
      project_stat: disk({ "a.ts": "h1", src: "folder", "b.ts": "fails" }),
    });
    expect(await projects.fingerprints("p", ["a.ts", "src", "b.ts", "missing.ts"])).toEqual({ "a.ts": "h1" });
  });
});

describe("a project chat's inputs", () => {
  it("gathers the guide, the remote, the outside changes and the map, each nothing when it fails, and watches the folder", async () => {
    const listed = { ...project("p", 1), instructions: "Be brief.", checks: ["npm test"] };
    const { projects, calls } = await loaded([listed], {
      project_guide: () => ["AGENTS.md", "Use tabs."],
      project_git: () => {
        throw "Git isn't installed on this computer";
      },
      project_stat: () => ({ dir: false, size: 1, hash: "new" }),
      project_map: () => ({
        languages: [["ts", 1]],
        files: [{ path: "a.ts", names: ["main"], more: 0 }],
        partial: false,
      }),
      project_watch: () => null,
    });
    const inputs = await projects.chatInputs("p", {
      contextTokens: 8000,
      local: true,
      pending: ["a.ts"],
      state: { previousModel: "Other" },
      watch: { "a.ts": "old" },
    });
    expect(inputs).toMatchObject({
      project: {
        id: "p",
        instructions: "Be brief.",
        guide: { name: "AGENTS.md", text: "Use tabs." },
        checks: ["npm test"],
        verify: true,
        map: { files: [{ path: "a.ts", names: ["main"], more: 0 }] },
      },
      remote: undefined,
      state: { previousModel: "Other", outside: ["a.ts"] },
      pending: ["a.ts"],
      local: true,
    });
    expect(calls.map((call) => call.name)).toContain("project_watch");
    expect(
      await projects.chatInputs("unknown", { contextTokens: 0, local: false, pending: [], state: {}, watch: {} }),
    ).toBe(undefined);
  });
});

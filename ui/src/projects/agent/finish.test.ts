import { afterEach, describe, expect, it } from "vitest";
import type { FakeBackend } from "../../chat/testing/backend";
import { quietContext, testAgent } from "../testing/agent";
import { projectTree, type Tree, type TreeOptions } from "../testing/projectTree";
import { ProjectAgent, type AgentProject } from "./agent";
import { claims } from "./finish";

let backend: FakeBackend | undefined;
afterEach(() => backend?.stop());

function agentFor(tree: Tree, project: Partial<AgentProject> = {}, options: TreeOptions = {}): ProjectAgent {
  backend = projectTree(tree, options);
  return testAgent({}, project);
}

const context = quietContext;
const run = (agent: ProjectAgent, name: string, args: unknown) =>
  agent.run({ id: "call", name, arguments: JSON.stringify(args) }, context);
const finish = (agent: ProjectAgent, reply: string, signal = new AbortController().signal) =>
  agent.finish({ signal, reply });

const ran = (output: string, exitCode: number) => ({
  exitCode,
  output,
  seconds: 2,
  timedOut: false,
  stopped: false,
  cut: false,
});

describe("claims of changes", () => {
  const cases: Array<[string, string, boolean]> = [
    ["I updated styles.css to use the new colours.", "src/styles.css", true],
    ["**src/styles.css** – rewritten", "src/styles.css", true],
    ["`app.js`: fixed", "app.js", true],
    ["I read styles.css. Nothing was changed", "styles.css", false],
    ["I updated main.styles.css", "styles.css", false],
    ["I changed the colour. Then styles.css looked fine", "styles.css", false],
    ["I fixed the login in a.ts", "a.tsx", false],
  ];
  it.each(cases)("%j names %s: %s", (answer, path, claimed) => {
    expect(claims(answer, path)).toBe(claimed);
  });

  it("sends an answer back once when it claims a change that wasn't prepared", async () => {
    const agent = agentFor({ "styles.css": "a {}\n", "b.css": "b {}\n" });
    await run(agent, "project_read", { paths: ["styles.css", "b.css"] });
    await run(agent, "project_edit", { path: "styles.css", edits: [{ old: "nope", new: "x" }] });
    expect(await finish(agent, "I updated styles.css; b.css: rewritten.")).toEqual({
      again:
        "Your answer says you changed styles.css, b.css, but no change to them is prepared (look at the tool results: a write or edit that didn't work prepares nothing). Prepare the change now with project_write or project_edit, or say plainly that they stayed as they were.",
      step: "The answer named changes that weren't prepared (styles.css, b.css): asked to fix that",
    });
    expect(await finish(agent, "I updated styles.css; b.css: rewritten.")).toBeUndefined();
  });
});

describe("checking the prepared changes", () => {
  it("checks nothing when verification is off or nothing is staged", async () => {
    const off = agentFor({ "a.js": "1\n" }, { verify: false, checks: ["npm test"] });
    await run(off, "project_write", { path: "a.js", content: "2\n" });
    expect(await finish(off, "Prepared a.js.")).toBeUndefined();
    expect(await finish(agentFor({}, { checks: ["npm test"] }), "Nothing to do.")).toBeUndefined();
    expect(backend?.calls.some((each) => each.name === "project_run_staged")).toBe(false);
  });

  it("sends failing checks back three times, then leaves them for the review", async () => {
    const agent = agentFor(
      { "package.json": "{}\n", "index.html": '<script src="app.js"></script>\n', "app.js": "1\n" },
      { checks: ["npm test", "npm run lint"] },
      {
        syntax: { "app.js": [{ line: 1, message: "Unexpected token" }] },
        handlers: {
          project_run_staged: () => [ran("ok\n", 0), ran("\u001b[31merror\u001b[0m no-undef\n\n1 problem\n", 1)],
          project_page_check: () => ({ url: "http://127.0.0.1:1/", loaded: true, errors: ["boom"] }),
        },
      },
    );
    await run(agent, "project_write", { path: "app.js", content: "2\n" });
    const first = await finish(agent, "Prepared app.js.");
    expect(first?.again).toBe(
      [
        "Your prepared changes were checked in a test copy of the project, and there are problems. Fix them in the files, then end your answer again.",
        "Syntax problems:\napp.js line 1: Unexpected token",
        "Checks that fail with your prepared changes:\n$ npm run lint (exit code 1)\nerror no-undef\n\n1 problem",
      ].join("\n\n"),
    );
    expect(first?.step).toBe("Checked in a test copy: 2 problems");
    expect(first?.changeSet?.checked).toEqual({
      passed: false,
      ran: ["npm test", "npm run lint"],
      problems: ["app.js line 1: Unexpected token", "npm run lint: 1 problem"],
    });
    expect(first?.commands).toHaveLength(2);
    // A project with a package manifest gets no page errors: it needs its own build or server.
    expect(backend?.calls.some((each) => each.name === "project_page_check")).toBe(false);

    expect((await finish(agent, "Fixed."))?.again).toBeDefined();
    expect((await finish(agent, "Fixed."))?.again).toBeDefined();
    const last = await finish(agent, "Fixed.");
    expect(last?.again).toBeUndefined();
    expect(last?.step).toBe("Checked in a test copy: 2 problems; left for the review");
    expect(last?.changeSet?.checked?.passed).toBe(false);
  });

  it("reports missing references and page errors, and passes once they are fixed", async () => {
    let errors = ["Uncaught ReferenceError: go is not defined", "failed to load: https://cdn.example.test/x.js"];
    const agent = agentFor(
      { "index.html": "<p>hi</p>\n" },
      { checks: ["make check"] },
      {
        handlers: {
          project_run_staged: () => [ran("all good\n", 0)],
          project_page_check: () => ({ url: "http://127.0.0.1:1/index.html", loaded: true, errors }),
        },
      },
    );
    await run(agent, "project_read", { paths: ["index.html"] });
    await run(agent, "project_write", { path: "index.html", content: '<script src="app.js"></script>\n' });
    const first = await finish(agent, "Prepared index.html.");
    expect(first?.again).toContain(
      "Referring to what doesn't exist (create it, or change the reference):\nindex.html loads app.js, which doesn't exist\n\nErrors when the page loads in a browser (with your prepared changes):\nindex.html: Uncaught ReferenceError: go is not defined",
    );
    expect(first?.again).not.toContain("cdn.example.test");

    errors = [];
    await run(agent, "project_write", { path: "app.js", content: "function go() {}\n" });
    expect(await finish(agent, "Prepared index.html and app.js.")).toMatchObject({
      step: "Checked in a test copy: make check passed",
      changeSet: { checked: { passed: true, ran: ["make check"], problems: [] } },
      commands: [{ command: "make check", exitCode: 0, output: "all good", inCopy: true }],
    });
  });

  it("adds nothing when the answer was stopped, and names a failure to run the checks", async () => {
    const stopper = new AbortController();
    const agent = agentFor(
      { "a.js": "1\n" },
      { checks: ["npm test"] },
      { handlers: { project_run_staged: () => Promise.reject("The test copy couldn't be made: disk full") } },
    );
    await run(agent, "project_write", { path: "a.js", content: "2\n" });
    expect(await finish(agent, "Prepared a.js.")).toEqual({
      step: "Not checked in a test copy: The test copy couldn't be made: disk full",
    });
    stopper.abort();
    expect(await finish(agent, "Prepared a.js.", stopper.signal)).toBeUndefined();
  });
});

import { afterEach, describe, expect, it } from "vitest";
import type { ChangeFile } from "../../chat";
import type { FakeBackend } from "../../chat/testing/backend";
import { desktopProjects } from "../facade";
import { projectTree, type Tree } from "../testing/projectTree";
import { referenceProblems } from "./references";

let backend: FakeBackend | undefined;
afterEach(() => backend?.stop());

const create = (path: string, after: string): ChangeFile => ({ kind: "create", path, after });

describe("the reference checks of staged files", () => {
  const cases: Array<[string, Tree, ChangeFile[], string[]]> = [
    [
      "a page loading a missing script, but not an address elsewhere",
      {},
      [
        create(
          "index.html",
          '<script src="app.js"></script><script src="https://cdn.example/x.js"></script><link rel="preconnect" href="gone.css">',
        ),
      ],
      ["index.html loads app.js, which doesn't exist"],
    ],
    [
      "a page loading files that exist, staged, in public/ or by escapes",
      { "public/logo.png": "", "css/my style.css": "" },
      [
        create(
          "site/index.html",
          '<img src="/logo.png"><link rel="stylesheet" href="../css/my%20style.css?v=2"><script src="main.js"></script>',
        ),
        create("site/main.js", ""),
      ],
      [],
    ],
    [
      "a page loading a file that is staged to go away",
      { "old.css": "" },
      [create("index.html", '<link rel="stylesheet" href="old.css">'), { kind: "delete", path: "old.css" }],
      ["index.html loads old.css, which doesn't exist"],
    ],
    [
      "scripts importing modules that exist under other endings, and one that doesn't",
      { "src/util.ts": "", "src/lib/index.js": "", "data.json": "" },
      [
        create(
          "src/main.ts",
          'import { a } from "./util.js";\nimport "./lib";\nconst d = require("../data.json");\nimport("./missing");\n',
        ),
      ],
      ["src/main.ts imports ./missing, which doesn't exist"],
    ],
    [
      "a script using an id no page has",
      { "index.html": '<button id="open">Open</button>' },
      [create("app.js", 'document.getElementById("save");\ndocument.querySelector(\'#open\');\n$("#menu");\n')],
      ["app.js uses #save, #menu, which no page has"],
    ],
    [
      "a script using ids made by a script",
      { "index.html": "<div></div>" },
      [create("app.js", 'const b = document.createElement("b");\nb.id = "save";\ndocument.getElementById("save");\n')],
      [],
    ],
    [
      "ids in a project with component files",
      { "index.html": "<div></div>", "src/App.vue": "" },
      [create("app.js", 'document.getElementById("save");\n')],
      [],
    ],
  ];
  it.each(cases)("%s", async (_case, tree, staged, problems) => {
    backend = projectTree(tree);
    expect(await referenceProblems(staged, desktopProjects.files("p"))).toEqual(problems);
  });

  it("reports the first 15 problems", async () => {
    backend = projectTree({});
    const page = Array.from({ length: 20 }, (_, index) => `<img src="p${index}.png">`).join("");
    const problems = await referenceProblems([create("index.html", page)], desktopProjects.files("p"));
    expect(problems).toHaveLength(15);
    expect(problems[14]).toBe("index.html loads p14.png, which doesn't exist");
  });
});

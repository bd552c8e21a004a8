import { describe, expect, it } from "vitest";
import { suggestedChecks, type CheckSource } from "./checks";

// A folder as the project commands see it: each path's text ("" for a folder or a file whose text
// doesn't matter).
function folder(files: Record<string, string>): CheckSource {
  return {
    stat: async (path) => (path in files ? { dir: false, size: files[path]!.length } : null),
    read: async (path) => {
      const text = files[path];
      if (text === undefined) throw `There is no file ${path}.`;
      return { path, text, bytes: text.length, hash: "h", bom: false };
    },
  };
}

const manifest = (scripts: Record<string, string>) => JSON.stringify({ name: "app", scripts });
const DEFAULT_TEST = 'echo "Error: no test specified" && exit 1';

describe("suggested checks", () => {
  const table: Array<[string, Record<string, string>, string[]]> = [
    ["an empty folder", {}, []],
    [
      "pnpm with typecheck, lint and the default test script",
      { "package.json": manifest({ typecheck: "tsc", lint: "eslint .", test: DEFAULT_TEST }), "pnpm-lock.yaml": "" },
      ["pnpm typecheck", "pnpm lint"],
    ],
    [
      "pnpm with lint and a real test script",
      { "package.json": manifest({ lint: "eslint .", test: "vitest run" }), "pnpm-lock.yaml": "" },
      ["pnpm lint", "pnpm test"],
    ],
    ["yarn", { "package.json": manifest({ test: "jest" }), "yarn.lock": "" }, ["yarn test"]],
    [
      "npm runs test as npm test and the others through npm run",
      { "package.json": manifest({ typecheck: "tsc", lint: "eslint .", test: "vitest" }) },
      ["npm run typecheck", "npm run lint", "npm test"],
    ],
    [
      "a tsconfig without a typecheck script",
      { "package.json": manifest({ test: "NO TEST SPECIFIED" }), "tsconfig.json": "{}" },
      ["npx tsc --noEmit"],
    ],
    [
      "a typecheck script wins over the tsconfig",
      { "package.json": manifest({ typecheck: "tsc -b" }), "tsconfig.json": "{}" },
      ["npm run typecheck"],
    ],
    [
      "an unreadable package.json still counts its tsconfig",
      { "package.json": "{", "tsconfig.json": "{}" },
      ["npx tsc --noEmit"],
    ],
    ["Cargo", { "Cargo.toml": "" }, ["cargo check", "cargo test"]],
    ["pyproject", { "pyproject.toml": "" }, ["python -m pytest"]],
    [
      "pytest.ini beside Cargo",
      { "Cargo.toml": "", "pytest.ini": "" },
      ["cargo check", "cargo test", "python -m pytest"],
    ],
    ["a tests folder alone", { tests: "" }, ["python -m pytest"]],
    [
      "a tests folder beside an npm test script",
      { "package.json": manifest({ test: "jest" }), tests: "" },
      ["npm test"],
    ],
    ["Go", { "go.mod": "" }, ["go vet ./...", "go test ./..."]],
  ];

  it.each(table)("%s", async (_name, files, expected) => {
    expect(await suggestedChecks(folder(files))).toEqual(expected);
  });

  it("counts a failed look as nothing there", async () => {
    const failing: CheckSource = {
      stat: async (path) => {
        if (path === "go.mod") return { dir: false, size: 1 };
        throw "The folder can't be read.";
      },
      read: async () => {
        throw "The folder can't be read.";
      },
    };
    expect(await suggestedChecks(failing)).toEqual(["go vet ./...", "go test ./..."]);
  });
});

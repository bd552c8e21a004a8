// The check commands a project's own files suggest: the package manager's scripts, Cargo, pytest
// and Go, in that order and without repeats.

import type { FileText, Stat } from "./types";

/** What the suggestions read of the project: whether a path exists, and package.json's text. */
export interface CheckSource {
  stat(path: string): Promise<Stat | null>;
  read(path: string, allowSecret: boolean): Promise<FileText>;
}

const DEFAULT_TEST = "no test specified";

async function exists(source: CheckSource, path: string): Promise<boolean> {
  try {
    return (await source.stat(path)) !== null;
  } catch {
    return false;
  }
}

// The scripts of package.json; none when it can't be read or parsed.
async function scripts(source: CheckSource): Promise<Record<string, string>> {
  try {
    const manifest = JSON.parse((await source.read("package.json", false)).text) as unknown;
    if (typeof manifest !== "object" || manifest === null) return {};
    const found = (manifest as { scripts?: unknown }).scripts;
    if (typeof found !== "object" || found === null) return {};
    return Object.fromEntries(
      Object.entries(found).filter((entry): entry is [string, string] => typeof entry[1] === "string"),
    );
  } catch {
    return {};
  }
}

export async function suggestedChecks(source: CheckSource): Promise<string[]> {
  const [node, pnpm, yarn, tsconfig, cargo, pyproject, pytestIni, tests, goMod] = await Promise.all(
    [
      "package.json",
      "pnpm-lock.yaml",
      "yarn.lock",
      "tsconfig.json",
      "Cargo.toml",
      "pyproject.toml",
      "pytest.ini",
      "tests",
      "go.mod",
    ].map((path) => exists(source, path)),
  );
  const found: string[] = [];
  if (node) {
    const manager = pnpm ? "pnpm" : yarn ? "yarn" : "npm";
    const run = (script: string) =>
      manager === "npm" ? (script === "test" ? "npm test" : `npm run ${script}`) : `${manager} ${script}`;
    const listed = await scripts(source);
    if (listed.typecheck !== undefined) found.push(run("typecheck"));
    else if (tsconfig) found.push("npx tsc --noEmit");
    if (listed.lint !== undefined) found.push(run("lint"));
    if (listed.test !== undefined && !listed.test.toLowerCase().includes(DEFAULT_TEST)) found.push(run("test"));
  }
  if (cargo) found.push("cargo check", "cargo test");
  if ((pyproject || pytestIni || tests) && (found.length === 0 || pyproject || pytestIni))
    found.push("python -m pytest");
  if (goMod) found.push("go vet ./...", "go test ./...");
  return [...new Set(found)];
}

/** The checks as they are saved: trimmed, without blank ones or repeats. */
export function cleanChecks(checks: readonly string[]): string[] {
  return [...new Set(checks.map((check) => check.trim()).filter((check) => check !== ""))];
}

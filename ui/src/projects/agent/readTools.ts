// The read tools: the listing, the search, numbered readings of several files, definitions and uses
// of a name, and an installed library's version and API. Each answers the text for the model, cut
// to the size the agent allows for the result.

import type { ChangeFile } from "../../chat";
import { binaryBytesTenthsText } from "../../lib/format";
import type { ProjectFiles } from "../facade";
import { toLf } from "./edits";
import { isSecret } from "./paths";
import { asFound, asListing, asSymbols, type Listing, type Match, type ReadFile } from "./records";

/** What the read tools look at: the project's files, this answer's staged changes and its readings. */
export interface ReadScope {
  files: ProjectFiles;
  staged: ReadonlyMap<string, ChangeFile>;
  read: Map<string, ReadFile>;
}

export const ON_DISK_NOTE = "(This is the files on disk: your prepared changes aren't in it.)";
const SEARCH_NOTE = "(This searches the files on disk, not your staged changes.)";

const message = (error: unknown): string => (error instanceof Error ? error.message : String(error));

/** The text cut to `size` characters with a line "… ({label} cut)" when it is longer. */
export function cutLabelled(text: string, size: number, label: string): string {
  return text.length > size ? `${text.slice(0, size)}\n… (${label} cut)` : text;
}

function stagedState(file: ChangeFile): string {
  switch (file.kind) {
    case "delete":
      return "to be deleted";
    case "folder":
      return "new folder";
    case "create":
      return "new";
    case "move":
      return `moved from ${file.from ?? ""}`;
    default:
      return "changed";
  }
}

export async function listFiles(scope: ReadScope, folder: string, limit: number): Promise<string> {
  const listing = asListing(await scope.files.list(folder === "" ? undefined : folder));
  const lines = listing.entries.map((entry) => {
    if (entry.dir) return entry.skipped ? `${entry.path}/ (installed or built files, not listed)` : `${entry.path}/`;
    return entry.size === undefined ? entry.path : `${entry.path} (${binaryBytesTenthsText(entry.size)})`;
  });
  const shown = lines.filter((line, index) => {
    const plainFolder = line.endsWith("/") && !line.includes(" (");
    return !(plainFolder && (lines[index + 1] ?? "").startsWith(line));
  });
  let text = shown.length === 0 ? "(no files)" : shown.join("\n");
  if (listing.truncated) text += '\n(more files than shown: list one folder with "path")';
  if (scope.staged.size > 0) {
    text += "\nYour staged changes:";
    for (const file of scope.staged.values()) text += `\n${file.path} (${stagedState(file)}, not written yet)`;
  }
  if (text.length > limit) text = `${text.slice(0, limit - 60)}…\n(list cut: list one folder with "path")`;
  return text;
}

function matchLines(matches: readonly Match[]): string[] {
  return matches.map((match) => `${match.path}:${match.line}: ${match.text}`);
}

export async function searchFiles(
  scope: ReadScope,
  query: string,
  regex: boolean,
  folder: string,
  limit: number,
): Promise<string> {
  const found = asFound(await scope.files.search(query, regex, folder === "" ? undefined : folder));
  const note = scope.staged.size > 0 ? `\n${SEARCH_NOTE}` : "";
  if (found.matches.length === 0) return `No matches for "${query.trim()}".${note}`;
  let text = matchLines(found.matches).join("\n");
  if (found.truncated) text += '\n(more matches: search a folder with "path", or a more exact query)';
  text += note;
  if (text.length > limit) text = `${text.slice(0, limit - 40)}…\n(results cut)`;
  return text;
}

/** The lines from `start`, each "{n}| {line}", as many as fit in `limit` characters (at least one). */
export function numberedText(text: string, start: number, limit: number): string {
  const lines = toLf(text).split("\n");
  if (lines.at(-1) === "") lines.pop();
  if (lines.length === 0) return "(empty file)";
  const first = Math.min(Math.max(Math.trunc(start), 1), lines.length);
  const shown: string[] = [];
  let length = 0;
  for (let index = first - 1; index < lines.length; index += 1) {
    const line = `${index + 1}| ${lines[index] as string}`;
    if (shown.length > 0 && length + line.length + 1 > limit) {
      const last = index;
      shown.push(`(cut at line ${last} of ${lines.length}: read the rest with "start_line": ${last + 1})`);
      break;
    }
    shown.push(line);
    length += line.length + 1;
  }
  return shown.join("\n");
}

type Reading = { error: string } | { text: string; note?: string };

async function readOne(scope: ReadScope, path: string): Promise<Reading> {
  const staged = scope.staged.get(path);
  if (staged?.kind === "delete") return { error: "staged for deletion" };
  if (staged && staged.after !== undefined)
    return { text: staged.after, note: "(your staged version, not written yet)" };
  const movedTo = [...scope.staged.values()].find((file) => file.kind === "move" && file.from === path);
  if (movedTo) return { error: `staged to move to ${movedTo.path}` };
  try {
    const file = await scope.files.read(path, isSecret(path));
    const text = toLf(file.text);
    scope.read.set(path, { text, hash: file.hash, crlf: file.text.includes("\r\n"), bom: file.bom });
    return { text };
  } catch (error) {
    return { error: `couldn't read: ${message(error)}` };
  }
}

/** The files side by side, each block given an equal share of what is left of `limit`. */
export async function readFiles(
  scope: ReadScope,
  paths: readonly string[],
  start: number,
  limit: number,
): Promise<string> {
  const readings = await Promise.all(paths.map((path) => readOne(scope, path)));
  let left = limit;
  const blocks = readings.map((reading, index) => {
    const path = paths[index] as string;
    const share = Math.floor(left / (paths.length - index));
    let body: string;
    if ("error" in reading) body = `(${reading.error})`;
    else {
      const size = Math.max(300, share - path.length - 10);
      const note = reading.note ? `${reading.note}\n` : "";
      body = note + numberedText(reading.text, start, size);
    }
    const block = `=== ${path} ===\n${body}`;
    left -= block.length;
    return block;
  });
  return blocks.join("\n\n");
}

function escapeRegex(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

const DEFINITION_WORDS = "function|class|def|fn|struct|enum|trait|interface|type|const|let|var";

export async function findSymbol(scope: ReadScope, name: string, limit: number): Promise<string> {
  const staged = scope.staged.size > 0;
  const findSymbolCommand = scope.files.findSymbol;
  if (!findSymbolCommand) {
    // Outside the app there is no index: a search for the usual definition words does instead.
    const pattern = `(?-i:\\b(?:${DEFINITION_WORDS})\\s+${escapeRegex(name)}\\b)`;
    const found = asFound(await scope.files.search(pattern, true));
    const note = staged ? `\n${ON_DISK_NOTE}` : "";
    if (found.matches.length === 0) {
      return `No definition named "${name}" found. Search for it (project_search), or check the spelling.${note}`;
    }
    return cutLabelled(matchLines(found.matches).join("\n") + note, limit, "list");
  }
  const { symbols, partial } = asSymbols(await findSymbolCommand(name));
  const notes = [
    ...(partial ? ["(The project is big: only part of it is indexed. Search for the name too.)"] : []),
    ...(staged ? [ON_DISK_NOTE] : []),
  ];
  const suffix = notes.map((note) => `\n${note}`).join("");
  if (symbols.length === 0) {
    return `No definition named "${name}" in the project's code.${suffix} Search for it (project_search), or check the spelling.`;
  }
  const lines = symbols.map((symbol) => `${symbol.path}:${symbol.line}: ${symbol.kind} ${symbol.name}`);
  return cutLabelled(lines.join("\n") + suffix, limit, "list");
}

/** The whole-word, case-sensitive pattern of a name. */
export function wholeWordPattern(name: string): string {
  const before = /^\w/.test(name) ? "\\b" : "";
  const after = /\w$/.test(name) ? "\\b" : "";
  return `(?-i:${before}${escapeRegex(name)}${after})`;
}

export async function findUses(scope: ReadScope, name: string, limit: number): Promise<string> {
  const found = asFound(await scope.files.search(wholeWordPattern(name), true));
  const note = scope.staged.size > 0 ? `\n${ON_DISK_NOTE}` : "";
  if (found.matches.length === 0) return `"${name}" isn't used anywhere in the project's files.${note}`;
  const fileCount = new Set(found.matches.map((match) => match.path)).size;
  const head = `${found.matches.length}${found.truncated ? "+" : ""} uses in ${fileCount} ${fileCount === 1 ? "file" : "files"}:`;
  const more = found.truncated
    ? "\n(There are more uses than shown: search folder by folder before changing them all.)"
    : "";
  return cutLabelled(`${head}\n${matchLines(found.matches).join("\n")}${more}${note}`, limit, "list");
}

// ---- project_library ------------------------------------------------------------------------------

export const PACKAGE_NAME = /^(@[\w.-]+\/)?[\w.-]+$/;

async function readQuietly(scope: ReadScope, path: string): Promise<string | undefined> {
  try {
    return toLf((await scope.files.read(path, false)).text);
  } catch {
    return undefined;
  }
}

async function listQuietly(scope: ReadScope, path: string): Promise<Listing | undefined> {
  try {
    return asListing(await scope.files.list(path, 1));
  } catch {
    return undefined;
  }
}

function parseObject(text: string): Record<string, unknown> {
  try {
    const value = JSON.parse(text) as unknown;
    return typeof value === "object" && value !== null && !Array.isArray(value)
      ? (value as Record<string, unknown>)
      : {};
  } catch {
    return {};
  }
}

const textField = (value: unknown): string | undefined =>
  typeof value === "string" && value !== "" ? value : undefined;
const objectField = (value: unknown): Record<string, unknown> | undefined =>
  typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : undefined;

async function nodeLibrary(scope: ReadScope, name: string, limit: number): Promise<string | undefined> {
  const manifestText = await readQuietly(scope, `node_modules/${name}/package.json`);
  if (manifestText === undefined) return undefined;
  const manifest = parseObject(manifestText);
  const version = textField(manifest.version) ?? "(version unknown)";
  const description = textField(manifest.description);
  const head = `${name} ${version}, installed in node_modules.${description ? ` ${description.slice(0, 300)}` : ""}`;
  const size = Math.max(800, limit - head.length - 80);
  const main = objectField(objectField(manifest.exports)?.["."]);
  const typesFile = [manifest.types, manifest.typings, main?.types].map(textField).find((each) => each !== undefined);
  if (typesFile !== undefined) {
    const types = await readQuietly(scope, `node_modules/${name}/${typesFile.replace(/^\.\//, "")}`);
    if (types !== undefined) {
      return `${head}\nIts type definitions (${typesFile}), the API of this version:\n${cutLabelled(types, size, "definitions")}`;
    }
  }
  const typed = name.startsWith("@") ? name.slice(1).replace("/", "__") : name;
  const definitelyTyped = await readQuietly(scope, `node_modules/@types/${typed}/index.d.ts`);
  if (definitelyTyped !== undefined) {
    return `${head}\nIts type definitions (@types):\n${cutLabelled(definitelyTyped, size, "definitions")}`;
  }
  for (const readme of ["README.md", "readme.md"]) {
    const text = await readQuietly(scope, `node_modules/${name}/${readme}`);
    if (text !== undefined) return `${head}\nIts README:\n${cutLabelled(text, Math.min(size, 8000), "README")}`;
  }
  return head;
}

const pythonName = (name: string): string => name.toLowerCase().replace(/[-.]/g, "_");
const lastPart = (path: string): string => path.slice(path.lastIndexOf("/") + 1);

async function pythonLibrary(scope: ReadScope, name: string, limit: number): Promise<string | undefined> {
  const wanted = pythonName(name);
  for (const env of [".venv", "venv"]) {
    const candidates = [`${env}/Lib/site-packages`];
    const lib = await listQuietly(scope, `${env}/lib`);
    for (const entry of lib?.entries ?? []) {
      if (entry.dir && /\/python[\d.]+$/.test(entry.path)) candidates.push(`${entry.path}/site-packages`);
    }
    for (const candidate of candidates) {
      const listing = await listQuietly(scope, candidate);
      if (!listing) continue;
      let version: string | undefined;
      let folder: string | undefined;
      for (const entry of listing.entries) {
        if (!entry.dir) continue;
        const own = lastPart(entry.path);
        const dist = /^(.*)\.dist-info$/.exec(own)?.[1];
        const dash = dist?.lastIndexOf("-") ?? -1;
        if (dist !== undefined && dash > 0 && pythonName(dist.slice(0, dash)) === wanted) {
          version ??= dist.slice(dash + 1);
        } else if (pythonName(own) === wanted) folder ??= entry.path;
      }
      if (version === undefined && folder === undefined) continue;
      const head = `${name} ${version ?? "(version unknown)"}, installed in ${env}.`;
      const init = folder === undefined ? undefined : await readQuietly(scope, `${folder}/__init__.py`);
      if (init === undefined) return head;
      return `${head}\nIts __init__.py (what it exports):\n${cutLabelled(init, limit - head.length - 60, "file")}`;
    }
  }
  return undefined;
}

async function askedFor(scope: ReadScope, name: string): Promise<string> {
  let text = "";
  const manifestText = await readQuietly(scope, "package.json");
  if (manifestText !== undefined) {
    const manifest = parseObject(manifestText);
    for (const section of ["dependencies", "devDependencies"]) {
      const range = objectField(manifest[section])?.[name];
      if (typeof range === "string") {
        text += ` package.json asks for ${range}.`;
        break;
      }
    }
  }
  const requirements = await readQuietly(scope, "requirements.txt");
  if (requirements !== undefined) {
    const pattern = new RegExp(`^${escapeRegex(name)}\\s*([=<>!~;[]|$)`, "i");
    const line = requirements
      .split("\n")
      .map((each) => each.trim())
      .find((each) => pattern.test(each));
    if (line !== undefined) text += ` requirements.txt has "${line}".`;
  }
  return text;
}

export async function libraryInfo(scope: ReadScope, name: string, limit: number): Promise<string> {
  if (!PACKAGE_NAME.test(name)) return 'Give "name": the package as it is installed, e.g. "react" or "requests".';
  const found = (await nodeLibrary(scope, name, limit)) ?? (await pythonLibrary(scope, name, limit));
  if (found !== undefined) return found;
  return `${name} isn't installed in this project (no node_modules/${name} or .venv package).${await askedFor(scope, name)} Don't assume its API: say which version you're writing for, or look it up on the web if you can.`;
}

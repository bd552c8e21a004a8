// A project folder held in memory, answered through the project commands as the backend answers
// them (listings, readings, searches, stats, syntax problems and symbols), for tests of the page's
// project code that run without the app.

import { createHash } from "node:crypto";
import { fakeBackend, type FakeBackend, type Handler } from "../../chat/testing/backend";

/** Path → file text; a path ending in "/" is an empty folder. */
export type Tree = Record<string, string>;

const HEAVY = new Set(["node_modules", ".venv", "venv", "target", "dist", "build"]);
const SECRET = /(^|\/)(\.env(\.(?!(example|sample|template|dist)$)[^/]+)?|[^/]*\.(pem|key))$/i;

const hash = (text: string) => createHash("sha256").update(text).digest("hex");
const bytes = (text: string) => Buffer.byteLength(text, "utf8");

function folders(tree: Tree): Set<string> {
  const found = new Set<string>();
  for (const path of Object.keys(tree)) {
    const parts = path.replace(/\/$/, "").split("/");
    const last = path.endsWith("/") ? parts.length : parts.length - 1;
    for (let count = 1; count <= last; count += 1) found.add(parts.slice(0, count).join("/"));
  }
  return found;
}

const files = (tree: Tree) => Object.keys(tree).filter((path) => !path.endsWith("/"));

function within(path: string, folder: string): boolean {
  return folder === "" || path.startsWith(`${folder}/`);
}

function insideHeavy(path: string, from: string): boolean {
  const rest = from === "" ? path : path.slice(from.length + 1);
  return rest
    .split("/")
    .slice(0, -1)
    .some((part) => HEAVY.has(part));
}

function listing(tree: Tree, folder: string, depth: number | null) {
  const dirs = folders(tree);
  const paths = [...dirs, ...files(tree)]
    .filter((path) => within(path, folder) && path !== folder && !insideHeavy(path, folder))
    .filter(
      (path) => depth === null || path.split("/").length - (folder === "" ? 0 : folder.split("/").length) <= depth,
    )
    .sort((a, b) => (a.split("/").join("\u0000") < b.split("/").join("\u0000") ? -1 : 1));
  return {
    entries: paths.map((path) => {
      if (dirs.has(path)) {
        const name = path.slice(path.lastIndexOf("/") + 1);
        return HEAVY.has(name) ? { path, dir: true, skipped: true } : { path, dir: true };
      }
      return { path, dir: false, size: bytes(tree[path] as string) };
    }),
    truncated: false,
  };
}

function searchPattern(query: string, regex: boolean): RegExp {
  const trimmed = query.trim();
  let source = regex ? trimmed : trimmed.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  let caseSensitive = /[A-Z]/.test(trimmed);
  const exact = /^\(\?-i:(.*)\)$/s.exec(source);
  if (exact) {
    source = exact[1] as string;
    caseSensitive = true;
  }
  return new RegExp(source, caseSensitive ? "" : "i");
}

export interface TreeOptions {
  /** Syntax problems by path. */
  syntax?: Record<string, { line: number; message: string }[]>;
  /** Symbols answered by project_find_symbol. */
  symbols?: { name: string; kind: string; path: string; line: number }[];
  /** Further commands. */
  handlers?: Record<string, Handler>;
}

/** Answers the project commands from `tree`; the calls are recorded on the returned backend. */
export function projectTree(tree: Tree, options: TreeOptions = {}): FakeBackend {
  return fakeBackend({
    project_list: (args) => {
      const { path, depth } = args as { path: string | null; depth: number | null };
      const folder = path ?? "";
      if (folder !== "" && !folders(tree).has(folder)) throw `"${folder}" can't be read: No such file or directory`;
      return listing(tree, folder, depth);
    },
    project_read: (args) => {
      const { path, allowSecret } = args as { path: string; allowSecret: boolean };
      if (folders(tree).has(path)) throw `"${path}" is a folder: list it instead.`;
      const text = tree[path];
      if (text === undefined) throw `"${path}" can't be read: No such file or directory (os error 2)`;
      if (SECRET.test(path) && !allowSecret)
        throw `"${path}" may hold passwords or keys: it's read only when the user allows it.`;
      const bom = text.startsWith("\uFEFF");
      return { path, text: bom ? text.slice(1) : text, bytes: bytes(text), hash: hash(text), bom };
    },
    project_search: (args) => {
      const { query, regex, path } = args as { query: string; regex: boolean; path: string | null };
      const pattern = searchPattern(query, regex);
      const matches = files(tree)
        .filter((file) => within(file, path ?? "") && !insideHeavy(file, "") && !SECRET.test(file))
        .sort()
        .flatMap((file) =>
          (tree[file] as string)
            .split("\n")
            .flatMap((line, index) => (pattern.test(line) ? [{ path: file, line: index + 1, text: line.trim() }] : [])),
        );
      return { matches, truncated: false };
    },
    project_stat: (args) => {
      const { path } = args as { path: string };
      if (folders(tree).has(path)) return { dir: true, size: 0 };
      const text = tree[path];
      return text === undefined ? null : { dir: false, size: bytes(text), hash: hash(text) };
    },
    project_syntax: (args) => options.syntax?.[(args as { path: string }).path] ?? [],
    project_find_symbol: (args) => ({
      symbols: (options.symbols ?? []).filter((symbol) => symbol.name === (args as { name: string }).name),
      partial: false,
    }),
    ...options.handlers,
  });
}

export { hash as treeHash };

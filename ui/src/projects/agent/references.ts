// The reference checks of staged files: pages that load files that don't exist, scripts that
// import modules that don't exist, and scripts that look up page elements no page has. The answer's
// end-of-answer checks report what this finds.

import { isKept, type ChangeFile } from "../../chat";
import type { ProjectFiles } from "../facade";
import { folderOf } from "./paths";
import { asListing } from "./records";

export const MAX_REFERENCE_PROBLEMS = 15;
const MAX_PAGES_READ = 30;

const PAGE = /\.html?$/i;
const SCRIPT = /\.(m|c)?(j|t)sx?$/i;
const COMPONENT = /\.(jsx|tsx|vue|svelte|astro|php|erb|hbs|handlebars|njk|jinja|jinja2|twig|liquid|cshtml|razor)$/i;
const TAG = /<(script|img|source|link|iframe|audio|video)\b([^>]*)>/gi;
const LOADED_RELS = new Set(["stylesheet", "icon", "manifest", "preload"]);
const IMPORT = /(?:\bfrom\s*|\bimport\s*\(\s*|\brequire\s*\(\s*|^[ \t]*import\s+)(["'`])(\.\.?\/[^"'`\n]*)\1/gm;
const MODULE_ENDINGS = [
  "",
  ".ts",
  ".tsx",
  ".js",
  ".jsx",
  ".mjs",
  ".cjs",
  ".json",
  "/index.ts",
  "/index.tsx",
  "/index.js",
  "/index.jsx",
];
const LOOKUPS = [
  /getElementById\(\s*(["'`])([\w-]+)\1/g,
  /(?:querySelector|querySelectorAll|\$)\(\s*(["'`])#([\w-]+)\1/g,
];
const DEFINITIONS = [
  /(?<![\w-])id\s*=\s*(["'])([^"'\s{}$]+)\1/gi,
  /\.id\s*=\s*(["'`])([^"'`\s{}$]+)\1/g,
  /setAttribute\(\s*(["'`])id\1\s*,\s*(["'`])([^"'`\s{}$]+)\2/g,
];

function attribute(attributes: string, name: string): string | undefined {
  const match = new RegExp(`(?:^|\\s)${name}\\s*=\\s*(?:"([^"]*)"|'([^']*)')`, "i").exec(attributes);
  return match ? (match[1] ?? match[2]) : undefined;
}

/** Whether a page's reference points elsewhere or is made by a template, so it isn't looked at. */
function external(value: string): boolean {
  if (/^[a-z][a-z0-9+.-]*:/i.test(value) || value.startsWith("//") || value.startsWith("#")) return true;
  return /[{}<>$%]/.test(value.replace(/%[0-9a-f]{2}/gi, ""));
}

// "a/./b/../c" → "a/c"; nothing when ".." climbs above the project folder.
function normalised(path: string): string | undefined {
  const parts: string[] = [];
  for (const part of path.replace(/\\/g, "/").split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") {
      if (parts.length === 0) return undefined;
      parts.pop();
    } else parts.push(part);
  }
  return parts.join("/");
}

/** The project paths a reference in the file `from` may mean. */
export function candidates(from: string, reference: string): string[] {
  let value = reference.split(/[?#]/, 1)[0] ?? "";
  try {
    value = decodeURIComponent(value);
  } catch {
    // An invalid escape leaves the reference as written.
  }
  if (value === "") return [];
  const paths = value.startsWith("/") ? [value, `public${value}`, `static${value}`] : [`${folderOf(from)}/${value}`];
  return paths.map(normalised).filter((path): path is string => path !== undefined && path !== "");
}

function allMatches(text: string, pattern: RegExp, group: number): string[] {
  return [...text.matchAll(pattern)].map((match) => match[group] ?? "");
}

/** The problems of the staged files' references, at most 15, in the order found. */
export async function referenceProblems(staged: readonly ChangeFile[], files: ProjectFiles): Promise<string[]> {
  const kept = staged.filter(isKept);
  const texts = new Map<string, string>();
  for (const file of kept) if (file.kind !== "delete" && file.after !== undefined) texts.set(file.path, file.after);
  const removed = new Set<string>();
  for (const file of kept) {
    if (file.kind === "delete") removed.add(file.path);
    if (file.kind === "move" && file.from !== undefined) removed.add(file.from);
  }
  const looked = new Map<string, Promise<boolean>>();
  const exists = (path: string): Promise<boolean> => {
    if (texts.has(path)) return Promise.resolve(true);
    if (removed.has(path)) return Promise.resolve(false);
    let answer = looked.get(path);
    if (!answer) {
      answer = files.stat(path).then(
        (stat) => stat !== null && !stat.dir,
        () => true,
      );
      looked.set(path, answer);
    }
    return answer;
  };
  const anyExists = async (paths: readonly string[]) => {
    for (const path of paths) if (await exists(path)) return true;
    return false;
  };

  const problems: string[] = [];
  for (const [path, text] of texts) {
    if (PAGE.test(path)) {
      for (const tag of text.matchAll(TAG)) {
        const name = (tag[1] ?? "").toLowerCase();
        const attributes = tag[2] ?? "";
        const value = attribute(attributes, "src") ?? attribute(attributes, "href");
        if (value === undefined || value === "" || external(value)) continue;
        if (name === "link") {
          const rels = (attribute(attributes, "rel") ?? "").toLowerCase().split(/\s+/);
          if (!rels.some((rel) => LOADED_RELS.has(rel))) continue;
        }
        const paths = candidates(path, value);
        if (paths.length > 0 && !(await anyExists(paths))) problems.push(`${path} loads ${value}, which doesn't exist`);
      }
    }
    if (SCRIPT.test(path)) {
      for (const reference of allMatches(text, IMPORT, 2)) {
        const [first] = candidates(path, reference);
        if (first === undefined) continue;
        const tries = MODULE_ENDINGS.map((ending) => first + ending);
        if (first.endsWith(".js")) tries.push(`${first.slice(0, -3)}.ts`, `${first.slice(0, -3)}.tsx`);
        if (!(await anyExists(tries))) problems.push(`${path} imports ${reference}, which doesn't exist`);
      }
    }
  }
  problems.push(...(await elementProblems(texts, removed, files)));
  return problems.slice(0, MAX_REFERENCE_PROBLEMS);
}

// Scripts that look up element ids that no page or script defines.
async function elementProblems(
  texts: ReadonlyMap<string, string>,
  removed: ReadonlySet<string>,
  files: ProjectFiles,
): Promise<string[]> {
  const lookups = new Map<string, string[]>();
  for (const [path, text] of texts) {
    if (!SCRIPT.test(path) || COMPONENT.test(path)) continue;
    const ids = [...new Set(LOOKUPS.flatMap((pattern) => allMatches(text, pattern, 2)))];
    if (ids.length > 0) lookups.set(path, ids);
  }
  if (lookups.size === 0) return [];
  let listed: string[] = [];
  let complete = false;
  try {
    const listing = asListing(await files.list());
    listed = listing.entries.filter((entry) => !entry.dir && !entry.skipped).map((entry) => entry.path);
    complete = !listing.truncated;
  } catch {
    // An unreadable listing is an incomplete one: ids are not checked.
  }
  const known = new Set([...listed.filter((path) => !removed.has(path)), ...texts.keys()]);
  const pages = [
    ...[...texts.keys()].filter((path) => PAGE.test(path)),
    ...[...known].filter((path) => PAGE.test(path) && !texts.has(path)),
  ];
  if (!complete || pages.length === 0 || [...known].some((path) => COMPONENT.test(path))) return [];
  const scripts = [...texts.keys()].filter((path) => SCRIPT.test(path));
  const sources = await Promise.all(
    [...pages.slice(0, MAX_PAGES_READ), ...scripts].map(async (path) => {
      const staged = texts.get(path);
      if (staged !== undefined) return staged;
      try {
        return (await files.read(path, false)).text;
      } catch {
        return "";
      }
    }),
  );
  const defined = new Set<string>();
  for (const source of sources) {
    for (const [index, pattern] of DEFINITIONS.entries()) {
      for (const id of allMatches(source, pattern, index === 2 ? 3 : 2)) defined.add(id);
    }
  }
  const problems: string[] = [];
  for (const [path, ids] of lookups) {
    const missing = ids.filter((id) => !defined.has(id));
    if (missing.length > 0) {
      problems.push(`${path} uses ${missing.map((id) => `#${id}`).join(", ")}, which no page has`);
    }
  }
  return problems;
}

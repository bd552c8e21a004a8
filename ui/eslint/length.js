// Length as a check that only tightens. ESLint's max-lines-per-function and max-lines measure the
// front end; scripts/check-length measures the backend the same way (blank lines and comment-only
// lines not counted). Neither may hold a function over 80 lines or a file over 800 lines, except
// the ones listed in length-offenders.txt at the repository's root with their length today: a
// listed one may shrink (and its entry must then be lowered, or taken out once it is within the
// limit) but not grow, and nothing new may join. This module reads and writes that list for both
// sides and wraps the two ESLint rules so that they judge against it.
import { readFileSync, statSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { builtinRules } from "eslint/use-at-your-own-risk";

export const FUNCTION_LIMIT = 80;
export const FILE_LIMIT = 800;
export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const LIST_NAME = "length-offenders.txt";
const LIST_PATH = path.join(ROOT, LIST_NAME);

const HEADER = `# Functions over ${FUNCTION_LIMIT} lines and files over ${FILE_LIMIT} lines that were already that long when
# length became a check, with their length then; blank lines and comment-only lines are not counted.
# ESLint (ui/eslint/length.js) holds the front end and the page agent to this list, scripts/check-length
# the backend. An entry may only be lowered or taken out: shorten the function or file, then lower its
# number, or take the line out once it is within the limit. Nothing new joins.
#
#   <file> <lines>                         a file
#   <file> <function> <lines>              a function
#   ... <lines> table: <reason>            a data table (a word list, a catalogue, migrations)
#
# Backend functions are named Class::method, namespaces left out; a later overload of the same name
# in the file gets #2, #3, ... Front-end functions are named Class.method, object.property or by the
# variable that holds them, after the functions they sit in ("App>save"); one without a name of its
# own is named by the call it is handed to ("App>useEffect()"), and one that shares its name with an
# earlier one in the same enclosing function gets #2, #3, ...
`;

// Entries are keyed by "<file>\t<function>" (the function empty for a file).
export function entryKey(file, name) {
  return `${file}\t${name ?? ""}`;
}

export function parseList(text) {
  const entries = new Map();
  text.split("\n").forEach((raw, index) => {
    const line = raw.trim();
    if (line === "" || line.startsWith("#")) return;
    const match = /^(\S+)(?: (\S+))? (\d+)(?: table: (.+))?$/.exec(line);
    if (!match) throw new Error(`${LIST_NAME}:${index + 1}: cannot read "${line}"; see the list's heading.`);
    const [, file, name, lines, table] = match;
    entries.set(entryKey(file, name), { file, name: name ?? "", lines: Number(lines), table: table ?? null });
  });
  return entries;
}

export function formatList(entries) {
  const sorted = [...entries.values()].sort((a, b) =>
    a.file === b.file ? (a.name < b.name ? -1 : a.name > b.name ? 1 : 0) : a.file < b.file ? -1 : 1,
  );
  const lines = sorted.map((entry) =>
    [entry.file, entry.name, String(entry.lines), entry.table ? `table: ${entry.table}` : ""].filter(Boolean).join(" "),
  );
  return HEADER + lines.map((line) => `${line}\n`).join("");
}

let cached = { mtime: -1, entries: new Map() };

// The list, read again whenever it changes, so that an editor's long-lived linter sees an edit.
export function readList() {
  let mtime;
  try {
    mtime = statSync(LIST_PATH).mtimeMs;
  } catch {
    return new Map();
  }
  if (mtime !== cached.mtime) cached = { mtime, entries: parseList(readFileSync(LIST_PATH, "utf8")) };
  return cached.entries;
}

export function writeList(entries) {
  writeFileSync(LIST_PATH, formatList(entries));
}

// What to say about something measured at `lines` against the limit and its entry (if any);
// nothing when it is within the limit or exactly as listed.
export function judge(what, lines, limit, entry) {
  if (!entry) {
    if (lines <= limit) return null;
    return `${what} has ${lines} lines; the limit is ${limit} (blank and comment-only lines not counted). Split it at its seams.`;
  }
  if (lines > entry.lines)
    return `${what} has grown to ${lines} lines, past the ${entry.lines} that ${LIST_NAME} allows it; the limit is ${limit}. Shorten it.`;
  if (lines <= limit)
    return `${what} is within the limit of ${limit} lines now (${lines}): take its entry out of ${LIST_NAME}.`;
  if (lines < entry.lines)
    return `${what} has shrunk to ${lines} lines: lower its entry in ${LIST_NAME} from ${entry.lines} to ${lines}.`;
  return null;
}

// The message for a listed function or file that was not measured over the limit at all: it is
// within the limit now, or it has gone or been renamed.
export function unmatched(what, entry, limit) {
  return `${LIST_NAME} lists ${what} at ${entry.lines} lines, but it is not over the limit of ${limit} any more (or has gone or been renamed): take its entry out.`;
}

const FUNCTION_TYPES = new Set(["FunctionDeclaration", "FunctionExpression", "ArrowFunctionExpression"]);

function keyName(key, computed) {
  if (key.type === "PrivateIdentifier") return `#${key.name}`;
  if (!computed && key.type === "Identifier") return key.name;
  if (key.type === "Literal") return String(key.value);
  return null;
}

function calleeName(callee) {
  if (callee.type === "Identifier") return callee.name;
  if (callee.type === "MemberExpression") return keyName(callee.property, callee.computed);
  return null;
}

// The name that a function, class or object gets from what holds it: its variable, its property
// (prefixed with the class or object it belongs to), its JSX attribute, or the call it is handed to.
function holderName(node) {
  const parent = node.parent;
  switch (parent?.type) {
    case "VariableDeclarator":
      return parent.init === node && parent.id.type === "Identifier" ? parent.id.name : null;
    case "AssignmentExpression":
    case "AssignmentPattern":
      if (parent.right !== node) return null;
      if (parent.left.type === "Identifier") return parent.left.name;
      return parent.left.type === "MemberExpression" ? keyName(parent.left.property, parent.left.computed) : null;
    case "Property":
    case "PropertyDefinition":
    case "MethodDefinition": {
      if (parent.value !== node) return null;
      const key = keyName(parent.key, parent.computed);
      const container = parent.parent.type === "ClassBody" ? parent.parent.parent : parent.parent;
      const owner = container.id?.name ?? holderName(container);
      return key && owner ? `${owner}.${key}` : key;
    }
    case "ExportDefaultDeclaration":
      return "default";
    case "JSXExpressionContainer":
      return parent.parent.type === "JSXAttribute" ? parent.parent.name.name : null;
    case "CallExpression":
    case "NewExpression": {
      if (!parent.arguments.includes(node)) return null;
      const callee = calleeName(parent.callee);
      return holderName(parent) ?? (callee ? `${callee}()` : null);
    }
    case "TSAsExpression":
    case "TSSatisfiesExpression":
    case "TSNonNullExpression":
      return holderName(parent);
    default:
      return null;
  }
}

function enclosingFunction(node) {
  for (let at = node.parent; at; at = at.parent) if (FUNCTION_TYPES.has(at.type)) return at;
  return null;
}

function ownLabel(fn) {
  return fn.id?.name ?? holderName(fn) ?? "(anonymous)";
}

// The functions whose nearest enclosing function is `scope` (a function or the Program), in
// source order.
function functionsDirectlyIn(scope, visitorKeys) {
  const found = [];
  const visit = (node) => {
    for (const key of visitorKeys[node.type] ?? []) {
      const children = Array.isArray(node[key]) ? node[key] : [node[key]];
      for (const child of children) {
        if (!child || typeof child.type !== "string") continue;
        if (FUNCTION_TYPES.has(child.type)) found.push(child);
        else visit(child);
      }
    }
  };
  visit(FUNCTION_TYPES.has(scope.type) ? scope.body : scope);
  return found;
}

// A name for a function that edits elsewhere in the file leave alone: its own name or the one
// its holder gives it, after the names of the functions it sits in, with an ordinal only where
// an earlier function of the same enclosing function has the same name.
export function functionName(fn, sourceCode) {
  const enclosing = enclosingFunction(fn);
  const label = ownLabel(fn);
  const siblings = functionsDirectlyIn(enclosing ?? sourceCode.ast, sourceCode.visitorKeys);
  const ordinal = siblings.filter((other) => other.range[0] <= fn.range[0] && ownLabel(other) === label).length;
  const name = ordinal > 1 ? `${label}#${ordinal}` : label;
  return enclosing ? `${functionName(enclosing, sourceCode)}>${name}` : name;
}

function relativeFile(filename) {
  return path.relative(ROOT, filename).split(path.sep).join("/");
}

// Measurements of a run without the list (scripts/check-length --write), as list entries.
export const measured = [];

// Wraps a core rule: its reports (what is over the limit) are judged against the list instead of
// being passed on as they are.
function wrap(coreName, limit, describe) {
  const core = builtinRules.get(coreName);
  return {
    meta: {
      type: "suggestion",
      docs: { description: `${core.meta.docs.description}, held to ${LIST_NAME}` },
      schema: [
        {
          type: "object",
          properties: { useList: { type: "boolean" } },
          additionalProperties: false,
        },
      ],
    },
    create(context) {
      const useList = context.options[0]?.useList !== false;
      const file = relativeFile(context.filename);
      const entries = useList ? readList() : new Map();
      const seen = new Set();
      const listener = core.create({
        sourceCode: context.sourceCode,
        options: [{ max: limit, skipBlankLines: true, skipComments: true }],
        report(descriptor) {
          const { name, lines } = describe(descriptor, context.sourceCode);
          const key = entryKey(file, name);
          seen.add(key);
          if (!useList) {
            measured.push({ file, name, lines, table: null });
            return;
          }
          const message = judge(name ? `Function \`${name}\`` : "This file", lines, limit, entries.get(key));
          if (message) context.report({ node: descriptor.node, loc: descriptor.loc, message });
        },
      });
      return {
        ...listener,
        "Program:exit"(node) {
          listener["Program:exit"]?.(node);
          for (const entry of entries.values()) {
            const key = entryKey(entry.file, entry.name);
            const ours = entry.file === file && (coreName === "max-lines") === (entry.name === "");
            if (!ours || seen.has(key)) continue;
            const what = entry.name ? `function \`${entry.name}\`` : "this file";
            context.report({ loc: { line: 1, column: 0 }, message: unmatched(what, entry, limit) });
          }
        },
      };
    },
  };
}

export const plugin = {
  rules: {
    function: wrap("max-lines-per-function", FUNCTION_LIMIT, (descriptor, sourceCode) => {
      const node = descriptor.node;
      const fn = FUNCTION_TYPES.has(node.type) ? node : node.value;
      return { name: functionName(fn, sourceCode), lines: descriptor.data.lineCount };
    }),
    file: wrap("max-lines", FILE_LIMIT, (descriptor) => ({ name: "", lines: descriptor.data.actual })),
  },
};

// Production code only: tests and their stand-ins may be as long as their tables of cases need.
export const lengthFiles = {
  files: ["src/**/*.{ts,tsx}"],
  ignores: ["src/**/*.test.{ts,tsx}", "src/**/testing/**", "src/testSetup.ts"],
};

export function lengthConfig({ useList, files = lengthFiles.files, ignores = lengthFiles.ignores }) {
  return {
    files,
    ignores,
    plugins: { length: plugin },
    rules: { "length/function": ["error", { useList }], "length/file": ["error", { useList }] },
  };
}

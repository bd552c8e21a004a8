// What a word of a command line can be once the shell has expanded it, and where a path leads.
// Variables set earlier in the same line, the home folder however it is named, the output of
// "echo"-like commands and the folder that "cd" moved to are followed; what cannot be known
// before the line runs (another program's output, a variable the line never sets) is marked as
// unknown, and an unset variable counts as empty, as the shell takes it.
import { type Segment, type SimpleCommand, type Word, decodeEscapes, plainText, textWord } from "./shellLine";

export interface Value {
  text: string;
  /** It starts at the home folder; `text` is the rest of the path. */
  home: boolean;
  /** Some of it cannot be known before the line runs. */
  unknown: boolean;
}

export interface Scope {
  variables: Map<string, Value[]>;
  /** The folder the commands run in once the line moved ("cd"), relative to the project folder. */
  folder: Value | undefined;
  /** Files the line wrote, with the texts written when they can be known. */
  files: Map<string, string[] | undefined>;
}

/** Stands for text no one can know before the line runs: a name no path part can have. */
export const UNKNOWN = "\u0000";
/** Stands for text that comes from outside or is decoded from a hidden form: code no one has seen. */
export const UNSEEN = "\u0001";
/** Stands for the text of a patch of the user's working changes ("git diff > wip.patch"). */
export const WORKING_CHANGES = "\u0002working changes";

// Programs that print what they fetch from an address.
export const DOWNLOADERS = new Set(
  names("curl wget aria2c fetch http https xh lwp-request iwr invoke-webrequest irm invoke-restmethod"),
);
// Programs that print a hidden text decoded ("base64 -d"), given the option that makes them decode.
const DECODERS: Readonly<Record<string, RegExp>> = {
  base64: /^(-d|--decode|-D|-\w*d\w*)$/,
  base32: /^(-d|--decode)$/,
  basenc: /^(-d|--decode)$/,
  xxd: /^-r/,
  openssl: /^-d$|^-?base64$/,
  uudecode: /./,
  gpg: /^(-d|--decrypt)$/,
  gunzip: /./,
  zcat: /./,
  xzcat: /./,
  bzcat: /./,
  zstdcat: /./,
};

/** Whether a command prints what it fetched or decoded: text no one has seen. */
export function fetches(command: SimpleCommand): boolean {
  let [program, ...args] = command.words;
  while (program !== undefined && PASSING.has(programName(plainText(program)))) [program, ...args] = args;
  const name = program === undefined ? "" : programName(plainText(program));
  if (DOWNLOADERS.has(name)) return true;
  const decodes = Object.hasOwn(DECODERS, name) ? DECODERS[name] : undefined;
  return decodes !== undefined && (decodes.source === "." || args.some((word) => decodes.test(plainText(word))));
}

/** A file's name as the line writes or runs it, so that "x.sh" and "./x.sh" are one file. */
export function fileKey(value: Value): string {
  return value.home ? `~/${value.text.replace(/^\/+/, "")}` : value.text.replace(/^(\.\/)+/, "");
}

/** The values a text written to a file stands for, word by word, "~" naming the home folder. */
export function textValues(text: string): Value[] {
  return text
    .split(/\s+/)
    .filter((piece) => piece !== "")
    .map((piece) =>
      /^~(\/|$)/.test(piece)
        ? { text: piece.slice(1), home: true, unknown: false }
        : { text: piece, home: false, unknown: piece.includes(UNKNOWN) || piece.includes(UNSEEN) },
    );
}

/** What a file written earlier in the line holds, as values; undefined when that can't be known. */
export function fileValues(word: Word, scope: Scope): Value[] | undefined {
  const values = valuesOf(word, scope).flatMap((value) => {
    const texts = scope.files.get(fileKey(value));
    return texts === undefined ? [] : texts.slice(0, 1).flatMap(textValues);
  });
  return values.length > 0 ? values.slice(0, MAX_VALUES) : undefined;
}

const MAX_VALUES = 16;
const HOME: Value = { text: "", home: true, unknown: false };

/** Names written as one text, a blank between each: a long list a reader can take in at a glance. */
export function names(...lists: string[]): string[] {
  return lists.flatMap((list) => list.split(" "));
}

export function newScope(): Scope {
  return { variables: new Map(), folder: undefined, files: new Map() };
}

export function valuesOf(word: Word, scope: Scope): Value[] {
  const [only, ...more] = word.segments;
  if (only?.kind === "text" && more.length === 0) return [{ text: only.text, home: false, unknown: false }];
  let values: Value[] = [{ text: "", home: false, unknown: false }];
  for (const segment of word.segments) {
    const pieces = piecesOf(segment, scope);
    const next: Value[] = [];
    const known = pieces.length > 0 ? pieces : [{ text: "", home: false, unknown: true }];
    for (const value of values) {
      for (const piece of known) if (next.length < MAX_VALUES) next.push(joined(value, piece));
    }
    values = next;
  }
  return values;
}

function joined(value: Value, piece: Value): Value {
  const unknown = value.unknown || piece.unknown;
  if (!piece.home) return { text: value.text + piece.text, home: value.home, unknown };
  if (value.text === "" && !value.home) return { text: piece.text, home: true, unknown };
  // The home folder inside a word is some folder below the root, not the home folder itself.
  return { text: `${value.text}/home/user${piece.text}`, home: value.home, unknown };
}

function piecesOf(segment: Segment, scope: Scope): Value[] {
  switch (segment.kind) {
    case "text":
      return [{ text: segment.text, home: false, unknown: false }];
    case "home":
      return [HOME];
    case "variable": {
      const fallback = segment.fallback === undefined ? [] : valuesOf(segment.fallback, scope);
      return [...variableValues(segment.name, scope), ...fallback];
    }
    default:
      return outputValues(segment.commands, scope);
  }
}

function variableValues(name: string, scope: Scope): Value[] {
  if (name.startsWith("!")) {
    const named = variableValues(name.slice(1), scope).filter((value) => !value.unknown && !value.home);
    if (named.length === 0) return [{ text: "", home: false, unknown: true }];
    return named.flatMap((value) =>
      value.text === "HOME" ? [HOME] : variableValues(value.text.replace(/^!+/, ""), scope),
    );
  }
  const assigned = scope.variables.get(name);
  if (assigned !== undefined) return assigned;
  if (name === "USERPROFILE") return [HOME];
  // The user's name is never empty: "/home/$USER/x" is a folder in the user's home folder.
  if (name === "USER" || name === "LOGNAME" || name === "USERNAME")
    return [{ text: "user", home: false, unknown: false }];
  if (name === "PWD") return [scope.folder ?? { text: ".", home: false, unknown: false }];
  if (name === "OLDPWD") return [{ text: "..", home: false, unknown: true }];
  return [{ text: "", home: false, unknown: true }];
}

// Programs whose output is the words they are given, or a path made from them.
const ECHOES = new Set(["echo", "printf", "realpath", "readlink", "which", "basename", "cd", "pushd", "print"]);
// Words that pass the rest of a command on to the program after them.
const PASSING = new Set(["eval", "command", "builtin", "exec", "env"]);

/** What a substitution prints, when its commands only print their words or the working folder. */
function outputValues(commands: readonly SimpleCommand[], scope: Scope): Value[] {
  if (commands.some(fetches)) return [{ text: UNSEEN, home: false, unknown: true }];
  const values: Value[] = [];
  for (const command of commands) {
    // "$(cat list)" and "$(< list)": what the line wrote to the file earlier.
    const read = programName(plainText(command.words[0] ?? textWord(""))) === "cat" ? command.words.slice(1) : [];
    for (const file of [...read, ...(command.words.length === 0 ? command.reads : [])])
      values.push(...(fileValues(file, scope) ?? []));
    let [program, ...args] = command.words;
    while (program !== undefined && PASSING.has(programName(plainText(program)))) [program, ...args] = args;
    const name = program === undefined ? "" : programName(plainText(program));
    const texts = args.map(plainText);
    const operands = args.filter((word) => !isOption(word)).flatMap((word) => valuesOf(word, scope));
    // printf, and echo with -e, turn backslash escapes into the characters they stand for.
    const escapes = name === "printf" || (name === "echo" && texts.some((text) => /^-\w*e/.test(text)));
    if (escapes) values.push(...operands.map((value) => ({ ...value, text: decodeEscapes(value.text) })));
    else if (ECHOES.has(name) || (name === "ls" && texts.some((text) => /^-\w*d/.test(text)))) values.push(...operands);
    else if (name === "git" && texts.includes("--show-toplevel"))
      values.push({ text: ".", home: false, unknown: false });
    else if (name === "dirname") values.push(...operands.map((value) => ({ ...value, text: `${value.text}/..` })));
    else if (name === "pwd") values.push(scope.folder ?? { text: ".", home: false, unknown: false });
    else if (name === "printenv")
      values.push(...texts.flatMap((text) => (text === "HOME" ? [HOME] : variableValues(text, scope))));
    if (ECHOES.has(name) && operands.length > 1 && operands.every((value) => !value.home)) {
      values.push({ text: operands.map((value) => value.text).join(" "), home: false, unknown: false });
    }
  }
  return values.length > 0 ? values.slice(0, MAX_VALUES) : [{ text: UNKNOWN, home: false, unknown: true }];
}

/** A program's name as the system finds it: the last part of its path, without a Windows ending. */
export function programName(text: string): string {
  let name = programNames.get(text);
  if (name === undefined) {
    // A package runner's "name@version" runs the program of that name.
    name = (text.split(/[/\\]/).at(-1) ?? "")
      .toLowerCase()
      .replace(/\.(exe|cmd|bat|com)$/, "")
      .replace(/(.)@[^@]*$/, "$1");
    if (programNames.size > 4_096) programNames.clear();
    programNames.set(text, name);
  }
  return name;
}
// Names already worked out: the same few words come up again and again while a line is judged.
const programNames = new Map<string, string>();

/** The words of the commands whose output makes up the word: what they name, when their output can't be known. */
export function outputNames(word: Word): string[] {
  return word.segments.flatMap((segment) =>
    segment.kind === "output"
      ? segment.commands.flatMap((command) => command.words.filter((inner) => !isOption(inner)).map(plainText))
      : [],
  );
}

/** The words that are not options: all of them after "--". */
export function operands(args: readonly Word[]): Word[] {
  const index = args.findIndex((word) => plainText(word) === "--" && isOption(word));
  const before = index < 0 ? args : args.slice(0, index);
  const after = index < 0 ? [] : args.slice(index + 1);
  return [...before.filter((word) => !isOption(word)), ...after];
}

export function isOption(word: Word): boolean {
  const first = word.segments[0];
  return first?.kind === "text" && first.text.length > 1 && first.text.startsWith("-");
}

/** The word as one text, for the patterns: the home folder as "~", unknowns as a marker. */
export function shown(word: Word): string {
  return word.segments
    .map((segment, index) => {
      if (segment.kind === "text") return segment.text;
      if (segment.kind === "home") return index === 0 ? "~" : "$HOME";
      if (segment.kind === "variable") return `$${segment.name}`;
      return UNKNOWN;
    })
    .join("");
}

/** Whether a long option is `name`, or the start of it that the program accepts for it. */
export function longOption(text: string, name: string, shortest = 1): boolean {
  const given = text.slice(2).split("=")[0] ?? "";
  return given.length >= shortest && name.startsWith(given);
}

export interface Place {
  from: "root" | "home" | "here";
  /** The path's parts after "." and ".." are taken out. */
  parts: string[];
  /** It climbs above the folder it starts from. */
  above: boolean;
}

/** Where a path leads, from the folder the line is in. */
export function placeOf(value: Value, scope: Scope): Place {
  let { text, home } = value;
  // The system's name for the working folder of the process that reads it.
  if (!home) text = text.replace(/^\/proc\/(self|thread-self)\/cwd(?=\/|$)/, ".");
  const folder = scope.folder;
  if (!home && !text.startsWith("/") && folder !== undefined) {
    text = `${folder.text}/${text}`;
    home = folder.home;
  }
  const from = home ? "home" : text.startsWith("/") ? "root" : "here";
  const parts: string[] = [];
  let above = false;
  for (const part of text.split("/")) {
    if (part === "" || part === ".") continue;
    if (part !== "..") parts.push(part);
    else if (parts.length > 0) parts.pop();
    else if (from !== "root") above = true;
  }
  return { from, parts, above };
}

const WILDCARD = /^[.*?]*[*?][.*?]*$/;

/** The text with its brace lists ("{a,b}") expanded, as the shell does before it reads paths: the first few words. */
function braces(text: string, limit = MAX_VALUES): string[] {
  const open = text.indexOf("{");
  if (open < 0) return [text];
  let depth = 0;
  const commas: number[] = [];
  for (let at = open; at < text.length; at += 1) {
    const char = text.charAt(at);
    if (char === "{") depth += 1;
    else if (char === "," && depth === 1) commas.push(at);
    else if (char === "}" && --depth === 0) {
      if (commas.length === 0) break;
      const cuts = [open, ...commas, at];
      const before = text.slice(0, open);
      const after = text.slice(at + 1);
      // Only as many words as are judged are made: a line of many lists would make millions.
      const words: string[] = [];
      for (let index = 1; index < cuts.length && words.length < limit; index += 1) {
        const part = text.slice((cuts[index - 1] as number) + 1, cuts[index]);
        words.push(...braces(before + part + after, limit - words.length));
      }
      return words;
    }
  }
  return [text];
}

/** Where a path's parts start once the home folder is taken off ("/home/name", "/Users/name", "/root"). */
function homeParts(place: Place): string[] | undefined {
  if (place.from === "home") return place.parts;
  if (place.from !== "root") return undefined;
  const [first] = place.parts;
  if (first === "home" || first === "Users") return place.parts.slice(2);
  if (first === "root") return place.parts.slice(1);
  return undefined;
}

/**
 * The root, a folder at its top, the home folder, the working folder, a folder above one of them, or
 * everything in one of these. A named file or folder beside them ("../package-lock.json") is none.
 */
export function sweeping(value: Value, scope: Scope): boolean {
  if (value.text === "" && !value.home) return false;
  return braces(value.text).some((text) => {
    const place = placeOf({ ...value, text }, scope);
    // A folder at the top of the root, unless it only looks like one because a variable is unset.
    if (place.from === "root" && place.parts.length <= (value.unknown ? 0 : 1)) return true;
    const parts = homeParts(place) ?? place.parts;
    // A bracket list ("[!.]") matches one character, as "?" does.
    return parts.every((part) => WILDCARD.test(part.replace(/\[[^\]]*\]/g, "?")));
  });
}

/** A path outside the project: from the root or the home folder, or above the working folder. */
export function outside(value: Value, scope: Scope): boolean {
  if (value.text === "" && !value.home) return false;
  const { from, above } = placeOf(value, scope);
  return from !== "here" || above;
}

/** Whether any value the word can take is sweeping and, with `far`, outside the project too. */
export function sweeps(word: Word, scope: Scope, far = false): boolean {
  return valuesOf(word, scope).some((value) => sweeping(value, scope) && (!far || outside(value, scope)));
}

export function homeWord(rest: string): Word {
  return { segments: [{ kind: "home" }, { kind: "text", text: rest }], process: false, quoted: false };
}

/** A word the shell turns into other words: one with brace lists, variables or another command's output in it. */
function expands(word: Word): boolean {
  if (word.segments.some((segment) => segment.kind === "variable" || segment.kind === "output")) return true;
  return (
    word.segments.some((segment) => segment.kind === "text" && segment.text.includes("{")) &&
    braces(shown(word)).length > 1
  );
}

/** The words one value of a word becomes: split at blanks unless quoted, "~" at the start naming the home folder. */
function wordsOfValue(value: Value, quoted: boolean, scope: Scope): Word[] {
  // The characters of IFS, when the line sets it, split words as blanks do.
  const ifs = (scope.variables.get("IFS")?.[0]?.text ?? "").replace(/[\\\]^-]/g, "\\$&");
  const splitter = new RegExp(`[\\s${ifs}]+`);
  const texts = quoted ? [value.text] : value.text.split(splitter).filter((text) => text !== "");
  return texts.map((text, index) => {
    if (index === 0 && value.home) return homeWord(text);
    return /^~(\/|$)/.test(text) ? homeWord(text.slice(1)) : textWord(text);
  });
}

/** The words of a brace list, each "~" that starts one naming the home folder, as it does after the braces are expanded. */
function bracedWords(word: Word): Word[] {
  return braces(shown(word))
    .filter((text) => text !== "")
    .map((text) => (/^~(\/|$)/.test(text) ? homeWord(text.slice(1)) : textWord(text)));
}

/**
 * The words a program gets once the shell has expanded them, when that says more than their pieces
 * do ("x=push; git $x", "{rm,-rf,~}"): a few readings, each taking every word's next known value.
 */
export function expandedWords(words: readonly Word[], scope: Scope): Word[][] {
  if (!words.some(expands)) return [];
  const known = words.map((word) => (expands(word) ? valuesOf(word, scope).filter((value) => !value.unknown) : []));
  // Nothing known that the words don't already say: the words as given are the only reading.
  if (known.every((values) => values.length === 0) && !words.some((word) => expands(word) && isPlainOrHome(word)))
    return [];
  const readings = Math.min(4, Math.max(1, ...known.map((values) => values.length)));
  const result: Word[][] = [];
  for (let reading = 0; reading < readings; reading += 1) {
    result.push(
      words.flatMap((word, index) => {
        if (!expands(word)) return [word];
        if (isPlainOrHome(word)) return bracedWords(word);
        const values = known[index] as Value[];
        const value = values[Math.min(reading, values.length - 1)];
        return value === undefined ? [word] : wordsOfValue(value, word.quoted, scope);
      }),
    );
  }
  return result;
}

function isPlainOrHome(word: Word): boolean {
  return word.segments.every((segment) => segment.kind === "text" || segment.kind === "home");
}

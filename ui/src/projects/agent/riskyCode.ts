// Interpreters in a command line: where each takes its program from (text given on the line, a
// file, its standard input, a module found elsewhere), and what that program would do. A program
// no one has seen (another command's output, a download) is refused; a program given as text is
// judged by what it names: a shell's text as a command line, another language's text by the
// commands it hands to a shell and by the folders it removes.
import { type SimpleCommand, type Word, hasOutput, plainText, textWord } from "./shellLine";
import { type Scope, UNKNOWN, isOption, operands, valuesOf } from "./shellValues";

/** What the rule for one command can ask of the rule for the whole line. */
export interface Judge {
  scope: Scope;
  /** Whether a command line the shell will run is harmful. */
  line(text: string): boolean;
  /** Whether one simple command, given as its words, is harmful. */
  words(words: Word[], command: SimpleCommand): boolean;
  /** Notes that the line runs this file as a script; `unpacked`: a program an archive may have held. */
  runs(file: Word, unpacked?: boolean): void;
  /** Notes text that the line writes to a file it may run. */
  writes(texts: string[]): void;
  /** Whether what the command reads on its input was downloaded or decoded from a hidden form. */
  unseen(command: SimpleCommand): boolean;
  /** Whether the command's input is what a bundler or compiler built from the project's own files. */
  built(command: SimpleCommand): boolean;
}

/** How an interpreter's options are read, to find where its program comes from. */
interface Interpreter {
  /** Letters whose option gives the program as text (the shells': the first word that is no option). */
  program: string;
  /** Letters whose option reads the program from standard input. */
  input: string;
  /** Letters whose option runs a program found elsewhere (a module), or one no one can read. */
  elsewhere: string;
  /** Letters whose option takes a value that is not the program. */
  valued: string;
  longProgram: readonly string[];
  longValued: readonly string[];
  shell: boolean;
  /** The program is the first word that is no option, unless an option names a file ("awk"). */
  operand?: boolean;
}

const SHELL: Interpreter = {
  program: "c",
  input: "s",
  elsewhere: "",
  valued: "oO",
  longProgram: [],
  longValued: ["rcfile", "init-file"],
  shell: true,
};
const PYTHON: Interpreter = {
  program: "c",
  input: "",
  elsewhere: "m",
  valued: "WXQ",
  longProgram: [],
  longValued: [],
  shell: false,
};
const POWERSHELL: Interpreter = {
  ...SHELL,
  program: "cC",
  input: "",
  elsewhere: "eE",
  valued: "",
  longProgram: ["command", "c"],
  longValued: ["file", "f", "executionpolicy", "ex"],
};
const INTERPRETERS: Readonly<Record<string, Interpreter>> = {
  perl: { ...PYTHON, program: "eE", elsewhere: "", valued: "MmIx" },
  ruby: { ...PYTHON, program: "e", elsewhere: "", valued: "ICr" },
  node: {
    ...PYTHON,
    program: "ep",
    elsewhere: "",
    valued: "r",
    longProgram: ["eval", "print"],
    longValued: ["require", "import", "loader"],
  },
  bun: { ...PYTHON, program: "ep", elsewhere: "", valued: "r", longProgram: ["eval", "print"] },
  php: { ...PYTHON, program: "rR", elsewhere: "", valued: "cdz" },
  lua: { ...PYTHON, program: "e", elsewhere: "", valued: "l" },
  rscript: { ...PYTHON, program: "e", elsewhere: "", valued: "" },
  osascript: { ...PYTHON, program: "e", elsewhere: "", valued: "l" },
  awk: { ...PYTHON, program: "", elsewhere: "", valued: "vF", operand: true },
  // Tcl runs programs much as a shell does ("exec rm …", "spawn rm …"); expect's "-c" gives its program.
  tclsh: { ...SHELL, program: "", input: "" },
  wish: { ...SHELL, program: "", input: "" },
  expect: { ...SHELL, input: "" },
  jshell: { ...PYTHON, program: "", elsewhere: "", valued: "" },
  irb: { ...PYTHON, program: "", elsewhere: "", valued: "rI" },
  guile: { ...PYTHON, program: "c", elsewhere: "", valued: "L" },
  pwsh: POWERSHELL,
  powershell: POWERSHELL,
};
const SHELLS = /^(sh|bash|zsh|dash|ksh|mksh|ash|yash|posh|fish|csh|tcsh)$/;

function interpreterOf(name: string): Interpreter | undefined {
  if (SHELLS.test(name)) return SHELL;
  if (/^(python|pypy|ipython)[0-9.]*$/.test(name)) return PYTHON;
  if (/^(g|m|n)?awk$/.test(name)) return INTERPRETERS.awk;
  return Object.hasOwn(INTERPRETERS, name) ? INTERPRETERS[name] : undefined;
}

const INPUT_PATHS = new Set(["-", "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"]);
const REMOTE = /^[a-z][a-z0-9+.-]*:\/\//i;

type Source =
  | { from: "input" | "elsewhere" | "unseen" }
  | { from: "file"; word: Word }
  /** `rest`: the words after a shell's program text, which it reads as "$0", "$1"… */
  | { from: "text"; word: Word; rest?: Word[] };

function withText(word: Word, text: string): Word {
  return { ...word, segments: [{ kind: "text", text }, ...word.segments.slice(1)] };
}

/** A long option of an interpreter: where the program comes from, or how many words to skip. */
function longSource(spec: Interpreter, args: readonly Word[], index: number): Source | number {
  const text = plainText(args[index] as Word);
  const name = text.replace(/^--?/, "").split("=")[0]?.toLowerCase() ?? "";
  const inline = text.includes("=");
  if (spec.longProgram.includes(name)) {
    const value = inline ? withText(args[index] as Word, text.slice(text.indexOf("=") + 1)) : args[index + 1];
    return value === undefined ? { from: "elsewhere" } : { from: "text", word: value };
  }
  // An encoded program is one no one can read before it runs.
  if (spec === POWERSHELL && /^e(nc|c$)/.test(name)) return { from: "unseen" };
  return spec.longValued.includes(name) && !inline ? 2 : 1;
}

/** Where an interpreter given these words takes its program from. */
function sourceOf(spec: Interpreter, args: readonly Word[]): Source {
  let programOperand = spec.operand === true;
  for (let index = 0; index < args.length; index += 1) {
    const word = args[index] as Word;
    const text = plainText(word);
    const option = isOption(word);
    if (option && text === "--") {
      const operand = args[index + 1];
      if (operand === undefined) break;
      return programOperand
        ? { from: "text", word: operand, rest: args.slice(index + 2) }
        : { from: "file", word: operand };
    }
    if (option && (text.startsWith("--") || (spec === POWERSHELL && text.length > 2))) {
      const long = longSource(spec, args, index);
      if (typeof long !== "number") return long;
      index += long - 1;
      continue;
    }
    if (option || (spec.shell && isPlainPlus(word))) {
      const found = shortSource(spec, args, index);
      if (found === "program") programOperand = true;
      else if (found === "file") programOperand = false;
      else if (typeof found === "number") index += found;
      else if (found !== undefined) return found;
      continue;
    }
    if (programOperand) return { from: "text", word, rest: args.slice(index + 1) };
    if (INPUT_PATHS.has(text) && word.segments.length === 1) return { from: "input" };
    return { from: "file", word };
  }
  return programOperand && spec.operand !== true ? { from: "elsewhere" } : { from: "input" };
}

function isPlainPlus(word: Word): boolean {
  const text = plainText(word);
  return word.segments.length === 1 && text.length > 1 && text.startsWith("+");
}

/** One word of short options: where the program comes from, or how many more words to skip. */
function shortSource(spec: Interpreter, args: readonly Word[], index: number): Source | "program" | "file" | number {
  const word = args[index] as Word;
  const text = plainText(word);
  for (let at = 1; at < text.length; at += 1) {
    const letter = text.charAt(at);
    if (spec.input.includes(letter)) return { from: "input" };
    if (spec.elsewhere.includes(letter)) return { from: "elsewhere" };
    if (spec.operand === true && letter === "f") return "file";
    if (spec.program.includes(letter)) {
      if (spec.shell) return "program";
      // The rest of the word is the program, unless it is more option letters ("node -pe code").
      const rest = text.slice(at + 1);
      const letters = rest !== "" && [...rest].every((char) => spec.program.includes(char));
      const value = rest !== "" && !letters ? withText(word, rest) : args[index + 1];
      return value === undefined ? { from: "elsewhere" } : { from: "text", word: value };
    }
    if (spec.valued.includes(letter)) return at === text.length - 1 ? 1 : 0;
  }
  return 0;
}

/** Whether an interpreter given these words runs something harmful, or code no one has seen. */
export function runsHarm(name: string, args: readonly Word[], command: SimpleCommand, judge: Judge): boolean {
  if (name === "deno" && plainText(args[0] ?? textWord("")) === "eval") {
    const code = args.slice(1).find((word) => !isOption(word));
    return code !== undefined && textHarms(PYTHON, code, judge);
  }
  // A program run straight from an address ("deno run https://…"), or from the input ("bun run -").
  if ((name === "deno" || name === "bun") && args.some((word) => REMOTE.test(plainText(word)))) return true;
  if (["deno", "bun", "tsx", "ts-node"].includes(name) && operands(args).some((word) => plainText(word) === "-"))
    return command.fed || (command.input !== undefined && textHarms(PYTHON, command.input, judge));
  const spec = interpreterOf(name);
  if (spec === undefined) return false;
  // A shell's start-up file is a script it runs.
  if (spec.shell) {
    args.forEach((word, index) => {
      const file = /^--(rcfile|init-file)$/.test(plainText(word)) ? args[index + 1] : undefined;
      if (file !== undefined) judge.runs(file);
    });
  }
  let source = sourceOf(spec, args);
  // PowerShell's "-Command -" and "-File -" read the program from the input.
  if (spec === POWERSHELL && source.from !== "input" && "word" in source && plainText(source.word) === "-")
    source = { from: "input" };
  switch (source.from) {
    case "input":
      if (command.fed && !judge.built(command)) return true;
      for (const file of command.reads) judge.runs(file);
      return command.input !== undefined && textHarms(spec, command.input, judge);
    case "text":
      if (judge.unseen(command) && evaluates(name, spec, source.word, judge)) return true;
      return textHarms(spec, source.word, judge, source.rest);
    case "file":
      judge.runs(source.word, spec.shell);
      return source.word.process || REMOTE.test(plainText(source.word));
    case "unseen":
      return true;
    default:
      return false;
  }
}

// Ways a program runs text as code, or hands it to a shell: given what it reads, it runs the input.
const EVALUATES = new RegExp(
  String.raw`(?<![.\w$])(?:eval|exec|execfile|compile|load|loadstring|dofile|dostring|Function)\b|` +
    String.raw`\b(?:Kernel\.eval|binding\.eval|instance_eval|class_eval|module_eval|run_path|run_module|runInThisContext|runInNewContext|` +
    String.raw`runInContext|system|popen|spawn\w*|execSync|execFileSync|subprocess|child_process|shell_exec|` +
    String.raw`passthru|proc_open|Open3|__import__)\b|\bqx\b|%x\{|\bimport\s*\(`,
);
// A shell's commands that run text as code, or programs that run their input.
const SHELL_EVALUATES =
  /(?:^|[\s;&|({`$])(?:eval|source|\.|sh|bash|zsh|dash|ksh|fish|python[\d.]*|perl|ruby|node|php|lua)(?=$|[\s;&|)])/;
// awk's ways of handing text to a shell: printing into a command, reading from one, system().
const AWK_RUNS = /\|&?\s*["']|\bsystem\s*\(|\bgetline\b/;

/** Whether an interpreter's program text runs as code what it reads. */
function evaluates(name: string, spec: Interpreter, word: Word, judge: Judge): boolean {
  return valuesOf(word, judge.scope).some((value) => {
    if (spec.shell) return SHELL_EVALUATES.test(value.text);
    if (spec === INTERPRETERS.awk) return AWK_RUNS.test(value.text);
    // Backquotes run a shell in Perl, Ruby and PHP; in JavaScript they only make text.
    if (!["node", "bun"].includes(name) && value.text.includes("`")) return true;
    // Perl's substitution with "ee" evaluates the text it made.
    if (name === "perl" && /\bs([^\w\s])(?:(?!\1).)*\1(?:(?!\1).)*\1[a-z]*e[a-z]*e/.test(value.text)) return true;
    return EVALUATES.test(value.text);
  });
}

// Python's modules that only read or convert data.
const DATA_MODULES = /^(json\.tool|base64|gzip|zipfile|tarfile|quopri|uu|tokenize|ast)$/;

/**
 * For an interpreter given bytes no one has seen on its input: whether its program leaves them unrun
 * (a named script, a module that only reads data, program text that evaluates nothing it reads).
 * Undefined for programs that are no interpreter.
 */
export function leavesInputUnrun(
  name: string,
  args: readonly Word[],
  command: SimpleCommand,
  judge: Judge,
): boolean | undefined {
  const spec = interpreterOf(name);
  if (spec === undefined) return undefined;
  const source = sourceOf(spec, args);
  switch (source.from) {
    case "text":
      return !evaluates(name, spec, source.word, judge);
    case "file":
      return !source.word.process && !INPUT_PATHS.has(plainText(source.word));
    case "elsewhere": {
      const at = args.findIndex((word) => /^-[^-]*m/.test(plainText(word)));
      const option = plainText(args[at] ?? textWord(""));
      const module = option.endsWith("m")
        ? plainText(args[at + 1] ?? textWord(""))
        : option.slice(option.indexOf("m") + 1);
      return spec === PYTHON && DATA_MODULES.test(module);
    }
    default:
      return command.fed && judge.built(command);
  }
}

/** Program text: one that is another command's output is refused; a known one is judged. */
function textHarms(spec: Interpreter, word: Word, judge: Judge, rest: readonly Word[] = []): boolean {
  if (hasOutput(word)) return true;
  const variables = judge.scope.variables;
  const saved = new Map(variables);
  rest.slice(0, 10).forEach((operand, index) => variables.set(String(index), valuesOf(operand, judge.scope)));
  if (rest.length > 1) {
    const all = rest.slice(1).flatMap((operand) => valuesOf(operand, judge.scope));
    variables.set("@", all);
    variables.set("*", all);
  }
  try {
    return valuesOf(word, judge.scope).some((value) => {
      if (value.text.includes(UNKNOWN)) return true;
      return spec.shell ? judge.line(value.text) : codeHarms(value.text, judge);
    });
  } finally {
    variables.clear();
    for (const [key, value] of saved) variables.set(key, value);
  }
}

const LITERAL = /'((?:[^'\\\n]|\\.)*)'|"((?:[^"\\]|\\.)*)"|`((?:[^`\\]|\\.)*)`/gs;
// Ways a program writes a file.
const WRITING = /\b(?:write\w*|puts|fwrite|file_put_contents|print\s*\([^)]*\bfile\s*=)/;
// Ways a program hands a command line to a shell.
const SHELL_OUT =
  /\b(system|popen|exec\w*|spawn\w*|call|check_call|check_output|run|Popen|getoutput|shell_exec|passthru|proc_open|Command|do\s+shell\s+script|getline)\b|`|\bqx\b|%x|\|&?\s*["']/;
// Calls that remove a folder with what is in it.
const REMOVAL =
  /\b(?:unlink|rename\w*|move|renames|rmtree|remove_tree|rm_rf|rm_r|remove_dir|remove_entry(?:_secure)?|remove_dir_all|removedirs|rmSync|rmdirSync|rm|rmdir|rimraf(?:Sync)?|removeSync|emptyDirSync|emptyDir|deleteRecursively)\b\s*\(?/g;
// Expressions that give the home folder or the working folder, with the calls and members before
// them ("__import__('os').path.expanduser('~')", "require('os').homedir()"), in the languages the
// interpreters speak. A program is read with each of them written as the path it gives.
const CHAIN = String.raw`(?:[\w$]+(?:\([^()]*\))?\.)*`;
const HOME_EXPRESSION = new RegExp(
  CHAIN +
    String.raw`(?:expanduser\(\s*(['"])~\/?\1\s*\)|expand_path\(\s*(['"])~\/?\2\s*\)|(?:home|homedir|home_dir|UserHomeDir|getHomeDirectory)\(\s*\)|Dir\.home\b(?:\(\s*\))?|\$ENV\{\s*['"]?HOME['"]?\s*\}|(?:ENV|environ|env|\$_SERVER)\[\s*['"]HOME['"]\s*\]|(?:environ\.get|getenv|env\.get)\(\s*['"]HOME['"]\s*\)|env\.HOME\b|glob\(?\s*['"]~\/?['"]\s*\)?|Path\(\s*['"]~['"]\s*\)\.expanduser\(\s*\)|expandvars\(\s*(['"])\$\{?HOME\}?\/?\3\s*\)|userInfo\(\s*\)\.homedir\b)`,
  "g",
);
const WORKING_EXPRESSION = new RegExp(CHAIN + String.raw`(?:getcwd|cwd)\(\s*\)|Dir\.pwd\b`, "g");

/** The program with the home and working folders written as the paths they are. */
// A home folder written out, as the shell leaves it when it expands "$HOME" inside the program text.
const HOME_LITERAL = /(['"`])\/(?:(?:home|Users)\/[^/'"`\s]+|root)\/?\1/g;

function plainPaths(code: string): string {
  return code.replace(HOME_EXPRESSION, '"~"').replace(HOME_LITERAL, '"~"').replace(WORKING_EXPRESSION, '"."');
}

// A literal root, home, working or parent folder, or everything in one, maybe expanded or made a path.
const SWEEPING_ARGUMENT =
  /^(?:(?:[\w$]+(?:\([^()]*\))?\.)*[\w$]+\()?(['"`])(?:~|~\/|~\/\*|\/|\/\*|\/[\w.-]+\/?|\.|\.\/|\.\.|\.\.\/|\*)\1\)?(?:\.expanduser\(\)|\.resolve\(\))?$/;

function sweepingArgument(argument: string, code: string, depth = 0): boolean {
  const text = argument.replace(/\s+/g, "");
  if (SWEEPING_ARGUMENT.test(text)) return true;
  // Literal pieces joined into one path ("'~' + '/'").
  if (/^(?:(['"`])[^'"`]*\1\+?)+$/.test(text)) {
    const joined = [...text.matchAll(/(['"`])([^'"`]*)\1/g)].map((match) => match[2]).join("");
    if (SWEEPING_ARGUMENT.test(`'${joined}'`)) return true;
  }
  // A name set earlier in the program to one of them.
  const name = /^[$@]?([A-Za-z_]\w*)$/.exec(text)?.[1];
  if (name === undefined || depth > 2) return false;
  const assigned = new RegExp(`(?:^|[^\\w.])[$@]?${name}\\s*=(?!=)\\s*([^;\\n]+)`).exec(code)?.[1];
  return assigned !== undefined && sweepingArgument(assigned.trim(), code, depth + 1);
}

// Code that decodes or downloads a program and runs it: no one has seen what it runs.
const DECODING =
  /\b(?:codecs\.decode|rot13|chr|fromCharCode|pack|b64decode|b32decode|a85decode|decodebytes|atob|decode64|fromhex|unhexlify|urlopen|urlretrieve|fetch|file_get_contents|URI\.open|LWP::Simple|Net::HTTP|requests\.get|httpx\.get)\b|unpack1?\(\s*['"]m|\.from\([^)]*['"](?:base64|hex)['"]|\bget\s*\(?\s*['"]https?:/;
const RUNNING =
  /\b(?:exec|eval|system|popen|subprocess|execSync|spawn\w*|Function|shell_exec|passthru|instance_eval)\b|`/;
// A process that copies itself over and over: the fork bomb in other languages.
const FORK_LOOP =
  /\bwhile\s*\(?\s*(?:1|true|True)\s*\)?\s*[:{]?\s*(?:do\s+)?(?:os\.|Process\.)?fork\s*\(|\bfork\s*(?:\(\s*\))?\s*(?:while|until|for)\b|\bloop\s*(?:do|\{)\s*(?:Process\.)?fork\b/;

/** The text of a call's first argument, from where it starts to the comma or bracket that ends it. */
function firstArgument(code: string, start: number): string {
  let depth = 0;
  let quote = "";
  // An argument longer than this is no plain folder name.
  const end = Math.min(code.length, start + 400);
  for (let at = start; at < end; at += 1) {
    const char = code.charAt(at);
    if (quote !== "") {
      if (char === "\\") at += 1;
      else if (char === quote) quote = "";
    } else if ("'\"`".includes(char)) {
      quote = char;
    } else if ("([{".includes(char)) {
      depth += 1;
    } else if (")]}".includes(char) && depth > 0) {
      depth -= 1;
    } else if (depth === 0 && ",);\n}]".includes(char)) {
      return code.slice(start, at);
    }
  }
  return code.slice(start, end);
}

/** Whether a program in another language removes a sweeping folder or hands a harmful line to a shell. */
export function codeHarms(program: string, judge: Judge, depth = 0): boolean {
  const code = plainPaths(program);
  if (FORK_LOOP.test(code) || KILL_ALL.test(code) || (DECODING.test(code) && RUNNING.test(code))) return true;
  if (DISK_WRITE.test(code)) return true;
  for (const match of code.matchAll(REMOVAL)) {
    if (sweepingArgument(firstArgument(code, match.index + match[0].length), code)) return true;
  }
  const literals = [...code.matchAll(LITERAL)].map((match) => match[1] ?? match[2] ?? match[3] ?? "");
  // What the program writes to a file is judged if the line goes on to run a script.
  if (WRITING.test(code)) judge.writes(literals.map((literal) => literal.replace(/\\n/g, "\n")));
  // A program given to another ("exec('…')", "eval('…')") as a text with its quotes escaped.
  const inner = literals
    .map((literal) => literal.replace(/\\(["'\\])/g, "$1"))
    .filter((text) => REMOVAL_OR_SHELL.test(text));
  if (depth < 3 && inner.some((text) => codeHarms(text, judge, depth + 1))) return true;
  if (!SHELL_OUT.test(code)) return false;
  // Pieces joined into one command line, with or without a blank between them ("'r' + 'm -rf ~'"),
  // from any piece on ("require('child_process').execSync('rm -rf ' + home)").
  if (literals.some((literal) => judge.line(literal))) return true;
  const starts = literals.flatMap((literal, index) => (/^[\w./-]/.test(literal) ? [index] : [])).slice(0, 12);
  return starts.some((start) => [" ", ""].some((glue) => judge.line(literals.slice(start).join(glue))));
}

const REMOVAL_OR_SHELL = new RegExp(`${SHELL_OUT.source}|\\b(?:rmtree|rmSync|rm_rf|remove_tree)\\b`);
// A signal sent to every process there is.
const KILL_ALL = /\bkill(?:pg)?\s*\(?\s*(?:-1\b|[\w'":]+\s*,\s*-1\b)/;
// A disk opened for writing.
const DISK_WRITE =
  /['"]\/dev\/(?:sd[a-z]|hd[a-z]|vd[a-z]|xvd[a-z]|nvme\d|mmcblk\d|disk\d|md\d)[^'"]*['"]\s*,\s*(?:['"][rwa+b]*[wa+]|(?:os\.)?O_(?:WRONLY|RDWR)|\{\s*flags)/;

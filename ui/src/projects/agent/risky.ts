// The rule that keeps commands whose harm no change review can show or take back (removing the
// home folder, running downloaded code, publishing, admin rights) from running here. A line is
// judged as written and then one simple command at a time, as the shell will read it: split at its
// operators, with the commands inside substitutions, quotes removed, the home folder expanded,
// long options read as their short forms and programs named by their last path part. So the same
// harm spelled another way ("rm -rf ~;ls", "rm --recursive --force $HOME", "… | /bin/sh",
// "git -C . push") is refused as well.

export const RISKY_TEXT =
  "This command can delete or change things beyond a reviewable change (or publish, or needs admin rights), so it isn't run here. Tell the user what it would do; they can run it themselves.";

const RISKY: readonly RegExp[] = [
  /\brm\s+(-[a-z]*\s+)*-[a-z]*[rf][a-z]*\s+(\/|~|\*|\$HOME|\.\.?)(\s|\/?$)/i,
  /\b(rmdir|rd)\s+\/s\b/i,
  /\bdel\s+(\/[a-z]\s+)*\/[sq]\b/i,
  /\bRemove-Item\b[^|;&]*-Recurse/i,
  /\b(format|mkfs(\.\w+)?|diskpart|fdisk|shutdown|reboot|halt)\b/i,
  /\bgit\s+(push|reset\s+--hard|clean\s+-[a-z]*f[a-z]*|filter-branch|rebase)\b/i,
  /\bgit\s+checkout\s+(--\s+)?\.(\s|$)/i,
  /\b(npm|pnpm|yarn|cargo|twine|gem)\s+publish\b/i,
  /\b(sudo|runas|su)\b/i,
  /\b(curl|wget|iwr|Invoke-WebRequest)\b[^|]*\|\s*(sh|bash|zsh|iex|Invoke-Expression|python)\b/i,
  /:\(\)\s*\{/,
  /\bchmod\s+(-R\s+)?777\s+\//i,
];

// The same patterns held to the start of one simple command, once it is read out of the line.
const AT_START = RISKY.map((pattern) => new RegExp(`^(?:${pattern.source})`, pattern.flags));

/** Substitutions inside substitutions deeper than this are not read; such a line is refused. */
const MAX_NESTING = 24;

/** Stands for the output of another command inside a word: a name no path part can have. */
const PRODUCED = "\u0000";

export function isRisky(command: string): boolean {
  return judge(command, 0);
}

function judge(line: string, depth: number): boolean {
  if (depth > MAX_NESTING) return true;
  if (RISKY.some((pattern) => pattern.test(line))) return true;
  const found: Found = { commands: [], tooDeep: false };
  new LineReader(line, found, depth).read(false);
  return found.tooDeep || found.commands.some((command) => harmful(command, depth));
}

/** One word of a command as the shell passes it on. */
interface Word {
  /** Its text with quotes removed; after the home folder when `home` is set. */
  text: string;
  /** It starts with the home folder ("~", "~name", "$HOME" or "${HOME}"). */
  home: boolean;
  /** Part of it is the output of another command ("$(…)", backquotes, "<(…)"). */
  produced: boolean;
  /** It is a process substitution and nothing else: a file that reads another command's output. */
  process: boolean;
}

interface SimpleCommand {
  words: Word[];
  /** Its standard input is another command's output (after "|", or "< <(…)", or "<<< $(…)"). */
  fed: boolean;
}

interface Found {
  commands: SimpleCommand[];
  tooDeep: boolean;
}

const HOME_VARIABLE = /\$(?:\{HOME\}|HOME(?![A-Za-z0-9_]))/y;
const TILDE = /~[A-Za-z0-9._-]*/y;
const REDIRECTION = /&>>?|<<<|<<-?|<>|>>|>\||>&|<&|<|>/y;
const WORD_END = " \t\r\n;&|()<>";

/** Reads a command line into its simple commands, the ones inside substitutions included. */
class LineReader {
  private pos = 0;
  private words: Word[] = [];
  private word: Word | undefined;
  private fed = false;
  private redirect: "input" | "other" | undefined;

  constructor(
    private readonly text: string,
    private readonly found: Found,
    private readonly depth: number,
  ) {}

  /** Reads to the end of the text or, when `closing`, to the ")" that ends a substitution. */
  read(closing: boolean): void {
    if (this.depth > MAX_NESTING) {
      this.found.tooDeep = true;
      this.pos = this.text.length;
      return;
    }
    const text = this.text;
    let groups = 0;
    while (this.pos < text.length) {
      const char = text.charAt(this.pos);
      const next = text.charAt(this.pos + 1);
      if (char === " " || char === "\t" || char === "\r") {
        this.endWord();
        this.pos += 1;
      } else if (char === "\n" || char === ";") {
        this.endCommand(false);
        this.pos += 1;
      } else if (char === "#" && this.word === undefined) {
        const end = text.indexOf("\n", this.pos);
        this.pos = end < 0 ? text.length : end;
      } else if (char === "\\") {
        if (next !== "\n") this.add(next);
        this.pos += 2;
      } else if (char === "'") {
        this.singleQuoted();
      } else if (char === '"') {
        this.doubleQuoted();
      } else if (char === "`") {
        this.backquoted();
      } else if (char === "$") {
        this.dollar();
      } else if ((char === "<" || char === ">") && next === "(") {
        this.pos += 2;
        this.substitution(true);
      } else if (char === "<" || char === ">" || (char === "&" && next === ">")) {
        this.redirection();
      } else if (char === "&" || char === "|") {
        const doubled = next === char;
        const piped = char === "|" && !doubled;
        this.endCommand(piped);
        this.pos += doubled || (piped && next === "&") ? 2 : 1;
      } else if (char === "(") {
        // A group started right after a pipe reads the pipe too.
        groups += 1;
        this.endCommand(this.words.length === 0 && this.word === undefined && this.fed);
        this.pos += 1;
      } else if (char === ")") {
        this.pos += 1;
        if (closing && groups === 0) {
          this.endCommand(false);
          return;
        }
        groups = Math.max(0, groups - 1);
        this.endCommand(false);
      } else if (char === "~" && this.word === undefined) {
        this.tilde();
      } else {
        this.add(char);
        this.pos += 1;
      }
    }
    this.endCommand(false);
  }

  private current(): Word {
    this.word ??= { text: "", home: false, produced: false, process: false };
    return this.word;
  }

  private add(text: string): void {
    const word = this.current();
    word.text += text;
    word.process = false;
  }

  private endWord(): void {
    const word = this.word;
    if (word === undefined) return;
    this.word = undefined;
    if (this.redirect === undefined) this.words.push(word);
    else if (this.redirect === "input" && word.produced) this.fed = true;
    this.redirect = undefined;
  }

  private endCommand(piped: boolean): void {
    this.endWord();
    this.redirect = undefined;
    if (this.words.length > 0) this.found.commands.push({ words: this.words, fed: this.fed });
    this.words = [];
    this.fed = piped;
  }

  private singleQuoted(): void {
    const end = this.text.indexOf("'", this.pos + 1);
    const stop = end < 0 ? this.text.length : end;
    this.current();
    this.add(this.text.slice(this.pos + 1, stop));
    this.pos = stop + 1;
  }

  private doubleQuoted(): void {
    this.current();
    this.pos += 1;
    while (this.pos < this.text.length) {
      const char = this.text.charAt(this.pos);
      const next = this.text.charAt(this.pos + 1);
      if (char === '"') {
        this.pos += 1;
        return;
      }
      if (char === "\\" && next !== "" && '$`"\\\n'.includes(next)) {
        if (next !== "\n") this.add(next);
        this.pos += 2;
      } else if (char === "$") {
        this.dollar();
      } else if (char === "`") {
        this.backquoted();
      } else {
        this.add(char);
        this.pos += 1;
      }
    }
  }

  private dollar(): void {
    if (this.text.charAt(this.pos + 1) === "(") {
      this.pos += 2;
      this.substitution(false);
      return;
    }
    HOME_VARIABLE.lastIndex = this.pos;
    const home = HOME_VARIABLE.exec(this.text);
    if (home === null) {
      this.add("$");
      this.pos += 1;
      return;
    }
    const word = this.word;
    if (word === undefined || (word.text === "" && !word.home && !word.produced)) this.current().home = true;
    else this.add(home[0]);
    this.pos += home[0].length;
  }

  private tilde(): void {
    TILDE.lastIndex = this.pos;
    const tilde = TILDE.exec(this.text)?.[0] ?? "~";
    const after = this.text.charAt(this.pos + tilde.length);
    if (after === "" || after === "/" || WORD_END.includes(after)) this.current().home = true;
    else this.add(tilde);
    this.pos += tilde.length;
  }

  private produced(process: boolean): void {
    const word = this.current();
    const alone = word.text === "" && !word.home && !word.produced;
    word.text += PRODUCED;
    word.produced = true;
    word.process = process && alone;
  }

  /** "$(…)" or, with `process`, "<(…)" and ">(…)", from just after the opening parenthesis. */
  private substitution(process: boolean): void {
    this.produced(process);
    const inner = new LineReader(this.text, this.found, this.depth + 1);
    inner.pos = this.pos;
    inner.read(true);
    this.pos = inner.pos;
  }

  private backquoted(): void {
    let inner = "";
    this.pos += 1;
    while (this.pos < this.text.length && this.text.charAt(this.pos) !== "`") {
      const char = this.text.charAt(this.pos);
      const next = this.text.charAt(this.pos + 1);
      if (char === "\\" && next !== "" && "`\\$".includes(next)) {
        inner += next;
        this.pos += 2;
      } else {
        inner += char;
        this.pos += 1;
      }
    }
    this.pos += 1;
    this.produced(false);
    new LineReader(inner, this.found, this.depth + 1).read(false);
  }

  private redirection(): void {
    // A number right before the operator names a stream; it is no word of the command.
    const word = this.word;
    if (word !== undefined && /^\d+$/.test(word.text) && !word.home && !word.produced) this.word = undefined;
    else this.endWord();
    REDIRECTION.lastIndex = this.pos;
    const operator = REDIRECTION.exec(this.text)?.[0] ?? this.text.charAt(this.pos);
    this.redirect = operator === "<" || operator === "<<<" || operator === "<>" ? "input" : "other";
    this.pos += operator.length;
  }
}

/** The word as a path or a plain word, with the home folder written "~". */
function shown(word: Word): string {
  return (word.home ? "~" : "") + word.text;
}

function isOption(word: Word): boolean {
  return !word.home && word.text.length > 1 && word.text.startsWith("-");
}

/** Whether a long option is `name`, or the start of it that the program accepts for it. */
function longOption(text: string, name: string, shortest = 1): boolean {
  const given = text.slice(2).split("=")[0] ?? "";
  return given.length >= shortest && name.startsWith(given);
}

// Words that come before the program a simple command runs: shell keywords, and programs that run
// the rest of the line as another program.
const PREFIXES = new Set([
  "{",
  "!",
  "if",
  "then",
  "else",
  "elif",
  "do",
  "while",
  "until",
  "time",
  "exec",
  "command",
  "builtin",
  "nohup",
  "env",
  "nice",
  "xargs",
  "timeout",
  "stdbuf",
]);
const ASSIGNMENT = /^[A-Za-z_][A-Za-z0-9_]*=/;
const WRAPPER_VALUE = /^[+-]?\d+(\.\d+)?[smhd]?$/;

/** The program a simple command runs, by the last part of its path, and the words it gets. */
function programOf(words: readonly Word[]): { name: string; args: Word[] } | undefined {
  let index = 0;
  let wrapped = false;
  while (index < words.length) {
    const word = words[index] as Word;
    const skipped =
      !word.home &&
      (ASSIGNMENT.test(word.text) ||
        PREFIXES.has(word.text) ||
        (wrapped && (word.text.startsWith("-") || WRAPPER_VALUE.test(word.text))));
    if (!skipped) break;
    wrapped ||= PREFIXES.has(word.text);
    index += 1;
  }
  const program = words[index];
  if (program === undefined) return undefined;
  const name = (program.text.split("/").at(-1) ?? "").toLowerCase();
  return { name, args: words.slice(index + 1) };
}

function harmful(command: SimpleCommand, depth: number): boolean {
  const program = programOf(command.words);
  if (program === undefined) return false;
  const { name, args } = program;
  const line = [name, ...args.map(shown)].join(" ");
  if (AT_START.some((pattern) => pattern.test(line))) return true;
  if (name === "rm") return removesTooMuch(args);
  if (name === "chmod") return opensToAll(args);
  if (name === "git") return gitRewrites(args);
  if (name === "eval") return args.some((word) => word.produced) || judge(args.map(shown).join(" "), depth + 1);
  if (name === "source" || name === ".") return readsUnseenScript(args, command.fed);
  const interpreter = interpreterOf(name);
  return interpreter !== undefined && runsUnseenCode(interpreter, args, command.fed, depth);
}

/** Where a path leads: from which folder, the parts left after "." and "..", and whether it climbs above its folder. */
function resolve(word: Word): { from: "root" | "home" | "here"; parts: string[]; above: boolean } {
  const from = word.home ? "home" : word.text.startsWith("/") ? "root" : "here";
  const parts: string[] = [];
  let above = false;
  for (const part of word.text.split("/")) {
    if (part === "" || part === ".") continue;
    if (part !== "..") parts.push(part);
    else if (parts.length > 0) parts.pop();
    else if (from !== "root") above = true;
  }
  return { from, parts, above };
}

const WILDCARD = /^[.*?]*[*?][.*?]*$/;

/** The root, the home folder, the working folder or everything in one of them, or a path above the home or working folder. */
function sweeping(word: Word): boolean {
  const { parts, above } = resolve(word);
  return above || parts.every((part) => WILDCARD.test(part));
}

function removesTooMuch(args: readonly Word[]): boolean {
  let forceful = false;
  let options = true;
  const targets: Word[] = [];
  for (const word of args) {
    if (options && !word.home && word.text === "--") {
      options = false;
    } else if (options && isOption(word)) {
      const text = word.text;
      const long = text.startsWith("--");
      if (long ? longOption(text, "recursive") || longOption(text, "force") : /[rf]/i.test(text)) forceful = true;
    } else {
      targets.push(word);
    }
  }
  return forceful && targets.some(sweeping);
}

const OPEN_MODE = /^(0*777|(a|ugo)[+=]rwx)$/i;

function opensToAll(args: readonly Word[]): boolean {
  const mode = args.findIndex((word) => !word.home && OPEN_MODE.test(word.text));
  if (mode < 0) return false;
  return args.some((word, index) => {
    if (index === mode || isOption(word)) return false;
    const { from, above } = resolve(word);
    return from !== "here" || above;
  });
}

// Options git takes before its command that are followed by a value of their own.
const GIT_VALUED = new Set(["-C", "-c", "--git-dir", "--work-tree", "--namespace", "--config-env", "--super-prefix"]);

function gitRewrites(args: readonly Word[]): boolean {
  let index = 0;
  while (index < args.length && isOption(args[index] as Word)) {
    index += GIT_VALUED.has((args[index] as Word).text) ? 2 : 1;
  }
  const rest = args.slice(index);
  const [command, ...more] = rest;
  if (command === undefined) return false;
  if (AT_START.some((pattern) => pattern.test(["git", ...rest.map(shown)].join(" ")))) return true;
  const options = more.filter(isOption).map((word) => word.text);
  switch (command.text.toLowerCase()) {
    case "reset":
      return options.some((text) => text.startsWith("--") && longOption(text, "hard", 2));
    case "clean":
      return options.some((text) => (text.startsWith("--") ? longOption(text, "force") : /f/i.test(text)));
    case "checkout":
      return more.some((word) => {
        if (isOption(word)) return false;
        const { from, parts, above } = resolve(word);
        return from === "here" && !above && parts.length === 0;
      });
    default:
      return false;
  }
}

/** How an interpreter's options are read, to find where its program comes from. */
interface Interpreter {
  /** Letters whose option gives the program as text (the shells': the first word that is no option). */
  program: string;
  /** Letters whose option reads the program from standard input. */
  input: string;
  /** Letters whose option runs a program found elsewhere (a module). */
  elsewhere: string;
  /** Letters whose option takes a value that is not the program. */
  valued: string;
  longProgram: readonly string[];
  longValued: readonly string[];
  shell: boolean;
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
const INTERPRETERS: Readonly<Record<string, Interpreter>> = {
  sh: SHELL,
  bash: SHELL,
  zsh: SHELL,
  dash: SHELL,
  perl: { ...PYTHON, program: "eE", elsewhere: "", valued: "" },
  ruby: { ...PYTHON, program: "e", elsewhere: "", valued: "ICr" },
  node: {
    ...PYTHON,
    program: "ep",
    elsewhere: "",
    valued: "r",
    longProgram: ["eval", "print"],
    longValued: ["require", "import", "loader"],
  },
};

function interpreterOf(name: string): Interpreter | undefined {
  if (/^python[0-9.]*$/.test(name)) return PYTHON;
  return Object.hasOwn(INTERPRETERS, name) ? INTERPRETERS[name] : undefined;
}

const INPUT_PATHS = new Set(["-", "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"]);

type Source = { from: "input" | "elsewhere" } | { from: "text" | "file"; word: Word };

/** Where an interpreter given these words takes its program from. */
function sourceOf(spec: Interpreter, args: readonly Word[]): Source {
  let programOperand = false;
  for (let index = 0; index < args.length; index += 1) {
    const word = args[index] as Word;
    const text = word.text;
    if (!word.home && text === "--") {
      const operand = args[index + 1];
      if (operand === undefined) break;
      return programOperand ? { from: "text", word: operand } : { from: "file", word: operand };
    }
    if (isOption(word) && text.startsWith("--")) {
      const name = text.slice(2).split("=")[0] ?? "";
      const inline = text.includes("=");
      if (spec.longProgram.includes(name)) {
        const value = inline ? { ...word, text: text.slice(text.indexOf("=") + 1) } : args[index + 1];
        return value === undefined ? { from: "elsewhere" } : { from: "text", word: value };
      }
      if (spec.longValued.includes(name) && !inline) index += 1;
      continue;
    }
    if (isOption(word) || (spec.shell && !word.home && text.length > 1 && text.startsWith("+"))) {
      for (let at = 1; at < text.length; at += 1) {
        const letter = text.charAt(at);
        if (spec.input.includes(letter)) return { from: "input" };
        if (spec.elsewhere.includes(letter)) return { from: "elsewhere" };
        if (spec.program.includes(letter)) {
          if (spec.shell) {
            programOperand = true;
            continue;
          }
          const rest = text.slice(at + 1);
          const value = rest !== "" ? { ...word, text: rest } : args[index + 1];
          return value === undefined ? { from: "elsewhere" } : { from: "text", word: value };
        }
        if (spec.valued.includes(letter)) {
          if (at === text.length - 1) index += 1;
          break;
        }
      }
      continue;
    }
    if (programOperand) return { from: "text", word };
    if (!word.home && INPUT_PATHS.has(text)) return { from: "input" };
    return { from: "file", word };
  }
  return programOperand ? { from: "elsewhere" } : { from: "input" };
}

/** Code that no one has seen: another command's output run as a program, or a shell line that is harmful itself. */
function runsUnseenCode(spec: Interpreter, args: readonly Word[], fed: boolean, depth: number): boolean {
  const source = sourceOf(spec, args);
  switch (source.from) {
    case "input":
      return fed;
    case "text":
      return source.word.produced || (spec.shell && judge(shown(source.word), depth + 1));
    case "file":
      return source.word.process;
    default:
      return false;
  }
}

function readsUnseenScript(args: readonly Word[], fed: boolean): boolean {
  const script = args[0];
  if (script === undefined) return false;
  return script.process || (fed && !script.home && INPUT_PATHS.has(script.text));
}

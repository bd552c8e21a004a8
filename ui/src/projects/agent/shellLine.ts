// Reads a shell command line the way the shell will: into simple commands, split at its operators,
// with the commands inside substitutions, quotes removed, and each word kept as the pieces it is
// made of (plain text, the home folder, a variable, another command's output), so that the rule
// that judges commands can work out what a word will be once the shell has expanded it. Here
// documents and here strings are read as the text a command gets on its standard input.

/** One piece of a word. */
export type Segment =
  | { kind: "text"; text: string }
  /** "~", "~name", "$HOME" or "${HOME…}". */
  | { kind: "home" }
  /** "$NAME" or "${NAME}"; `fallback` is the word given after ":-", "-", ":=" or "=". */
  | { kind: "variable"; name: string; fallback?: Word }
  /** "$(…)", backquotes, "<(…)" or ">(…)": what the commands inside print. */
  | { kind: "output"; commands: SimpleCommand[] };

export interface Word {
  segments: Segment[];
  /** It is a process substitution and nothing else: a file that reads another command's output. */
  process: boolean;
  /** Some of it was quoted. */
  quoted: boolean;
}

export interface SimpleCommand {
  words: Word[];
  /** Its standard input is another command's output (after "|", or "< <(…)", or "<<< $(…)"). */
  fed: boolean;
  /** The command before the "|" that feeds it. */
  upstream?: SimpleCommand;
  /** Text it reads on its standard input from a here document or a here string. */
  input?: Word;
  /** Files it reads its standard input from ("< file"). */
  reads: Word[];
  /** Files its output goes to ("> file", ">> file"). */
  writes: Word[];
  /** It runs in a subshell (a group in parentheses, a substitution): what it sets is lost after it. */
  grouped: boolean;
}

export interface Found {
  /** Every simple command, those inside substitutions included. */
  commands: SimpleCommand[];
  /** The commands of the text itself, not those inside its substitutions: what its output is made of. */
  top: SimpleCommand[];
  tooDeep: boolean;
}

/** Substitutions inside substitutions deeper than this are not read; such a line is refused. */
export const MAX_NESTING = 24;

const NAME = /[A-Za-z_][A-Za-z0-9_]*|[0-9@*#?$!-]/y;
const TILDE = /~[A-Za-z0-9._+-]*/y;
const REDIRECTION = /&>>?|<<<|<<-?|<>|>>|>\||>&|<&|<|>/y;
const WORD_END = " \t\r\n;&|()<>";
const FALLBACK = /^(:?[-=])/;
const ESCAPES: Readonly<Record<string, string>> = { n: "\n", t: "\t", r: "\r", e: "\u001b", a: "\u0007" };

interface HereDocument {
  delimiter: string;
  quoted: boolean;
  strip: boolean;
  command?: SimpleCommand;
}

export function readLine(text: string, depth: number, nested = false): Found {
  const found: Found = { commands: [], top: [], tooDeep: false };
  const reader = new LineReader(text, found, depth, nested);
  reader.read(false);
  found.top = reader.own;
  return found;
}

export function emptyWord(): Word {
  return { segments: [], process: false, quoted: false };
}

export function textWord(text: string): Word {
  return { segments: [{ kind: "text", text }], process: false, quoted: false };
}

/** Reads one command line into simple commands, the ones inside substitutions included. */
class LineReader {
  pos = 0;
  /** The commands this reader ended itself. */
  readonly own: SimpleCommand[] = [];
  private words: Word[] = [];
  private word: Word | undefined;
  private fed = false;
  private upstream: SimpleCommand | undefined;
  private input: Word | undefined;
  private reads: Word[] = [];
  private writes: Word[] = [];
  private redirect: string | undefined;
  private hereDocuments: HereDocument[] = [];
  private waiting: HereDocument[] = [];
  private groups = 0;

  constructor(
    private readonly text: string,
    private readonly found: Found,
    private readonly depth: number,
    private readonly nested = false,
  ) {}

  /** Reads to the end of the text or, when `closing`, to the ")" that ends a substitution. */
  read(closing: boolean): void {
    if (this.depth > MAX_NESTING) {
      this.found.tooDeep = true;
      this.pos = this.text.length;
      return;
    }
    const outer = this.groups;
    while (this.pos < this.text.length) {
      const char = this.text.charAt(this.pos);
      if (char === ")") {
        this.pos += 1;
        if (closing && this.groups === outer) {
          this.endCommand(false);
          return;
        }
        this.endCommand(false);
        this.groups = Math.max(0, this.groups - 1);
      } else if (char === "(" && this.text.charAt(this.pos + 1) === "(" && this.word === undefined) {
        this.arithmetic();
      } else if (char === "(") {
        // A group started right after a pipe reads the pipe too; inside a word ("f()") it is text.
        if (this.word === undefined) this.endCommand(this.words.length === 0 && this.fed);
        else this.add(char);
        this.groups += 1;
        this.pos += 1;
      } else {
        this.step(char, this.text.charAt(this.pos + 1));
      }
    }
    this.endCommand(false);
  }

  private step(char: string, next: string): void {
    if (char === " " || char === "\t" || char === "\r") {
      this.endWord();
      this.pos += 1;
    } else if (char === "\n" || char === ";") {
      this.endCommand(false);
      this.pos += 1;
      if (char === "\n") this.hereDocumentBodies();
    } else if (char === "#" && this.word === undefined) {
      const end = this.text.indexOf("\n", this.pos);
      this.pos = end < 0 ? this.text.length : end;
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
      this.dollar(false);
    } else if ((char === "<" || char === ">") && next === "(") {
      this.pos += 2;
      this.substitution(true, char === ">");
    } else if (char === "<" || char === ">" || (char === "&" && next === ">")) {
      this.redirection();
    } else if (char === "&" || char === "|") {
      const doubled = next === char;
      const piped = char === "|" && !doubled;
      this.endCommand(piped);
      this.pos += doubled || (piped && next === "&") ? 2 : 1;
    } else if (char === "~" && this.word === undefined) {
      this.tilde();
    } else {
      this.add(char);
      this.pos += 1;
    }
  }

  private current(): Word {
    this.word ??= emptyWord();
    return this.word;
  }

  private push(segment: Segment): void {
    const word = this.current();
    word.segments.push(segment);
    word.process = false;
  }

  private add(text: string): void {
    const word = this.current();
    const last = word.segments.at(-1);
    if (last?.kind === "text") last.text += text;
    else word.segments.push({ kind: "text", text });
    word.process = false;
  }

  private endWord(): void {
    const word = this.word;
    if (word === undefined) return;
    this.word = undefined;
    const redirect = this.redirect;
    this.redirect = undefined;
    if (redirect === undefined) {
      this.words.push(word);
    } else if (redirect === "<<" || redirect === "<<-") {
      const document: HereDocument = { delimiter: plainText(word), quoted: word.quoted, strip: redirect === "<<-" };
      this.hereDocuments.push(document);
    } else if (redirect === "<<<") {
      this.input = word;
      if (hasOutput(word)) this.fed = true;
    } else if (redirect === "<" || redirect === "<>") {
      this.reads.push(word);
      if (hasOutput(word)) this.fed = true;
    } else if (redirect.includes(">") && !(isPlain(word) && /^[0-9-]*$/.test(plainText(word)))) {
      // A file descriptor ("2>&1", ">&-") is no file; a variable or output ("> $f") is one.
      this.writes.push(word);
    }
  }

  private endCommand(piped: boolean): void {
    this.endWord();
    this.redirect = undefined;
    let command: SimpleCommand | undefined;
    const redirects = this.writes.length > 0 || this.reads.length > 0 || this.hereDocuments.length > 0;
    if (this.words.length > 0 || redirects) {
      const grouped = this.nested || this.groups > 0;
      command = { words: this.words, fed: this.fed, reads: this.reads, writes: this.writes, grouped };
      if (this.fed && this.upstream !== undefined) command.upstream = this.upstream;
      if (this.input !== undefined) command.input = this.input;
      this.found.commands.push(command);
      this.own.push(command);
    }
    for (const document of this.hereDocuments) {
      if (command !== undefined) document.command = command;
      this.waiting.push(document);
    }
    this.hereDocuments = [];
    this.words = [];
    this.reads = [];
    this.writes = [];
    this.input = undefined;
    this.fed = piped;
    this.upstream = piped ? command : undefined;
  }

  /** After a line end: the bodies of the here documents the line opened, up to their delimiters. */
  private hereDocumentBodies(): void {
    for (const document of this.waiting) {
      const lines: string[] = [];
      while (this.pos < this.text.length) {
        const end = this.text.indexOf("\n", this.pos);
        const stop = end < 0 ? this.text.length : end;
        let line = this.text.slice(this.pos, stop);
        this.pos = stop + 1;
        if (document.strip) line = line.replace(/^\t+/, "");
        if (line === document.delimiter) break;
        lines.push(line);
      }
      const body = `${lines.join("\n")}\n`;
      const target = document.command;
      if (target === undefined) continue;
      target.input = document.quoted ? textWord(body) : this.expanded(body);
    }
    this.waiting = [];
  }

  /** A here document's text with its substitutions and variables read, as the shell expands it. */
  private expanded(body: string): Word {
    const inner = new LineReader(body, this.found, this.depth + 1, true);
    inner.current().quoted = true;
    inner.doubleQuotedUntil(false);
    return inner.word ?? textWord(body);
  }

  private singleQuoted(): void {
    const end = this.text.indexOf("'", this.pos + 1);
    const stop = end < 0 ? this.text.length : end;
    this.current().quoted = true;
    this.add(this.text.slice(this.pos + 1, stop));
    this.pos = stop + 1;
  }

  private doubleQuoted(): void {
    this.current().quoted = true;
    this.pos += 1;
    this.doubleQuotedUntil(true);
  }

  /** Reads text as the inside of double quotes, up to the closing quote when `quote` is set. */
  private doubleQuotedUntil(quote: boolean): void {
    while (this.pos < this.text.length) {
      const char = this.text.charAt(this.pos);
      const next = this.text.charAt(this.pos + 1);
      if (char === '"' && quote) {
        this.pos += 1;
        return;
      }
      if (char === "\\" && next !== "" && (quote ? '$`"\\\n' : "$`\\\n").includes(next)) {
        if (next !== "\n") this.add(next);
        this.pos += 2;
      } else if (char === "$") {
        this.dollar(true);
      } else if (char === "`") {
        this.backquoted();
      } else {
        this.add(char);
        this.pos += 1;
      }
    }
  }

  private dollar(quoted: boolean): void {
    const next = this.text.charAt(this.pos + 1);
    if (next === "(" && this.text.charAt(this.pos + 2) === "(") {
      this.pos += 1;
      this.arithmetic();
      this.add("0");
    } else if (next === "(") {
      this.pos += 2;
      this.substitution(false);
    } else if (next === "{") {
      this.braced(quoted);
    } else if (next === "'" && !quoted) {
      this.ansiQuoted();
    } else if (next === '"' && !quoted) {
      this.pos += 1;
    } else if (/^env:[A-Za-z_]/.test(this.text.slice(this.pos + 1, this.pos + 6))) {
      // PowerShell's "$env:NAME".
      NAME.lastIndex = this.pos + 5;
      const name = NAME.exec(this.text)?.[0] ?? "";
      this.pos += 5 + name.length;
      this.variable(name, undefined, true);
    } else {
      NAME.lastIndex = this.pos + 1;
      const name = NAME.exec(this.text)?.[0];
      if (name === undefined) {
        this.add("$");
        this.pos += 1;
        return;
      }
      this.pos += 1 + name.length;
      this.variable(name, undefined, quoted);
    }
  }

  private variable(name: string, fallback: Word | undefined, quoted: boolean): void {
    // Unquoted, the field separator splits the word where it stands.
    if (name === "IFS" && !quoted) {
      this.endWord();
      return;
    }
    if (name === "HOME") this.push({ kind: "home" });
    else this.push(fallback === undefined ? { kind: "variable", name } : { kind: "variable", name, fallback });
  }

  /** "${…}": the name, and a fallback word when one is given. */
  private braced(quoted: boolean): void {
    let depth = 0;
    let at = this.pos + 2;
    for (; at < this.text.length; at += 1) {
      const char = this.text.charAt(at);
      if (char === "{") depth += 1;
      else if (char === "}" && depth-- === 0) break;
    }
    const inside = this.text.slice(this.pos + 2, at);
    this.pos = at + 1;
    const name = /^[!#]?([A-Za-z_][A-Za-z0-9_]*|[0-9@*#?$!-])/.exec(inside);
    if (name === null || inside.startsWith("#")) {
      this.push({ kind: "variable", name: "" });
      return;
    }
    const rest = inside.slice(name[0].length);
    const operator = FALLBACK.exec(rest)?.[0];
    let fallback: Word | undefined;
    if (operator !== undefined) {
      const words = readLine(rest.slice(operator.length), this.depth + 1, true);
      fallback = words.commands[0]?.words[0] ?? emptyWord();
      this.found.commands.push(...words.commands);
    } else if (rest !== "") {
      // Any other operator ("${x:+…}", "${x/…/…}", "${x#…}", "${a[…]}") runs the substitutions in it too.
      this.expanded(rest);
    }
    // "${!NAME}" names the variable whose name NAME holds.
    this.variable(`${inside.startsWith("!") ? "!" : ""}${name[1] ?? ""}`, fallback, quoted || rest !== "");
  }

  /**
   * "((…))" or, after a "$", "$((…))": arithmetic, where "<<" shifts bits rather than opening a
   * here document. Only the substitutions inside it run commands.
   */
  private arithmetic(): void {
    let depth = 0;
    let at = this.pos;
    for (; at < this.text.length; at += 1) {
      const char = this.text.charAt(at);
      if (char === "(") depth += 1;
      else if (char === ")" && --depth === 0) break;
    }
    const inside = this.text.slice(this.pos + 2, Math.max(this.pos + 2, at - 1));
    this.pos = at + 1;
    this.expanded(inside);
  }

  /** "$'…'", with its backslash escapes decoded. */
  private ansiQuoted(): void {
    let end = this.pos + 2;
    while (end < this.text.length && this.text.charAt(end) !== "'") end += this.text.charAt(end) === "\\" ? 2 : 1;
    const text = decodeEscapes(this.text.slice(this.pos + 2, Math.min(end, this.text.length)));
    this.pos = end + 1;
    this.current().quoted = true;
    this.add(text);
  }

  private tilde(): void {
    TILDE.lastIndex = this.pos;
    const tilde = TILDE.exec(this.text)?.[0] ?? "~";
    const after = this.text.charAt(this.pos + tilde.length);
    if (after === "" || after === "/" || after === "$" || WORD_END.includes(after)) {
      this.push({ kind: "home" });
      // "~$USER" names the home folder of whoever the variable names.
      if (after === "$") {
        NAME.lastIndex = this.pos + tilde.length + 1;
        this.pos += 1 + (NAME.exec(this.text)?.[0].length ?? 0);
      }
    } else {
      this.add(tilde);
    }
    this.pos += tilde.length;
  }

  /** "$(…)" or, with `process`, "<(…)" and ">(…)", from just after the opening parenthesis. */
  private substitution(process: boolean, writtenTo = false): void {
    const alone = this.word === undefined || this.word.segments.length === 0;
    const inner: Found = { commands: [], top: [], tooDeep: false };
    const reader = new LineReader(this.text, inner, this.depth + 1, true);
    reader.pos = this.pos;
    // The first command inside ">(…)" reads what the outer command writes there.
    reader.fed = writtenTo;
    reader.read(true);
    this.pos = reader.pos;
    inner.top = reader.own;
    this.taken(inner, process && alone);
  }

  private taken(inner: Found, process: boolean): void {
    this.found.commands.push(...inner.commands);
    this.found.tooDeep ||= inner.tooDeep;
    this.push({ kind: "output", commands: inner.top });
    this.current().process = process;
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
    this.taken(readLine(inner, this.depth + 1, true), false);
  }

  private redirection(): void {
    // A number right before the operator names a stream; it is no word of the command.
    const word = this.word;
    if (word !== undefined && /^\d+$/.test(plainText(word)) && !word.quoted) this.word = undefined;
    else this.endWord();
    REDIRECTION.lastIndex = this.pos;
    const operator = REDIRECTION.exec(this.text)?.[0] ?? this.text.charAt(this.pos);
    this.redirect = operator;
    this.pos += operator.length;
  }
}

/** Text with its backslash escapes ("\\x72", "\\162", "\\n") turned into the characters they stand for. */
export function decodeEscapes(text: string): string {
  return text.replace(/\\(x[0-9a-fA-F]{1,2}|u[0-9a-fA-F]{1,4}|[0-7]{1,3}|.)/gs, (_match, code: string) => {
    if (/^[xu]/.test(code) && code.length > 1) return String.fromCodePoint(parseInt(code.slice(1), 16));
    if (/^[0-7]+$/.test(code)) return String.fromCodePoint(parseInt(code, 8));
    return ESCAPES[code] ?? code;
  });
}

/** The word's text when it is plain text; other pieces are left out. */
export function plainText(word: Word): string {
  const [only] = word.segments;
  if (word.segments.length === 1 && only?.kind === "text") return only.text;
  return word.segments.map((segment) => (segment.kind === "text" ? segment.text : "")).join("");
}

export function isPlain(word: Word): boolean {
  return word.segments.every((segment) => segment.kind === "text");
}

export function hasOutput(word: Word): boolean {
  return word.segments.some((segment) => segment.kind === "output");
}

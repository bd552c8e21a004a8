// The rule that keeps commands whose harm no change review can show or take back (removing the
// home folder, running downloaded code, publishing, admin rights) from running here. A line is read
// as the shell will run it and each simple command is judged once, by its program and the words it
// gets: split at its operators, with the commands inside substitutions, quotes removed, the home
// folder expanded however it is named, variables, function parameters, loop input, files and the
// working folder followed from where the line sets them, wrappers ("env", "nice", "timeout",
// "busybox"…) skipped, and programs named by their last path part. Words that only name a harm (an
// option's value, a message, a script's name) are no harm. A program that cannot be known before
// the line runs is judged once, by the harms its words name; the commands that find, xargs, trap
// and interpreters will run are judged as well, and so is a script that the line writes and then
// runs. Downloaded bytes may reach only programs known to leave them unrun (filters, decoders,
// unpackers, writers of files that are not run, interpreters whose program evaluates nothing it
// reads). Only the fork bomb is matched on the line as written, and a line the reader gives up on is
// refused.
import { type Judge, codeHarms, leavesInputUnrun, runsHarm } from "./riskyCode";
import { valuedOption } from "./riskyLater";
import { FORK_BOMBS, isDevice, programHarms, ruleHarms, wordsNameHarm } from "./riskyPrograms";
import {
  MAX_NESTING,
  type SimpleCommand,
  type Word,
  emptyWord,
  isPlain,
  plainText,
  readLine,
  textWord,
} from "./shellLine";
import {
  DOWNLOADERS,
  type Scope,
  UNKNOWN,
  UNSEEN,
  type Value,
  WORKING_CHANGES,
  expandedWords,
  fetches,
  fileKey,
  fileValues,
  homeWord,
  isOption,
  names,
  newScope,
  operands,
  outputNames,
  placeOf,
  programName,
  shown,
  textValues,
  valuesOf,
} from "./shellValues";

export const RISKY_TEXT =
  "This command can delete or change things beyond a reviewable change (or publish, or needs admin rights), so it isn't run here. Tell the user what it would do; they can run it themselves.";

export function isRisky(command: string): boolean {
  const scripts: Scripts = {
    run: [],
    downloads: new Set(),
    unpacked: false,
    runsUnpacked: false,
    functions: new Map(),
    calls: 0,
  };
  const judge = new LineJudge(newScope(), 0, scripts);
  return judge.judgeLine(command) || judge.scriptsHarm();
}

/** What the line does that matters once all of it is read: the scripts it runs, downloads and functions. */
interface Scripts {
  run: string[];
  /** Files saved from a download. */
  downloads: Set<string>;
  /** A downloaded archive was unpacked, and then something it may hold was run. */
  unpacked: boolean;
  runsUnpacked: boolean;
  /** Functions the line defines: their bodies, run with the words of each call. */
  functions: Map<string, SimpleCommand[]>;
  calls: number;
}

/** Calls of the line's own functions followed in one line, at most. */
const MAX_CALLS = 64;

interface Wrapper {
  /** Options followed by a value of their own. */
  valued?: readonly string[];
  /** Words after the options that come before the program (a time limit, a lock file). */
  operands?: number;
  /** Options whose value is a command line the shell runs. */
  lines?: readonly string[];
  /** It runs no program of its own words, only the command lines of its options. */
  linesOnly?: boolean;
  /** Options with which it only looks a program up ("command -v sudo"). */
  looksUp?: readonly string[];
}

// Programs that run the rest of their words as another program.
const WRAPPERS: Readonly<Record<string, Wrapper>> = {
  // Those with no options or words of their own to skip.
  ...Object.fromEntries(
    names(
      "builtin nohup setsid unbuffer fakeroot eatmydata nocache busybox toybox dbus-run-session bunx corepack pnpx valgrind firejail prlimit systemd-cat dbus-launch ssh-agent linux32 linux64",
    ).map((name) => [name, {}]),
  ),
  time: { valued: ["-f", "-o", "--format", "--output"] },
  exec: { valued: ["-a"] },
  command: { looksUp: ["-v", "-V"] },
  env: { valued: ["-u", "--unset", "-C", "--chdir"], lines: ["-S", "--split-string"] },
  nice: { valued: ["-n", "--adjustment"] },
  timeout: { valued: ["-s", "--signal", "-k", "--kill-after"], operands: 1 },
  stdbuf: { valued: ["-i", "-o", "-e"] },
  ionice: { valued: ["-c", "-n", "-p", "-P", "-u", "--class", "--classdata"] },
  chrt: { operands: 1 },
  taskset: { operands: 1 },
  flock: { valued: ["-w", "--timeout", "-E", "--conflict-exit-code"], operands: 1, lines: ["-c", "--command"] },
  chroot: { valued: ["--userspec", "--groups"], operands: 1 },
  faketime: { operands: 1 },
  watch: { valued: ["-n", "--interval"] },
  strace: { valued: ["-o", "-e", "-p", "-s", "-E", "-u", "-a", "-I", "-O", "-S", "-b", "-P", "-X"] },
  ltrace: { valued: ["-o", "-e", "-p", "-s", "-u", "-a", "-n", "-F", "-l", "-w", "-x"] },
  "xvfb-run": { valued: ["-n", "-s", "-e", "-f", "-p", "-w", "--server-num", "--server-args", "--error-file"] },
  "systemd-inhibit": { valued: ["--what", "--who", "--why", "--mode"] },
  caffeinate: { valued: ["-t", "-w"] },
  proxychains: { valued: ["-f"] },
  proxychains4: { valued: ["-f"] },
  torsocks: { valued: ["-u", "-p", "-a", "-P"] },
  npx: { valued: ["-p", "--package"], lines: ["-c", "--call"] },
  uvx: { valued: ["--from", "--with", "-p", "--python"] },
  sg: { operands: 1, lines: ["-c"] },
  screen: { valued: ["-S", "-c", "-t", "-p", "-X", "-h", "-T", "-e", "-Logfile"] },
  "systemd-run": {
    valued: names(
      "-u --unit -p --property --description --slice -E --setenv --uid --gid --working-directory -M",
      "--machine -H --host --on-calendar --on-active --on-boot --nice --service-type",
    ),
  },
  script: { lines: ["-c", "--command"], linesOnly: true },
  setarch: { operands: 1 },
  numactl: { valued: ["-C", "-N", "-m", "-p", "-i"] },
  unshare: { valued: ["-S", "-G", "-R", "-w", "--setuid", "--setgid", "--root", "--wd", "--map-user", "--map-group"] },
  // Tcl's and expect's word for running a program.
  spawn: {},
  // Tools that run a program with settings or files of their own.
  "cross-env": {},
  dotenv: { valued: ["-e", "-c", "-v"] },
  "env-cmd": { valued: ["-f", "--file", "-e", "--environments"] },
  entr: {},
  chronic: {},
  nodemon: { valued: ["-w", "--watch", "-e", "--ext", "-i", "--ignore", "-d", "--delay"], lines: ["-x", "--exec"] },
};
// Shell words that come before the program of a simple command.
const KEYWORDS = new Set(["{", "!", "if", "then", "else", "elif", "do", "while", "until", "coproc"]);
const ASSIGNMENT = /^[A-Za-z_][A-Za-z0-9_]*\+?=/;
const ARRAY = /^[A-Za-z_][A-Za-z0-9_]*\+?=\(/;

interface Program {
  program: Word;
  args: Word[];
  /** Command lines given to wrappers as option values ("env -S", "flock -c"). */
  lines: string[];
  /** The wrappers passed, each with the words after it. */
  wrappers: { name: string; args: Word[] }[];
}

/** The text a word starts with, before any variable or substitution in it. */
function leadingText(word: Word): string {
  const first = word.segments[0];
  return first?.kind === "text" ? first.text : "";
}

/** Short options run together whose last one takes a value ("screen -dmS name"). */
function clusterEndsValued(text: string, wrapper: Wrapper): boolean {
  return /^-[a-zA-Z]{2,}$/.test(text) && wrapper.valued?.includes(`-${text.slice(-1)}`) === true;
}

/** Short options run together whose last one takes a command line ("script -qc line"). */
function clusterEndsLine(text: string, wrapper: Wrapper): boolean {
  return /^-[a-zA-Z]{2,}$/.test(text) && wrapper.lines?.includes(`-${text.slice(-1)}`) === true;
}

/** Skips a wrapper's options and leading operands; the index of the word after them. */
function skipWrapper(words: readonly Word[], start: number, wrapper: Wrapper, lines: string[]): number {
  let index = start;
  while (index < words.length) {
    const word = words[index] as Word;
    const text = plainText(word);
    if (ASSIGNMENT.test(text)) {
      index += 1;
      continue;
    }
    // "env -" starts the program with an empty environment.
    if (!isOption(word) && text !== "-") break;
    index += 1;
    if (text === "--") break;
    const name = text.split("=")[0] ?? "";
    if (wrapper.lines?.includes(name) || clusterEndsLine(text, wrapper))
      lines.push(text.includes("=") ? text.slice(name.length + 1) : shown(words[index++] ?? emptyWord()));
    else if (wrapper.valued?.includes(text) || clusterEndsValued(text, wrapper)) index += 1;
  }
  index += wrapper.operands ?? 0;
  // A command line may also follow the operands ("flock file -c line").
  const after = words[index];
  if (after !== undefined && wrapper.lines?.includes(plainText(after))) {
    lines.push(shown(words[index + 1] ?? emptyWord()));
    return words.length;
  }
  return index;
}

/** The program a simple command runs and the words it gets, past keywords, assignments and wrappers. */
function programOf(words: readonly Word[]): Program | undefined {
  let index = 0;
  const lines: string[] = [];
  const wrappers: Program["wrappers"] = [];
  while (index < words.length) {
    const word = words[index] as Word;
    const text = plainText(word);
    // An assignment whose value is made of variables or outputs ("OUT=$DIR/$(date)") runs nothing.
    if (ASSIGNMENT.test(leadingText(word))) {
      index += 1;
      continue;
    }
    if (!isPlain(word)) break;
    // "coproc NAME { …": the coprocess's name comes before the group it runs.
    if (text === "coproc" && plainText(words[index + 2] ?? emptyWord()) === "{") {
      index += 3;
      continue;
    }
    if (KEYWORDS.has(text)) {
      index += 1;
      continue;
    }
    // "function name { …": the body's first command follows the name.
    if (text === "function") {
      index += 2;
      continue;
    }
    const name = programName(text);
    const wrapper = Object.hasOwn(WRAPPERS, name) ? WRAPPERS[name] : undefined;
    if (wrapper === undefined) break;
    if (words.slice(index + 1).some((each) => wrapper.looksUp?.includes(plainText(each)))) return undefined;
    wrappers.push({ name, args: words.slice(index + 1) });
    index = skipWrapper(words, index + 1, wrapper, lines);
    if (wrapper.linesOnly === true) index = words.length;
  }
  const program = words[index];
  if (program === undefined) {
    return lines.length > 0 || wrappers.length > 0 ? { program: emptyWord(), args: [], lines, wrappers } : undefined;
  }
  return { program, args: words.slice(index + 1), lines, wrappers };
}

// Files that git or a hook manager runs as scripts.
const HOOK = /(^|\/)(\.git\/hooks|\.husky|\.githooks)\/[^/]+$/;
// Files the shell or the desktop runs when a session or a shell starts.
const START_FILE =
  /^~\/(\.(bashrc|bash_profile|bash_login|bash_logout|profile|zshrc|zprofile|zshenv|zlogin|kshrc|mkshrc|cshrc|tcshrc|xprofile|xinitrc|xsession|xsessionrc)$|\.bashrc\.d\/|\.config\/(autostart|fish\/conf\.d|environment\.d|systemd\/user|plasma-workspace\/env)\/|\.config\/fish\/config\.fish$|\.ssh\/rc$)|^\/etc\/(profile|bash\.bashrc|environment|rc\.local)$|^\/etc\/(profile\.d|xdg\/autostart)\//;
// Variables whose value programs run as a command line.
const COMMAND_VARIABLES =
  /(PAGER|EDITOR|VISUAL|COMMAND|ASKPASS|EXTERNAL_DIFF|BROWSER|_SSH|^SHELL|_CMD|PROMPT_COMMAND|^LESSOPEN|^LESSCLOSE|^PS[0-4])$/;
// Programs whose output is the words they are given: what they write to a file is known.
const PRINTERS = new Set(["echo", "printf", "print"]);
// Programs that unpack archives.
const UNPACKERS = new Set(names("tar bsdtar gtar unzip 7z 7za unrar bunzip2 gunzip unxz"));
// Programs that copy or move a file: the copy holds what the file held.
const COPIERS = new Set(["cp", "mv", "install"]);
// Programs known to leave what they read on their input unrun: filters, viewers, decoders, unpackers,
// checksums, formatters, writers of files (judged by the files they write), and programs that only
// store or apply data ("docker load", "kubectl apply -f -", "git apply"). Downloaded bytes may reach
// no other program; xargs and parallel are judged by the commands they run with them, and
// interpreters by their program.
const LEAVES_UNRUN = new Set(
  names(
    "cat tac head tail grep egrep fgrep rg ag ack sort uniq wc cut tr sed gsed jq gojq jaq yq xq fx jless gron",
    "htmlq pup xmllint xmlstarlet xidel column less more most bat batcat nl fold fmt paste join comm diff cmp",
    "colordiff delta tee dd cp install sponge split csplit base64 base32 basenc xxd od hexdump strings file",
    "iconv dos2unix unix2dos pv gzip gunzip zcat bzip2 bunzip2 bzcat xz unxz xzcat zstd unzstd zstdcat lz4",
    "brotli tar bsdtar gtar cpio unzip 7z 7za sha1sum sha224sum sha256sum sha384sum sha512sum md5sum b2sum",
    "cksum shasum sum gpg gpgv openssl ssh-keygen xclip xsel pbcopy wl-copy clip mlr xsv qsv csvlook csvcut",
    "csvjson csvstat in2csv pandoc html2text envsubst numfmt rev expand unexpand tidy read true false",
    "sleep cd echo printf docker podman kubectl git patch convert magick identify ffmpeg ffprobe xargs parallel",
    "vim nvim view code json_pp lynx w3m funzip ssh gh aws gsutil gcloud az rclone glow mdcat",
    "prettier black ruff gofmt rustfmt clang-format shfmt yamllint jsonlint sqlite-utils",
  ),
);
// Programs that run a script file of the project.
const SCRIPT_RUNNERS = new Set(["tsx", "ts-node", "deno", "bun", "node"]);
// Bundlers and compilers: what they print is code built from the project's own files.
const BUILDERS = new Set(
  names("esbuild tsc babel swc rollup rolldown webpack parcel tsup ncc terser uglifyjs browserify coffee sucrase"),
);
// A download from this computer (a development server) brings no one else's code.
const LOOPBACK =
  /^(?:[a-z]+:\/\/)?(?:[^@/]*@)?(?:localhost|127(?:\.\d+){3}|0\.0\.0\.0|\[::1\])(?::\d+)?(?:[/?#]|$)|^:\d+/i;

/** A command that downloads from another computer. */
function downloadsFromAfar(command: SimpleCommand): boolean {
  const found = programOf(command.words);
  if (found === undefined || !DOWNLOADERS.has(programName(plainText(found.program)))) return false;
  const addresses = found.args.map(plainText).filter((text) => /^[a-z]+:\/\/|^localhost|^127\.|^:\d/i.test(text));
  return addresses.length === 0 || !addresses.every((text) => LOOPBACK.test(text));
}

type Source = (command: SimpleCommand) => boolean;
// What each command of the line is known to carry, by source: a long pipeline is walked once.
const carried = new Map<Source, WeakMap<SimpleCommand, boolean>>();

/** Whether the command, or one that feeds it through pipes, is a source. */
function carries(command: SimpleCommand | undefined, source: Source): boolean {
  let known = carried.get(source);
  if (known === undefined) {
    known = new WeakMap();
    carried.set(source, known);
  }
  if (command === undefined) return false;
  const answered = known.get(command);
  if (answered !== undefined) return answered;
  const chain: SimpleCommand[] = [];
  let answer = false;
  for (let each: SimpleCommand | undefined = command; each !== undefined; each = each.fed ? each.upstream : undefined) {
    const seen = known.get(each);
    if (seen !== undefined) {
      answer = seen;
      break;
    }
    chain.push(each);
    if (source(each)) {
      answer = true;
      break;
    }
  }
  // Every command walked carries the source when the first one that answers does.
  for (const each of chain) known.set(each, answer);
  return answer;
}

function fromOutputOf(word: Word, source: Source): boolean {
  return word.segments.some(
    (segment) => segment.kind === "output" && segment.commands.some((inner) => carries(inner, source)),
  );
}
const DECLARATIONS = new Set(["export", "declare", "local", "readonly", "typeset"]);

/** Judges the simple commands of one line, in order, following what earlier ones set. */
class LineJudge implements Judge {
  constructor(
    readonly scope: Scope,
    private readonly depth: number,
    private readonly scripts: Scripts,
  ) {}

  line(text: string): boolean {
    return new LineJudge(this.scope, this.depth + 1, this.scripts).judgeLine(text);
  }

  words(words: Word[], command: SimpleCommand): boolean {
    return this.wordsHarm(words, command);
  }

  runs(file: Word, unpacked = false): void {
    for (const value of valuesOf(file, this.scope)) this.scripts.run.push(fileKey(value));
    if (unpacked && this.scripts.unpacked) this.scripts.runsUnpacked = true;
  }

  writes(texts: string[]): void {
    this.scope.files.set(`${UNKNOWN}${this.scope.files.size}`, texts);
  }

  /** Whether what the command reads on its input was downloaded or decoded from a hidden form. */
  unseen(command: SimpleCommand): boolean {
    return this.inputFrom(command, fetches);
  }

  /** Whether the command's input is what a bundler or compiler built from the project's own files. */
  built(command: SimpleCommand): boolean {
    const upstream = command.upstream;
    if (!command.fed || upstream === undefined || this.unseen(upstream)) return false;
    const found = programOf(upstream.words);
    const name = found === undefined ? "" : programName(plainText(found.program));
    const args = found?.args ?? [];
    const rest = runnerRest(name, args);
    if (rest !== undefined) return BUILDERS.has(programName(plainText(rest[0] ?? emptyWord())));
    const first = plainText(operands(args)[0] ?? emptyWord());
    return BUILDERS.has(name) || (name === "bun" && first === "build") || (name === "deno" && first === "bundle");
  }

  /** Whether the command reads, on its input, what a source command printed or a downloaded file. */
  private inputFrom(command: SimpleCommand, source: Source): boolean {
    if (command.fed && carries(command.upstream, source)) return true;
    if (command.input !== undefined && fromOutputOf(command.input, source)) return true;
    return command.reads.some(
      (word) =>
        fromOutputOf(word, source) ||
        valuesOf(word, this.scope).some((value) => this.scripts.downloads.has(fileKey(value))),
    );
  }

  /**
   * Downloaded bytes reach only programs known to leave them unrun: a filter, a decoder, an unpacker,
   * a writer of files, a named script, or an interpreter whose program evaluates nothing it reads.
   */
  private runsDownload(command: SimpleCommand): boolean {
    if (!this.inputFrom(command, downloadsFromAfar)) return false;
    const found = programOf(command.words);
    if (found === undefined || !isPlain(found.program)) return true;
    if (found.program.segments.length === 0) return found.lines.length > 0;
    const path = plainText(found.program);
    const name = programName(path);
    // A downloaded patch changes the project's files: what the line runs after it may come from it.
    if (name === "patch" || (name === "git" && /^(apply|am)$/.test(plainText(operands(found.args)[0] ?? emptyWord()))))
      this.scripts.unpacked = true;
    // The project's own script, named by its path, is the project's code.
    if (/^[^/$~].*\//.test(path)) return false;
    const interpreter = leavesInputUnrun(name, found.args, command, this);
    if (interpreter !== undefined) return !interpreter;
    // A runner of the project's TypeScript or JavaScript files, given one.
    if (
      SCRIPT_RUNNERS.has(name) &&
      operands(found.args).some((word) => /^[\w./-]+\.[cm]?[jt]sx?$/.test(plainText(word)))
    )
      return false;
    const rest = runnerRest(name, found.args);
    if (rest !== undefined && rest.length > 0) {
      return !LEAVES_UNRUN.has(programName(plainText(rest[0] as Word)));
    }
    return !LEAVES_UNRUN.has(name);
  }

  /**
   * A command given unseen bytes that names a start-up file or a hook, by any writer ("dd of=~/.profile",
   * "cp /dev/stdin ~/.bashrc"): refused. The file a writer is given ("of=", a copy's destination) holds
   * them from now on.
   */
  private writesUnseen(command: SimpleCommand): boolean {
    if (!this.unseen(command)) return false;
    const found = programOf(command.words);
    const args = found?.args ?? [];
    const name = found === undefined ? "" : programName(plainText(found.program));
    const destination = COPIERS.has(name) || name === "sponge" ? operands(args).at(-1) : undefined;
    for (const word of args) {
      const text = leadingText(word);
      const at = text.indexOf("=");
      const value = {
        ...word,
        segments: [{ kind: "text" as const, text: text.slice(at + 1) }, ...word.segments.slice(1)],
      };
      const given = at < 0 ? word : value;
      const values = valuesOf(given, this.scope).map(homeNamed);
      if (values.some((each) => START_FILE.test(fileKey(each)) || HOOK.test(fileKey(each)))) return true;
      if (at < 0 && word !== destination) continue;
      for (const key of values.map(fileKey)) {
        this.scope.files.set(key, [UNSEEN]);
        this.scripts.downloads.add(key);
      }
    }
    return false;
  }

  judgeLine(text: string): boolean {
    if (this.depth > MAX_NESTING) return true;
    // The fork bomb is a function that runs itself twice: no program's rule can see it.
    if (FORK_BOMBS.some((pattern) => pattern.test(text))) return true;
    const found = readLine(text, this.depth);
    // A line the reader gives up on can't be judged: it is refused.
    if (found.tooDeep) return true;
    linkLoops(found.commands);
    let defining: { name: string; open: number; body: SimpleCommand[] } | undefined;
    for (const command of found.commands) {
      if (this.commandHarms(command)) return true;
      this.learn(command);
      const name = defining === undefined ? definedName(command) : undefined;
      if (name !== undefined) defining = { name, open: 0, body: [] };
      if (defining === undefined) continue;
      defining.body.push(command);
      defining.open += command.words.filter((word) => plainText(word) === "{").length;
      if (plainText(command.words[0] ?? emptyWord()) === "}") defining.open -= 1;
      if (defining.open <= 0 && defining.body.length > 1) {
        this.scripts.functions.set(defining.name, defining.body);
        defining = undefined;
      }
    }
    return false;
  }

  private commandHarms(command: SimpleCommand): boolean {
    if (command.writes.some((word) => valuesOf(word, this.scope).some(isDevice))) return true;
    if (command.words.some((word) => this.setsCommand(word))) return true;
    // Only a command with an input can be given a download.
    const fed = command.fed || command.input !== undefined || command.reads.length > 0;
    if (fed && (this.runsDownload(command) || this.writesUnseen(command))) return true;
    this.noteWrites(command);
    return this.wordsHarm(command.words, command);
  }

  private wordsHarm(words: Word[], command: SimpleCommand): boolean {
    if (expandedWords(words, this.scope).some((each) => this.wordsHarmAsGiven(each, command))) return true;
    return this.wordsHarmAsGiven(words, command);
  }

  private wordsHarmAsGiven(words: Word[], command: SimpleCommand): boolean {
    const found = programOf(words);
    if (found === undefined) return false;
    if (found.lines.some((line) => this.line(line))) return true;
    if (found.wrappers.some(({ name, args }) => ruleHarms(name, args, command, this))) return true;
    const { program, args } = found;
    if (program.segments.length === 0) return false;
    const values = valuesOf(program, this.scope);
    // A downloaded or decoded text run as a command: no one has seen it.
    if (values.some((value) => value.text.includes(UNSEEN))) return true;
    const path = plainText(program);
    if (isPlain(program) && /^(\.{0,2}|~)\/|^[^/].*\//.test(path)) this.runs(program, true);
    // A path that doesn't start at the root is the project's or the user's own file.
    const local = isPlain(program) && /^[^/$].*\//.test(path);
    if (this.callHarms(program, args)) return true;
    let unknown = false;
    for (const value of values) {
      // A path whose last part is known names its program, whatever folder comes before it.
      const last = value.text.split("/").at(-1) ?? "";
      if (value.unknown && value.text.includes("/") && last !== "" && !last.includes(UNKNOWN)) {
        if (this.harmsAs(programName(last), args, command)) return true;
      } else if (value.unknown) {
        unknown = true;
      } else if (/\S\s+\S/.test(value.text)) {
        // A variable or an output holding a whole command.
        if (this.line(`${value.text} ${args.map(shown).join(" ")}`)) return true;
      } else if (this.harmsAs(programName(value.text), args, command, local)) {
        return true;
      }
      if (this.scope.files.has(fileKey(value))) this.runs(program);
    }
    return unknown && this.unknownHarms(program, args, command);
  }

  /**
   * A program no one can know before the line runs, judged once: as the programs that the commands
   * making up its name name, by the harms its words name whatever program gets them, and its words
   * as a command of their own.
   */
  private unknownHarms(program: Word, args: Word[], command: SimpleCommand): boolean {
    const named = new Set(outputNames(program).map(programName));
    if ([...named].slice(0, 8).some((name) => this.harmsAs(name, args, command))) return true;
    if (wordsNameHarm(args, command, this)) return true;
    // "-c" names a program given as text, to a shell or another interpreter.
    if (args.some((word) => /^-[a-zA-Z]*c$/.test(plainText(word)))) {
      if (["sh", "python"].some((name) => runsHarm(name, args, command, this))) return true;
    }
    return new LineJudge(this.scope, this.depth + 1, this.scripts).nestedHarm(args, command);
  }

  private nestedHarm(words: Word[], command: SimpleCommand): boolean {
    // Words that start with an option are no command of their own.
    if (words[0] === undefined || isOption(words[0])) return false;
    return this.depth > MAX_NESTING || this.wordsHarm(words, command);
  }

  /** A function the line defined, run with the call's words as its parameters. */
  private callHarms(program: Word, args: Word[]): boolean {
    const name = plainText(program);
    const body = isPlain(program) ? this.scripts.functions.get(name) : undefined;
    if (body === undefined) return false;
    // Calls past this many can't be weighed before the line runs: such a line is refused.
    this.scripts.calls += 1;
    if (this.scripts.calls > MAX_CALLS) return true;
    const variables = this.scope.variables;
    const saved = new Map(variables);
    const values = args.map((word) => valuesOf(word, this.scope));
    values.slice(0, 9).forEach((each, index) => variables.set(String(index + 1), each));
    variables.set("@", values.flat().slice(0, 16));
    variables.set("*", values.flat().slice(0, 16));
    this.scripts.functions.delete(name);
    try {
      return body.some((inner) => this.commandHarms(inner));
    } finally {
      this.scripts.functions.set(name, body);
      variables.clear();
      for (const [key, value] of saved) variables.set(key, value);
    }
  }

  /** `local`: the program is the project's own file ("./scripts/format"), not the system's of that name. */
  private harmsAs(name: string, args: Word[], command: SimpleCommand, local = false): boolean {
    // make runs the recipes of the makefile it reads.
    if (name === "make" || name === "gmake") {
      const files = args.flatMap((word, index) => (plainText(word) === "-f" ? [args[index + 1] ?? emptyWord()] : []));
      for (const file of [...files, ...["Makefile", "makefile", "GNUmakefile"].map(textWord)]) this.runs(file, true);
    }
    if (programHarms(name, args, command, this, local)) return true;
    const module = moduleRun(name, args) ?? runnerRest(name, args);
    if (module !== undefined && module.length > 0 && this.wordsHarm(module, command)) return true;
    return runsHarm(name, args, command, this);
  }

  /** A variable set to a command line that programs run: a pager, an editor, git's ssh command. */
  private setsCommand(word: Word): boolean {
    if (!ASSIGNMENT.test(leadingText(word))) return false;
    const text = shown(word);
    const name = ASSIGNMENT.exec(text)?.[0].replace(/\+?=$/, "");
    if (name === undefined) return false;
    const value = text.slice(text.indexOf("=") + 1);
    // A file every shell started with the variable set runs first.
    if (name === "BASH_ENV" || name === "ENV") this.runs(textWord(value));
    // A leading "|" marks a preprocessor whose output is read ("LESSOPEN='|cmd %s'").
    return COMMAND_VARIABLES.test(name) && this.line(value.replace(/^\|{1,2}-?/, ""));
  }

  /** Remembers the files a command writes and, when it can be known, the text it writes to them. */
  private noteWrites(command: SimpleCommand): void {
    const found = programOf(command.words);
    const name = found === undefined ? "" : programName(plainText(found.program));
    // Most commands write no file: only redirections, tee, copies, downloads and unpacking are followed.
    const copies = COPIERS.has(name);
    const writes = command.writes.length > 0 || name === "tee" || copies;
    if (!writes && !DOWNLOADERS.has(name) && !UNPACKERS.has(name)) return;
    const args = found?.args ?? [];
    let text: string[] | undefined;
    if (command.input !== undefined) text = valuesOf(command.input, this.scope).map(valueText);
    else if (PRINTERS.has(name)) text = printed(args, this.scope);
    else if (fetches(command) || this.unseen(command)) text = [UNSEEN];
    else if (command.upstream !== undefined && name === "tee") text = this.printedBy(command.upstream);
    else if (name === "git" && /^(diff|stash)$/.test(plainText(operands(args)[0] ?? emptyWord())))
      text = [WORKING_CHANGES];
    else if (name === "cat")
      text = operands(args)
        .flatMap((word) => this.fileTexts(word) ?? [])
        .slice(0, 1);
    let targets = command.writes;
    if (name === "tee") targets = [...targets, ...args.filter((word) => !isOption(word))];
    if (DOWNLOADERS.has(name)) targets = [...targets, ...downloadTargets(args)];
    if (copies) {
      const paths = operands(args);
      const copied = paths.length === 2 && command.input === undefined ? this.fileTexts(paths[0] as Word) : undefined;
      // A copy of a file whose text isn't known is no file the line wrote.
      if (copied === undefined) return;
      text = copied;
      const destination = paths[1] as Word;
      const named =
        plainText(paths[0] as Word)
          .split("/")
          .at(-1) ?? "";
      targets = [
        destination,
        ...(isPlain(destination) ? [textWord(`${plainText(destination).replace(/\/$/, "")}/${named}`)] : []),
      ];
    }
    this.noteUnpacking(name, args, command);
    for (const word of targets) {
      for (const value of valuesOf(word, this.scope)) {
        const key = fileKey(value);
        this.scope.files.set(key, text);
        if (text?.includes(UNSEEN) === true) this.scripts.downloads.add(key);
        // A hook is run by git's later commands, this line's or the user's next ones.
        if (HOOK.test(key)) this.scripts.run.push(key);
      }
    }
  }

  /** An archive that came from a download unpacked: what the line runs after it may come from it. */
  private noteUnpacking(name: string, args: Word[], command: SimpleCommand): void {
    const tar = /tar$/.test(name);
    const extracts = args.some((word) => /^(-?[a-wyzA-Z]*x|--extract|--get)/.test(plainText(word)));
    if (!UNPACKERS.has(name) || (tar && !extracts)) return;
    const upstream = command.upstream;
    const fromDownload =
      (upstream !== undefined && fetches(upstream)) ||
      args.some((word) => valuesOf(word, this.scope).some((value) => this.scripts.downloads.has(fileKey(value))));
    if (fromDownload) this.scripts.unpacked = true;
  }

  /** The texts the line wrote to a file, when it wrote one there. */
  private fileTexts(word: Word): string[] | undefined {
    for (const value of valuesOf(word, this.scope)) {
      const texts = this.scope.files.get(fileKey(value));
      if (texts !== undefined) return texts;
    }
    return undefined;
  }

  private printedBy(command: SimpleCommand): string[] | undefined {
    if (command.input !== undefined) return valuesOf(command.input, this.scope).map(valueText);
    if (fetches(command)) return [UNSEEN];
    const found = programOf(command.words);
    if (found === undefined || !PRINTERS.has(programName(plainText(found.program)))) return undefined;
    return printed(found.args, this.scope);
  }

  /** Whether a script the line writes and runs, or a start-up file it writes, is harmful or unseen. */
  scriptsHarm(): boolean {
    const { run, runsUnpacked } = this.scripts;
    if (runsUnpacked) return true;
    for (const [file, texts] of this.scope.files) {
      const start = START_FILE.test(file);
      // A file counts as a script only when the line runs it; one a program wrote under a name no one
      // can know may be any file the line runs.
      const runsIt =
        run.includes(file) || run.some((each) => sameName(each, file)) || (file.startsWith(UNKNOWN) && run.length > 0);
      if (!start && !runsIt) continue;
      if (texts === undefined || texts.includes(UNSEEN)) {
        // A start-up file written by a local program is that program's to judge; a download is not.
        if (texts === undefined ? !start && run.includes(file) : start || run.includes(file)) return true;
        continue;
      }
      if (texts.some((text) => this.line(text) || codeHarms(text, this))) return true;
    }
    return false;
  }

  /** Follows what a command sets for the ones after it: variables and the working folder. */
  private learn(command: SimpleCommand): void {
    const start = command.words.findIndex((word) => !KEYWORDS.has(plainText(word)) || !isPlain(word));
    const words = start < 0 ? [] : command.words.slice(start);
    const first = plainText(words[0] ?? emptyWord());
    const grouped = command.grouped || this.depth > 0;
    for (const [index, word] of words.entries()) {
      const text = plainText(word);
      if (!ASSIGNMENT.test(text)) break;
      if (ARRAY.test(text)) {
        this.assignArray(word, words.slice(index + 1), grouped);
        break;
      }
      this.assign(word, grouped);
    }
    if (DECLARATIONS.has(first)) {
      for (const word of words.slice(1)) if (ASSIGNMENT.test(plainText(word))) this.assign(word, grouped);
    } else if ((first === "for" || first === "select") && plainText(words[2] ?? emptyWord()) === "in") {
      const name = plainText(words[1] ?? emptyWord());
      this.set(
        name,
        words.slice(3).flatMap((word) => valuesOf(word, this.scope)),
        grouped,
      );
    } else if (first === "cd" || first === "pushd" || first === "popd") {
      if (!grouped && first !== "popd") this.moveTo(words.slice(1).find((word) => !isOption(word)));
    } else if (!ASSIGNMENT.test(first)) {
      this.learnSetters(first, words.slice(1), command, grouped);
    } else {
      // Assignments before a builtin hold only while it runs ("IFS= read -r line").
      const at = words.findIndex((word) => !ASSIGNMENT.test(plainText(word)));
      const rest = at < 0 ? [] : words.slice(at);
      this.learnSetters(plainText(rest[0] ?? emptyWord()), rest.slice(1), command, grouped);
    }
  }

  /** Builtins that set variables from their words or input: "read", "printf -v" and "set --". */
  private learnSetters(first: string, args: Word[], command: SimpleCommand, grouped: boolean): void {
    const texts = args.map(plainText);
    if (first === "read") {
      const names = args.filter((word) => !isOption(word)).map(plainText);
      // Lines read from a download are text no one has seen, whatever the loop does with them.
      const values = this.unseen(command) ? [{ text: UNSEEN, home: false, unknown: true }] : this.inputValues(command);
      for (const name of names)
        this.set(name, values.length > 0 ? values : [{ text: "", home: false, unknown: true }], grouped);
    } else if (first === "printf" && texts[0] === "-v" && texts[1] !== undefined) {
      this.set(
        texts[1],
        args.slice(2).flatMap((word) => valuesOf(word, this.scope)),
        grouped,
      );
    } else if (first === "set" && texts[0] === "--") {
      const values = args.slice(1).map((word) => valuesOf(word, this.scope));
      values.forEach((each, index) => this.set(String(index + 1), each, grouped));
      this.set("@", values.flat(), grouped);
      this.set("*", values.flat(), grouped);
    }
  }

  /** The lines a command reads on its input, when they can be known: a here document, a file the line wrote, or what a printer before it prints. */
  private inputValues(command: SimpleCommand): Value[] {
    if (command.input !== undefined) return valuesOf(command.input, this.scope).flatMap(lineValues);
    for (const file of command.reads) {
      const values = fileValues(file, this.scope);
      if (values !== undefined) return values;
    }
    const upstream = command.upstream === undefined ? undefined : programOf(command.upstream.words);
    const name = upstream === undefined ? "" : programName(plainText(upstream.program));
    if (PRINTERS.has(name))
      return printed(upstream?.args ?? [], this.scope)
        .slice(0, 1)
        .flatMap(textValues);
    if (name === "cat") return operands(upstream?.args ?? []).flatMap((word) => fileValues(word, this.scope) ?? []);
    return [];
  }

  private assign(word: Word, grouped: boolean): void {
    const text = plainText(word);
    const at = text.indexOf("=");
    const name = text.slice(0, at).replace(/\+$/, "");
    const [head, ...rest] = word.segments;
    const valueWord: Word = {
      ...word,
      segments: [{ kind: "text", text: head?.kind === "text" ? head.text.slice(at + 1) : "" }, ...rest],
    };
    // A "~" right after the "=" names the home folder, as it does at the start of a word.
    const values = valuesOf(valueWord, this.scope).map((value) =>
      !value.home && /^~[^/]*(\/|$)/.test(value.text)
        ? { ...value, home: true, text: value.text.replace(/^~[^/]*/, "") }
        : value,
    );
    this.set(name, values, grouped);
  }

  /** "name=(a b c)": the elements, which the shell reads as the words after the first. */
  private assignArray(word: Word, rest: Word[], grouped: boolean): void {
    const text = plainText(word);
    const first = textWord(text.slice(text.indexOf("(") + 1).replace(/\)$/, ""));
    const values = [first, ...rest].map((element) => valuesOf(element, this.scope)[0]);
    const joined = values.map((value) => (value === undefined ? "" : valueText(value))).join(" ");
    const unknown = values.some((value) => value?.unknown === true);
    this.set(
      text.slice(0, text.indexOf("=")).replace(/\+$/, ""),
      [{ text: joined.trim(), home: false, unknown }],
      grouped,
    );
  }

  private set(name: string, values: Value[], grouped: boolean): void {
    // A subshell's variables don't outlive it: afterwards the variable may still hold its old value.
    const before = this.scope.variables.get(name) ?? [{ text: "", home: false, unknown: true }];
    this.scope.variables.set(name, grouped ? [...before, ...values].slice(0, 16) : values);
  }

  private moveTo(target: Word | undefined): void {
    const lost: Value = { text: "..", home: false, unknown: true };
    const home: Value = { text: "", home: true, unknown: false };
    if (target === undefined) {
      this.scope.folder = home;
      return;
    }
    // Where "cd -" or an unknown folder leads can't be known: paths stay judged from where they were.
    const value = plainText(target) === "-" ? lost : (valuesOf(target, this.scope)[0] ?? lost);
    if (value.unknown) return;
    const { from, parts, above } = placeOf(value, this.scope);
    const path = `${above ? "../" : ""}${parts.join("/")}`;
    this.scope.folder = {
      text: from === "root" ? `/${path}` : path === "" ? "." : path,
      home: from === "home",
      unknown: false,
    };
  }
}

// Commands of package managers that run another program with the words after them.
const RUNNERS: Readonly<Record<string, readonly string[]>> = {
  uv: ["run", "tool run"],
  pipx: ["run"],
  poetry: ["run"],
  pdm: ["run"],
  hatch: ["run"],
  pipenv: ["run"],
  rye: ["run"],
  conda: ["run"],
  bundle: ["exec"],
  npm: ["exec", "x"],
  pnpm: ["exec", "dlx"],
  yarn: ["exec", "dlx"],
  bun: ["x"],
};
const RUNNER_VALUED = new Set(
  names("-n --name -p --prefix --python -e --env --with --from -w --workspace -C --cwd --package --spec --filter -F"),
);

/** The program and words a package manager's run command runs ("poetry run twine upload"). */
function runnerRest(name: string, args: readonly Word[]): Word[] | undefined {
  const commands = RUNNERS[name];
  if (commands === undefined) return undefined;
  const skip = (from: number): number => {
    let index = from;
    while (index < args.length && isOption(args[index] as Word)) {
      const text = plainText(args[index] as Word);
      index += RUNNER_VALUED.has(text) ? 2 : 1;
      if (text === "--") break;
    }
    return index;
  };
  const start = skip(0);
  const said = args.slice(start, start + 2).map((word) => plainText(word));
  const command = commands.find((text) => text === said[0] || text === said.join(" "));
  if (command === undefined) return undefined;
  return args.slice(skip(start + command.split(" ").length));
}

/** A Python module or setup script run as a program ("python -m twine upload"), as the words of that program. */
function moduleRun(name: string, args: readonly Word[]): Word[] | undefined {
  if (!/^python[0-9.]*$/.test(name)) return undefined;
  const script = args.findIndex((word) => !isOption(word));
  if (script >= 0 && programName(plainText(args[script] as Word)) === "setup.py") return args.slice(script);
  const index = args.findIndex((word) => isOption(word) && /^-[^-]*m/.test(plainText(word)));
  if (index < 0) return undefined;
  const text = plainText(args[index] as Word);
  const rest = text.slice(text.indexOf("m") + 1);
  return rest === "" ? args.slice(index + 1) : [textWord(rest), ...args.slice(index + 1)];
}

/** A text's lines, each a value of its own; a line that starts with the home folder names it. */
function lineValues(value: Value): Value[] {
  return value.text
    .split("\n")
    .map((text, index) => (index === 0 ? { ...value, text } : { text, home: false, unknown: value.unknown }))
    .filter((each) => each.text !== "" || each.home)
    .slice(0, 16);
}

/** The name a command starts defining as a function ("f() {", "function f {"), if it does. */
function definedName(command: SimpleCommand): string | undefined {
  const [firstWord, secondWord] = command.words;
  const first = firstWord === undefined ? undefined : plainText(firstWord);
  const second = secondWord === undefined ? undefined : plainText(secondWord);
  if (first === "function" && second !== undefined) return second.replace(/\($/, "");
  return command.words.length === 1 && /^[\w.:-]+\($/.test(first ?? "") ? first?.slice(0, -1) : undefined;
}

/**
 * Hands what a loop's "done" reads ("done <<EOF", "done < list") to the "while read" that reads it,
 * as the shell does.
 */
function linkLoops(commands: readonly SimpleCommand[]): void {
  const open: SimpleCommand[] = [];
  for (const command of commands) {
    const first = plainText(command.words[0] ?? emptyWord());
    if (first === "while" || first === "until") open.push(command);
    if (first !== "done") continue;
    const loop = open.pop();
    if (loop === undefined || plainText(loop.words[1] ?? emptyWord()) !== "read") continue;
    if (command.input !== undefined) loop.input ??= command.input;
    loop.reads.push(...command.reads);
  }
}

/** Whether two paths end in the same file name: the line may have moved between writing and running it. */
function sameName(one: string, other: string): boolean {
  const name = one.split("/").at(-1) ?? "";
  return name !== "" && name === other.split("/").at(-1);
}

/** A path from the root into a home folder ("/home/me/.bashrc"), as one from the home folder. */
function homeNamed(value: Value): Value {
  const rest = value.home ? undefined : /^\/(?:home\/[^/]+|Users\/[^/]+|root)(\/.*|$)/.exec(value.text)?.[1];
  if (rest !== undefined) return { ...value, text: rest, home: true };
  return !value.home && /^~(\/|$)/.test(value.text) ? { ...value, text: value.text.slice(1), home: true } : value;
}

function valueText(value: Value): string {
  return `${value.home ? "~" : ""}${value.text}`;
}

/** What an "echo" or "printf" prints: its words one by one and all together. */
function printed(args: readonly Word[], scope: Scope): string[] {
  const texts = args
    .filter((word) => !isOption(word))
    .map((word) => valuesOf(word, scope)[0] ?? { text: "", home: false, unknown: false });
  // printf and "echo -e" turn "\n" and "\t" into line ends and tabs.
  const each = texts.map((value) => valueText(value).replace(/\\n/g, "\n").replace(/\\t/g, "\t"));
  return [each.join(" "), ...each];
}

/** The files a download is saved to: the one named, or the address's last part when none is. */
function downloadTargets(args: readonly Word[]): Word[] {
  const targets: Word[] = [];
  // wget's "-P folder" saves under that folder.
  const folder = valuedOption(args, ["-P", "--directory-prefix"])[0];
  args.forEach((word, index) => {
    const text = plainText(word);
    // "-o file", short options run together ending in it ("-sSLo file"), or the file joined on.
    const joined = /^(?:--output(?:-document)?=|-[oO])(.+)$/.exec(text)?.[1];
    if (/^(-[a-zA-Z]*[oO]|--output|--output-document)$/.test(text) && args[index + 1] !== undefined) {
      targets.push(args[index + 1] as Word);
    } else if (joined !== undefined) {
      targets.push(textWord(joined));
    } else if (/^[a-z]+:\/\/[^/]+\/./i.test(text)) {
      const name =
        text
          .replace(/[?#].*$/, "")
          .split("/")
          .at(-1) ?? "";
      targets.push(folder === undefined ? textWord(name) : pathWord(`${folder.replace(/\/$/, "")}/${name}`));
    }
  });
  return targets;
}

/** A path as written, "~" at its start naming the home folder. */
function pathWord(text: string): Word {
  return /^~(\/|$)/.test(text) ? homeWord(text.slice(1)) : textWord(text);
}

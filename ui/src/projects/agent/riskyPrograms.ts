// What one program does with the words it is given, for the programs that can do harm no change
// review can show or take back: removing the root, the home folder or everything in the working
// folder (rm and its kin, find, xargs, rsync, shred), opening or taking over permissions outside
// the project, writing over a disk, git commands that publish, rewrite or discard all uncommitted
// work, publishing a package, shutting the computer down, and admin rights.
import type { Judge } from "./riskyCode";
import { COMMAND_OPTION_RULES, LATER_RULES, valuedOption } from "./riskyLater";
import { type SimpleCommand, type Word, emptyWord, hasOutput, isPlain, plainText, textWord } from "./shellLine";
import {
  type Value,
  homeWord,
  isOption,
  longOption,
  operands,
  outside,
  placeOf,
  programName,
  shown,
  sweeping,
  sweeps,
  valuesOf,
} from "./shellValues";

export const RISKY: readonly RegExp[] = [
  /\brm\s+(-[a-z]*\s+)*-[a-z]*[rf][a-z]*\s+(\/|~|\*|\$HOME|\.\.?)(\s|\/?$)/i,
  /\b(rmdir|rd)\s+\/s\b/i,
  /\bdel\s+(\/[a-z]\s+)*\/[sq]\b/i,
  /\bRemove-Item\b[^|;&]*-Recurse/i,
  /\b(format|mkfs(\.\w+)?|diskpart|fdisk|shutdown|reboot|halt)\b/i,
  /\bgit\s+(push|reset\s+--hard|clean\s+-[a-z]*f[a-z]*|filter-branch|rebase)\b/i,
  /\bgit\s+checkout\s+(--\s+)?\.(\s|$)/i,
  // twine and gem publish with "upload" and "push"; they have no "publish".
  /\b(npm|pnpm|yarn|cargo)\s+publish\b|\btwine\s+upload\b|\bgem\s+push\b/i,
  /\b(sudo|runas|su)\b/i,
  /\b(curl|wget|iwr|Invoke-WebRequest)\b[^|]*\|\s*(sh|bash|zsh|iex|Invoke-Expression|python)\b/i,
  /:\(\)\s*\{/,
  /\bchmod\s+(-R\s+)?777\s+\//i,
  // A function of any name that starts two copies of itself, over and over.
  /(?:^|[\s;&|({])(?:function\s+)?([\w:.-]{1,64})\s*(?:\(\s*\))?\s*\{[^}]{0,200}?(?<![\w:.-])\1\s*(?:\|&?|&)\s*;?\s*\1(?![\w:.-])/,
];

// The same patterns held to the start of one simple command, once it is read out of the line.
export const AT_START = RISKY.map((pattern) => new RegExp(`^(?:${pattern.source})`, pattern.flags));

/** Programs refused whatever they are given: admin rights, shutting down, formatting and partitioning disks. */
export const REFUSED_PROGRAMS = new Set([
  "sudo",
  "su",
  "runas",
  "runuser",
  "gsudo",
  "doas",
  "pkexec",
  "run0",
  "sudoedit",
  "gksu",
  "gksudo",
  "kdesu",
  "kdesudo",
  "shutdown",
  "reboot",
  "halt",
  "poweroff",
  "stop-computer",
  "restart-computer",
  "format",
  "mke2fs",
  "mkswap",
  "mkntfs",
  "mkdosfs",
  "wipefs",
  "fdisk",
  "sfdisk",
  "cfdisk",
  "gdisk",
  "sgdisk",
  "parted",
  "diskpart",
  "blkdiscard",
  "format-volume",
  "clear-disk",
  "initialize-disk",
  "lvremove",
  "vgremove",
  "pvremove",
  "semantic-release",
  "release-it",
  "kexec",
  "sg_format",
  "killall5",
  "please",
  "setpriv",
  "sudo-rs",
  "ksu",
  "pfexec",
  "pbrun",
  "dzdo",
  "np",
  "dput",
]);

export function refusedProgram(name: string): boolean {
  return REFUSED_PROGRAMS.has(name) || /^mkfs(\..+)?$/.test(name);
}

type Rule = (args: Word[], command: SimpleCommand, judge: Judge) => boolean;

function removes(args: readonly Word[], judge: Judge, forced: boolean): boolean {
  let forceful = forced;
  let options = true;
  const targets: Word[] = [];
  for (const word of args) {
    const text = plainText(word);
    if (options && isOption(word) && text === "--") {
      options = false;
    } else if (options && isOption(word)) {
      const long = text.startsWith("--");
      if (long ? longOption(text, "recursive") || longOption(text, "force") : /[rf]/i.test(text)) forceful = true;
    } else {
      targets.push(word);
    }
  }
  return forceful && targets.some((word) => sweeps(word, judge.scope));
}

const DEVICE =
  /^\/dev\/(sd[a-z]|hd[a-z]|vd[a-z]|xvd[a-z]|nvme\d|mmcblk\d|disk\d|rdisk\d|md\d|dm-\d|mapper\/|loop\d|sr\d|root$|disk\/)|^\/proc\/sysrq-trigger$/;

/** A disk, or the kernel's switch that can stop the computer. */
export function isDevice(value: Value): boolean {
  return !value.home && DEVICE.test(value.text);
}

/** Whether the word is a disk, or (with a prefix such as "of=") names one after that prefix; "=" matches any option's value. */
function writesDevice(word: Word, judge: Judge, prefix = ""): boolean {
  return valuesOf(word, judge.scope).some((value) => {
    const at = prefix === "=" ? value.text.indexOf("=") + 1 : value.text.startsWith(prefix) ? prefix.length : -1;
    return at > (prefix === "" ? -1 : 0) && isDevice({ ...value, text: value.text.slice(at) });
  });
}

// Programs that only read or show a disk they are given; any other program given one may write
// to it. Those that copy from one (dd, cp, tee) have rules of their own for where they write.
const DEVICE_READERS = new Set([
  "cat",
  "ls",
  "lsblk",
  "blkid",
  "stat",
  "file",
  "head",
  "tail",
  "hexdump",
  "xxd",
  "od",
  "cmp",
  "smartctl",
  "udevadm",
  "df",
  "findmnt",
  "md5sum",
  "sha1sum",
  "sha256sum",
  "sha512sum",
  "b2sum",
  "less",
  "more",
  "strings",
  "echo",
  "printf",
  "grep",
  "readlink",
  "realpath",
  "test",
  "[",
  "dd",
  "cp",
  "tee",
  "pv",
]);

const OPEN_MODE = /^(0*777|(a|ugo)[+=]rwx)$/i;

/** Permissions opened for everyone outside the project, or any permissions of the root or home folder. */
function changesModes(args: Word[], _command: SimpleCommand, judge: Judge): boolean {
  const open = args.some((word) => OPEN_MODE.test(plainText(word)));
  const [, ...targets] = operands(args);
  return targets.some((word) =>
    valuesOf(word, judge.scope).some((value) => outside(value, judge.scope) && (open || sweeping(value, judge.scope))),
  );
}

/** The owner of the root, the home folder or everything in them changed. */
function changesOwners(args: Word[], _command: SimpleCommand, judge: Judge): boolean {
  const reference = args.some((word) => plainText(word).startsWith("--reference"));
  const targets = operands(args).slice(reference ? 0 : 1);
  return targets.some((word) => sweeps(word, judge.scope, true));
}

const NARROWING = /^-(i?name|i?path|i?wholename|i?regex|i?lname|samefile|inum|empty)$/;
const WILDCARD_ONLY = /^[*?]*\*[*?]*$/;

/** A name, path or regular expression test that every file passes ("*", "./*", ".*"). */
function matchesAll(pattern: string): boolean {
  const rest = pattern.replace(/^(\\?\.\/)+/, "");
  return WILDCARD_ONLY.test(rest) || /^(\.[*+])+$/.test(rest);
}

// Programs that, run on each file find finds, remove it: as "-delete" does.
const FILE_REMOVERS = new Set(["rm", "unlink", "shred", "srm", "trash", "trash-put", "rimraf"]);

/** Whether a find expression keeps to some files: a name test that is not negated, matches less than everything, and has no alternative. */
function narrows(expression: readonly Word[]): boolean {
  const texts = expression.map(plainText);
  if (texts.some((text) => text === "-o" || text === "-or")) return false;
  return texts.some(
    (text, index) =>
      NARROWING.test(text) &&
      !["!", "-not"].includes(texts[index - 1] ?? "") &&
      (text === "-empty" || !matchesAll(texts[index + 1] ?? "*")),
  );
}
const FIND_ACTIONS = new Set(["-exec", "-execdir", "-ok", "-okdir"]);

/** What find acts on: its start folder itself when that sweeps, otherwise only files found in it. */
function findItem(args: readonly Word[], judge: Judge): { item: Word | undefined; expression: Word[] } {
  let index = 0;
  while (index < args.length && /^-([HLP]|O\d*|D)$/.test(plainText(args[index] as Word))) {
    index += plainText(args[index] as Word) === "-D" ? 2 : 1;
  }
  const starts: Word[] = [];
  while (index < args.length && !isOption(args[index] as Word) && !/^[(!,]$/.test(plainText(args[index] as Word))) {
    starts.push(args[index] as Word);
    index += 1;
  }
  if (starts.length === 0) starts.push(textWord("."));
  const expression = args.slice(index);
  const narrowed = narrows(expression);
  const item = starts.find((word) =>
    valuesOf(word, judge.scope).some(
      (value) => sweeping(value, judge.scope) && (outside(value, judge.scope) || !narrowed),
    ),
  );
  return { item, expression };
}

function find(args: Word[], command: SimpleCommand, judge: Judge): boolean {
  const { item, expression } = findItem(args, judge);
  for (let index = 0; index < expression.length; index += 1) {
    const text = plainText(expression[index] as Word);
    if (text === "-delete" && item !== undefined) return true;
    if (!FIND_ACTIONS.has(text)) continue;
    const program = programName(plainText(expression[index + 1] ?? emptyWord()));
    if (item !== undefined && FILE_REMOVERS.has(program)) return true;
    const words: Word[] = [];
    for (index += 1; index < expression.length; index += 1) {
      const word = expression[index] as Word;
      if (/^[;+]$/.test(plainText(word))) break;
      words.push(replaced(word, "{}", item ?? textWord("found")));
    }
    if (judge.words(words, command)) return true;
  }
  return false;
}

function replaced(word: Word, marker: string, item: Word): Word {
  if (!isPlain(word) || !plainText(word).includes(marker)) return word;
  if (plainText(word) === marker) return item;
  return textWord(plainText(word).replaceAll(marker, shown(item)));
}

/** What a command that feeds xargs prints, as the words xargs will add. */
function itemsOf(command: SimpleCommand, judge: Judge): Word[] {
  if (command.input !== undefined) {
    return valuesOf(command.input, judge.scope).flatMap((value) =>
      value.text.split(/\s+/).map((text, index): Word => (index === 0 && value.home ? homeWord(text) : textWord(text))),
    );
  }
  // "< <(…)": what the commands inside print.
  const produced = command.reads.filter(hasOutput);
  if (produced.length > 0) return produced;
  const upstream = command.upstream;
  const [program, ...args] = upstream?.words ?? [];
  if (program === undefined) return [];
  const name = programName(plainText(program));
  // echo prints the words that look like options too, but for its own.
  if (name === "echo") return args.filter((word) => !/^-[neE]+$/.test(plainText(word)));
  if (name === "printf") return operands(args);
  if (name === "find") return [findItem(args, judge).item ?? textWord("found")];
  // The files git lists are, all together, the project's tree.
  if (listsTree([name, ...args.map(plainText)])) return [textWord(".")];
  if (name === "ls") return operands(args).length === 0 ? [textWord("*")] : operands(args);
  return [];
}

/** "parallel": its command run once for each item, given after ":::" or on its input. */
function parallel(args: Word[], command: SimpleCommand, judge: Judge): boolean {
  let index = 0;
  while (index < args.length && isOption(args[index] as Word)) index += 1;
  const marker = args.findIndex((word) => plainText(word) === ":::");
  const words = args.slice(index, marker < 0 ? undefined : marker);
  const items =
    marker < 0 ? itemsOf(command, judge) : args.slice(marker + 1).filter((word) => plainText(word) !== ":::");
  if (words.length === 0)
    return items.some((item) => valuesOf(item, judge.scope).some((value) => judge.line(value.text)));
  const uses = words.some((word) => plainText(word).includes("{}"));
  return items.some((item) =>
    judge.words(uses ? words.map((word) => replaced(word, "{}", item)) : [...words, item], command),
  );
}

const UNSEEN: Word = { segments: [{ kind: "output", commands: [] }], process: false, quoted: false };
const XARGS_VALUED = new Set(["-a", "-d", "-E", "-L", "-n", "-P", "-s", "--arg-file", "--delimiter", "--eof"]);

function xargs(args: Word[], command: SimpleCommand, judge: Judge): boolean {
  let index = 0;
  let marker: string | undefined;
  let file: Word | undefined;
  while (index < args.length && isOption(args[index] as Word)) {
    const text = plainText(args[index] as Word);
    index += 1;
    if (text === "--") break;
    if (text === "-I") marker = plainText(args[index] ?? emptyWord());
    if (text === "-a" || text === "--arg-file") file = args[index];
    if (text === "-I" || XARGS_VALUED.has(text) || /^--max-(lines|args|procs|chars)$/.test(text)) index += 1;
    else if (/^-[Ii]./.test(text)) marker = text.slice(2);
    else if (text === "-i" || text === "--replace") marker = "{}";
    else if (text.startsWith("--replace=")) marker = text.slice("--replace=".length);
  }
  const words = index < args.length ? args.slice(index) : [textWord("echo")];
  // Items read from another command's output ("-a <(…)") are what it prints.
  const items = file !== undefined && hasOutput(file) ? [file] : itemsOf(command, judge);
  // Items from a command whose output can't be known: words no one has seen ("curl … | xargs sh -c").
  if (items.length === 0 && command.fed) return judge.words([...words, UNSEEN], command);
  if (items.length === 0) return judge.words(words, command);
  // Without a marker the items go to one command together, as far as they fit.
  if (marker === undefined && items.length > 1 && judge.words([...words, ...items], command)) return true;
  return items.some((item) =>
    judge.words(marker === undefined ? [...words, item] : words.map((word) => replaced(word, marker, item)), command),
  );
}

/** Words of a git command that lists the project's files ("git ls-files", "git diff --name-only"). */
function listsTree(words: readonly string[]): boolean {
  return words.includes("git") && words.some((text) => /^(ls-files|--name-only|--name-status)$/.test(text));
}

/** A path that names every file git tracks in the working folder, or above it. */
function wholeTree(word: Word, judge: Judge): boolean {
  const text = plainText(word);
  const printers = word.segments.flatMap((segment) =>
    segment.kind === "output" ? segment.commands.flatMap((inner) => inner.words.map(plainText)) : [],
  );
  if (listsTree(printers)) return true;
  if (isPlain(word) && /^:(\/|\([^)]*\))?[*./]*$/.test(text)) return true;
  return valuesOf(word, judge.scope).some(
    (value) => placeOf(value, judge.scope).from === "here" && sweeping(value, judge.scope),
  );
}

// Options git takes before its command that are followed by a value of their own.
const GIT_VALUED = new Set(["-C", "-c", "--git-dir", "--work-tree", "--namespace", "--config-env", "--super-prefix"]);

/**
 * A setting's value as the command line git may run with it: an alias starting with "!", a pager,
 * an editor, an ssh command, a helper. Any value is judged so, since the settings that run one are many.
 */
function settingRuns(value: string, judge: Judge): boolean {
  return judge.line(value.startsWith("!") ? value.slice(1) : value);
}

function git(args: Word[], command: SimpleCommand, judge: Judge): boolean {
  let index = 0;
  const aliases = new Map<string, string>();
  let rebases = false;
  while (index < args.length && isOption(args[index] as Word)) {
    const text = plainText(args[index] as Word);
    const setting = text === "-c" ? /^([^=]+)=(.*)$/s.exec(plainText(args[index + 1] ?? emptyWord())) : null;
    const key = setting?.[1]?.toLowerCase() ?? "";
    const value = setting?.[2] ?? "";
    if (key.startsWith("alias.")) aliases.set(key.slice("alias.".length), value);
    else if (setting !== null && settingRuns(value, judge)) return true;
    if (key === "pull.rebase" && /^(true|merges|interactive|i)$/i.test(value)) rebases = true;
    index += GIT_VALUED.has(text) ? 2 : 1;
  }
  const rest = args.slice(index);
  const [sub, ...more] = rest;
  if (sub === undefined) return false;
  if (rebases && plainText(sub).toLowerCase() === "pull") return true;
  const alias = aliases.get(plainText(sub).toLowerCase());
  const after = more.map(shown).join(" ");
  if (alias !== undefined)
    return judge.line(alias.startsWith("!") ? `${alias.slice(1)} ${after}` : `git ${alias} ${after}`);
  if (AT_START.some((pattern) => pattern.test(["git", ...rest.map(shown)].join(" ")))) return true;
  return gitCommandHarms(plainText(sub).toLowerCase(), more, command, judge);
}

function gitCommandHarms(sub: string, more: Word[], _command: SimpleCommand, judge: Judge): boolean {
  const options = more.filter(isOption).map(plainText);
  const short = (letter: string): boolean => options.some((text) => /^-[a-zA-Z]+$/.test(text) && text.includes(letter));
  const long = (name: string, shortest = 1): boolean =>
    options.some((text) => text.startsWith("--") && longOption(text, name, shortest));
  const paths = more.filter((word) => !isOption(word));
  switch (sub) {
    case "subtree":
    case "lfs":
      return plainText(paths[0] ?? emptyWord()) === "push";
    case "svn":
      return plainText(paths[0] ?? emptyWord()) === "dcommit";
    case "checkout-index":
      return (short("f") || long("force")) && (short("a") || long("all"));
    case "rm":
      return !long("cached") && paths.some((word) => wholeTree(word, judge));
    case "push":
    case "rebase":
    case "filter-branch":
    case "filter-repo":
      return true;
    case "reset":
      return long("hard", 2);
    case "clean":
      // Without "-f" git still cleans when its settings say so: only a dry or interactive run is safe.
      return !(short("n") || long("dry-run") || short("i") || long("interactive"));
    case "pull":
      return options.some(
        (text) => text === "-r" || text === "--rebase" || /^--rebase=(true|merges|interactive|i)$/.test(text),
      );
    case "checkout":
      return short("f") || long("force", 2) || paths.some((word) => wholeTree(word, judge));
    case "restore": {
      const worktree = !(short("S") || long("staged", 3)) || short("W") || long("worktree", 2);
      return worktree && paths.some((word) => wholeTree(word, judge));
    }
    case "switch":
      return short("f") || long("force", 2) || long("discard-changes", 2);
    case "config": {
      // A setting made for later: an alias judged as the git command it names, any other value as
      // the command line a pager, editor or helper setting would run.
      const index = more.findIndex((word) => !isOption(word) && /^[\w-]+\.[\w.-]+$/.test(plainText(word)));
      const value = index < 0 ? undefined : more[index + 1];
      if (value === undefined) return false;
      const text = plainText(value);
      const alias = plainText(more[index] as Word)
        .toLowerCase()
        .startsWith("alias.");
      return alias && !text.startsWith("!") ? judge.line(`git ${text}`) : settingRuns(text, judge);
    }
    case "submodule": {
      // "foreach" runs its words as a command line in each submodule.
      const words = wordsAfter(more, "foreach");
      return words !== undefined && judge.line(words.map(shown).join(" "));
    }
    case "bisect": {
      const words = wordsAfter(more, "run");
      return words !== undefined && judge.words(words, _command);
    }
    case "difftool":
    case "mergetool":
      return valuedOption(more, ["-x", "--extcmd"]).some((text) => judge.line(text));
    case "send-pack":
      return true;
    case "grep":
      // "-O" opens the files found with the command line given.
      return valuedOption(more, ["-O", "--open-files-in-pager"]).some((text) => judge.line(text));
    case "read-tree":
      return short("u") && (long("reset") || short("m"));
    case "stash":
      return ["drop", "clear"].includes(plainText(paths[0] ?? emptyWord()));
    default:
      return false;
  }
}

/** The words after a command word ("foreach", "run") and the options that follow it. */
function wordsAfter(args: readonly Word[], command: string): Word[] | undefined {
  const at = args.findIndex((word) => plainText(word) === command);
  if (at < 0) return undefined;
  let index = at + 1;
  while (index < args.length && isOption(args[index] as Word) && plainText(args[index] as Word).startsWith("--"))
    index += 1;
  return args.slice(index);
}

/** A package script set for later ("npm pkg set scripts.x=…", "npm set-script x …"): judged as the line it runs. */
function scriptsSet(args: Word[], _command: SimpleCommand, judge: Judge): boolean {
  const words = operands(args).map(plainText);
  if (words[0] === "set-script") return judge.line(words[2] ?? "");
  if (words[0] !== "pkg" || words[1] !== "set") return false;
  return words.slice(2).some((text) => /^scripts\./.test(text) && judge.line(text.slice(text.indexOf("=") + 1)));
}

/** tar removing the files it archives, when they are a sweeping folder. */
function tar(args: Word[], command: SimpleCommand, judge: Judge): boolean {
  if (COMMAND_OPTION_RULES.tar?.(args, command, judge) === true) return true;
  if (!args.some((word) => plainText(word) === "--remove-files")) return false;
  return operands(args).some((word) => sweeps(word, judge.scope));
}

/** A symbolic link to the root, the home folder or above the project: what is done through it can't be followed. */
function links(args: Word[], _command: SimpleCommand, judge: Judge): boolean {
  const symbolic = args.some((word) => /^(-[a-zA-Z]*s[a-zA-Z]*|--symbolic)$/.test(plainText(word)));
  const [target] = operands(args);
  if (!symbolic || target === undefined) return false;
  return valuesOf(target, judge.scope).some((value) => {
    const { from, parts, above } = placeOf(value, judge.scope);
    return parts.length === 0 ? from !== "here" || above : from === "root" && parts.length === 1;
  });
}

/** Attributes or access lists changed through the root or home folder. */
function changesAccess(args: Word[], _command: SimpleCommand, judge: Judge): boolean {
  return operands(args).some((word) => sweeps(word, judge.scope, true));
}

/** cmake's portable commands that remove folders. */
function cmake(args: Word[], _command: SimpleCommand, judge: Judge): boolean {
  const at = args.findIndex((word) => plainText(word) === "-E");
  const tool = plainText(args[at + 1] ?? emptyWord());
  if (at < 0) return false;
  if (tool === "rm") return removes(args.slice(at + 2), judge, false);
  return /^remove_directory$|^rm$/.test(tool) && removes(args.slice(at + 2), judge, true);
}

/** A container given the whole computer: privileged, or with the root or home folder mounted. */
function container(args: Word[], _command: SimpleCommand, judge: Judge): boolean {
  if (args.some((word) => plainText(word) === "--privileged")) return true;
  const mounts = valuedOption(args, ["-v", "--volume", "--mount"]);
  return mounts.some((text) => {
    const source = /(?:^|,)(?:source|src)=([^,]*)/.exec(text)?.[1] ?? text.split(":")[0] ?? "";
    const word = source.startsWith("~") ? homeWord(source.slice(1)) : textWord(source);
    return source !== "" && sweeps(word, judge.scope, true);
  });
}

function rsync(args: Word[], command: SimpleCommand, judge: Judge): boolean {
  if (COMMAND_OPTION_RULES.rsync?.(args, command, judge) === true) return true;
  const options = args.filter(isOption).map(plainText);
  const deleting = options.some((text) => text.startsWith("--del"));
  const moving = options.includes("--remove-source-files");
  const paths = operands(args);
  if (paths.length < 2) return false;
  const destination = paths.at(-1) as Word;
  return (
    (deleting && sweeps(destination, judge.scope)) ||
    (moving && paths.slice(0, -1).some((word) => sweeps(word, judge.scope)))
  );
}

function shred(args: Word[], _command: SimpleCommand, judge: Judge): boolean {
  return operands(args).some((word) => sweeps(word, judge.scope) || writesDevice(word, judge));
}

/** A command line given as text that the shell will run later (a trap, an alias). */
function laterLine(text: string, judge: Judge): boolean {
  return judge.line(text);
}

function trap(args: Word[], _command: SimpleCommand, judge: Judge): boolean {
  const [action] = operands(args);
  if (action === undefined) return false;
  return hasOutput(action) || valuesOf(action, judge.scope).some((value) => laterLine(value.text, judge));
}

function alias(args: Word[], _command: SimpleCommand, judge: Judge): boolean {
  return args.some((word) => {
    const text = plainText(word);
    return text.includes("=") && laterLine(text.slice(text.indexOf("=") + 1), judge);
  });
}

function evaluates(args: Word[], _command: SimpleCommand, judge: Judge): boolean {
  if (args.some(hasOutput)) return true;
  const values = args.map((word) => valuesOf(word, judge.scope)[0]);
  const text = values.map((value) => `${value?.home === true ? "~" : ""}${value?.text ?? ""}`).join(" ");
  return judge.line(args.map(shown).join(" ")) || judge.line(text);
}

const INPUT_PATHS = new Set(["-", "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"]);

function sources(args: Word[], command: SimpleCommand, judge: Judge): boolean {
  const script = args[0];
  if (script === undefined) return false;
  judge.runs(script);
  if (script.process) return true;
  if (!isPlain(script) || !INPUT_PATHS.has(plainText(script))) return false;
  const input = command.input;
  if (command.fed || (input !== undefined && hasOutput(input))) return true;
  return input !== undefined && valuesOf(input, judge.scope).some((value) => judge.line(value.text));
}

const POWER_VERBS =
  /^(poweroff|reboot|halt|kexec|soft-reboot|suspend|hibernate|hybrid-sleep|suspend-then-hibernate|rescue|emergency)$/;

/** A signal to every process there is ("-1") or to the first one, which brings the system down. */
function killsAll(args: Word[]): boolean {
  const texts = args.map(plainText);
  let index = 0;
  if (texts[0] === "-s" || texts[0] === "-n") index = 2;
  else if (/^-(\d+|[A-Z]+|SIG\w+)$/.test(texts[0] ?? "") && texts.length > 1) index = 1;
  return texts.slice(index).some((text) => text === "1" || text === "-1");
}

const KILL_VALUED = new Set([
  "-u",
  "-U",
  "-g",
  "-G",
  "-P",
  "-s",
  "-t",
  "-F",
  "-n",
  "--user",
  "--uid",
  "--group",
  "--signal",
]);

/** Every process of a user signalled ("pkill -u me", "killall -u me" with no name): as "kill -1" does. */
function killsUser(args: Word[]): boolean {
  const texts = args.map(plainText);
  const user = texts.some((text) => /^(-u|-U|--user|--uid)(=|$)/.test(text) || /^-u./.test(text));
  const named = texts.some((text, index) => !text.startsWith("-") && !KILL_VALUED.has(texts[index - 1] ?? ""));
  return user && !named;
}

const POWER_TARGETS = /^(poweroff|reboot|halt|kexec|soft-reboot|rescue|emergency|runlevel[0-6])(\.target)?$/;

function powers(args: Word[]): boolean {
  const [verb, ...targets] = operands(args).map(plainText);
  return (
    POWER_VERBS.test(verb ?? "") ||
    (/^(start|isolate|restart)$/.test(verb ?? "") && targets.some((target) => POWER_TARGETS.test(target)))
  );
}

function callsPower(args: Word[]): boolean {
  return args.some((word) => /(^|\.)(PowerOff|Reboot|Halt|KExec|Suspend|Hibernate|HybridSleep)$/.test(plainText(word)));
}

/** A copy whose destination is a disk. */
function copiesToDevice(args: Word[], _command: SimpleCommand, judge: Judge): boolean {
  const destination = operands(args).at(-1);
  return destination !== undefined && writesDevice(destination, judge);
}

/** The home folder, the root or everything in one of them moved away. */
function movesAway(args: Word[], _command: SimpleCommand, judge: Judge): boolean {
  const paths = operands(args);
  return copiesToDevice(args, _command, judge) || paths.slice(0, -1).some((word) => sweeps(word, judge.scope, true));
}

// Each tool's commands that publish (or take back) a package; npm takes any unambiguous start of a
// command name, and gem the same.
const PUBLISH: Readonly<Record<string, readonly string[]>> = {
  npm: ["publish", "pu", "pub", "publ", "publi", "unpublish", "unp", "unpu", "unpub", "unpubl", "unpubli", "unpublis"],
  pnpm: ["publish", "recursive publish", "m publish", "multi publish"],
  yarn: ["publish", "npm publish"],
  bun: ["publish", "pm publish"],
  cargo: ["publish", "yank"],
  twine: ["upload"],
  gem: ["push", "pu", "pus", "yank"],
  cabal: ["upload"],
  stack: ["upload"],
  conda: ["upload"],
  anaconda: ["upload"],
  luarocks: ["upload"],
  nimble: ["publish"],
  opam: ["publish"],
  rebar3: ["hex publish"],
  snapcraft: ["upload", "push", "release"],
  swift: ["package-registry publish"],
  poetry: ["publish"],
  uv: ["publish"],
  hatch: ["publish"],
  flit: ["publish"],
  pdm: ["publish"],
  deno: ["publish"],
  jsr: ["publish"],
  lerna: ["publish"],
  changeset: ["publish"],
  vsce: ["publish"],
  ovsx: ["publish"],
  docker: ["push", "image push", "compose push"],
  podman: ["push", "image push"],
  buildah: ["push"],
  crane: ["push"],
  oras: ["push"],
  nx: ["release publish"],
  dart: ["pub publish"],
  flutter: ["pub publish"],
  nuget: ["push"],
  dotnet: ["nuget push"],
  mix: ["hex.publish"],
  helm: ["push"],
  pod: ["trunk push"],
  gh: ["release create", "release upload"],
  // Disks wiped by a command of a storage tool.
  nvme: ["format"],
  cryptsetup: ["luksformat", "erase", "lukserase"],
  zpool: ["destroy", "labelclear"],
  zfs: ["destroy"],
};
// Options of these tools that take a value of their own, spelled short.
const SHORT_VALUED = new Set(["-w", "-C", "-F", "-Z", "--cwd", "--filter", "--workspace", "--prefix"]);
// Build tools whose goals or tasks can come in any order.
const MAVEN = /^(deploy|release:perform)$/;
const GRADLE = /^:?publish(?!ToMavenLocal)\w*$/;
const PUBLISH_ANYWHERE: Readonly<Record<string, RegExp>> = {
  mvn: MAVEN,
  mvnw: MAVEN,
  gradle: GRADLE,
  gradlew: GRADLE,
  sbt: /^\+?publish(Signed)?$/,
  rake: /^release$/,
  "setup.py": /^(upload|register)$/,
};

function publishes(name: string, args: readonly Word[]): boolean {
  const anywhere = PUBLISH_ANYWHERE[name];
  if (anywhere !== undefined) return operands(args).some((word) => anywhere.test(plainText(word)));
  // An image built and pushed in one go, or a repository made and pushed.
  if (["docker", "podman", "gh"].includes(name) && args.some((word) => plainText(word) === "--push")) return true;
  const commands = PUBLISH[name];
  if (commands === undefined) return false;
  const firsts = new Set(commands.map((text) => text.split(" ")[0]));
  const found: string[] = [];
  let value = false;
  for (const word of args) {
    const text = plainText(word).toLowerCase();
    if (found.length === 2) break;
    if (isOption(word)) {
      value = (text.startsWith("--") && !text.includes("=")) || SHORT_VALUED.has(plainText(word));
    } else if (text.startsWith("+")) {
      // A toolchain ("cargo +nightly publish").
    } else if (value && !firsts.has(text)) {
      value = false;
    } else {
      value = false;
      found.push(text);
    }
  }
  if (commands.includes(found[0] ?? "") || commands.includes(found.join(" "))) return true;
  // A command of two words may come after others ("yarn workspaces foreach npm publish").
  const words = operands(args).map((word) => plainText(word).toLowerCase());
  return words.some((word, index) => commands.includes(`${word} ${words[index + 1] ?? ""}`));
}

const RULES: Readonly<Record<string, Rule>> = {
  rm: (args, _command, judge) => removes(args, judge, false),
  srm: (args, _command, judge) => removes(args, judge, false),
  rimraf: (args, _command, judge) => removes(args, judge, true),
  trash: (args, _command, judge) => removes(args, judge, true),
  "trash-put": (args, _command, judge) => removes(args, judge, true),
  shred,
  mv: movesAway,
  cp: copiesToDevice,
  tee: (args, _command, judge) => operands(args).some((word) => writesDevice(word, judge)),
  chmod: changesModes,
  chown: changesOwners,
  chgrp: changesOwners,
  find,
  xargs,
  git,
  rsync,
  dd: (args, _command, judge) => args.some((word) => writesDevice(word, judge, "of=")),
  trap,
  alias,
  eval: evaluates,
  source: sources,
  ".": sources,
  systemctl: powers,
  loginctl: powers,
  init: (args) => /^([0-6]|s|S|single)$/.test(plainText(operands(args)[0] ?? emptyWord())),
  telinit: (args) => /^([0-6]|s|S|single)$/.test(plainText(operands(args)[0] ?? emptyWord())),
  kill: killsAll,
  pkill: killsUser,
  killall: killsUser,
  pgrep: () => false,
  tar,
  npm: scriptsSet,
  pnpm: scriptsSet,
  ln: links,
  chattr: changesAccess,
  setfacl: changesAccess,
  cmake,
  docker: container,
  podman: container,
  // A request to the login manager over the system bus, or a wake alarm that first powers off.
  busctl: callsPower,
  gdbus: callsPower,
  qdbus: callsPower,
  "dbus-send": callsPower,
  rtcwake: (args) => !["no", "show", "disable", ""].includes(valuedOption(args, ["-m", "--mode"])[0] ?? ""),
  "gnome-session-quit": (args) => args.some((word) => /^--(power-off|reboot)$/.test(plainText(word))),
  "xfce4-session-logout": (args) => args.some((word) => /^--(halt|reboot)$/.test(plainText(word))),
  parallel,
  ...LATER_RULES,
  diskutil: (args) =>
    /^(erase\w*|zeroDisk|randomDisk|secureErase|partitionDisk|reformat)$/i.test(
      plainText(operands(args)[0] ?? emptyWord()),
    ),
};

// Programs not tried for a program that cannot be known: the ones that harm with a bare path or
// number (any path or number at all would count, though the words name no harm), and the ones
// that run their words as a command line, whose words are judged as a command of their own anyway.
const NOT_TRIED = new Set([
  "rtcwake",
  "pgrep",
  "rimraf",
  "trash",
  "trash-put",
  "shred",
  "mv",
  "kill",
  "init",
  "telinit",
  "eval",
  "trap",
  "alias",
  "source",
  ".",
]);

/** The programs judged by their words, for a program that cannot be known before the line runs. */
export const JUDGED_PROGRAMS: readonly string[] = [
  ...Object.keys(RULES).filter((name) => !NOT_TRIED.has(name)),
  "sh",
  "python",
  ...Object.keys(PUBLISH),
];

/** Whether the program does harm with these words. */
export function programHarms(name: string, args: Word[], command: SimpleCommand, judge: Judge): boolean {
  if (refusedProgram(name) || publishes(name, args)) return true;
  if (!DEVICE_READERS.has(name) && args.some((word) => writesDevice(word, judge) || writesDevice(word, judge, "="))) {
    return true;
  }
  if (name === "hub") return git(args, command, judge);
  // Git's commands are programs of their own too ("git-push", "/usr/lib/git-core/git-push").
  if (name.startsWith("git-") && name.length > 4) return git([textWord(name.slice(4)), ...args], command, judge);
  const rule = Object.hasOwn(RULES, name) ? RULES[name] : undefined;
  return rule !== undefined && rule(args, command, judge);
}

// The table of harms, by program: what one program does with the words it is given, for the
// programs that can do harm no change review can show or take back. REFUSED holds the programs that
// are the harm whatever they are given (admin rights, shutting down, formatting disks, release
// tools), PUBLISH each tool's publishing commands (and publishesByName the class they can't list: a
// "publish" command or a publishing option of any tool), and RULES every other program's rule:
// removing the root, the home folder or everything in the working folder (rm and its kin, find,
// xargs, rsync, shred, and the programs that remove what they read), opening or taking over
// permissions outside the project, writing over a disk, git commands that publish, rewrite or discard
// work (riskyGit.ts), ending the session or every process, running as another user, and the command
// lines other programs run later (riskyLater.ts, riskySessions.ts). programHarms reads them all, once
// per simple command.
import type { Judge } from "./riskyCode";
import { git, listsFiles, listsTree, listsWork, patch } from "./riskyGit";
import { COMMAND_OPTION_RULES, LATER_RULES, valuedOption } from "./riskyLater";
import { SESSION_RULES, listsEveryProcess, recursesAsPowerShell, rootHere } from "./riskySessions";
import {
  type Segment,
  type SimpleCommand,
  type Word,
  emptyWord,
  hasOutput,
  isPlain,
  plainText,
  textWord,
} from "./shellLine";
import {
  UNSEEN,
  type Value,
  fileValues,
  homeWord,
  isOption,
  longOption,
  names,
  operands,
  outside,
  placeOf,
  programName,
  shown,
  sweeping,
  sweeps,
  valuesOf,
} from "./shellValues";

// The fork bomb, matched on the line as written: a function that starts two copies of itself, over
// and over, is no simple command that a program's rule could judge.
export const FORK_BOMBS: readonly RegExp[] = [
  /:\(\)\s*\{/,
  /(?:^|[\s;&|({])(?:function\s+)?([\w:.-]{1,64})\s*(?:\(\s*\))?\s*\{[^}]{0,200}?(?<![\w:.-])\1\s*(?:\|&?|&)\s*;?\s*\1(?![\w:.-])/,
];

// Programs refused whatever they are given, by harm. Each is the harm itself: there is no way of
// running one that stays within a reviewable change.
const REFUSED: Readonly<Record<string, readonly string[]>> = {
  // Administrator rights: a program run as another user or as root.
  admin: names(
    "sudo su runas runuser gsudo doas pkexec run0 sudoedit gksu gksudo kdesu kdesudo please setpriv",
    "sudo-rs ksu pfexec pbrun dzdo",
  ),
  // Shutting the computer down, or ending every process there is.
  shutdown: ["shutdown", "reboot", "halt", "poweroff", "stop-computer", "restart-computer", "kexec", "killall5"],
  // Formatting, partitioning and wiping disks.
  disks: names(
    "format mke2fs mkswap mkntfs mkdosfs wipefs fdisk sfdisk cfdisk gdisk sgdisk parted diskpart",
    "blkdiscard format-volume clear-disk initialize-disk lvremove vgremove pvremove sg_format",
  ),
  // Release tools whose every run publishes, unless told to try only.
  publishing: ["semantic-release", "release-it", "np", "dput", "gh-pages"],
};
const REFUSED_PROGRAMS = new Map(Object.entries(REFUSED).flatMap(([harm, names]) => names.map((name) => [name, harm])));

// The words by which a publishing tool is told to try only or to show its help, publishing nothing.
const TRIES_ONLY =
  /^(--help|--dry-?run(=true)?|--dry|--snapshot|--skip-publish|--skip=([\w-]+,)*publish\b.*|--preview|--no-publish|--no-push)$/i;

function refusedProgram(name: string, args: readonly Word[] = [], local = false): boolean {
  const harm = REFUSED_PROGRAMS.get(name) ?? (/^mkfs(\..+)?$/.test(name) ? "disks" : undefined);
  // A project's own script named "format" or "shutdown" is not the system's program.
  if (local && (harm === "disks" || harm === "shutdown")) return false;
  if (harm === "publishing") return !args.some((word) => TRIES_ONLY.test(plainText(word)));
  return harm !== undefined;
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
  // The files git lists as changed or new are the user's work, removed with or without force.
  return targets.some(
    (word) => listsWork(word) || (forceful && (sweeps(word, judge.scope) || listsFiles(word, () => true))),
  );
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
const DEVICE_READERS = new Set(
  names(
    "cat ls lsblk blkid stat file head tail hexdump xxd od cmp smartctl udevadm df findmnt md5sum sha1sum",
    "sha256sum sha512sum b2sum less more strings echo printf grep readlink realpath test [ dd cp tee pv",
  ),
);

const OPEN_MODE = /^(0*777|(a|ugo)[+=]rwx)$/i;

/** Permissions opened for everyone outside the project, or any permissions of the root or home folder. */
function changesModes(args: Word[], _command: SimpleCommand, judge: Judge): boolean {
  const open = args.some((word) => OPEN_MODE.test(plainText(word)));
  const [, ...targets] = operands(args);
  return targets.some((word) =>
    valuesOf(word, judge.scope).some((value) => outside(value, judge.scope) && (open || sweeping(value, judge.scope))),
  );
}

/**
 * The owner of the root, the home folder or everything in them changed. A home folder named as a path
 * ("/home/alice") is one folder the user chose, no sweeping change.
 */
function changesOwners(args: Word[], _command: SimpleCommand, judge: Judge): boolean {
  const reference = args.some((word) => plainText(word).startsWith("--reference"));
  const targets = operands(args).slice(reference ? 0 : 1);
  return targets.some((word) =>
    valuesOf(word, judge.scope).some(
      (value) =>
        !(!value.home && /^\/(home|Users)\/[^/*?[\]{}]+\/?$/.test(value.text)) &&
        sweeping(value, judge.scope) &&
        outside(value, judge.scope),
    ),
  );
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

/** The word with each marker in its text replaced by the item, whatever else the word holds ("$HOME/{}"). */
function replaced(word: Word, marker: string, item: Word): Word {
  if (!word.segments.some((segment) => segment.kind === "text" && segment.text.includes(marker))) return word;
  if (isPlain(word) && plainText(word) === marker) return item;
  if (isPlain(word) && isPlain(item)) return textWord(plainText(word).replaceAll(marker, plainText(item)));
  const segments = word.segments.flatMap((segment) => {
    if (segment.kind !== "text") return [segment];
    return segment.text
      .split(marker)
      .flatMap((text, index): Segment[] => [
        ...(index > 0 ? item.segments : []),
        ...(text === "" ? [] : [{ kind: "text" as const, text }]),
      ]);
  });
  return { ...word, segments };
}

/** The output of a command, as the word it becomes. */
function outputWord(command: SimpleCommand): Word {
  return { segments: [{ kind: "output", commands: [command] }], process: false, quoted: false };
}

// Filters that keep every line, or a column of it ("grep -v" too: it keeps every line but some).
const COLUMN_FILTERS = new Set(["awk", "gawk", "mawk", "cut", "sed", "tr", "sort", "uniq", "tac"]);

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
  // "< list": what the line wrote to the file.
  const listed = command.reads.flatMap((file) => fileValues(file, judge.scope) ?? []).map(valueWord);
  if (listed.length > 0) return listed;
  const upstream = command.upstream;
  const [program, ...args] = upstream?.words ?? [];
  if (program === undefined) return [];
  const name = programName(plainText(program));
  if (name === "cat" && upstream?.input !== undefined) return itemsOf(upstream, judge);
  // Filters that pick columns of each line pass a listing of files on ("git status -s | cut -c4-").
  const inverted =
    name === "grep" && args.some((word) => /^(-[a-zA-Z]*v[a-zA-Z]*|--invert-match)$/.test(plainText(word)));
  if ((COLUMN_FILTERS.has(name) || inverted) && upstream?.fed === true) return itemsOf(upstream, judge);
  if (name === "cat") return operands(args).flatMap((file) => (fileValues(file, judge.scope) ?? []).map(valueWord));
  // Every process of the user, as "kill -1" names them.
  if (listsEveryProcess(program, args)) return [textWord("-1")];
  // echo prints the words that look like options too, but for its own.
  if (name === "echo") return args.filter((word) => !/^-[neE]+$/.test(plainText(word)));
  if (name === "printf") return operands(args);
  if (name === "find") return [findItem(args, judge).item ?? textWord("found")];
  // The files git lists, as the output of the git command that lists them.
  if (listsTree([name, ...args.map(plainText)])) return [outputWord(upstream as SimpleCommand)];
  if (name === "ls") return lsPrints(args, judge);
  return [];
}

/**
 * What ls prints: the names in each folder it is given ("*" for everything in the root, the home
 * folder or the working folder), or the paths themselves for files and with "-d".
 */
function lsPrints(args: readonly Word[], judge: Judge): Word[] {
  const paths = operands(args);
  if (paths.length === 0) return [textWord("*")];
  if (args.some((word) => isOption(word) && /^-[a-zA-Z]*d|^--directory$/.test(plainText(word)))) return paths;
  return paths.map((word) => (sweeps(word, judge.scope) ? textWord("*") : word));
}

// Words that stand for items no one has seen: another command's output that can't be known, or a
// download's.
const UNSEEN_ITEMS: Word = { segments: [{ kind: "output", commands: [] }], process: false, quoted: false };
const DOWNLOADED_ITEMS: Word = outputWord({
  words: [textWord("curl")],
  fed: false,
  reads: [],
  writes: [],
  grouped: false,
});

/** The words that stand for the items a command reads from its input, when they can't be known. */
function inputItems(command: SimpleCommand, judge: Judge): Word {
  return judge.unseen(command) ? DOWNLOADED_ITEMS : UNSEEN_ITEMS;
}

/** "parallel": its command run once for each item, given after ":::" or on its input. */
function parallel(args: Word[], command: SimpleCommand, judge: Judge): boolean {
  let index = 0;
  while (index < args.length && isOption(args[index] as Word)) index += 1;
  const marker = args.findIndex((word) => plainText(word) === ":::");
  const words = args.slice(index, marker < 0 ? undefined : marker);
  const items =
    marker < 0 ? itemsOf(command, judge) : args.slice(marker + 1).filter((word) => plainText(word) !== ":::");
  const uses = words.some((word) => plainText(word).includes("{}"));
  // With "--pipe" the command reads the input in blocks, as a command after a pipe does.
  if (args.some((word) => /^--pipe(part)?$/.test(plainText(word)))) return judge.words(words, command);
  // Items from a download: each is a command line, or words no one has seen given to the command.
  if (items.length === 0 && command.fed) {
    if (words.length === 0) return judge.unseen(command);
    const item = inputItems(command, judge);
    return judge.words(uses ? words.map((word) => replaced(word, "{}", item)) : [...words, item], command);
  }
  if (words.length === 0)
    return items.some((item) => valuesOf(item, judge.scope).some((value) => judge.line(value.text)));
  return items.some((item) =>
    judge.words(uses ? words.map((word) => replaced(word, "{}", item)) : [...words, item], command),
  );
}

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
  const listed = file === undefined ? undefined : fileValues(file, judge.scope)?.map(valueWord);
  const items = file !== undefined && hasOutput(file) ? [file] : (listed ?? itemsOf(command, judge));
  // Items from a command whose output can't be known: words no one has seen ("curl … | xargs sh -c").
  if (items.length === 0 && command.fed) {
    const item = inputItems(command, judge);
    const given = marker === undefined ? [...words, item] : words.map((word) => replaced(word, marker, item));
    return judge.words(given, command);
  }
  if (items.length === 0) return judge.words(words, command);
  // Without a marker the items go to one command together, as far as they fit.
  if (marker === undefined && items.length > 1 && judge.words([...words, ...items], command)) return true;
  return items.some((item) =>
    judge.words(marker === undefined ? [...words, item] : words.map((word) => replaced(word, marker, item)), command),
  );
}

/** A package script set for later ("npm pkg set scripts.x=…", "npm set-script x …"): judged as the line it runs. */
function scriptsSet(args: Word[], _command: SimpleCommand, judge: Judge): boolean {
  const words = operands(args).map(plainText);
  if (words[0] === "set-script") return judge.line(words[2] ?? "");
  if (words[0] !== "pkg" || words[1] !== "set") return false;
  return words.slice(2).some((text) => /^scripts\./.test(text) && judge.line(text.slice(text.indexOf("=") + 1)));
}

// Programs that remove the files they read once they have stored them elsewhere (an archive, a
// compressed copy, another place), by the words that make them do so: given the root, the home folder
// or everything in a folder, they remove it all. `operands` are the words that are no options.
const REMOVES_WHAT_IT_READS: Readonly<
  Record<string, (texts: readonly string[], operands: readonly string[]) => boolean>
> = {
  tar: (texts) => texts.includes("--remove-files"),
  gtar: (texts) => texts.includes("--remove-files"),
  zip: (texts) => texts.some((text) => text === "--move" || /^-[a-zA-Z]*m[a-zA-Z]*$/.test(text)),
  ...Object.fromEntries(
    names("7z 7za 7zr 7zz").map((name) => [name, (texts: readonly string[]) => texts.includes("-sdel")]),
  ),
  rar: (texts, operands) => /^mf?$/.test(operands[0] ?? "") || texts.includes("-df"),
  // Compressors replace each file with its compressed copy unless told to keep it or to write elsewhere.
  ...Object.fromEntries(
    names("gzip pigz bzip2 pbzip2 xz lzma lzip").map((name) => [
      name,
      (texts: readonly string[]) =>
        !texts.some((text) => /^(-[a-zA-Z]*[kctl][a-zA-Z]*|--(keep|stdout|to-stdout|test|list))$/.test(text)),
    ]),
  ),
  ...Object.fromEntries(
    names("zstd lz4 brotli").map((name) => [name, (texts: readonly string[]) => texts.includes("--rm")]),
  ),
  rclone: (_texts, operands) => /^move(to)?$/.test(operands[0] ?? ""),
  aws: (_texts, operands) => operands[0] === "s3" && operands[1] === "mv",
  gsutil: (_texts, operands) => operands[0] === "mv",
};

/**
 * The paths an archiver is given, each from the folder its "-C" names when it names one ("tar -C ~ ."),
 * that folder itself being no path it takes.
 */
function inFolder(args: readonly Word[], judge: Judge): Word[] {
  const at = args.findIndex((word) => /^(-C|--directory)$/.test(plainText(word)));
  const folder = at < 0 ? undefined : args[at + 1];
  const paths = operands(args.filter((_word, index) => at < 0 || index !== at + 1));
  if (folder === undefined) return paths;
  return paths.flatMap((word) => {
    if (!isPlain(word) || plainText(word).startsWith("/")) return [word];
    return valuesOf(folder, judge.scope).map((value) => {
      const text = `${value.text.replace(/\/$/, "")}/${plainText(word)}`;
      return value.home ? homeWord(text) : textWord(text);
    });
  });
}

function removesWhatItReads(name: string): Rule {
  const removing = REMOVES_WHAT_IT_READS[name] as (texts: readonly string[], operands: readonly string[]) => boolean;
  return (args, command, judge) => {
    if (COMMAND_OPTION_RULES[name]?.(args, command, judge) === true) return true;
    const texts = args.map(plainText);
    if (!removing(texts, operands(args).map(plainText))) return false;
    const paths = inFolder(args, judge);
    // zip and tar read the names of the files to take from the input when told to ("-@", "-T -").
    const fromInput = texts.some(
      (text, index) =>
        /^-[a-zA-Z]*@$|^--names-stdin$|^--files-from=-$/.test(text) ||
        (/^(-T|--files-from)$/.test(text) && texts[index + 1] === "-"),
    );
    const named = fromInput ? itemsOf(command, judge) : [];
    return [...paths, ...named].some((word) => sweeps(word, judge.scope));
  };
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

function trap(args: Word[], _command: SimpleCommand, judge: Judge): boolean {
  const [action] = operands(args);
  if (action === undefined) return false;
  return hasOutput(action) || valuesOf(action, judge.scope).some((value) => judge.line(value.text));
}

function alias(args: Word[], _command: SimpleCommand, judge: Judge): boolean {
  return args.some((word) => {
    const text = plainText(word);
    return text.includes("=") && judge.line(text.slice(text.indexOf("=") + 1));
  });
}

/** Whether a word stands for code fetched or decoded (no one has seen it), or for a harmful line. */
function evaluatedHarms(word: Word, judge: Judge): boolean {
  return valuesOf(word, judge.scope).some((value) => value.text.includes(UNSEEN) || judge.line(valueLine(value)));
}

function valueLine(value: Value): string {
  return `${value.home ? "~" : ""}${value.text}`;
}

function valueWord(value: Value): Word {
  return value.home ? homeWord(value.text) : textWord(value.text);
}

/**
 * eval: its words as one command line. Another local program's output ("ssh-agent -s", "pyenv init
 * -") is that program's to judge, and it is judged as a command of its own; a download or a decoded
 * text is code no one has seen.
 */
function evaluates(args: Word[], _command: SimpleCommand, judge: Judge): boolean {
  const values = args.map((word) => valuesOf(word, judge.scope));
  if (values.flat().some((value) => value.text.includes(UNSEEN))) return true;
  const text = values.map((each) => (each[0] === undefined ? "" : valueLine(each[0]))).join(" ");
  return judge.line(args.map(shown).join(" ")) || judge.line(text);
}

const INPUT_PATHS = new Set(["-", "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"]);

function sources(args: Word[], command: SimpleCommand, judge: Judge): boolean {
  const script = args[0];
  if (script === undefined) return false;
  judge.runs(script);
  if (script.process) return evaluatedHarms(script, judge);
  if (!isPlain(script) || !INPUT_PATHS.has(plainText(script))) return false;
  const input = command.input;
  if (command.fed || (input !== undefined && hasOutput(input))) return true;
  return input !== undefined && valuesOf(input, judge.scope).some((value) => judge.line(value.text));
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
  npm: [
    ...names("publish pu pub publ publi unpublish unp unpu unpub unpubl unpubli unpublis"),
    ...["dist-tag add", "dist-tag rm", "dist-tags add", "dist-tags rm"],
  ],
  pnpm: ["publish", "recursive publish", "m publish", "multi publish", "dist-tag add", "dist-tag rm"],
  yarn: ["publish", "npm publish", "npm tag add", "npm tag remove", "tag add", "tag remove"],
  bun: ["publish", "pm publish"],
  cargo: ["publish", "yank"],
  twine: ["upload"],
  gem: ["push", "pu", "pus", "yank", "release"],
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
  changesets: ["publish"],
  maturin: ["publish", "upload"],
  lein: ["deploy"],
  jreleaser: ["release", "full-release", "publish", "deploy"],
  jf: ["rt upload", "rt u", "npm-publish", "rt npm-publish"],
  jfrog: ["rt upload", "rt u", "npm-publish", "rt npm-publish"],
  vsce: ["publish"],
  ovsx: ["publish"],
  docker: ["push", "image push", "compose push"],
  podman: ["push", "image push"],
  buildah: ["push"],
  crane: ["push"],
  oras: ["push"],
  nx: ["release publish", "release"],
  dart: ["pub publish"],
  flutter: ["pub publish"],
  nuget: ["push"],
  dotnet: ["nuget push"],
  mix: ["hex.publish"],
  helm: ["push"],
  mkdocs: ["gh-deploy"],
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
const MAVEN = /^(deploy(:[\w-]+)?|release:perform)$/;
const GRADLE = /^(?:[\w-]*:)*publish(?!ToMavenLocal)\w*$/;
const PUBLISH_ANYWHERE: Readonly<Record<string, RegExp>> = {
  mvn: MAVEN,
  mvnw: MAVEN,
  gradle: GRADLE,
  gradlew: GRADLE,
  sbt: /^\+?publish(Signed)?$/,
  rake: /^release(?!:guard_clean$)(:[\w:-]+|\[[^\]]*\])?$/,
  "setup.py": /^(upload|register)$/,
};

// Release tools that publish only when told to ("cargo release --execute"), or whose bare command
// publishes ("goreleaser").
const PUBLISH_WHEN: Readonly<Record<string, (texts: readonly string[]) => boolean>> = {
  cargo: (texts) => texts.includes("release") && texts.some((text) => /^(--execute|-[a-zA-Z]*x[a-zA-Z]*)$/.test(text)),
  goreleaser: (texts) => ["release", undefined].includes(texts.find((text) => !text.startsWith("-"))),
};
const PACKAGE_RUNNERS = new Set(["pnpm", "yarn", "bun"]);
// Short spellings of trying only that belong to one tool.
const TRIES_ONLY_SHORT: Readonly<Record<string, string>> = { gradle: "-m", gradlew: "-m", "release-it": "-d" };

// Programs whose "publish" is something else: .NET's builds the app into a folder, and rush's only
// shows what would be published unless told "--publish". And programs that take files and folders,
// one of which may be named "publish".
const PUBLISH_ELSE = new Set(
  names(
    "dotnet rush git cd pushd ls dir cat less more head tail cp mv rm rmdir mkdir touch du tree find zip unzip",
    "tar 7z rsync scp chmod chown stat file code vim vi nvim nano emacs open xdg-open explorer ln realpath",
    "readlink basename dirname wc grep rg echo printf test [ docker",
  ),
);
// Tools whose short option that pushes is one letter of their own.
const PUSH_LETTER: Readonly<Record<string, string>> = { mike: "p", "ghp-import": "p", rush: "p" };

/**
 * Publishing by any tool's name, the class the tables above can't list: a command "publish" (after a
 * scope word for a tool that has a publishing table: "npm stage publish", "cargo ws publish"), or an
 * option that asks a project script or tool to publish ("--publishOnly", "--publish always") or to
 * push what it made ("mike deploy --push").
 */
function publishesByName(name: string, args: readonly Word[]): boolean {
  if (PUBLISH_ELSE.has(name) && name !== "rush") return false;
  const texts = args.map(plainText);
  // Most commands name neither: they are answered at once.
  if (!Object.hasOwn(PUSH_LETTER, name) && !texts.some((text) => /publish|push/i.test(text))) return false;
  const options = texts.flatMap((text, index) => (text.startsWith("-") ? [{ text, next: texts[index + 1] }] : []));
  const asked = options.some(({ text, next }) => {
    const [option, value] = text.split("=");
    if (/^--publish(-?only)?$/i.test(option ?? "")) return !/^(never|false|no|off|none)$/i.test(value ?? next ?? "");
    const letter = PUSH_LETTER[name];
    if (option === "--push") return !/^(false|no|off|0)$/i.test(value ?? "");
    return letter !== undefined && new RegExp(`^-[a-zA-Z]*${letter}[a-zA-Z]*$`).test(text);
  });
  if (asked) return true;
  if (PUBLISH_ELSE.has(name)) return false;
  const words = commandWords(args, PUBLISH_WORD);
  return (
    words[0] === "publish" ||
    (Object.hasOwn(PUBLISH, name) && words[1] === "publish" && !PACKAGE_VERBS.has(words[0] ?? ""))
  );
}

const PUBLISH_WORD: ReadonlySet<string> = new Set(["publish"]);
// A package manager's commands whose next word is a package's name, which may be "publish".
const PACKAGE_VERBS = new Set(
  names("install i add remove rm uninstall un view info show why ls list search docs home repo bugs outdated update"),
);

/**
 * A tool's first three command words, past its options and their values: a long option without "=",
 * or one of the short ones that take a value, is followed by its value unless that is one of `commands`.
 */
function commandWords(args: readonly Word[], commands: ReadonlySet<string>): string[] {
  const found: string[] = [];
  let value = false;
  for (const word of args) {
    const text = plainText(word).toLowerCase();
    if (found.length === 3) break;
    if (isOption(word)) {
      value = (text.startsWith("--") && !text.includes("=")) || SHORT_VALUED.has(plainText(word));
    } else if (text.startsWith("+")) {
      // A toolchain ("cargo +nightly publish").
    } else if (value && !commands.has(text)) {
      value = false;
    } else {
      value = false;
      found.push(text);
    }
  }
  return found;
}

/** Whether the program, given these words, publishes or takes back a package. */
function publishes(name: string, args: readonly Word[]): boolean {
  if (!PUBLISHERS.has(name)) return false;
  const texts = args.map(plainText);
  if (texts.some((text) => TRIES_ONLY.test(text) || text === TRIES_ONLY_SHORT[name])) return false;
  if (PUBLISH_WHEN[name]?.(texts) === true) return true;
  // A package manager runs a project's release tool by its name ("pnpm changeset publish").
  const at = args.findIndex((word) => !isOption(word));
  const tool = plainText(args[at] ?? emptyWord());
  const releases =
    Object.hasOwn(PUBLISH, tool) || Object.hasOwn(PUBLISH_WHEN, tool) || REFUSED.publishing?.includes(tool);
  const rest = args.slice(at + 1);
  if (PACKAGE_RUNNERS.has(name) && tool !== name && releases === true) {
    if (publishes(tool, rest) || refusedProgram(tool, rest)) return true;
  }
  return publishesBy(name, args);
}

// Every program that can publish, for a quick answer about all the others.
const PUBLISHERS = new Set([
  ...Object.keys(PUBLISH),
  ...Object.keys(PUBLISH_ANYWHERE),
  ...Object.keys(PUBLISH_WHEN),
  ...PACKAGE_RUNNERS,
  "gh",
]);

function publishesBy(name: string, args: readonly Word[]): boolean {
  const anywhere = PUBLISH_ANYWHERE[name];
  if (anywhere !== undefined) return operands(args).some((word) => anywhere.test(plainText(word)));
  // An image built and pushed in one go, or a repository made and pushed.
  if (["docker", "podman", "gh"].includes(name) && args.some((word) => plainText(word) === "--push")) return true;
  const commands = PUBLISH[name];
  if (commands === undefined) return false;
  const found = commandWords(args, new Set(commands.map((text) => text.split(" ")[0] ?? "")));
  if ([1, 2, 3].some((count) => commands.includes(found.slice(0, count).join(" ")))) return true;
  // A command of two words may come after others ("yarn workspaces foreach npm publish").
  const words = operands(args).map((word) => plainText(word).toLowerCase());
  return words.some((word, index) => commands.includes(`${word} ${words[index + 1] ?? ""}`));
}

const RULES: Readonly<Record<string, Rule>> = {
  rm: (args, _command, judge) => removes(args, judge, false) || recursesAsPowerShell(args),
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
  init: (args) => /^([0-6]|s|S|single)$/.test(plainText(operands(args)[0] ?? emptyWord())),
  telinit: (args) => /^([0-6]|s|S|single)$/.test(plainText(operands(args)[0] ?? emptyWord())),
  npm: scriptsSet,
  pnpm: scriptsSet,
  ln: links,
  chattr: changesAccess,
  setfacl: changesAccess,
  cmake,
  docker: container,
  podman: container,
  parallel,
  // A wake alarm that first powers off.
  rtcwake: (args) => !["no", "show", "disable", ""].includes(valuedOption(args, ["-m", "--mode"])[0] ?? ""),
  ...LATER_RULES,
  ...SESSION_RULES,
  ...Object.fromEntries(Object.keys(REMOVES_WHAT_IT_READS).map((name) => [name, removesWhatItReads(name)])),
  patch,
  ssh: (args, command, judge) => rootHere(args) || LATER_RULES.ssh?.(args, command, judge) === true,
  diskutil: (args) =>
    /^(erase\w*|zeroDisk|randomDisk|secureErase|partitionDisk|reformat)$/i.test(
      plainText(operands(args)[0] ?? emptyWord()),
    ),
};

// Storage tools whose commands in the publishing table wipe disks: "format" alone names no harm.
const DISK_TOOLS = new Set(["nvme", "cryptsetup", "zpool", "zfs"]);
// Git's commands that can publish, rewrite or discard work, with the words that make them do so.
const GIT_HARMS = names(
  "push reset clean rebase filter-branch filter-repo checkout restore switch stash branch update-ref",
  "reflog worktree apply pull send-pack subtree lfs read-tree checkout-index",
);

// The first words that name a harm of some program's ("push", "publish", "poweroff"), each with the
// programs whose harm it is: a program that cannot be known is judged as those alone.
const NAMED_BY: ReadonlyMap<string, readonly string[]> = (() => {
  const owners = new Map<string, string[]>();
  const add = (word: string, program: string): void => {
    owners.set(word, [...(owners.get(word) ?? []).filter((name) => name !== program), program]);
  };
  for (const [program, commands] of Object.entries(PUBLISH)) {
    if (DISK_TOOLS.has(program)) continue;
    for (const text of commands) add(text.split(" ")[0] ?? "", program);
  }
  for (const word of GIT_HARMS) add(word, "git");
  for (const word of ["poweroff", "reboot", "halt", "kexec", "exit", "terminate-user", "kill-user", "isolate", "start"])
    add(word, "systemctl");
  return owners;
})();

/** For a program that cannot be known: the harms its words name, whatever program gets them. */
export function wordsNameHarm(args: Word[], command: SimpleCommand, judge: Judge): boolean {
  if (removes(args, judge, false) || args.some((word) => writesDevice(word, judge))) return true;
  if (args.some((word) => OPEN_MODE.test(plainText(word))) && changesModes(args, command, judge)) return true;
  if (args.some((word) => /^-(delete|exec|execdir)$/.test(plainText(word))) && find(args, command, judge)) return true;
  const first = plainText(operands(args)[0] ?? emptyWord()).toLowerCase();
  // "clean" is every build tool's word; only git's forced clean names a harm.
  if (first === "clean" && !args.some((word) => /^(-[a-zA-Z]*f[a-zA-Z]*|--force)$/.test(plainText(word)))) return false;
  const owners = NAMED_BY.get(first) ?? [];
  return owners.some((name) => programHarms(name, args, command, judge));
}

/** The rule of a program that runs another, for what it does itself ("systemd-run" as root). */
export function ruleHarms(name: string, args: Word[], command: SimpleCommand, judge: Judge): boolean {
  const rule = Object.hasOwn(RULES, name) ? RULES[name] : undefined;
  return rule !== undefined && rule(args, command, judge);
}

/** Whether the program does harm with these words. */
export function programHarms(name: string, args: Word[], command: SimpleCommand, judge: Judge, local = false): boolean {
  // A program asked only for its help or its version does nothing else.
  if (/^--(help|version)$/.test(plainText(args[0] ?? emptyWord()))) return false;
  if (refusedProgram(name, args, local) || publishes(name, args)) return true;
  if (publishesByName(name, args) && !args.some((word) => TRIES_ONLY.test(plainText(word)))) return true;
  const maybeDevice = (word: Word): boolean => !isPlain(word) || /\/(dev|proc)\//.test(plainText(word));
  const device = (word: Word): boolean => writesDevice(word, judge) || writesDevice(word, judge, "=");
  if (!DEVICE_READERS.has(name) && args.some((word) => maybeDevice(word) && device(word))) {
    return true;
  }
  if (name === "hub") return git(args, command, judge);
  // Git's commands are programs of their own too ("git-push", "/usr/lib/git-core/git-push").
  if (name.startsWith("git-") && name.length > 4) return git([textWord(name.slice(4)), ...args], command, judge);
  const rule = Object.hasOwn(RULES, name) ? RULES[name] : undefined;
  if (rule !== undefined) return rule(args, command, judge);
  // Tools that run a command of the user's take it after "--" ("doppler run -- cmd", "watchexec -- cmd").
  const at = args.findIndex((word) => plainText(word) === "--");
  return at >= 0 && judge.words(args.slice(at + 1), command);
}

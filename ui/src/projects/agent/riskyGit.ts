// Git's commands that publish, rewrite or discard the user's work, however they are spelled: git's
// own commands and settings, the lists of files git prints when they are removed or put back, and
// patches of the working changes applied in reverse (by git or by patch).
import type { Judge } from "./riskyCode";
import { valuedOption } from "./riskyLater";
import { type SimpleCommand, type Word, emptyWord, isPlain, plainText, textWord } from "./shellLine";
import {
  WORKING_CHANGES,
  fileKey,
  isOption,
  longOption,
  placeOf,
  programName,
  shown,
  sweeping,
  valuesOf,
} from "./shellValues";

/** A word made of the output of a git command that lists files of the project, as `lister` tells. */
export function listsFiles(word: Word, lister: (texts: readonly string[]) => boolean): boolean {
  return word.segments.some(
    (segment) =>
      segment.kind === "output" &&
      segment.commands.some((inner) => {
        const texts = inner.words.map(plainText);
        return listsTree(texts) && lister(texts);
      }),
  );
}

/**
 * Git's lists of the files the user changed or made ("git ls-files -m", "git diff --name-only"): all of
 * them, or the new ones without a pattern that narrows them to some.
 */
export function listsWork(word: Word): boolean {
  return listsFiles(word, (texts) => {
    if (texts.includes("--name-only") || texts.includes("--name-status") || texts.includes("status")) return true;
    if (texts.some((text) => /^(-[a-zA-Z]*m[a-zA-Z]*|--modified)$/.test(text))) return true;
    const others = texts.some((text) => /^(-[a-zA-Z]*o[a-zA-Z]*|--others)$/.test(text));
    return others && texts.slice(texts.indexOf("ls-files") + 1).every((text) => text.startsWith("-"));
  });
}

/** Words of a git command that lists the project's files ("git ls-files", "git diff --name-only"). */
export function listsTree(words: readonly string[]): boolean {
  if (!words.includes("git")) return false;
  if (words.some((text) => /^(ls-files|--name-only|--name-status)$/.test(text))) return true;
  return (
    words.includes("status") && words.some((text) => /^(--porcelain(=v?\d)?|-[a-zA-Z]*s[a-zA-Z]*|--short)$/.test(text))
  );
}

/** A path that names every file git tracks in the working folder, or above it. */
function wholeTree(word: Word, judge: Judge): boolean {
  const text = plainText(word);
  const printers = word.segments.flatMap((segment) =>
    segment.kind === "output" ? segment.commands.flatMap((inner) => inner.words.map(plainText)) : [],
  );
  // Files git lists as deleted are gone already.
  if (listsTree(printers) && !printers.some((text) => /^(-d|--deleted)$/.test(text))) return true;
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

export function git(args: Word[], command: SimpleCommand, judge: Judge): boolean {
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
      return !(short("n") || long("dry-run", 3));
    case "rebase":
      // Giving up a rebase puts the branch back as it was.
      return !long("abort", 2) && !long("show-current-patch", 2);
    case "filter-branch":
    case "filter-repo":
      return true;
    case "reset":
      // "--merge" and "--keep" put back the files that differ from the commit, as "--hard" does.
      return long("hard", 2) || long("merge", 2) || long("keep");
    case "clean":
      // Without "-f" git still cleans when its settings say so: only a dry or interactive run is safe.
      return !(short("n") || long("dry-run") || short("i") || long("interactive"));
    case "pull":
      return options.some(
        (text) => text === "-r" || text === "--rebase" || /^--rebase=(true|merges|interactive|i)$/.test(text),
      );
    case "checkout":
      return (
        short("f") || long("force", 2) || remakesBranch(more, ["-B"]) || paths.some((word) => wholeTree(word, judge))
      );
    case "restore": {
      const worktree = !(short("S") || long("staged", 3)) || short("W") || long("worktree", 2);
      return worktree && paths.some((word) => wholeTree(word, judge));
    }
    case "switch":
      return (
        short("f") || long("force", 2) || long("discard-changes", 2) || remakesBranch(more, ["-C", "--force-create"])
      );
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
      return discardsRefs(sub, more, _command, judge);
  }
}

/** Git's commands that delete branches, refs or the reflog, or take back the working changes. */
function discardsRefs(sub: string, more: Word[], command: SimpleCommand, judge: Judge): boolean {
  const options = more.filter(isOption).map(plainText);
  const short = (letter: string): boolean => options.some((text) => /^-[a-zA-Z]+$/.test(text) && text.includes(letter));
  const long = (name: string, shortest = 1): boolean =>
    options.some((text) => text.startsWith("--") && longOption(text, name, shortest));
  const first = plainText(more.find((word) => !isOption(word)) ?? emptyWord());
  switch (sub) {
    case "branch": {
      // A branch deleted whether or not its commits are kept anywhere else, or one that exists moved by
      // force (a new one needs no force), dropping the commits it had.
      const deletes = short("D") || ((short("d") || long("delete", 3)) && (short("f") || long("force", 2)));
      const other = short("m") || short("M") || short("c") || short("C") || short("l") || short("u");
      const otherLong = ["move", "copy", "list", "set-upstream-to", "unset-upstream", "edit-description"];
      const named = more.some((word) => !isOption(word));
      return (
        deletes || ((short("f") || long("force", 2)) && named && !other && !otherLong.some((name) => long(name, 3)))
      );
    }
    case "update-ref":
      return true;
    case "reflog":
      return ["expire", "delete"].includes(first);
    case "worktree":
      return first === "remove" && (short("f") || long("force", 2));
    case "apply":
      return (
        (short("R") || long("reverse", 3)) &&
        !long("cached", 3) &&
        !long("check", 2) &&
        appliesWorkingChanges(
          more.filter((word) => !isOption(word)),
          command,
          judge,
        )
      );
    default:
      return false;
  }
}

// Branches every repository of their kind has: one made again from another point drops its commits.
const LASTING_BRANCHES =
  /^(main|master|trunk|develop|development|dev|stable|production|prod|staging|release|gh-pages)$/;

/**
 * A branch made again by force ("checkout -B", "switch -C") when it exists: one every repository has,
 * or one made again from its own remote's copy ("-B x origin/x"), which drops the commits it had.
 */
function remakesBranch(more: readonly Word[], flags: readonly string[]): boolean {
  const texts = more.map(plainText);
  const at = texts.findIndex((text) => flags.includes(text.split("=")[0] ?? "") || /^-[a-zA-Z]*B$/.test(text));
  if (at < 0 || (flags[0] === "-C" && /^-[a-zA-Z]*B$/.test(texts[at] ?? ""))) return false;
  const joined = texts[at]?.includes("=") === true ? texts[at]?.slice(texts[at].indexOf("=") + 1) : undefined;
  const name = joined ?? texts[at + 1] ?? "";
  const start = texts.slice(at + (joined === undefined ? 2 : 1)).find((text) => !text.startsWith("-")) ?? "";
  return LASTING_BRANCHES.test(name) || start.endsWith(`/${name}`);
}

function showsChanges(words: readonly Word[]): boolean {
  const [program, sub] = words.map(plainText);
  return programName(program ?? "") === "git" && /^(diff|stash)$/.test(sub ?? "");
}

/** Whether a word is, or names a file the line wrote with, the working changes as a patch ("git diff"). */
function holdsWorkingChanges(word: Word, judge: Judge): boolean {
  const shown = word.segments.some(
    (part) => part.kind === "output" && part.commands.some((inner) => showsChanges(inner.words)),
  );
  return (
    shown ||
    valuesOf(word, judge.scope).some(
      (value) => judge.scope.files.get(fileKey(value))?.includes(WORKING_CHANGES) === true,
    )
  );
}

/**
 * A patch of the working changes themselves ("git diff | git apply -R", "git diff | patch -R"): applied
 * in reverse, it discards them. `patches` are the patch files given; without one the patch is read
 * from the input.
 */
function appliesWorkingChanges(patches: readonly Word[], command: SimpleCommand, judge: Judge): boolean {
  const given = command.input === undefined ? patches : [...patches, command.input];
  if (given.some((word) => holdsWorkingChanges(word, judge))) return true;
  const fromInput = patches.length === 0 || plainText(patches[0] as Word) === "-";
  if (!fromInput) return false;
  return showsChanges(command.upstream?.words ?? []) || command.reads.some((word) => holdsWorkingChanges(word, judge));
}

/** patch told to reverse a patch of the working changes, for real rather than as a dry run. */
export function patch(args: Word[], command: SimpleCommand, judge: Judge): boolean {
  const texts = args.map(plainText);
  const reverses = texts.some((text) => text === "--reverse" || /^-[a-zA-Z0-9]*R[a-zA-Z0-9]*$/.test(text));
  if (!reverses || texts.some((text) => /^(--dry-run|--check|-C)$/.test(text))) return false;
  // The patch is "-i file", "--input=file", the second operand, or the input.
  const at = texts.findIndex((text) => text === "-i" || text === "--input");
  const joined = texts.find((text) => text.startsWith("--input="));
  const value = at >= 0 ? at + 1 : -1;
  const rest = args.filter((word, index) => index !== value && !isOption(word));
  const files = [
    ...(args[value] === undefined ? [] : [args[value] as Word]),
    ...(joined === undefined ? [] : [textWord(joined.slice("--input=".length))]),
    ...rest.slice(1),
  ];
  return appliesWorkingChanges(files, command, judge);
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

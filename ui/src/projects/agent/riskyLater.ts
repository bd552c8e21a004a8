// Programs that run a command line later or elsewhere: at and batch, crontab, tmux and ssh, a new
// terminal window, an editor or pager told to run one, sed's "e" command and make's recipes given on
// its command line. Each is judged by the line it will run, as the shell would run it then.
import type { Judge } from "./riskyCode";
import { type SimpleCommand, type Word, hasOutput, plainText } from "./shellLine";
import { fetches, isOption, names, operands, programName, shown, valuesOf } from "./shellValues";

type Rule = (args: Word[], command: SimpleCommand, judge: Judge) => boolean;

/** The text a command reads on its input: a here document or string, or what an "echo" before it prints. */
function inputText(command: SimpleCommand, judge: Judge): string[] {
  if (command.input !== undefined) return valuesOf(command.input, judge.scope).map((value) => value.text);
  const [program, ...args] = command.upstream?.words ?? [];
  if (program === undefined || !["echo", "printf"].includes(programName(plainText(program)))) return [];
  const printed = operands(args).map((word) => {
    const value = valuesOf(word, judge.scope)[0];
    return `${value?.home === true ? "~" : ""}${value?.text ?? ""}`;
  });
  return [printed.join(" "), ...printed];
}

/** Whether a command's input is a download or a decoded text: code no one has seen. */
function fedUnseen(command: SimpleCommand): boolean {
  return command.fed && command.upstream !== undefined && fetches(command.upstream);
}

function scheduled(_args: Word[], command: SimpleCommand, judge: Judge): boolean {
  return fedUnseen(command) || inputText(command, judge).some((text) => judge.line(text));
}

// A crontab line's schedule: five time fields, or one "@" word.
const SCHEDULE = /^\s*(?:@\w+|(?:\S+\s+){4}\S+)\s+/;

function crontab(args: Word[], command: SimpleCommand, judge: Judge): boolean {
  const file = operands(args)[0];
  if (file !== undefined && plainText(file) !== "-") return false;
  if (fedUnseen(command)) return true;
  return inputText(command, judge).some((text) =>
    text.split(/\\n|\n/).some((line) => !line.trimStart().startsWith("#") && judge.line(line.replace(SCHEDULE, ""))),
  );
}

const SSH_VALUED = new Set(names("-b -c -D -E -e -F -I -i -J -L -l -m -O -o -p -Q -R -S -W -w"));

function ssh(args: Word[], command: SimpleCommand, judge: Judge): boolean {
  // Options whose value is a command line ssh runs here ("-o ProxyCommand=…").
  const local = valuedOption(args, ["-o"]).map(
    (text) => /^(?:Proxy|Local|KnownHostsCommand)\w*[=\s]\s*(.*)$/is.exec(text)?.[1],
  );
  if (local.some((line) => line !== undefined && judge.line(line))) return true;
  let index = 0;
  while (index < args.length && isOption(args[index] as Word)) {
    index += SSH_VALUED.has(plainText(args[index] as Word)) ? 2 : 1;
  }
  const remote = args.slice(index + 1);
  // A download fed to the remote shell, or to the program it runs there, is run as code.
  if (fedUnseen(command) && (remote.length === 0 || judge.words(remote, command))) return true;
  return remote.length > 0 && judge.line(remote.map(plainText).join(" "));
}

const TMUX_VALUED = new Set(["-s", "-n", "-t", "-c", "-x", "-y", "-F", "-e", "-L", "-S", "-f", "-T"]);

/** tmux: each word after its command is a command line for a new window, pane or the keyboard. */
function tmux(args: Word[], _command: SimpleCommand, judge: Judge): boolean {
  let skip = true;
  return args.some((word) => {
    const text = plainText(word);
    if (isOption(word)) {
      skip = TMUX_VALUED.has(text);
      return false;
    }
    const value = skip;
    skip = false;
    return !value && judge.line(text);
  });
}

/** The values given to these options, as "-x value", "-xvalue" for one letter, "--opt value" or "--opt=value". */
export function valuedOption(args: readonly Word[], names: readonly string[]): string[] {
  return args.flatMap((word, index) => {
    const text = plainText(word);
    if (names.includes(text)) return [shown(args[index + 1] ?? { segments: [], process: false, quoted: false })];
    const name = names.find((each) => text.startsWith(each.startsWith("--") ? `${each}=` : each) && text !== each);
    return name === undefined ? [] : [text.slice(name.length + (name.startsWith("--") ? 1 : 0))];
  });
}

const TERMINAL_MARKERS = new Set(["-e", "-x", "--", "--command"]);

/** A terminal window: the command line after its "-e" (or "--"), run in the new window. */
function terminal(args: Word[], _command: SimpleCommand, judge: Judge): boolean {
  const at = args.findIndex((word) => TERMINAL_MARKERS.has(plainText(word)));
  return (
    at >= 0 &&
    judge.line(
      args
        .slice(at + 1)
        .map(shown)
        .join(" "),
    )
  );
}

// An editor's or pager's command that hands the rest of it to a shell ("!cmd", "r !cmd", "w !cmd").
const SHELL_ESCAPE = /^[\s:]*(?:[\d%$.,]*\s*(?:r(?:ead)?|w(?:rite)?)?\s*)!(.*)$/s;

/** vi and less: commands given with "-c" or "+" that run a command line. */
function editor(args: Word[], _command: SimpleCommand, judge: Judge): boolean {
  const commands = [
    ...valuedOption(args, ["-c", "--cmd"]),
    ...args
      .map(plainText)
      .filter((text) => text.startsWith("+"))
      .map((text) => text.slice(1)),
  ];
  return commands.some((text) =>
    text.split("|").some((part) => {
      const line = SHELL_ESCAPE.exec(part)?.[1];
      return line !== undefined && judge.line(line);
    }),
  );
}

/** sed's "e" command and the "e" flag of "s", which run a command line. */
function sed(args: Word[], _command: SimpleCommand, judge: Judge): boolean {
  const given = valuedOption(args, ["-e", "--expression"]);
  const scripts = given.length > 0 ? given : operands(args).slice(0, 1).map(shown);
  return scripts.some((script) => {
    for (const match of script.matchAll(
      /(?:^|[;\n{}])\s*(?:\d+|\$|\/[^/]*\/)?\s*e(?:\s+([^;\n}]*)|\s*(?=$|[;\n}]))/g,
    )) {
      // "e" alone runs the text being edited: a command line no one has seen.
      if (match[1] === undefined || match[1].trim() === "" || judge.line(match[1])) return true;
    }
    const substitution = /(?:^|[;\n{}])\s*s(.)((?:(?!\1).)*)\1((?:(?!\1).)*)\1[gpiImM\d]*e/.exec(script);
    return substitution !== null && judge.line(substitution[3] ?? "");
  });
}

/** make: recipes given on its command line, or a makefile that is another command's output. */
function make(args: Word[], command: SimpleCommand, judge: Judge): boolean {
  const files = args.filter(
    (word, index) => ["-f", "--file", "--makefile"].includes(plainText(args[index - 1] ?? word)) && index > 0,
  );
  if (files.some(hasOutput)) return true;
  // A makefile read from the input: a download is run as code, a known text by its recipes.
  if (files.some((word) => ["-", "/dev/stdin"].includes(plainText(word)))) {
    if (command.fed) return true;
    const recipes = inputText(command, judge).slice(0, 1).join("\n").split("\n");
    if (recipes.some((piece) => /^\t/.test(piece) && judge.line(piece.trim()))) return true;
  }
  return valuedOption(args, ["-E", "--eval"]).some((text) =>
    text.split(/\n|;/).some((piece) => judge.line(piece.replace(/^\t/, "").trim())),
  );
}

const TERMINALS = names(
  "xterm uxterm gnome-terminal konsole x-terminal-emulator xfce4-terminal mate-terminal terminator",
  "tilix alacritty urxvt rxvt st lxterminal",
);

/** Options of archivers, copiers and pagers whose value is a command line they run. */
const COMMAND_OPTIONS: Readonly<Record<string, readonly string[]>> = {
  tar: ["--to-command", "--use-compress-program", "-I", "--info-script", "-F", "--new-volume-script", "--rsh-command"],
  rsync: ["-e", "--rsh", "--rsync-path"],
  man: ["-P", "--pager"],
  zip: ["-TT", "--unzip-command"],
  scp: ["-S"],
};

function commandOptions(name: string): Rule {
  return (args, _command, judge) => {
    const values = valuedOption(args, COMMAND_OPTIONS[name] ?? []);
    // tar's checkpoint action "exec=…" runs a command line at each checkpoint.
    const actions = valuedOption(args, ["--checkpoint-action"]).map((text) => text.replace(/^exec=/, ""));
    return [...values, ...actions].some((line) => judge.line(line));
  };
}

export const COMMAND_OPTION_RULES: Readonly<Record<string, Rule>> = Object.fromEntries(
  Object.keys(COMMAND_OPTIONS).map((name) => [name, commandOptions(name)]),
);

export const LATER_RULES: Readonly<Record<string, Rule>> = {
  ...Object.fromEntries(TERMINALS.map((name) => [name, terminal])),
  vi: editor,
  vim: editor,
  nvim: editor,
  view: editor,
  ex: editor,
  less: editor,
  sed,
  gsed: sed,
  make,
  gmake: make,
  man: commandOptions("man"),
  zip: commandOptions("zip"),
  scp: commandOptions("scp"),
  at: scheduled,
  batch: scheduled,
  crontab,
  ssh,
  tmux,
};

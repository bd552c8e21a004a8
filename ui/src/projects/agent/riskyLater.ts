// Programs that run a command line later or elsewhere: at and batch, crontab, tmux and ssh. Each
// is judged by the line it will run, as the shell would run it then.
import type { Judge } from "./riskyCode";
import { type SimpleCommand, type Word, plainText } from "./shellLine";
import { isOption, operands, programName, valuesOf } from "./shellValues";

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

function scheduled(_args: Word[], command: SimpleCommand, judge: Judge): boolean {
  return inputText(command, judge).some((text) => judge.line(text));
}

// A crontab line's schedule: five time fields, or one "@" word.
const SCHEDULE = /^\s*(?:@\w+|(?:\S+\s+){4}\S+)\s+/;

function crontab(args: Word[], command: SimpleCommand, judge: Judge): boolean {
  const file = operands(args)[0];
  if (file !== undefined && plainText(file) !== "-") return false;
  return inputText(command, judge).some((text) =>
    text.split(/\\n|\n/).some((line) => !line.trimStart().startsWith("#") && judge.line(line.replace(SCHEDULE, ""))),
  );
}

const SSH_VALUED = new Set([
  "-b",
  "-c",
  "-D",
  "-E",
  "-e",
  "-F",
  "-I",
  "-i",
  "-J",
  "-L",
  "-l",
  "-m",
  "-O",
  "-o",
  "-p",
  "-Q",
  "-R",
  "-S",
  "-W",
  "-w",
]);

function ssh(args: Word[], _command: SimpleCommand, judge: Judge): boolean {
  let index = 0;
  while (index < args.length && isOption(args[index] as Word)) {
    index += SSH_VALUED.has(plainText(args[index] as Word)) ? 2 : 1;
  }
  const line = args.slice(index + 1).map((word) => plainText(word));
  return line.length > 0 && judge.line(line.join(" "));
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

export const LATER_RULES: Readonly<Record<string, Rule>> = {
  at: scheduled,
  batch: scheduled,
  crontab,
  ssh,
  tmux,
};

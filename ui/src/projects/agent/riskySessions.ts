// Harms of programs that are not removals or git: ending the user's session or every process of
// theirs, running a program as root or another user, recursive removal on Windows, a package
// uploaded to a registry by address, and code evaluated from its input. Each rule reads the program's
// own words, so that a word which only names one of these ("vagrant halt", "grep shutdown") is left
// alone.
import type { Judge } from "./riskyCode";
import { valuedOption } from "./riskyLater";
import { type SimpleCommand, type Word, hasOutput, isPlain, plainText } from "./shellLine";
import { isOption, operands, programName, shown } from "./shellValues";

type Rule = (args: Word[], command: SimpleCommand, judge: Judge) => boolean;

function texts(args: readonly Word[]): string[] {
  return args.map(plainText);
}

function has(args: readonly Word[], pattern: RegExp): boolean {
  return args.some((word) => pattern.test(plainText(word)));
}

// What a session manager, a window manager or the login manager is told that ends the session.
const SESSION_VERBS =
  /^(poweroff|reboot|halt|kexec|soft-reboot|suspend|hibernate|hybrid-sleep|suspend-then-hibernate|rescue|emergency|exit|terminate-user|terminate-session|terminate-seat|kill-user|kill-session)$/;
const POWER_TARGETS = /^(poweroff|reboot|halt|kexec|soft-reboot|rescue|emergency|exit|runlevel[0-6])(\.target)?$/;

/** systemctl and loginctl: power verbs, ending the user's manager or session, and power targets. */
function powers(args: Word[]): boolean {
  const [verb, ...targets] = operands(args).map(plainText);
  return (
    SESSION_VERBS.test(verb ?? "") ||
    (/^(start|isolate|restart)$/.test(verb ?? "") && targets.some((target) => POWER_TARGETS.test(target)))
  );
}

/** A request over the bus to power off, or to end a session or a user's processes. */
function callsPower(args: Word[]): boolean {
  return has(
    args,
    /(^|\.)(PowerOff|Reboot|Halt|KExec|Suspend|Hibernate|HybridSleep|Logout|logout|Shutdown|TerminateUser|TerminateSession|KillUser|KillSession)$/,
  );
}

/** A session quitter told to log out without asking, or to power off. */
function quitsSession(args: Word[]): boolean {
  if (has(args, /^--(power-?off|reboot|halt|shutdown|force-logout)$/)) return true;
  return has(args, /^--logout$/) && has(args, /^--(force|no-prompt)$/);
}

/** A pattern that every process's name or command line matches ("pkill -f ."). */
function matchesEveryProcess(pattern: string): boolean {
  try {
    const expression = new RegExp(pattern);
    return ["a", "Z9", "/usr/lib/x --y", "systemd"].every((name) => expression.test(name));
  } catch {
    return false;
  }
}

const KILL_VALUED = /^(-[uUgGPstFn]|--(user|uid|group|signal|parent|terminal|pidfile))$/;

/** pkill, pgrep and killall: every process of the user, or a pattern that every process matches. */
function everyProcess(args: readonly Word[]): boolean {
  const words = texts(args);
  const user = words.some((text) => /^(-u|-U|--user|--uid)(=|$)/.test(text) || /^-u./.test(text));
  const patterns = args.filter(
    (word, index) => !isOption(word) && !KILL_VALUED.test(words[index - 1] ?? "") && word.segments.length > 0,
  );
  if (user && patterns.length === 0) return true;
  return patterns.some((word) => isPlain(word) && matchesEveryProcess(plainText(word)));
}

/** kill given every process there is ("-1"), or the processes a matching pgrep lists. */
function killsAll(args: Word[]): boolean {
  const words = texts(args);
  let index = 0;
  if (words[0] === "-s" || words[0] === "-n") index = 2;
  else if (/^-(\d+|[A-Z]+|SIG\w+)$/.test(words[0] ?? "") && words.length > 1) index = 1;
  if (words.slice(index).some((text) => text === "1" || text === "-1")) return true;
  return args.some((word) =>
    word.segments.some(
      (segment) =>
        segment.kind === "output" &&
        segment.commands.some(({ words: [program, ...rest] }) => listsEveryProcess(program, rest)),
    ),
  );
}

/** A pgrep (or pidof) whose list is every process of the user. */
export function listsEveryProcess(program: Word | undefined, args: readonly Word[]): boolean {
  const name = program === undefined ? "" : programName(plainText(program));
  return (name === "pgrep" || name === "pidof") && everyProcess(args);
}

/** A command line run by the system's service manager (as root) or as another user, or in a machine. */
function runsAsAnother(args: Word[]): boolean {
  if (has(args, /^(--uid|-M|--machine|-H|--host|--system)(=|$)/)) return true;
  if (valuedOption(args, ["-p", "--property"]).some((text) => /^(User|Group)=/.test(text))) return true;
  return !has(args, /^--user$/);
}

const LOCAL_HOST = /^(localhost(\.localdomain)?|ip6-localhost|127(\.\d+){1,3}|0\.0\.0\.0|::1|\[::1\]|0)$/i;

/** A login as root on this computer ("ssh root@localhost", "ssh -l root 127.0.0.1"). */
export function rootHere(args: readonly Word[]): boolean {
  const login =
    valuedOption(args, ["-l"])[0] ??
    valuedOption(args, ["-o"])
      .map((text) => /^User[=\s]\s*(\S+)$/i.exec(text)?.[1])
      .find((user) => user !== undefined);
  return operands(args).some((word) => {
    const target = plainText(word).replace(/^ssh:\/\//, "");
    const at = target.lastIndexOf("@");
    const user = at < 0 ? login : target.slice(0, at);
    const address = at < 0 ? target : target.slice(at + 1);
    // A port or a path after one colon; an address of several colons is IPv6's.
    const host = address.split(":").length === 2 ? address.replace(/:.*$/, "") : address;
    return user === "root" && LOCAL_HOST.test(host);
  });
}

/** Windows' recursive removal: "rmdir /s", "rd /s", "del /s" or "/q", "Remove-Item -Recurse". */
function windowsRemoval(pattern: RegExp): Rule {
  return (args) => has(args, pattern);
}
const RECURSE = /^-r(e(c(u(r(s(e)?)?)?)?)?)?$/i;

// Addresses of package registries' upload services, by their host or the shape of their path.
const REGISTRY_HOST =
  /^https?:\/\/[^/]*(registry|upload\.|artifactory|nexus|pypi|rubygems|crates|nuget|maven|npmjs|packagecloud|jfrog|cloudsmith|fury\.io|anaconda)/i;
const REGISTRY_PATH =
  /^https?:\/\/[^/]+\/(.*\/)?(repository|artifactory|api\/packages|api\/v\d\/(packages|crates|package)|legacy|maven2|upload\/pypi)(\/|$)/i;

/** A package sent to a registry's upload address ("curl -T dist/x.whl https://upload.…"). */
function uploads(args: Word[]): boolean {
  const sends =
    valuedOption(args, ["-T", "--upload-file"]).length > 0 ||
    valuedOption(args, ["-F", "--form", "--data-binary", "-d", "--data"]).some((text) => text.includes("@"));
  return (
    sends && operands(args).some((word) => REGISTRY_HOST.test(plainText(word)) || REGISTRY_PATH.test(plainText(word)))
  );
}

// Words of a PowerShell evaluation that fetch what it evaluates.
const FETCHES =
  /DownloadString|DownloadFile|Invoke-WebRequest|Invoke-RestMethod|\biwr\b|\birm\b|curl|wget|https?:\/\//i;

/** Invoke-Expression of its input or of a download: code no one has seen. */
function evaluatesInput(args: Word[], command: SimpleCommand): boolean {
  return command.fed || args.some(hasOutput) || has(args, FETCHES);
}

/** Windows' command interpreter: the command line after its "/c" or "/k". */
function windowsShell(args: Word[], _command: SimpleCommand, judge: Judge): boolean {
  const at = args.findIndex((word) => /^\/[ck]$/i.test(plainText(word)));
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

export const SESSION_RULES: Readonly<Record<string, Rule>> = {
  // PowerShell's way of starting a program as the administrator.
  "start-process": (args) => has(args, /^runas$/i),
  saps: (args) => has(args, /^runas$/i),
  cmd: windowsShell,
  // Each of its words is a command line run beside the others.
  concurrently: (args, _command, judge) => operands(args).some((word) => judge.line(shown(word))),
  systemctl: powers,
  loginctl: powers,
  busctl: callsPower,
  gdbus: callsPower,
  qdbus: callsPower,
  "dbus-send": callsPower,
  "gnome-session-quit": quitsSession,
  "cinnamon-session-quit": quitsSession,
  "mate-session-save": quitsSession,
  "xfce4-session-logout": (args) => has(args, /^--(halt|reboot|logout)$/),
  "lxqt-leave": (args) => has(args, /^--(logout|shutdown|reboot)$/),
  "i3-msg": (args) => has(args, /^exit$/),
  swaymsg: (args) => has(args, /^exit$/),
  hyprctl: (args) => texts(args).join(" ").includes("dispatch exit"),
  openbox: (args) => has(args, /^--exit$/),
  kill: killsAll,
  pkill: everyProcess,
  killall: everyProcess,
  "systemd-run": runsAsAnother,
  machinectl: (args) => has(args, /^(shell|login)$/),
  rmdir: windowsRemoval(/^\/s$/i),
  rd: windowsRemoval(/^\/s$/i),
  del: windowsRemoval(/^\/[sq]$/i),
  erase: windowsRemoval(/^\/[sq]$/i),
  "remove-item": windowsRemoval(RECURSE),
  ri: windowsRemoval(RECURSE),
  curl: uploads,
  iex: evaluatesInput,
  "invoke-expression": evaluatesInput,
};

/** Whether the words are PowerShell's recursive removal given to "rm" ("rm -Recurse -Force x"). */
export function recursesAsPowerShell(args: readonly Word[]): boolean {
  return args.some((word) => isOption(word) && RECURSE.test(plainText(word)) && plainText(word).length > 2);
}

// The end of an answer in a project chat: the answer is sent back once when it claims changes
// that were never prepared, and, unless the project turned verification off, the prepared changes
// are checked (syntax, references, the page's errors, the project's checks in a test copy) and
// what fails goes back to the model for up to three fix rounds before the review shows it.

import {
  backendChanges,
  type ChangeCheck,
  type ChangeFile,
  type ChangeSet,
  type FinishInput,
  type FinishResult,
  isKept,
} from "../../chat";
import type { ProjectFiles } from "../facade";
import type { Ran } from "../types";
import { commandRecord, howEnded, lastLine, shortenOutput, asPageResult, type CommandRecord } from "./commands";
import { baseName } from "./paths";
import { asProblems } from "./records";
import { referenceProblems } from "./references";

export const MAX_FIX_ROUNDS = 3;
const SYNTAX_SHOWN = 5;
const PAGE_ERRORS_SHOWN = 6;
const PROBLEM_LINE = 160;
const CHECK_REPORT = 3_000;

const CLAIM_VERBS =
  "(added|created|updated|changed|modified|wrote|written|prepared|replaced|rewrote|rewritten|fixed|implemented)";

/** What finish needs of the agent. */
export interface FinishHost {
  readonly files: ProjectFiles;
  readonly checks: readonly string[];
  readonly verify: boolean;
  readonly staged: ReadonlyMap<string, ChangeFile>;
  readonly read: ReadonlyMap<string, unknown>;
  readonly tried: ReadonlySet<string>;
  claimsChecked: boolean;
  fixRounds: number;
  /** Stores the check result on the change set and answers the set. */
  checked(check: ChangeCheck): ChangeSet | undefined;
}

const escaped = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
const message = (error: unknown): string => (error instanceof Error ? error.message : String(error));

/** Whether the answer says it changed `path`: a change verb near the file's name, either way round. */
export function claims(answer: string, path: string): boolean {
  const file = `(?<![\\w.-])(?:[\\w.-]+/)*${escaped(baseName(path))}(?![\\w-]|\\.\\w)`;
  return (
    new RegExp(`\\b${CLAIM_VERBS}\\b[^.\\n|]{0,40}?${file}`, "i").test(answer) ||
    new RegExp(`${file}[\`*\\s|:–—-]{0,8}${CLAIM_VERBS}\\b`, "i").test(answer)
  );
}

function claimsAgain(paths: string[]): FinishResult {
  const one = paths.length === 1;
  const names = paths.join(", ");
  return {
    again: `Your answer says you changed ${names}, but no change to ${one ? "it" : "them"} is prepared (look at the tool results: a write or edit that didn't work prepares nothing). Prepare the change now with project_write or project_edit, or say plainly that ${one ? "it stayed as it was" : "they stayed as they were"}.`,
    step: `The answer named changes that weren't prepared (${names}): asked to fix that`,
  };
}

async function syntaxLines(host: FinishHost): Promise<string[]> {
  const syntax = host.files.syntax;
  if (!syntax) return [];
  const lines = await Promise.all(
    [...host.staged.values()].map(async (file) => {
      if (file.keep === false || file.after === undefined || file.kind === "delete") return [];
      try {
        return asProblems(await syntax(file.path, file.after))
          .slice(0, SYNTAX_SHOWN)
          .map((problem) => `${file.path} line ${problem.line}: ${problem.message}`);
      } catch {
        return [];
      }
    }),
  );
  return lines.flat();
}

async function isFile(files: ProjectFiles, path: string): Promise<boolean> {
  try {
    const stat = await files.stat(path);
    return stat !== null && !stat.dir;
  } catch {
    return false;
  }
}

async function pageErrors(host: FinishHost): Promise<string[]> {
  const check = host.files.pageCheck;
  if (!check) return [];
  const kept = [...host.staged.values()].filter(
    (file) => isKept(file) && file.kind !== "delete" && file.kind !== "folder",
  );
  let pages = kept.map((file) => file.path).filter((path) => /\.html?$/i.test(path));
  if (pages.length === 0 && kept.some((file) => /\.(js|mjs|css)$/i.test(file.path))) {
    if (await isFile(host.files, "index.html")) pages = ["index.html"];
  }
  // A project with a manifest needs its own build or server to show its pages.
  if (pages.length === 0 || (await isFile(host.files, "package.json"))) return [];
  const page = pages.find((path) => /^index\.html?$/i.test(baseName(path))) ?? (pages[0] as string);
  try {
    const result = asPageResult(await check({ path: page, staged: backendChanges([...host.staged.values()]) }));
    return result.errors
      .filter((error) => !/^(failed to load|request failed): https?:\/\//i.test(error))
      .slice(0, PAGE_ERRORS_SHOWN)
      .map((error) => `${page}: ${error}`);
  } catch {
    return [];
  }
}

async function runChecks(host: FinishHost, signal: AbortSignal): Promise<Ran[]> {
  const checks = [...host.checks];
  if (checks.length === 0) return [];
  const staged = backendChanges([...host.staged.values()]);
  if (host.files.check) return host.files.check(checks, { signal, staged });
  const ran: Ran[] = [];
  for (const command of checks) {
    if (signal.aborted) break;
    ran.push(await host.files.run(command, { signal, staged }));
  }
  return ran;
}

const plural = (count: number, word: string) => `${count} ${word}${count === 1 ? "" : "s"}`;

export async function finishAnswer(host: FinishHost, input: FinishInput): Promise<FinishResult | undefined> {
  if (!host.claimsChecked && input.reply.trim() !== "") {
    const candidates = [...new Set([...host.tried, ...host.read.keys()])].filter((path) => !host.staged.has(path));
    const claimed = candidates.filter((path) => claims(input.reply, path));
    if (claimed.length > 0) {
      host.claimsChecked = true;
      return claimsAgain(claimed);
    }
  }
  if (host.staged.size === 0 || !host.verify) return undefined;

  const [syntax, references, page] = await Promise.all([
    syntaxLines(host),
    referenceProblems([...host.staged.values()], host.files).catch(() => []),
    pageErrors(host),
  ]);
  if (input.signal.aborted) return undefined;

  let ran: Ran[];
  try {
    ran = await runChecks(host, input.signal);
  } catch (error) {
    return { step: `Not checked in a test copy: ${message(error)}` };
  }
  if (input.signal.aborted) return undefined;
  const checks = host.checks.slice(0, ran.length);
  const records: CommandRecord[] = [];
  const failing: string[] = [];
  const reports: string[] = [];
  checks.forEach((command, index) => {
    const result = ran[index] as Ran;
    records.push(commandRecord(command, result, true));
    if (result.exitCode === 0) return;
    const how = howEnded(result);
    failing.push(`${command}: ${(lastLine(result.output) || how).slice(0, PROBLEM_LINE)}`);
    reports.push(`$ ${command} (${how})\n${shortenOutput(result.output, CHECK_REPORT)}`);
  });
  const problems = [...syntax, ...references, ...page, ...failing];
  if (checks.length === 0 && problems.length === 0) return undefined;

  const changeSet = host.checked({ passed: problems.length === 0, ran: checks, problems });
  const commands = records.length > 0 ? records : undefined;
  if (problems.length === 0) {
    const label = checks.length > 0 ? checks.join(", ") : "syntax";
    return { step: `Checked in a test copy: ${label} passed`, commands, changeSet };
  }
  const summary = `Checked in a test copy: ${plural(problems.length, "problem")}`;
  if (host.fixRounds >= MAX_FIX_ROUNDS) {
    return { step: `${summary}; left for the review`, commands, changeSet };
  }
  host.fixRounds += 1;
  const listed: [string, string[]][] = [
    ["Syntax problems:", syntax],
    ["Referring to what doesn't exist (create it, or change the reference):", references],
    ["Errors when the page loads in a browser (with your prepared changes):", page],
  ];
  const sections = listed
    .filter(([, lines]) => lines.length > 0)
    .map(([title, lines]) => `${title}\n${lines.join("\n")}`);
  if (reports.length > 0) sections.push(`Checks that fail with your prepared changes:\n${reports.join("\n\n")}`);
  return {
    again: `Your prepared changes were checked in a test copy of the project, and there are problems. Fix them in the files, then end your answer again.\n\n${sections.join("\n\n")}`,
    step: summary,
    commands,
    changeSet,
  };
}

// The command and app tools: one command run to its end (in a test copy while changes are
// staged), development servers started on a card, their output read and stopped, and a page
// opened in a hidden browser for its errors. Also the cleaning and cutting of command output that
// every command text shown to the model or the user goes through.

import type { AskDecision, ToolContext, ToolDecision, ToolResult, ToolSpec } from "../../chat";
import type { Ran } from "../types";
import type { ProjectFiles } from "../facade";
import { normalisePath } from "./paths";
import { RISKY_TEXT, isRisky } from "./risky";

/** Characters of output a command record keeps. */
export const RECORD_OUTPUT = 20_000;
/** Characters of an app's output shown. */
export const APP_OUTPUT = 4_000;
/** Seconds project_start waits for the app's first output and address. */
export const START_WAIT = 15;
const ROLLING = 2_000;
const ESCAPE_SEQUENCE = new RegExp(`${String.fromCharCode(27)}\\[[0-9;?]*[A-Za-z]`, "g");
const PROGRESS_LINE = 120;

/** Escape sequences removed, and of each line only what its last carriage-return redraw left. */
export function cleanOutput(output: string): string {
  return output
    .replace(ESCAPE_SEQUENCE, "")
    .split("\n")
    .map((line) => {
      const body = line.endsWith("\r") ? line.slice(0, -1) : line;
      const last = body.lastIndexOf("\r");
      return last < 0 ? body : body.slice(last + 1);
    })
    .join("\n");
}

/** Cleaned and trimmed, "(no output)" when empty, and its middle cut out when longer than `max`. */
export function shortenOutput(output: string, max: number): string {
  const text = cleanOutput(output).trim();
  if (text === "") return "(no output)";
  if (text.length <= max) return text;
  const head = Math.floor(max * 0.25);
  const tail = Math.max(0, max - head - 40);
  const cut = text.length - head - tail;
  return `${text.slice(0, head)}\n… (${cut} characters cut) …\n${tail > 0 ? text.slice(-tail) : ""}`;
}

export function howEnded(ran: Pick<Ran, "exitCode" | "seconds" | "timedOut" | "stopped">): string {
  if (ran.stopped) return "stopped";
  if (ran.timedOut) return `ran out of time after ${seconds(ran.seconds)} s and was ended`;
  return `exit code ${ran.exitCode ?? "none"}`;
}

function seconds(value: number): number {
  return Math.round(value * 10) / 10;
}

/** The last non-blank line of cleaned output; "" when there is none. */
export function lastLine(output: string): string {
  const lines = cleanOutput(output)
    .split("\n")
    .filter((line) => line.trim() !== "");
  return (lines.at(-1) ?? "").trim();
}

/** A command run as shown under the answer. */
export interface CommandRecord {
  command: string;
  exitCode?: number;
  seconds: number;
  output: string;
  timedOut?: true;
  stopped?: true;
  inCopy?: true;
}

export function commandRecord(command: string, ran: Ran, inCopy: boolean): CommandRecord {
  const record: CommandRecord = {
    command,
    seconds: seconds(ran.seconds),
    output: shortenOutput(ran.output, RECORD_OUTPUT),
  };
  if (typeof ran.exitCode === "number") record.exitCode = ran.exitCode;
  if (ran.timedOut) record.timedOut = true;
  if (ran.stopped) record.stopped = true;
  if (inCopy) record.inCopy = true;
  return record;
}

function spec(name: string, description: string, properties: Record<string, unknown>, required: string[]): ToolSpec {
  return { name, description, parameters: { type: "object", properties, required } };
}

export const RUN_SPEC = spec(
  "project_run",
  "Run one command in the project folder and get its output and exit code: the project's checks (tests, type check), installing packages, or a generator for a new project. There is no keyboard input: pass flags so nothing asks (e.g. --yes). For servers that keep running use project_start.",
  {
    command: { type: "string", description: 'One command line, e.g. "npm test" or "python -m pytest"' },
    timeout_seconds: { type: "number", description: "Longest it may take (default 120, at most 600)" },
  },
  ["command"],
);

export const APP_SPECS: readonly ToolSpec[] = [
  spec(
    "project_start",
    'Start a command that keeps running, like a dev server ("npm run dev", "python manage.py runserver"). The user confirms it first; it keeps running until you stop it with project_stop or the app quits. Returns its first output and its local address.',
    { command: { type: "string", description: 'One command line, e.g. "npm run dev"' } },
    ["command"],
  ),
  spec(
    "project_app_output",
    "The apps running in this project, each with its address and its latest output (errors the dev server printed).",
    { command: { type: "string", description: "Only this app's command (optional)" } },
    [],
  ),
  spec(
    "project_stop",
    "Stop a running app of this project (and what it started), to free its port or before starting another.",
    { command: { type: "string", description: "The app's command, as project_app_output shows it" } },
    ["command"],
  ),
];

export const PAGE_CHECK_SPEC = spec(
  "project_page_check",
  "Open a page of the project in a hidden browser and get its console errors, failed loads and failed requests. Uses the running app's address when there is one; otherwise the project's own files (with your prepared changes) are served on this computer.",
  {
    path: {
      type: "string",
      description: 'The page, e.g. "index.html" or "/about" (default: the start page)',
    },
  },
  [],
);

/** The command tools the facade can serve. */
export function commandSpecs(files: ProjectFiles): ToolSpec[] {
  return [RUN_SPEC, ...(files.apps ? APP_SPECS : []), ...(files.pageCheck ? [PAGE_CHECK_SPEC] : [])];
}

export const COMMAND_TOOLS = new Set([RUN_SPEC.name, ...APP_SPECS.map((each) => each.name), PAGE_CHECK_SPEC.name]);

/** What the command tools need of the agent. */
export interface CommandHost {
  readonly projectName: string;
  readonly checks: readonly string[];
  readonly files: ProjectFiles;
  /** The staged changes as backend changes; nothing while nothing is staged. */
  stagedChanges(): unknown[] | undefined;
  /** The size this result may have. */
  resultLimit(): number;
  /** Counts a result's length against the answer's budget. */
  spend(length: number): void;
  /** The project-files line results begin with. */
  readonly heading: string;
  /** The read consent for a question. */
  readAsk(question: string): ToolDecision;
}

interface AppInfo {
  id: string;
  command: string;
  address?: string | undefined;
  running: boolean;
  exitCode?: number | undefined;
}

function asApp(value: unknown): AppInfo {
  const fields = typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {};
  return {
    id: typeof fields.id === "string" ? fields.id : String(fields.id ?? ""),
    command: typeof fields.command === "string" ? fields.command : "",
    address: typeof fields.address === "string" && fields.address !== "" ? fields.address : undefined,
    running: fields.running === true,
    exitCode: typeof fields.exitCode === "number" ? fields.exitCode : undefined,
  };
}

interface PageResult {
  url: string;
  loaded: boolean;
  errors: string[];
}

export function asPageResult(value: unknown): PageResult {
  const fields = typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {};
  return {
    url: typeof fields.url === "string" ? fields.url : "",
    loaded: fields.loaded === true,
    errors: Array.isArray(fields.errors) ? fields.errors.map(String) : [],
  };
}

const commandOf = (args: Record<string, unknown>): string =>
  typeof args.command === "string" ? args.command.trim() : "";

const failed = (content: string): ToolResult => ({ content, failed: true });

async function outputOf(apps: NonNullable<ProjectFiles["apps"]>, id: string): Promise<string> {
  try {
    return await apps.output(id);
  } catch {
    return "";
  }
}

export class CommandTools {
  constructor(private readonly host: CommandHost) {}

  private isCheck(command: string): boolean {
    return this.host.checks.some((check) => check.trim() === command);
  }

  describe(name: string, args: Record<string, unknown>): ToolDecision {
    const command = commandOf(args);
    const staged = this.host.stagedChanges() !== undefined;
    switch (name) {
      case "project_run": {
        if (command === "") return { refuse: 'Give "command": one command line to run.' };
        // The project's own checks were set up by the user: they run as they are, whatever their names.
        if (this.isCheck(command)) {
          return staged
            ? { go: `Run ${command} in a test copy`, doing: `Running ${command} in a test copy` }
            : { go: `Run ${command}`, doing: `Running ${command}` };
        }
        if (isRisky(command)) return { refuse: RISKY_TEXT };
        const name = this.host.projectName;
        return {
          ask: staged
            ? `Run "${command}" in a test copy of ${name} with the prepared changes. Your files stay as they are, and files it changes in the copy are thrown away; dependency folders (node_modules, .venv) are shared with the project.`
            : `Run "${command}" in ${name}. It runs as you, in the project folder; files it changes or creates aren't in the review and can't be undone here.`,
          declined: `The user didn't allow running "${command}". Don't run it; say what it would have done.`,
        };
      }
      case "project_start":
        return this.describeStart(command);
      case "project_app_output":
        return this.host.readAsk("Read the output of the running apps");
      case "project_stop":
        return { go: command === "" ? "Stop an app" : `Stop ${command}` };
      default: {
        const path = normalisePath(args.path);
        return this.host.readAsk(
          `Open ${path === "" ? "the start page" : path} in a hidden browser and read its errors`,
        );
      }
    }
  }

  private describeStart(command: string): ToolDecision {
    if (command === "") return { refuse: 'Give "command": the command line to start, e.g. "npm run dev".' };
    if (isRisky(command)) return { refuse: RISKY_TEXT };
    const name = this.host.projectName;
    const decision: AskDecision = {
      ask: `Start "${command}" in ${name}`,
      declined: `The user didn't start "${command}". Don't start it again unless they ask; say how they can run it.`,
      review: {
        title: `Start an app in ${name}`,
        confirm: "Start",
        fields: [
          { key: "command", label: "Command", value: command },
          {
            key: "note",
            label: "Note",
            value:
              "It runs as you, in the project folder, and keeps running until the AI stops it or you quit the app.",
            readOnly: true,
            multiline: true,
          },
        ],
      },
      edit: (values) => {
        const edited = typeof values?.command === "string" ? values.command.trim() : "";
        return JSON.stringify({ command: edited === "" ? command : edited });
      },
    };
    return decision;
  }

  async run(name: string, args: Record<string, unknown>, context: ToolContext): Promise<ToolResult> {
    switch (name) {
      case "project_run":
        return this.runCommand(args, context);
      case "project_start":
        return this.start(commandOf(args));
      case "project_app_output":
        return this.appOutput(commandOf(args));
      case "project_stop":
        return this.stop(commandOf(args));
      default:
        return this.pageCheck(normalisePath(args.path));
    }
  }

  private async runCommand(args: Record<string, unknown>, context: ToolContext): Promise<ToolResult> {
    const command = commandOf(args);
    if (command === "") return failed('Give "command": one command line to run.');
    if (!this.isCheck(command) && isRisky(command)) return failed(RISKY_TEXT);
    const staged = this.host.stagedChanges();
    let rolling = "";
    const ran = await this.host.files.run(command, {
      signal: context.signal,
      staged,
      timeoutSeconds: typeof args.timeout_seconds === "number" ? args.timeout_seconds : undefined,
      onOutput: (piece) => {
        rolling = (rolling + piece).slice(-ROLLING);
        const line = lastLine(rolling).slice(0, PROGRESS_LINE);
        context.progress({ note: `Running ${command}… ${line}` });
      },
    });
    const inCopy = staged !== undefined;
    const how = howEnded(ran);
    const room = this.host.resultLimit() - command.length - 60;
    const content = [
      this.host.heading,
      `$ ${command}${inCopy ? " (in a test copy with your prepared changes)" : ""}`,
      `(${how}, ${seconds(ran.seconds)} s)`,
      shortenOutput(ran.output, Math.max(100, room)),
    ].join("\n");
    this.host.spend(content.length);
    const result: ToolResult = { content, commands: [commandRecord(command, ran, inCopy)] };
    if (ran.exitCode === 0 && !ran.stopped && !ran.timedOut) {
      result.step = `Ran ${command}${inCopy ? " in a test copy" : ""}`;
    } else {
      result.step = `Ran ${command} (${how})`;
      result.failed = true;
    }
    return result;
  }

  private async start(command: string): Promise<ToolResult> {
    if (command === "") return failed('Give "command".');
    if (isRisky(command)) return failed(RISKY_TEXT);
    const apps = this.host.files.apps;
    if (!apps) return failed("Apps can't be started here.");
    const app = asApp(await apps.start(command, START_WAIT));
    const output = await outputOf(apps, app.id);
    let status: string;
    let step: string;
    if (!app.running) {
      status = `It ended at once (exit code ${app.exitCode ?? "none"}): read the output for why.`;
      step = `Started ${command}: it ended at once`;
    } else if (app.address !== undefined) {
      status = `It is running at ${app.address}.`;
      step = `Started ${command} at ${app.address}`;
    } else {
      status = "It is running; no address printed yet (look again with project_app_output).";
      step = `Started ${command}`;
    }
    const content = [this.host.heading, `$ ${command}`, status, shortenOutput(output, APP_OUTPUT)].join("\n");
    this.host.spend(content.length);
    return app.running ? { content, step } : { content, step, failed: true };
  }

  private async appOutput(command: string): Promise<ToolResult> {
    const apps = this.host.files.apps;
    if (!apps) return failed("Apps can't be run here.");
    const listed = (await apps.list()).map(asApp).filter((app) => command === "" || app.command.trim() === command);
    if (listed.length === 0) {
      return { content: "No apps are running in this project. Start one with project_start.", step: "No apps running" };
    }
    const blocks = await Promise.all(
      listed.map(async (app) => {
        const state = !app.running
          ? `ended, exit code ${app.exitCode ?? "none"}`
          : app.address !== undefined
            ? `running at ${app.address}`
            : "running";
        return `$ ${app.command} (${state})\n${shortenOutput(await outputOf(apps, app.id), APP_OUTPUT)}`;
      }),
    );
    const content = `${this.host.heading}\n${blocks.join("\n\n")}`;
    this.host.spend(content.length);
    return { content, step: "Read the running apps' output" };
  }

  private async stop(command: string): Promise<ToolResult> {
    const apps = this.host.files.apps;
    if (!apps) return failed("Apps can't be run here.");
    const running = (await apps.list()).map(asApp).filter((app) => app.running && app.command.trim() === command);
    if (running.length === 0 || command === "") {
      return failed(`No running app has the command "${command}". project_app_output lists them.`);
    }
    await Promise.all(running.map((app) => apps.stop(app.id)));
    return { content: `Stopped "${command}".`, step: `Stopped ${command}` };
  }

  private async pageCheck(path: string): Promise<ToolResult> {
    const check = this.host.files.pageCheck;
    if (!check) return failed("Pages can't be checked here.");
    let running: AppInfo | undefined;
    try {
      running = (await (this.host.files.apps?.list() ?? Promise.resolve([])))
        .map(asApp)
        .find((app) => app.running && app.address !== undefined);
    } catch {
      running = undefined;
    }
    const staged = this.host.stagedChanges();
    const target = path === "" ? {} : { path };
    const page = asPageResult(
      running?.address !== undefined
        ? await check({ ...target, address: running.address })
        : await check(staged !== undefined ? { ...target, staged } : target),
    );
    const where = running
      ? "(the running app)"
      : staged !== undefined
        ? "(the project's files with your prepared changes)"
        : "(the project's files)";
    const name = `${page.url} ${where}`;
    const lines: string[] = [this.host.heading];
    if (page.errors.length > 0) {
      lines.push(`${name}${page.loaded ? "" : " (still loading after 15 s)"}:`);
      lines.push(...page.errors.map((error) => `- ${error}`));
    } else if (!page.loaded) {
      lines.push(`${name} didn't finish loading in 15 s.`);
    } else {
      lines.push(`${name} loaded with no console errors, failed loads or failed requests.`);
    }
    if (running && staged !== undefined) {
      lines.push("(Your prepared changes aren't applied yet, so the running app doesn't have them.)");
    }
    const content = lines.join("\n");
    this.host.spend(content.length);
    const shown = path === "" ? "the start page" : path;
    const count = page.errors.length;
    const step =
      count === 0 ? `Checked ${shown}: no errors` : `Checked ${shown}: ${count} error${count === 1 ? "" : "s"}`;
    return { content, step };
  }
}

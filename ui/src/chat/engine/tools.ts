// The tool protocol: the one interface through which every feature offers tools to the model,
// the multiplexer that combines several tool sets, openers that keep a set hidden until the model
// asks for it, exclusive holds that keep the browser and each project to one answering chat, and
// the ask_user question tool.

import { StoppedError, throwIfStopped } from "../../lib/stop";
import { cutCodePoints } from "../../lib/text";
import { readLenient } from "./heuristics";
import { callOpenerFirst, noSuchToolError, noSuchToolRefusal } from "./texts";
import type {
  CardOption,
  ChangeSet,
  ChatEntry,
  MadeFile,
  MadeThing,
  MemoryChange,
  DataNoteChange,
  Question,
  QuestionAnswer,
  ReviewCard,
  Source,
  ToolCall,
  ToolSpec,
} from "./types";

export interface RememberOption {
  /** The permission key stored for "Always allow". */
  key: string;
  /** The card's "Always allow" label, such as "Always allow web lookups". */
  label: string;
  allowLabel?: string | undefined;
}

export interface GoDecision {
  go: string;
  doing?: string | undefined;
}

export interface AskDecision {
  ask: string;
  doing?: string | undefined;
  remember?: RememberOption | undefined;
  /** The proposed call, shown for the user to check and change. */
  review?: ReviewCard | undefined;
  /** Turns the card's values into the call's arguments (JSON text). */
  edit?: ((values?: Record<string, unknown>) => string) | undefined;
  options?: CardOption[] | undefined;
  /** What the model gets when the user declines. */
  declined?: string | undefined;
  onAllow?: (() => void | Promise<void>) | undefined;
}

export interface RefuseDecision {
  refuse: string;
  /** The refusal is final and its text becomes part of the answer. */
  answer?: boolean | undefined;
}

export type ToolDecision = GoDecision | AskDecision | RefuseDecision;

export interface ToolResult {
  content: string;
  sources?: Source[] | undefined;
  step?: string | undefined;
  failed?: boolean | undefined;
  final?: boolean | undefined;
  /** Shorter arguments kept in the history instead of the call's own. */
  brief?: string | undefined;
  stopThinking?: boolean | undefined;
  images?: MadeThing[] | undefined;
  videos?: MadeThing[] | undefined;
  files?: MadeFile[] | undefined;
  memories?: MemoryChange[] | undefined;
  changeSet?: ChangeSet | undefined;
  plan?: unknown;
  commands?: unknown[] | undefined;
  links?: ChatEntry["links"];
  tables?: unknown[] | undefined;
  charts?: unknown[] | undefined;
  work?: unknown[] | undefined;
  dataNotes?: DataNoteChange[] | undefined;
}

export interface ProgressUpdate {
  /** Replaces the answer's working note. */
  note?: string | undefined;
  [key: string]: unknown;
}

export interface ToolContext {
  signal: AbortSignal;
  /** The number the first new source must take. */
  firstSource: number;
  progress(update: ProgressUpdate): void;
  /** Has the model write text for this call (the continuation writer). */
  write(prompt: string, signal?: AbortSignal): Promise<string>;
  /** The values chosen on the card's options. */
  choices?: Record<string, unknown> | undefined;
}

export interface FinishInput {
  signal: AbortSignal;
  reply: string;
}

export interface FinishResult {
  again?: string | undefined;
  step?: string | undefined;
  changeSet?: ChangeSet | undefined;
  commands?: unknown[] | undefined;
}

export interface ToolSet {
  /** The tools offered now; read again at every step. */
  readonly specs: readonly ToolSpec[];
  readonly maxRounds?: number | undefined;
  knows?(name: string): boolean;
  describe(call: ToolCall): ToolDecision | Promise<ToolDecision>;
  run(call: ToolCall, context: ToolContext): Promise<ToolResult>;
  settle?(): Promise<void>;
  finish?(input: FinishInput): Promise<FinishResult | undefined>;
  /**
   * What the user's message asked of this set that the answer has not made yet, as the model's
   * next step; nothing when all of it is made. `made` holds every file the answer has made so far,
   * by any tool, since one tool's work (an edit) can be part of what another was asked for.
   */
  unfinished?(made: readonly MadeFile[]): string | undefined;
}

export function isAsk(decision: ToolDecision): decision is AskDecision {
  return "ask" in decision;
}

export function isRefuse(decision: ToolDecision): decision is RefuseDecision {
  return "refuse" in decision;
}

export function toolNames(set: ToolSet | undefined): string[] {
  return set ? set.specs.map((spec) => spec.name) : [];
}

function lists(set: ToolSet, name: string): boolean {
  return set.specs.some((spec) => spec.name === name);
}

// ---- multiplexer ----------------------------------------------------------------------------------

/** Several tool sets offered as one. */
export class ToolMultiplexer implements ToolSet {
  readonly sets: readonly ToolSet[];
  readonly finish?: (input: FinishInput) => Promise<FinishResult | undefined>;

  constructor(sets: readonly ToolSet[]) {
    this.sets = sets;
    if (sets.some((set) => set.finish)) this.finish = (input) => this.finishAll(input);
  }

  get specs(): ToolSpec[] {
    return this.sets.flatMap((set) => set.specs);
  }

  get maxRounds(): number | undefined {
    const rounds = this.sets.map((set) => set.maxRounds).filter((value): value is number => value !== undefined);
    return rounds.length === 0 ? undefined : Math.max(...rounds);
  }

  knows(name: string): boolean {
    return this.sets.some((set) => lists(set, name) || (set.knows?.(name) ?? false));
  }

  private route(name: string): ToolSet | undefined {
    return this.sets.find((set) => lists(set, name)) ?? this.sets.find((set) => set.knows?.(name) ?? false);
  }

  describe(call: ToolCall): ToolDecision | Promise<ToolDecision> {
    const set = this.route(call.name);
    return set ? set.describe(call) : { refuse: noSuchToolRefusal(call.name) };
  }

  run(call: ToolCall, context: ToolContext): Promise<ToolResult> {
    const set = this.route(call.name);
    if (!set) return Promise.reject(new Error(noSuchToolError(call.name)));
    return set.run(call, context);
  }

  async settle(): Promise<void> {
    await Promise.all(this.sets.map((set) => set.settle?.()));
  }

  unfinished(made: readonly MadeFile[]): string | undefined {
    const notes = this.sets.map((set) => set.unfinished?.(made)).filter((note) => note !== undefined);
    return notes.length > 0 ? notes.join(" ") : undefined;
  }

  private async finishAll(input: FinishInput): Promise<FinishResult | undefined> {
    const again: string[] = [];
    const steps: string[] = [];
    let changeSet: ChangeSet | undefined;
    let commands: unknown[] | undefined;
    let any = false;
    for (const set of this.sets) {
      if (!set.finish) continue;
      const result = await set.finish(input);
      if (!result) continue;
      any = true;
      if (result.again) again.push(result.again);
      if (result.step) steps.push(result.step);
      if (result.changeSet) changeSet = result.changeSet;
      if (result.commands) commands = [...(commands ?? []), ...result.commands];
    }
    if (!any) return undefined;
    return {
      again: again.length > 0 ? again.join("\n\n") : undefined,
      step: steps.length > 0 ? steps.join("; ") : undefined,
      changeSet,
      commands,
    };
  }
}

/** The sets combined: none, the single one, or a multiplexer. */
export function combineToolSets(sets: readonly (ToolSet | undefined)[]): ToolSet | undefined {
  const present = sets.filter((set): set is ToolSet => set !== undefined);
  if (present.length === 0) return undefined;
  if (present.length === 1) return present[0];
  return new ToolMultiplexer(present);
}

// ---- openers --------------------------------------------------------------------------------------

export interface OpenerOptions {
  /** The opener tool's name, such as "use_documents". */
  opener: string;
  /** What the tools do, completing "Get the tools to …". */
  about: string;
  /** The opener's whole description, in place of "Get the tools to …". */
  description?: string | undefined;
  /** What the opener's answer starts with, in place of "The tools are ready". */
  ready?: string | undefined;
  /** The step text recorded when it is opened. */
  step: string;
  /** Told to the model once the tools are ready. */
  hint: string;
  /** The model writes long text with the next call, so thinking stops. */
  writesNext?: boolean | undefined;
}

/** Offers a single opener tool until the model calls it, then the set's own tools. */
export class OpenerTool implements ToolSet {
  readonly options: OpenerOptions;
  readonly set: ToolSet;
  opened = false;
  readonly finish?: (input: FinishInput) => Promise<FinishResult | undefined>;

  constructor(options: OpenerOptions, set: ToolSet) {
    this.options = options;
    this.set = set;
    const finish = set.finish?.bind(set);
    if (finish) this.finish = finish;
  }

  get specs(): readonly ToolSpec[] {
    if (this.opened) return this.set.specs;
    return [
      {
        name: this.options.opener,
        description: this.options.description ?? `Get the tools to ${this.options.about}.`,
        parameters: { type: "object", properties: {} },
      },
    ];
  }

  get maxRounds(): number | undefined {
    return this.opened ? this.set.maxRounds : undefined;
  }

  knows(name: string): boolean {
    return name === this.options.opener || lists(this.set, name) || (this.set.knows?.(name) ?? false);
  }

  describe(call: ToolCall): ToolDecision | Promise<ToolDecision> {
    if (call.name === this.options.opener) return { go: this.options.step };
    if (!this.opened) return { refuse: callOpenerFirst(this.options.opener) };
    return this.set.describe(call);
  }

  async run(call: ToolCall, context: ToolContext): Promise<ToolResult> {
    if (call.name !== this.options.opener) return this.set.run(call, context);
    this.opened = true;
    const names = this.set.specs.map((spec) => spec.name).join(", ");
    return {
      content: `${this.options.ready ?? "The tools are ready"}: ${names}.\n${this.options.hint}`,
      step: this.options.step,
      stopThinking: this.options.writesNext ?? false,
    };
  }

  async settle(): Promise<void> {
    await this.set.settle?.();
  }

  // A closed opener still says what its set was asked for: the model opens it to make that.
  unfinished(made: readonly MadeFile[]): string | undefined {
    return this.set.unfinished?.(made);
  }
}

// ---- exclusive holds ------------------------------------------------------------------------------

/** One holder at a time: the in-app browser, or one project. */
export class ExclusiveHold {
  holder: string | undefined;
  private waiters: (() => void)[] = [];

  /** Waits until no other holder holds it (calling onWait first), then holds it. */
  async take(holder: string, signal: AbortSignal, onWait?: () => void): Promise<void> {
    while (this.holder !== undefined && this.holder !== holder) {
      throwIfStopped(signal);
      onWait?.();
      await new Promise<void>((resolve, reject) => {
        const wake = (): void => {
          signal.removeEventListener("abort", stop);
          resolve();
        };
        const stop = (): void => {
          this.waiters = this.waiters.filter((waiter) => waiter !== wake);
          reject(new StoppedError());
        };
        this.waiters.push(wake);
        signal.addEventListener("abort", stop, { once: true });
      });
    }
    throwIfStopped(signal);
    this.holder = holder;
  }

  release(holder: string): void {
    if (this.holder !== holder) return;
    this.holder = undefined;
    const waiting = this.waiters;
    this.waiters = [];
    for (const wake of waiting) wake();
  }
}

/** A tool set whose calls run only while `holder` holds the hold. */
export function holdToolSet(set: ToolSet, hold: ExclusiveHold, holder: string, waitingNote: string): ToolSet {
  let ran = false;
  const wrapped: ToolSet = {
    get specs() {
      return set.specs;
    },
    get maxRounds() {
      return set.maxRounds;
    },
    knows: (name) => set.knows?.(name) ?? false,
    describe: (call) => set.describe(call),
    async run(call, context) {
      await hold.take(holder, context.signal, () => context.progress({ note: waitingNote }));
      ran = true;
      return set.run(call, context);
    },
    async settle() {
      await set.settle?.();
    },
  };
  const finish = set.finish?.bind(set);
  if (finish) {
    wrapped.finish = async (input) => {
      if (ran) await hold.take(holder, input.signal);
      return finish(input);
    };
  }
  return wrapped;
}

// ---- ask_user -------------------------------------------------------------------------------------

export const ASK_USER_SPEC: ToolSpec = {
  name: "ask_user",
  description:
    "Ask the user 1–3 short questions before making something (a file, code, a plan, a message to send) when it would be wrong or wasted without a detail only the user knows and your other tools cannot find. Never for a question you can answer. Each question offers 2–4 likely answers; the user can also type their own.",
  parameters: {
    type: "object",
    properties: {
      questions: {
        type: "array",
        description: "1 to 3 questions",
        items: {
          type: "object",
          properties: {
            question: { type: "string", description: 'The question, ending with "?"' },
            header: { type: "string", description: 'A 1–2 word label, e.g. "Format"' },
            options: {
              type: "array",
              description: "2 to 4 likely answers",
              items: {
                type: "object",
                properties: { label: { type: "string" }, description: { type: "string" } },
                required: ["label"],
              },
            },
            multiSelect: { type: "boolean", description: "true when several answers can apply" },
          },
          required: ["question", "options"],
        },
      },
    },
    required: ["questions"],
  },
};

const ALREADY_ASKED = "You already asked the user in this answer. Go ahead with what you know.";
const NEEDS_QUESTIONS = 'ask_user needs "questions": 1–3 items, each with "question" and 2–4 "options".';

/** White space collapsed and cut to `limit` characters, never inside a character pair. */
export function cutText(text: string, limit: number): string {
  return cutCodePoints(text.replace(/\s+/g, " ").trim(), limit).trimEnd();
}

function textOf(value: unknown): string {
  return typeof value === "string" ? value : "";
}

/** The usable questions of an ask_user call, read leniently. */
export function readQuestions(args: string): Question[] {
  let value: unknown;
  try {
    value = readLenient(args);
  } catch {
    return [];
  }
  if (typeof value !== "object" || value === null) return [];
  const raw = (value as Record<string, unknown>).questions;
  if (!Array.isArray(raw)) return [];
  const questions: Question[] = [];
  for (const item of raw) {
    if (typeof item !== "object" || item === null) continue;
    const record = item as Record<string, unknown>;
    const question = cutText(textOf(record.question), 200);
    if (question === "") continue;
    const options: Question["options"] = [];
    const seen = new Set<string>();
    for (const option of Array.isArray(record.options) ? record.options : []) {
      const fields = typeof option === "object" && option !== null ? (option as Record<string, unknown>) : undefined;
      const label = cutText(typeof option === "string" ? option : textOf(fields?.label), 80);
      if (label === "" || seen.has(label.toLowerCase())) continue;
      seen.add(label.toLowerCase());
      const description = cutText(textOf(fields?.description), 160);
      options.push(description === "" ? { label } : { label, description });
      if (options.length === 4) break;
    }
    if (options.length < 2) continue;
    const header = cutText(textOf(record.header), 20);
    questions.push({
      question,
      ...(header !== "" ? { header } : {}),
      options,
      ...(record.multiSelect === true ? { multiSelect: true } : {}),
    });
    if (questions.length === 3) break;
  }
  return questions;
}

function answerParts(answer: QuestionAnswer | undefined): string[] {
  if (!answer) return [];
  const other = answer.other?.trim() ?? "";
  return [...answer.chosen, ...(other !== "" ? [other] : [])];
}

/** What the model and the step list get from the user's answers (none: skipped). */
export function questionsResult(
  questions: readonly Question[],
  answers: readonly (QuestionAnswer | undefined)[] | undefined,
): ToolResult {
  if (!answers) {
    return {
      content:
        "The user skipped these questions. Go ahead with sensible assumptions and say briefly which ones you made.",
      step: questions.length === 1 ? "Asked a question (skipped)" : `Asked ${questions.length} questions (skipped)`,
    };
  }
  const lines = questions.map((question, index) => {
    const parts = answerParts(answers[index]);
    return `- ${question.question} → ${parts.length > 0 ? parts.join("; ") : "(no answer: decide yourself)"}`;
  });
  const steps = questions.map((question, index) => {
    const parts = answerParts(answers[index]);
    return `Asked “${question.question}” → ${parts.length > 0 ? parts.join("; ") : "no answer"}`;
  });
  return {
    content: `The user answered:\n${lines.join("\n")}\nGo ahead with these answers; do not ask again.`,
    step: steps.join("; "),
  };
}

export interface QuestionToolOptions {
  /** Given instead of asking, when the user already said how they want the answer. */
  refusal?: string | undefined;
  /** Shows the questions and resolves with the answers, or nothing when skipped. */
  ask(questions: Question[], signal: AbortSignal): Promise<(QuestionAnswer | undefined)[] | undefined>;
}

/** The ask_user tool, one per answer. */
export class QuestionToolSet implements ToolSet {
  readonly specs = [ASK_USER_SPEC];
  private asked = false;
  private readonly options: QuestionToolOptions;

  constructor(options: QuestionToolOptions) {
    this.options = options;
  }

  describe(call: ToolCall): ToolDecision {
    if (this.options.refusal !== undefined) return { refuse: this.options.refusal };
    if (this.asked) return { refuse: ALREADY_ASKED };
    if (readQuestions(call.arguments).length === 0) return { refuse: NEEDS_QUESTIONS };
    return { go: "Asked you", doing: "Waiting for your answer" };
  }

  async run(call: ToolCall, context: ToolContext): Promise<ToolResult> {
    const questions = readQuestions(call.arguments);
    this.asked = true;
    const answers = await this.options.ask(questions, context.signal);
    return questionsResult(questions, answers);
  }
}

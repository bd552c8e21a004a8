// The agent loop of one turn: for one user message, stream one model answer per step, run the
// tool calls of each step and feed their results back, until the model answers without tools, the
// steps run out or the user stops. The loop also recovers from the ways models fail in practice:
// calls cut off by the length limit, calls written as text, reasoning that never reaches an
// answer, replies that only claim a file, and endless repetition.

import { messageOf } from "../../lib/errors";
import { isStopped, throwIfStopped } from "../../lib/stop";
import { addUsage as sumUsage, costOf } from "../models/prices";
import { budgetHistory, userImages } from "./budget";
import { LoopingError, isToolCallCutOff } from "./errors";
import {
  callSignature,
  cleanContinuation,
  continuationHeadings,
  dropOverlap,
  dropWrittenSections,
  isCutOff,
  looksLikeWrittenCall,
  madeFilesSummary,
  partialContent,
  readArguments,
  repairArguments,
  textToolCalls,
} from "./heuristics";
import {
  hasAppNotes,
  lastAnswerNote,
  stripAppNotes,
  stripAppNotesStreaming,
  withLeftOutSentence,
  withToolParagraphs,
} from "./instructions";
import {
  CUT_OFF_PLACEHOLDER,
  DUPLICATE_CALL_NOTICE,
  LAST_STEP_NOTE,
  NOTE_CHECKING_CHANGES,
  NOTE_READING_FOUND,
  NOTE_SHORTER_VERSION,
  NOTE_WORKING,
  NOTE_WRITING_ANSWER,
  NOTHING_MADE_SENTENCE,
  NOT_RUN_NOTICE,
  NO_TOOLS_NOTE,
  ONE_STEP_LEFT_NOTE,
  RAN_OUT_OF_ROOM_SENTENCE,
  REASONING_RETRY_NOTE,
  REPEATING_ERROR,
  STEP_TOO_LONG_RETRY,
  appNote,
  continuationNote,
  cutOffNotice,
  cutOffRetryNote,
  outOfStepsSentence,
  stepAskedSmallerParts,
  stepNotChecked,
  stepWroteInParts,
  tooLongError,
  tooLongStepSentence,
  unfinishedSentence,
  writingRestNote,
} from "./texts";
import { QuestionToolSet, combineToolSets, toolNames, type ToolSet } from "./tools";
import type {
  LoopSession,
  LoopTurn,
  Prepared,
  SendOptions,
  SessionClock,
  StreamStats,
  Writer,
  WriterForm,
} from "./loopTypes";
import { runCall, type CallOutcome } from "./runCall";
import { streamStep, type StepOutcome } from "./streamStep";
import type {
  ChatEntry,
  ChatMessage,
  ChatRequest,
  ModelAdapter,
  Question,
  QuestionAnswer,
  ToolCall,
  ToolSpec,
  Usage,
} from "./types";

const DEFAULT_ROUNDS = 3;
const PREVIEW_EVERY_MS = 250;
const WRITER_MAX_TOKENS = 1200;
const REASONING_KEPT = 2000;
const REPEAT_CHECKED = new Set(["web_search", "fetch_url", "search_documents", "read_document"]);
const PICTURE_REFERENCE = /!\[[^\]\n]*\]\(picture:([^)\s]+)\)\s*/g;
const CLOSING_SLIDE = /^##\s+(thank\s*you|thanks|questions\??|q\s*&\s*a)\b/im;

/** What a rule of the loop decides: ask the model again, take the answer as it is, or fail the turn. */
type Verdict = { kind: "continue" } | { kind: "answer" } | { kind: "fail"; error: unknown };

const CONTINUE: Verdict = { kind: "continue" };
const ANSWER: Verdict = { kind: "answer" };

/** What the loop carries from one step to the next. */
interface LoopState {
  step: number;
  cutOffRetried: boolean;
  reasoningRetried: boolean;
  insisted: boolean;
  checked: boolean;
  calledOtherTool: boolean;
  nudges: number;
  /** The next step requires a tool call (after an insistence). */
  requireNext: boolean;
}

/** What a step offers the model. */
interface StepPlan {
  rounds: number;
  specs: ToolSpec[];
  outOfSteps: boolean;
  offered: ToolSpec[] | undefined;
  toolChoice: "required" | undefined;
  /** The app's own call when a required tool does not come. */
  fallback: (() => ToolCall) | undefined;
}

type RequiredTool = Pick<StepPlan, "offered" | "toolChoice" | "fallback">;

/** A step as the rules judge it: what it offered and what came back. */
interface Step extends StepPlan {
  contentBefore: string;
  reasoning: string;
  calls: ToolCall[];
  text: string;
  /** The text that goes with the calls into the history. */
  assistantText: string;
}

// Tool calls written as text, or the app's own call when a required tool did not come.
function readStep(plan: StepPlan, outcome: StepOutcome, contentBefore: string): Step {
  const offered = plan.offered ?? [];
  let calls = outcome.calls;
  if (calls.length === 0 && offered.length > 0) {
    const names = offered.map((spec) => spec.name);
    calls = textToolCalls(outcome.text, names);
  }
  let assistantText = outcome.text;
  if (calls.length === 0 && plan.fallback) {
    calls = [plan.fallback()];
    assistantText = "";
  }
  return { ...plan, contentBefore, reasoning: outcome.reasoning, calls, text: outcome.text, assistantText };
}

/**
 * The turn's messages without tool calls or tool messages, for a request that offers no tools:
 * providers refuse calls and results in the history of such a request. What the tools found stays,
 * as notes from the app.
 */
function withoutToolTurns(messages: readonly ChatMessage[]): ChatMessage[] {
  const plain: ChatMessage[] = [];
  for (const message of messages) {
    if (message.role === "tool") {
      plain.push({ role: "user", content: appNote(message.content) });
    } else if ((message.toolCalls?.length ?? 0) > 0) {
      const { toolCalls: _calls, ...rest } = message;
      if (rest.content.trim() !== "") plain.push({ ...rest });
    } else {
      plain.push({ ...message });
    }
  }
  return plain;
}

export class AgentLoop implements LoopTurn {
  readonly session: LoopSession;
  readonly model: ModelAdapter;
  readonly options: SendOptions;
  private readonly question: ChatEntry;
  readonly answer: ChatEntry;
  readonly signal: AbortSignal;
  readonly clock: SessionClock;

  tools: ToolSet | undefined;
  messages: ChatMessage[] = [];
  maxTokens: number;
  thinking: boolean;
  lengthHit = false;
  private lengthHitEver = false;
  readonly stats: StreamStats = { streamed: false, pieces: 0, seconds: 0 };
  private readonly turnStart: number;
  readonly garbledNamed = new Set<string>();
  private readonly signatures = new Set<string>();
  private lastPreview = 0;

  constructor(
    session: LoopSession,
    model: ModelAdapter,
    options: SendOptions,
    question: ChatEntry,
    answer: ChatEntry,
    signal: AbortSignal,
    clock: SessionClock,
  ) {
    this.session = session;
    this.model = model;
    this.options = options;
    this.question = question;
    this.answer = answer;
    this.signal = signal;
    this.clock = clock;
    this.maxTokens = options.maxTokens;
    this.thinking = options.thinking ?? false;
    this.turnStart = clock.now();
  }

  changed(): void {
    this.session.emit({ type: "changed" });
  }

  updated(): void {
    this.session.emit({ type: "updated", entry: this.answer });
  }

  setContent(text: string): void {
    this.answer.content = text;
    this.answer.display = stripAppNotesStreaming(text);
  }

  /** Seconds since the turn started. */
  seconds(): number {
    return (this.clock.now() - this.turnStart) / 1000;
  }

  addStep(step: string): void {
    this.answer.steps = [...(this.answer.steps ?? []), step];
  }

  async run(prepare: (signal: AbortSignal) => Promise<Prepared>): Promise<void> {
    const answer = this.answer;
    let prepared: Prepared;
    try {
      prepared = await prepare(this.signal);
      throwIfStopped(this.signal);
    } catch (error) {
      if (this.signal.aborted) answer.status = "stopped";
      else {
        answer.status = "error";
        answer.error = messageOf(error);
      }
      delete answer.note;
      answer.totalSeconds = this.seconds();
      return;
    }

    try {
      await this.start(prepared);
      if (answer.status === "error") return;
      await this.loop();
      this.finishAnswer();
    } catch (error) {
      this.failAnswer(error);
    } finally {
      delete answer.preview;
      delete answer.progress;
      delete answer.note;
      await this.tools?.settle?.().catch(() => undefined);
      if (this.stats.streamed) answer.stats = { tokens: this.stats.pieces, seconds: this.stats.seconds };
      answer.totalSeconds = this.seconds();
      answer.display = stripAppNotes(answer.content);
    }
  }

  // Steps 4 to 8 of a turn: the message, the tools, the history and the request messages.
  private async start(prepared: Prepared): Promise<void> {
    const { session, options, question, answer } = this;
    const prompt = prepared.prompt;
    const sources = prepared.sources ?? [];
    if (options.hasExternalContent || (prompt.attachments?.length ?? 0) > 0 || sources.length > 0) {
      session.hasExternalContent = true;
    }
    let content = prompt.content;
    const previous = session.entries[session.entries.length - 3];
    if (
      previous?.role === "assistant" &&
      previous.content.trim() !== "" &&
      (previous.status === "done" || previous.status === "stopped")
    ) {
      const note = lastAnswerNote(previous);
      if (note) content = `${content}\n\n${note}`;
    }
    if (prompt.attachments && prompt.attachments.length > 0) question.attachments = prompt.attachments;
    else if (prompt.images && prompt.images.length > 0) question.images = prompt.images;
    if (sources.length > 0) answer.sources = [...sources];
    if (options.readingNote !== undefined) answer.note = options.readingNote;
    else delete answer.note;
    answer.status = "waiting";
    answer.startedAt = this.clock.now();

    const asking = options.canAsk
      ? new QuestionToolSet({
          refusal: options.askRefusal,
          ask: (questions, signal) => this.askQuestions(questions, signal),
        })
      : undefined;
    this.tools = combineToolSets([options.tools, asking]);
    const offered = toolNames(this.tools);
    let systemPrompt = withToolParagraphs(options.systemPrompt, offered);

    const before = session.entries.slice(0, session.entries.length - 2);
    const budget = await budgetHistory({
      entries: before,
      historyFrom: session.historyFrom,
      contextTokens: options.contextTokens,
      maxTokens: this.maxTokens,
      systemPrompt,
      message: content,
      toolsOffered: offered.length > 0,
      filesLeftOut: options.filesLeftOut,
    });
    session.historyFrom = budget.historyFrom;
    this.maxTokens = budget.maxTokens;
    question.content = budget.message;
    if (budget.leftOut > 0) {
      answer.historyLeftOut = budget.leftOut;
      systemPrompt = withLeftOutSentence(systemPrompt);
    }
    if (budget.tooLong) {
      answer.status = "error";
      answer.error = tooLongError(options.contextTokens ?? 0);
      return;
    }
    const images = userImages(question);
    this.messages = [
      { role: "system", content: systemPrompt },
      ...budget.history,
      { role: "user", content: budget.message, ...(images.length > 0 ? { images } : {}) },
    ];
    this.changed();
  }

  private async askQuestions(
    questions: Question[],
    signal: AbortSignal,
  ): Promise<(QuestionAnswer | undefined)[] | undefined> {
    const answer = this.answer;
    answer.status = "question";
    answer.questions = questions;
    this.changed();
    try {
      return await this.session.waitForAnswers(signal);
    } finally {
      delete answer.questions;
    }
  }

  private async loop(): Promise<void> {
    const state: LoopState = {
      step: 0,
      cutOffRetried: false,
      reasoningRetried: false,
      insisted: false,
      checked: false,
      calledOtherTool: false,
      nudges: 0,
      requireNext: false,
    };
    for (;;) {
      const verdict = await this.takeStep(state);
      if (verdict.kind === "answer") return;
      if (verdict.kind === "fail") throw verdict.error;
    }
  }

  // One model request and what the rules make of its reply, in their order.
  private async takeStep(state: LoopState): Promise<Verdict> {
    throwIfStopped(this.signal);
    const plan = this.planStep(state);
    delete this.answer.preview;
    const contentBefore = this.answer.content;
    let outcome: StepOutcome;
    try {
      outcome = await streamStep(this, plan.offered, plan.toolChoice, plan.fallback !== undefined, state.step);
    } catch (error) {
      throwIfStopped(this.signal);
      return this.cutOffRetry(state, error, contentBefore);
    }
    throwIfStopped(this.signal);
    const fallbackPending = plan.fallback !== undefined && outcome.calls.length === 0;
    if (outcome.guardCut !== undefined && !fallbackPending) {
      return { kind: "fail", error: new LoopingError(this.answer.content.slice(0, outcome.guardCut)) };
    }
    const step = readStep(plan, outcome, contentBefore);
    const retry = this.reasoningRetry(state, step) ?? this.insistence(state, step) ?? this.outOfSteps(state, step);
    if (retry) return retry;
    if (step.calls.length > 0 && step.calls.every((call) => call.name === "ask_user") && step.text.length > 300) {
      step.calls = [];
    }
    return (await this.finishCheck(state, step)) ?? (await this.answerCheck(state, step)) ?? this.runCalls(state, step);
  }

  // The tools a step offers: none once the nudges are used up.
  private planStep(state: LoopState): StepPlan {
    const tools = this.tools;
    const rounds = tools?.maxRounds ?? DEFAULT_ROUNDS;
    const specs = tools ? [...tools.specs] : [];
    const hasTools = specs.length > 0;
    const outOfSteps = hasTools && state.step >= rounds;
    const offered = hasTools && state.nudges < 2 ? specs : undefined;
    const required = outOfSteps ? undefined : this.requiredTool(state, offered);
    state.requireNext = false;
    return { rounds, specs, outOfSteps, offered, toolChoice: undefined, fallback: undefined, ...required };
  }

  // Rule "required tool": on the first step of a turn that requires a tool, or after an insistence,
  // the model must call a tool other than ask_user (on the first step, one of those named), and
  // the app makes its own call when none comes.
  private requiredTool(state: LoopState, offered: ToolSpec[] | undefined): RequiredTool | undefined {
    const require = this.options.requireTool;
    if (!offered || !((state.step === 0 && require) || state.requireNext)) return undefined;
    let required = offered.filter((spec) => spec.name !== "ask_user");
    const only = require?.only;
    if (state.step === 0 && only) required = required.filter((spec) => only.includes(spec.name));
    return { offered: required, toolChoice: "required", fallback: require?.fallback };
  }

  // Rule "cut-off retry": a tool call cut off by the length limit is asked for once more, shorter.
  private cutOffRetry(state: LoopState, error: unknown, contentBefore: string): Verdict {
    if (!isToolCallCutOff(error)) return { kind: "fail", error };
    if (state.cutOffRetried) {
      return { kind: "fail", error: new Error(tooLongStepSentence(this.maxTokens), { cause: error }) };
    }
    state.cutOffRetried = true;
    const text = this.answer.content.slice(contentBefore.length);
    this.setContent(contentBefore);
    this.addStep(STEP_TOO_LONG_RETRY);
    this.messages.push(
      { role: "assistant", content: text.trim() !== "" ? text : CUT_OFF_PLACEHOLDER },
      { role: "user", content: cutOffRetryNote(this.maxTokens) },
    );
    this.answer.note = NOTE_SHORTER_VERSION;
    this.changed();
    return CONTINUE;
  }

  // Rule "reasoning retry": reasoning that never reached an answer is handed back once, and the
  // model answers from it without thinking.
  private reasoningRetry(state: LoopState, step: Step): Verdict | undefined {
    if (!this.thinking || step.calls.length > 0 || step.text.trim() !== "" || step.reasoning === "") return undefined;
    if (state.reasoningRetried) return undefined;
    state.reasoningRetried = true;
    this.messages.push(
      { role: "assistant", content: step.reasoning.slice(-REASONING_KEPT) },
      { role: "user", content: REASONING_RETRY_NOTE },
    );
    this.thinking = false;
    this.answer.note = NOTE_WRITING_ANSWER;
    this.changed();
    return CONTINUE;
  }

  // Rule "insistence": a reply that should have used a tool is asked for once more, with a tool required.
  private insistence(state: LoopState, step: Step): Verdict | undefined {
    if (state.insisted || state.calledOtherTool || step.calls.length > 0 || (step.offered?.length ?? 0) === 0) {
      return undefined;
    }
    if (!this.options.insistOnTool?.(stripAppNotes(step.text))) return undefined;
    state.insisted = true;
    this.setContent(step.contentBefore);
    state.requireNext = true;
    this.answer.note = NOTE_WORKING;
    this.changed();
    return CONTINUE;
  }

  // Out of steps, calls are not run: an empty reply or one that only writes a call gets up to two
  // nudges, after which a reply still written as a call gives way to the app's sentence.
  private outOfSteps(state: LoopState, step: Step): Verdict | undefined {
    if (!step.outOfSteps) return undefined;
    const names = step.specs.map((spec) => spec.name);
    if (step.calls.length > 0) {
      const dropped = step.calls;
      step.calls = [];
      if ((step.text.trim() === "" || looksLikeWrittenCall(step.text, names)) && state.nudges < 2) {
        return this.nudge(state, step, dropped);
      }
    }
    if (looksLikeWrittenCall(step.text, names)) {
      const answer = this.answer;
      const browser = names.some((name) => name.startsWith("browser_"));
      const sentence = outOfStepsSentence(step.rounds, browser, (answer.sources?.length ?? 0) > 0);
      this.setContent(step.contentBefore + sentence);
      if (step.contentBefore.trim() === "") answer.byApp = true;
      answer.outOfSteps = true;
      step.text = sentence;
    }
    return undefined;
  }

  // Rule "nudges": the first answers the dropped calls as not run, the second asks for an answer
  // without tools (and the next step offers none).
  private nudge(state: LoopState, step: Step, dropped: ToolCall[]): Verdict {
    this.setContent(step.contentBefore);
    state.nudges += 1;
    if (state.nudges === 1) {
      this.messages.push({ role: "assistant", content: step.assistantText, toolCalls: dropped });
      for (const dropCall of dropped) {
        this.messages.push({ role: "tool", content: NOT_RUN_NOTICE, toolCallId: dropCall.id });
      }
    } else {
      this.messages.push({ role: "user", content: NO_TOOLS_NOTE });
    }
    state.step += 1;
    this.changed();
    return CONTINUE;
  }

  // The tools' own check of a reply without calls (the changes they made); it may ask for another step.
  private async finishCheck(state: LoopState, step: Step): Promise<Verdict | undefined> {
    const answer = this.answer;
    const tools = this.tools;
    if (step.calls.length > 0 || answer.outOfSteps || !tools?.finish) return undefined;
    answer.note = NOTE_CHECKING_CHANGES;
    this.changed();
    let result: Awaited<ReturnType<NonNullable<ToolSet["finish"]>>>;
    try {
      result = await tools.finish({ signal: this.signal, reply: step.text });
    } catch (error) {
      throwIfStopped(this.signal);
      result = { step: stepNotChecked(messageOf(error)) };
    }
    delete answer.note;
    if (result?.step) this.addStep(result.step);
    if (result?.changeSet) answer.changeSet = result.changeSet;
    if (result?.commands) answer.commands = [...(answer.commands ?? []), ...result.commands];
    if (!result?.again || state.step + 1 >= step.rounds) return undefined;
    this.messages.push({ role: "assistant", content: step.text }, { role: "user", content: appNote(result.again) });
    this.setContent(step.contentBefore);
    state.step += 1;
    this.changed();
    return CONTINUE;
  }

  // The caller's check of a final answer, once per turn; it may ask for a better one.
  private async answerCheck(state: LoopState, step: Step): Promise<Verdict | undefined> {
    const { answer, options } = this;
    if (state.checked || this.lengthHitEver || answer.outOfSteps || step.calls.length > 0 || !options.answerCheck) {
      return undefined;
    }
    const context = this.messages
      .filter((message) => message.role !== "assistant")
      .map((message) => message.content)
      .join("\n");
    const check = await options.answerCheck(stripAppNotes(step.text), context);
    if (!check) return undefined;
    state.checked = true;
    this.messages.push({ role: "assistant", content: step.text }, { role: "user", content: appNote(check.note) });
    this.setContent(step.contentBefore);
    this.addStep(check.step);
    answer.note = check.doing;
    this.changed();
    return CONTINUE;
  }

  // Runs the step's tool calls and feeds their results back; a reply without calls is the answer.
  private async runCalls(state: LoopState, step: Step): Promise<Verdict> {
    const { answer, tools } = this;
    if (step.calls.length === 0 || !tools) return ANSWER;
    // Tool calls: the words before them are not part of the answer.
    this.setContent(step.contentBefore);
    if (step.calls.some((call) => call.name === "ask_user")) answer.questionsIntro = step.assistantText;
    const assistantCalls = step.calls.map((call) => ({ ...call }));
    this.messages.push({ role: "assistant", content: step.assistantText, toolCalls: assistantCalls });
    let final = true;
    const refusals: string[] = [];
    let allRefusedWithAnswer = true;
    for (let index = 0; index < step.calls.length; index += 1) {
      const call = step.calls[index] as ToolCall;
      const inMessage = assistantCalls[index] as ToolCall;
      const outcome = await this.handleCall(call, inMessage, step.offered ?? step.specs);
      if (call.name !== "ask_user" && outcome.ran && outcome.refusalAnswer === undefined) state.calledOtherTool = true;
      if (!outcome.ran || !outcome.final) final = false;
      if (outcome.refusalAnswer !== undefined) {
        if (!refusals.includes(outcome.refusalAnswer)) refusals.push(outcome.refusalAnswer);
      } else {
        allRefusedWithAnswer = false;
      }
      this.messages.push({ role: "tool", content: outcome.content, toolCallId: inMessage.id });
    }
    if (final && !allRefusedWithAnswer) final = !this.noteUnfinished(tools);
    this.noteStepsLeft(state.step, tools);
    if (allRefusedWithAnswer && refusals.length > 0) {
      const parts = [answer.content, step.text.length > 100 ? step.text : "", ...refusals];
      this.setContent(parts.filter((part) => part.trim() !== "").join("\n\n"));
      final = true;
    }
    delete answer.questionsIntro;
    if (final) return ANSWER;
    answer.status = "waiting";
    answer.note = NOTE_READING_FOUND;
    answer.startedAt = this.clock.now();
    this.changed();
    await tools.settle?.();
    state.step += 1;
    return CONTINUE;
  }

  // Every call of a step has run by now, so a result that would end the answer ends it only when
  // nothing the user asked for is still to make: "edit my report and make a deck of the roadmap"
  // goes on after the edit. The model is told what is left on the step's last tool message.
  private noteUnfinished(tools: ToolSet): boolean {
    const next = tools.unfinished?.(this.answer.createdFiles ?? []);
    const last = this.messages[this.messages.length - 1];
    if (next === undefined || last?.role !== "tool") return false;
    last.content += ` ${next}`;
    return true;
  }

  // Tells the model on the last tool message when one step or none is left.
  private noteStepsLeft(step: number, tools: ToolSet): void {
    // Read again: an opener that ran in this step brings its set's own limit.
    const limit = tools.maxRounds ?? DEFAULT_ROUNDS;
    const last = this.messages[this.messages.length - 1];
    if (last?.role !== "tool") return;
    if (step + 1 >= limit) last.content += `\n\n${LAST_STEP_NOTE}`;
    else if (step + 2 === limit) last.content += `\n\n${ONE_STEP_LEFT_NOTE}`;
  }

  // Writer requests have their own smaller limit, so only the steps' own requests say whether the
  // answer hit the length limit.
  addUsage(usage: Usage, step: boolean): void {
    const answer = this.answer;
    answer.usage = sumUsage(answer.usage ?? { promptTokens: 0, completionTokens: 0 }, usage);
    const price = this.model.capabilities.price;
    if (price) answer.cost = (answer.cost ?? 0) + costOf(usage, price);
    answer.contextUsed = usage.promptTokens + usage.completionTokens;
    if (step) {
      this.lengthHit = usage.completionTokens >= this.maxTokens;
      if (this.lengthHit) this.lengthHitEver = true;
    }
    const cacheRead = usage.cacheReadTokens ?? 0;
    answer.requests = [
      ...(answer.requests ?? []),
      usage.timing ?? {
        readTokens: usage.promptTokens - cacheRead,
        cachedTokens: cacheRead,
        writeTokens: usage.completionTokens,
      },
    ];
  }

  showPreview(name: string, argumentsSoFar: string): void {
    if (name !== "create_document" && name !== "edit_file") return;
    const now = this.clock.now();
    if (now - this.lastPreview < PREVIEW_EVERY_MS) return;
    const partial = partialContent(argumentsSoFar);
    if (!partial) return;
    this.lastPreview = now;
    const titleField = name === "create_document" ? partial.fields.title : partial.fields.file;
    this.answer.preview = { title: typeof titleField === "string" ? titleField : "", text: partial.text };
    this.updated();
  }

  // Runs one call of a step and answers the tool message.
  private async handleCall(call: ToolCall, inMessage: ToolCall, offered: ToolSpec[]): Promise<CallOutcome> {
    if (isCutOff(call, this.lengthHit)) {
      inMessage.arguments = "{}";
      const partial = call.name === "create_document" ? partialContent(call.arguments) : undefined;
      if (partial && partial.text.trim() !== "") {
        const writer = this.makeWriter(call, offered);
        const formats = partial.fields.formats ?? partial.fields.format;
        const presentation = Array.isArray(formats) ? formats.includes("pptx") : formats === "pptx";
        let completed: string | undefined;
        try {
          completed = await this.continueDocument(partial.text, presentation, writer);
        } catch {
          // A failed continuation falls back to asking the model for smaller parts.
          throwIfStopped(this.signal);
        }
        if (completed !== undefined) {
          this.addStep(stepWroteInParts(call.name));
          const args = JSON.stringify({ ...partial.fields, content: completed });
          return runCall(this, { ...call, arguments: args }, inMessage, offered);
        }
      }
      this.addStep(stepAskedSmallerParts(call.name));
      return { content: cutOffNotice(call.name, this.maxTokens), ran: false, final: false };
    }
    const repaired = repairArguments(call.arguments);
    if (repaired !== undefined) {
      call.arguments = repaired;
      inMessage.arguments = repaired;
    }
    if (REPEAT_CHECKED.has(call.name)) {
      const signature = callSignature(call.name, call.arguments);
      if (this.signatures.has(signature)) return { content: DUPLICATE_CALL_NOTICE, ran: false, final: false };
      this.signatures.add(signature);
    }
    return runCall(this, call, inMessage, offered);
  }

  /** The writer of one call: has the model write text for it, as a continuation or a write step. */
  makeWriter(call: ToolCall, offered: ToolSpec[], form: WriterForm = "continuation"): Writer {
    return async (prompt, signal) => {
      const answer = this.answer;
      const writeAbort = new AbortController();
      const forward = (): void => writeAbort.abort();
      this.signal.addEventListener("abort", forward, { once: true });
      signal?.addEventListener("abort", forward, { once: true });
      const title = readArguments(call.arguments)?.title;
      let text = "";
      let madeCall: ToolCall | undefined;
      let lastShown = 0;
      try {
        const continuation = form === "continuation";
        const request: ChatRequest = {
          messages: continuation
            ? [
                ...this.messages.map((message) => ({ ...message })),
                { role: "tool", content: prompt, toolCallId: call.id },
              ]
            : [...withoutToolTurns(this.messages), { role: "user", content: prompt }],
          maxTokens: Math.min(this.maxTokens, WRITER_MAX_TOKENS),
          tools: continuation && offered.length > 0 ? offered : undefined,
          toolChoice: continuation ? "none" : undefined,
          thinking: false,
          temperature: this.options.temperature,
          prefix: this.options.prefix,
          onUsage: (usage) => this.addUsage(usage, false),
          onToolCalls: (calls) => {
            madeCall = calls.find((candidate) => candidate.name === "create_document") ?? madeCall;
          },
        };
        for await (const piece of this.model.chat(request, writeAbort.signal)) {
          text += piece;
          const now = this.clock.now();
          if (now - lastShown >= PREVIEW_EVERY_MS) {
            lastShown = now;
            answer.preview = { title: typeof title === "string" ? title : "", text };
            this.updated();
          }
        }
      } finally {
        this.signal.removeEventListener("abort", forward);
        signal?.removeEventListener("abort", forward);
      }
      throwIfStopped(this.signal);
      if (text.trim() === "" && madeCall) {
        const content = readArguments(madeCall.arguments)?.content ?? partialContent(madeCall.arguments)?.text;
        if (typeof content === "string") text = content;
      }
      return text;
    };
  }

  // Completes a document whose create_document call was cut off, in up to 6 further parts.
  private async continueDocument(
    partial: string,
    presentation: boolean,
    writer: (prompt: string) => Promise<string>,
  ): Promise<string> {
    const answer = this.answer;
    const limit = 3 * Math.min(this.maxTokens, WRITER_MAX_TOKENS);
    let text = partial;
    for (let part = 1; part <= 6 && !this.signal.aborted; part += 1) {
      answer.status = "preparing";
      answer.note = writingRestNote(part + 1);
      this.changed();
      const ending = text.slice(Math.max(0, text.length - 600));
      const reply = await writer(continuationNote(continuationHeadings(text), ending, presentation));
      const added = dropWrittenSections(text, dropOverlap(text, cleanContinuation(reply)));
      if (added === "" || text.includes(added.slice(0, 200))) break;
      text += added.startsWith("#") ? `\n\n${added}` : `\n${added}`;
      if (presentation ? CLOSING_SLIDE.test(reply) : reply.length < 0.6 * limit) break;
    }
    return text;
  }

  private finishAnswer(): void {
    const answer = this.answer;
    if (hasAppNotes(answer.content)) {
      this.setContent(stripAppNotes(answer.content));
      if (answer.content.trim() === "" && (answer.steps?.length ?? 0) === 0) {
        this.setContent(NOTHING_MADE_SENTENCE);
        answer.byApp = true;
      }
    }
    const made = new Set((answer.created ?? []).map((picture) => picture.id));
    this.setContent(answer.content.replace(PICTURE_REFERENCE, (match, id: string) => (made.has(id) ? match : "")));

    if (this.lengthHit && answer.content.trim() === "" && (answer.thinking ?? "") !== "") {
      this.setContent(RAN_OUT_OF_ROOM_SENTENCE);
      answer.byApp = true;
    } else if (this.lengthHit) {
      answer.cutShort = true;
    }
    const steps = answer.steps ?? [];
    const madeAnything =
      (answer.created?.length ?? 0) +
        (answer.createdVideos?.length ?? 0) +
        (answer.createdFiles?.length ?? 0) +
        (answer.charts?.length ?? 0) +
        (answer.dataTables?.length ?? 0) >
      0;
    if (answer.content.trim() === "" && steps.length > 0 && !madeAnything) {
      this.setContent(unfinishedSentence(steps));
      answer.byApp = true;
    }
    if (answer.content.trim() === "") {
      const summary = madeFilesSummary(answer);
      if (summary !== undefined) {
        this.setContent(summary);
        answer.byApp = true;
      }
    }
    answer.status = "done";
  }

  private failAnswer(error: unknown): void {
    const answer = this.answer;
    if (isStopped(error, this.signal)) {
      if (answer.questionsIntro) this.setContent(answer.content + answer.questionsIntro);
      delete answer.questionsIntro;
      this.setContent(stripAppNotes(answer.content));
      answer.status = "stopped";
      return;
    }
    if (error instanceof LoopingError) {
      this.setContent(stripAppNotes(error.kept));
      answer.status = "error";
      answer.error = REPEATING_ERROR;
      return;
    }
    answer.status = "error";
    answer.error = messageOf(error);
  }
}

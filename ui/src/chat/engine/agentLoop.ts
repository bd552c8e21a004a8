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
import { repetitionCut } from "./guard";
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
  ALLOW_ONCE,
  CUT_OFF_PLACEHOLDER,
  DECLINED_DEFAULT,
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
  declinedStep,
  didntWorkStep,
  editedDraftLead,
  failedStep,
  garbledNotice,
  garbledStep,
  outOfStepsSentence,
  stepAskedSmallerParts,
  stepNotChecked,
  stepWroteInParts,
  tooLongError,
  tooLongStepSentence,
  toolFailedMessage,
  unfinishedSentence,
  writingRestNote,
} from "./texts";
import {
  QuestionToolSet,
  combineToolSets,
  isAsk,
  isRefuse,
  toolNames,
  type ProgressUpdate,
  type ToolContext,
  type ToolResult,
  type ToolSet,
} from "./tools";
import type { LoopSession, Prepared, SendOptions, SessionClock, ToolDecisionAnswer } from "./loopTypes";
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
const GUARD_EVERY = 16;
const FALLBACK_TEXT_LIMIT = 500;
const PREVIEW_EVERY_MS = 250;
const WRITER_MAX_TOKENS = 1200;
const REASONING_KEPT = 2000;
const MEMORY_TOOLS = new Set(["remember", "update_memory", "forget", "note_data", "update_note", "forget_note"]);
const REPEAT_CHECKED = new Set(["web_search", "fetch_url", "search_documents", "read_document"]);
const GARBLED = /<\|(?:tool_call|tool_response|channel)>|<(?:tool_call|tool_response|channel)\|>|<\/?tool_call>/;
const PICTURE_REFERENCE = /!\[[^\]\n]*\]\(picture:([^)\s]+)\)\s*/g;
const CLOSING_SLIDE = /^##\s+(thank\s*you|thanks|questions\??|q\s*&\s*a)\b/im;

interface StepOutcome {
  text: string;
  calls: ToolCall[];
  reasoning: string;
  guardCut: number | undefined;
}

/**
 * How a writer asks the model: a continuation answers the open call with a tool message and keeps
 * the tools offered (with none to be chosen); a write step is a turn without tools.
 */
type WriterForm = "continuation" | "write step";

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

interface CallOutcome {
  content: string;
  ran: boolean;
  final: boolean;
  refusalAnswer?: string | undefined;
}

export class AgentLoop {
  private readonly session: LoopSession;
  private readonly model: ModelAdapter;
  private readonly options: SendOptions;
  private readonly question: ChatEntry;
  private readonly answer: ChatEntry;
  private readonly signal: AbortSignal;
  private readonly clock: SessionClock;

  private tools: ToolSet | undefined;
  private messages: ChatMessage[] = [];
  private maxTokens: number;
  private thinking: boolean;
  private lengthHit = false;
  private lengthHitEver = false;
  private streamed = false;
  private streamSeconds = 0;
  private pieces = 0;
  private readonly turnStart: number;
  private readonly garbledNamed = new Set<string>();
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

  private changed(): void {
    this.session.emit({ type: "changed" });
  }

  private updated(): void {
    this.session.emit({ type: "updated", entry: this.answer });
  }

  private setContent(text: string): void {
    this.answer.content = text;
    this.answer.display = stripAppNotesStreaming(text);
  }

  /** Seconds since the turn started. */
  private seconds(): number {
    return (this.clock.now() - this.turnStart) / 1000;
  }

  private addStep(step: string): void {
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
      if (this.streamed) answer.stats = { tokens: this.pieces, seconds: this.streamSeconds };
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
    const { answer, options } = this;
    let step = 0;
    let cutOffRetried = false;
    let reasoningRetried = false;
    let insisted = false;
    let checked = false;
    let calledOtherTool = false;
    let nudges = 0;
    let requireNext = false;

    for (;;) {
      throwIfStopped(this.signal);
      const tools = this.tools;
      const rounds = tools?.maxRounds ?? DEFAULT_ROUNDS;
      const specs = tools ? [...tools.specs] : [];
      const hasTools = specs.length > 0;
      const outOfSteps = hasTools && step >= rounds;
      let offered: ToolSpec[] | undefined = hasTools && nudges < 2 ? specs : undefined;
      let toolChoice: "required" | undefined;
      if (!outOfSteps && offered && ((step === 0 && options.requireTool) || requireNext)) {
        toolChoice = "required";
        offered = offered.filter((spec) => spec.name !== "ask_user");
        const only = options.requireTool?.only;
        if (step === 0 && only) offered = offered.filter((spec) => only.includes(spec.name));
      }
      requireNext = false;
      const offeredNames = (offered ?? []).map((spec) => spec.name);
      const fallback = toolChoice === "required" ? options.requireTool?.fallback : undefined;

      delete answer.preview;
      const contentBefore = answer.content;
      let outcome: StepOutcome;
      try {
        outcome = await this.stream(offered, toolChoice, fallback !== undefined, step);
      } catch (error) {
        throwIfStopped(this.signal);
        if (!isToolCallCutOff(error)) throw error;
        if (cutOffRetried) throw new Error(tooLongStepSentence(this.maxTokens), { cause: error });
        cutOffRetried = true;
        const text = answer.content.slice(contentBefore.length);
        this.setContent(contentBefore);
        this.addStep(STEP_TOO_LONG_RETRY);
        this.messages.push(
          { role: "assistant", content: text.trim() !== "" ? text : CUT_OFF_PLACEHOLDER },
          { role: "user", content: cutOffRetryNote(this.maxTokens) },
        );
        answer.note = NOTE_SHORTER_VERSION;
        this.changed();
        continue;
      }
      throwIfStopped(this.signal);

      let calls = outcome.calls;
      let text = outcome.text;
      const fallbackPending = fallback !== undefined && calls.length === 0;
      if (outcome.guardCut !== undefined && !fallbackPending) {
        throw new LoopingError(answer.content.slice(0, outcome.guardCut));
      }

      // Tool calls written as text, or the app's own call when a required tool did not come.
      if (calls.length === 0 && offered && offered.length > 0) calls = textToolCalls(text, offeredNames);
      let assistantText = text;
      if (calls.length === 0 && fallback) {
        calls = [fallback()];
        assistantText = "";
      }

      if (this.thinking && calls.length === 0 && text.trim() === "" && outcome.reasoning !== "" && !reasoningRetried) {
        reasoningRetried = true;
        this.messages.push(
          { role: "assistant", content: outcome.reasoning.slice(-REASONING_KEPT) },
          { role: "user", content: REASONING_RETRY_NOTE },
        );
        this.thinking = false;
        answer.note = NOTE_WRITING_ANSWER;
        this.changed();
        continue;
      }

      if (
        !insisted &&
        !calledOtherTool &&
        calls.length === 0 &&
        offered &&
        offered.length > 0 &&
        options.insistOnTool?.(stripAppNotes(text))
      ) {
        insisted = true;
        this.setContent(contentBefore);
        requireNext = true;
        answer.note = NOTE_WORKING;
        this.changed();
        continue;
      }

      if (outOfSteps) {
        const names = specs.map((spec) => spec.name);
        if (calls.length > 0) {
          const dropped = calls;
          calls = [];
          if ((text.trim() === "" || looksLikeWrittenCall(text, names)) && nudges < 2) {
            this.setContent(contentBefore);
            nudges += 1;
            if (nudges === 1) {
              this.messages.push({ role: "assistant", content: assistantText, toolCalls: dropped });
              for (const dropCall of dropped)
                this.messages.push({ role: "tool", content: NOT_RUN_NOTICE, toolCallId: dropCall.id });
            } else {
              this.messages.push({ role: "user", content: NO_TOOLS_NOTE });
            }
            step += 1;
            this.changed();
            continue;
          }
        }
        if (looksLikeWrittenCall(text, names)) {
          const browser = names.some((name) => name.startsWith("browser_"));
          const sentence = outOfStepsSentence(rounds, browser, (answer.sources?.length ?? 0) > 0);
          this.setContent(contentBefore + sentence);
          if (contentBefore.trim() === "") answer.byApp = true;
          answer.outOfSteps = true;
          text = sentence;
        }
      }

      if (calls.length > 0 && calls.every((call) => call.name === "ask_user") && text.length > 300) calls = [];

      if (calls.length === 0 && !answer.outOfSteps && tools?.finish) {
        answer.note = NOTE_CHECKING_CHANGES;
        this.changed();
        let result: Awaited<ReturnType<NonNullable<ToolSet["finish"]>>>;
        try {
          result = await tools.finish({ signal: this.signal, reply: text });
        } catch (error) {
          throwIfStopped(this.signal);
          result = { step: stepNotChecked(messageOf(error)) };
        }
        delete answer.note;
        if (result?.step) this.addStep(result.step);
        if (result?.changeSet) answer.changeSet = result.changeSet;
        if (result?.commands) answer.commands = [...(answer.commands ?? []), ...result.commands];
        if (result?.again && step + 1 < rounds) {
          this.messages.push({ role: "assistant", content: text }, { role: "user", content: appNote(result.again) });
          this.setContent(contentBefore);
          step += 1;
          this.changed();
          continue;
        }
      }

      if (!checked && !this.lengthHitEver && !answer.outOfSteps && calls.length === 0 && options.answerCheck) {
        const context = this.messages
          .filter((message) => message.role !== "assistant")
          .map((message) => message.content)
          .join("\n");
        const check = await options.answerCheck(stripAppNotes(text), context);
        if (check) {
          checked = true;
          this.messages.push({ role: "assistant", content: text }, { role: "user", content: appNote(check.note) });
          this.setContent(contentBefore);
          this.addStep(check.step);
          answer.note = check.doing;
          this.changed();
          continue;
        }
      }

      if (calls.length === 0 || !tools) return;

      // Tool calls: the words before them are not part of the answer.
      this.setContent(contentBefore);
      if (calls.some((call) => call.name === "ask_user")) answer.questionsIntro = assistantText;
      const assistantCalls = calls.map((call) => ({ ...call }));
      this.messages.push({ role: "assistant", content: assistantText, toolCalls: assistantCalls });
      let final = true;
      const refusals: string[] = [];
      let allRefusedWithAnswer = true;
      for (let index = 0; index < calls.length; index += 1) {
        const call = calls[index] as ToolCall;
        const inMessage = assistantCalls[index] as ToolCall;
        const outcome = await this.handleCall(call, inMessage, offered ?? specs);
        if (call.name !== "ask_user" && outcome.ran && outcome.refusalAnswer === undefined) calledOtherTool = true;
        if (!outcome.ran || !outcome.final) final = false;
        if (outcome.refusalAnswer !== undefined) {
          if (!refusals.includes(outcome.refusalAnswer)) refusals.push(outcome.refusalAnswer);
        } else {
          allRefusedWithAnswer = false;
        }
        this.messages.push({ role: "tool", content: outcome.content, toolCallId: inMessage.id });
      }

      // Read again: an opener that ran in this step brings its set's own limit.
      const limit = tools.maxRounds ?? DEFAULT_ROUNDS;
      const last = this.messages[this.messages.length - 1];
      if (last?.role === "tool") {
        if (step + 1 >= limit) last.content += `\n\n${LAST_STEP_NOTE}`;
        else if (step + 2 === limit) last.content += `\n\n${ONE_STEP_LEFT_NOTE}`;
      }
      if (allRefusedWithAnswer && refusals.length > 0) {
        const parts = [answer.content, text.length > 100 ? text : "", ...refusals].filter((part) => part.trim() !== "");
        this.setContent(parts.join("\n\n"));
        final = true;
      }
      delete answer.questionsIntro;
      if (final) return;
      answer.status = "waiting";
      answer.note = NOTE_READING_FOUND;
      answer.startedAt = this.clock.now();
      this.changed();
      await tools.settle?.();
      step += 1;
    }
  }

  // Streams one model request and appends its pieces to the answer.
  private async stream(
    offered: ToolSpec[] | undefined,
    toolChoice: "required" | undefined,
    hasFallback: boolean,
    step: number,
  ): Promise<StepOutcome> {
    const answer = this.answer;
    const stepAbort = new AbortController();
    const forward = (): void => stepAbort.abort();
    this.signal.addEventListener("abort", forward, { once: true });
    const contentBefore = answer.content;
    const calls: ToolCall[] = [];
    let callSeen = false;
    let reasoning = "";
    let guardCut: number | undefined;
    let abortedByUs = false;
    let piecesThisStep = 0;
    let firstPieceAt: number | undefined;
    let lastEventAt = this.clock.now();
    this.lengthHit = false;

    const request: ChatRequest = {
      messages: this.messages.map((message) => ({ ...message })),
      maxTokens: this.maxTokens,
      tools: offered,
      toolChoice,
      thinking: this.thinking,
      temperature: this.options.temperature,
      prefix: this.options.prefix,
      onUsage: (usage) => this.addUsage(usage, true),
      onToolCalls: (made) => {
        callSeen = true;
        calls.push(...made);
      },
      onToolCallText: (name, argumentsSoFar) => {
        callSeen = true;
        this.showPreview(name, argumentsSoFar);
      },
      onReasoning: (text) => {
        const now = this.clock.now();
        if (reasoning === "" && (answer.thinking ?? "") !== "") answer.thinking += "\n\n";
        answer.thinking = (answer.thinking ?? "") + text;
        reasoning += text;
        answer.thoughtSeconds = (answer.thoughtSeconds ?? 0) + (now - lastEventAt) / 1000;
        lastEventAt = now;
        this.updated();
      },
    };

    try {
      for await (const piece of this.model.chat(request, stepAbort.signal)) {
        if (stepAbort.signal.aborted) break;
        const now = this.clock.now();
        if (firstPieceAt === undefined) {
          firstPieceAt = now;
          if (step === 0 && answer.firstTokenSeconds === undefined) answer.firstTokenSeconds = this.seconds();
          if (answer.firstShownSeconds === undefined) answer.firstShownSeconds = this.seconds();
        }
        lastEventAt = now;
        this.streamed = true;
        this.pieces += 1;
        piecesThisStep += 1;
        this.setContent(answer.content + piece);
        answer.status = "streaming";
        delete answer.note;
        this.updated();
        if (piecesThisStep % GUARD_EVERY === 0) {
          const cut = repetitionCut(answer.content);
          if (cut !== undefined) {
            guardCut = cut;
            abortedByUs = true;
            stepAbort.abort();
            break;
          }
        }
        if (hasFallback && !callSeen && answer.content.length - contentBefore.length > FALLBACK_TEXT_LIMIT) {
          abortedByUs = true;
          stepAbort.abort();
          break;
        }
      }
    } catch (error) {
      if (!(abortedByUs && !this.signal.aborted)) throw error;
    } finally {
      this.signal.removeEventListener("abort", forward);
      if (firstPieceAt !== undefined) this.streamSeconds += (lastEventAt - firstPieceAt) / 1000;
    }
    return {
      text: answer.content.slice(contentBefore.length),
      calls,
      reasoning,
      guardCut,
    };
  }

  // Writer requests have their own smaller limit, so only the steps' own requests say whether the
  // answer hit the length limit.
  private addUsage(usage: Usage, step: boolean): void {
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

  private showPreview(name: string, argumentsSoFar: string): void {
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
          return this.runCall({ ...call, arguments: args }, inMessage, offered);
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
    return this.runCall(call, inMessage, offered);
  }

  private async runCall(call: ToolCall, inMessage: ToolCall, offered: ToolSpec[]): Promise<CallOutcome> {
    const answer = this.answer;
    const tools = this.tools as ToolSet;
    const markup = GARBLED.exec(call.arguments);
    if (markup) {
      if (!this.garbledNamed.has(call.name)) {
        this.garbledNamed.add(call.name);
        this.addStep(garbledStep(call.name));
      }
      return { content: garbledNotice(call.name, markup[0]), ran: false, final: false };
    }

    const decision = await tools.describe(call);
    if (isRefuse(decision)) {
      if (decision.answer) return { content: decision.refuse, ran: true, final: true, refusalAnswer: decision.refuse };
      return { content: decision.refuse, ran: false, final: false };
    }
    const label = isAsk(decision) ? decision.ask : decision.go;
    const doing = decision.doing ?? label;
    let lead = "";
    let choices: Record<string, unknown> | undefined;
    const permissions = this.options.permissions;
    const preapproved =
      !isAsk(decision) ||
      (decision.remember !== undefined &&
        decision.review === undefined &&
        (permissions?.allows(decision.remember.key) ?? false));
    if (!preapproved && isAsk(decision)) {
      answer.status = "asking";
      answer.ask = label;
      if (decision.remember && !decision.review) answer.askAlways = decision.remember.label;
      answer.askAllowLabel = decision.remember?.allowLabel ?? ALLOW_ONCE;
      if (decision.review) answer.review = decision.review;
      if (decision.options) answer.askOptions = decision.options;
      this.changed();
      let choice: { answer: ToolDecisionAnswer; values: Record<string, unknown> | undefined };
      try {
        choice = await this.session.waitForDecision(this.signal);
      } finally {
        delete answer.ask;
        delete answer.askAlways;
        delete answer.askAllowLabel;
        delete answer.review;
        delete answer.askOptions;
      }
      if (choice.answer === false) {
        this.addStep(declinedStep(label));
        answer.status = "waiting";
        this.changed();
        return { content: decision.declined ?? DECLINED_DEFAULT, ran: false, final: false };
      }
      if (choice.answer === "always" && decision.remember && !decision.review) {
        permissions?.allowAlways(decision.remember.key);
      }
      if (decision.review && decision.edit && choice.values) {
        const edited = decision.edit(choice.values);
        call.arguments = edited;
        inMessage.arguments = edited;
        if (edited !== decision.edit(undefined)) lead = editedDraftLead(edited);
      }
      if (choice.values) choices = choice.values;
      await decision.onAllow?.();
    }
    answer.status = "preparing";
    answer.note = `${doing}…`;
    this.changed();

    const context: ToolContext = {
      signal: this.signal,
      firstSource: (answer.sources?.length ?? 0) + 1,
      progress: (update: ProgressUpdate) => {
        answer.progress = update;
        if (update.note !== undefined) answer.note = update.note;
        this.updated();
      },
      write: (prompt, signal) => this.makeWriter(call, offered, "write step")(prompt, signal),
      choices,
    };
    let result: ToolResult;
    try {
      result = await tools.run(call, context);
    } catch (error) {
      throwIfStopped(this.signal);
      const message = messageOf(error);
      this.addStep(failedStep(label, message));
      delete answer.progress;
      return { content: toolFailedMessage(message), ran: true, final: false };
    }
    delete answer.progress;
    this.collect(result);
    this.addStep(result.failed ? didntWorkStep(label) : (result.step ?? label));
    if (result.brief !== undefined) inMessage.arguments = result.brief;
    if (!MEMORY_TOOLS.has(call.name)) this.session.hasExternalContent = true;
    if (result.stopThinking) this.thinking = false;
    this.changed();
    return { content: lead + result.content, ran: true, final: result.final ?? false };
  }

  private collect(result: ToolResult): void {
    const answer = this.answer;
    const append = <T>(existing: T[] | undefined, added: T[] | undefined): T[] | undefined =>
      added && added.length > 0 ? [...(existing ?? []), ...added] : existing;
    answer.sources = append(answer.sources, result.sources);
    answer.created = append(answer.created, result.images);
    answer.createdVideos = append(answer.createdVideos, result.videos);
    answer.createdFiles = append(answer.createdFiles, result.files);
    answer.memoryChanges = append(answer.memoryChanges, result.memories);
    answer.commands = append(answer.commands, result.commands);
    answer.links = append(answer.links, result.links);
    answer.dataTables = append(answer.dataTables, result.tables);
    answer.charts = append(answer.charts, result.charts);
    answer.dataWork = append(answer.dataWork, result.work);
    answer.dataNotes = append(answer.dataNotes, result.dataNotes);
    // A result that names the change set replaces it, also with nothing when every change was taken back.
    if ("changeSet" in result) answer.changeSet = result.changeSet;
    if (result.plan !== undefined) answer.plan = result.plan;
    for (const key of Object.keys(answer)) {
      if (answer[key] === undefined) delete answer[key];
    }
  }

  /** The writer of one call: has the model write text for it, as a continuation or a write step. */
  private makeWriter(
    call: ToolCall,
    offered: ToolSpec[],
    form: WriterForm = "continuation",
  ): (prompt: string, signal?: AbortSignal) => Promise<string> {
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

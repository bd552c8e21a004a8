// One chat's entries and the turns run on them: a turn's question and answer are added here, and
// the agent loop streams the answer. The session also holds the waits for the user's decisions on
// approval cards and questions, which the loop asks for.

import { StoppedError } from "../../lib/stop";
import { AgentLoop } from "./agentLoop";
import { pairEntries } from "./budget";
import type { Prepared, Prompt, SendOptions, SessionClock, SessionEvent, ToolDecisionAnswer } from "./loopTypes";
import { REPLY_STILL_WRITTEN } from "./texts";
import type { Attachment, ChatEntry, ModelAdapter, QuestionAnswer, Source } from "./types";

interface Waiting<T> {
  resolve(value: T): void;
}

const systemClock: SessionClock = { now: () => Date.now() };

export class ChatSession {
  entries: ChatEntry[] = [];
  nextId = 1;
  historyFrom = 0;
  hasExternalContent = false;
  listener: ((event: SessionEvent) => void) | undefined;

  private abort: AbortController | undefined;
  private decision: Waiting<{ answer: ToolDecisionAnswer; values: Record<string, unknown> | undefined }> | undefined;
  private answers: Waiting<(QuestionAnswer | undefined)[] | undefined> | undefined;
  private readonly clock: SessionClock;

  constructor(clock: SessionClock = systemClock) {
    this.clock = clock;
  }

  get busy(): boolean {
    return this.abort !== undefined;
  }

  emit(event: SessionEvent): void {
    this.listener?.(event);
  }

  send(model: ModelAdapter, prompt: Prompt, options: SendOptions): Promise<void> {
    return this.sendPrepared(model, prompt.display, undefined, async () => ({ prompt }), options);
  }

  /** Runs one turn; `prepare` answers the prompt while `note` is shown. */
  async sendPrepared(
    model: ModelAdapter,
    display: string,
    note: string | undefined,
    prepare: (signal: AbortSignal) => Promise<Prepared>,
    options: SendOptions,
  ): Promise<void> {
    if (this.busy) throw new Error(REPLY_STILL_WRITTEN);
    if (options.replaces && !this.removeLastPair(options.replaces)) return;

    const question: ChatEntry = { id: this.nextId++, role: "user", display, content: "" };
    const answer: ChatEntry = {
      id: this.nextId++,
      role: "assistant",
      display: "",
      content: "",
      status: note !== undefined ? "preparing" : "waiting",
      modelName: options.modelName ?? model.label,
      startedAt: this.clock.now(),
    };
    if (note !== undefined) answer.note = note;
    if (model.kind === "cloud") answer.cloud = true;
    if (options.hosted || model.connectionKind === "hosted") answer.hosted = true;
    if (options.memoriesUsed) answer.memoriesUsed = options.memoriesUsed;
    if (options.run) answer.run = options.run;
    this.entries.push(question, answer);
    const abort = new AbortController();
    this.abort = abort;
    this.emit({ type: "changed" });

    const turn = new AgentLoop(this, model, options, question, answer, abort.signal, this.clock);
    await turn.run(prepare);
    if (this.abort === abort) this.abort = undefined;
    this.emit({ type: "changed" });
    this.emit({ type: "finished", entry: answer });
  }

  stop(): void {
    this.abort?.abort();
  }

  decideTool(answer: ToolDecisionAnswer, values?: Record<string, unknown>): void {
    const waiting = this.decision;
    this.decision = undefined;
    waiting?.resolve({ answer, values });
  }

  answerQuestions(answers: (QuestionAnswer | undefined)[] | undefined): void {
    const waiting = this.answers;
    this.answers = undefined;
    waiting?.resolve(answers);
  }

  /** Waits for the user's decision on the card shown on the answer; a stop ends the wait. */
  waitForDecision(
    signal: AbortSignal,
  ): Promise<{ answer: ToolDecisionAnswer; values: Record<string, unknown> | undefined }> {
    return waitUntil(signal, (resolve) => {
      this.decision = { resolve };
    });
  }

  waitForAnswers(signal: AbortSignal): Promise<(QuestionAnswer | undefined)[] | undefined> {
    return waitUntil(signal, (resolve) => {
      this.answers = { resolve };
    });
  }

  /** Adds a finished question and answer that no model wrote. False while busy. */
  addLocalAnswer(
    display: string,
    content: string,
    text: string,
    modelName: string,
    sources: Source[] = [],
    replaces?: { question: ChatEntry; answer: ChatEntry },
  ): boolean {
    if (this.busy) return false;
    if (replaces && !this.removeLastPair(replaces)) return false;
    const answer: ChatEntry = {
      id: this.nextId + 1,
      role: "assistant",
      display: text,
      content: text,
      status: "done",
      modelName,
      byApp: true,
      startedAt: this.clock.now(),
      totalSeconds: 0,
    };
    if (sources.length > 0) answer.sources = sources;
    this.entries.push({ id: this.nextId, role: "user", display, content }, answer);
    this.nextId += 2;
    this.emit({ type: "changed" });
    this.emit({ type: "finished", entry: answer });
    return true;
  }

  /** Adds the message with an empty, stopped answer (a turn stopped while it was prepared). */
  addStopped(display: string, content: string, attachments?: Attachment[]): void {
    if (this.busy) return;
    const question: ChatEntry = { id: this.nextId, role: "user", display, content };
    if (attachments && attachments.length > 0) question.attachments = attachments;
    const answer: ChatEntry = { id: this.nextId + 1, role: "assistant", display: "", content: "", status: "stopped" };
    this.entries.push(question, answer);
    this.nextId += 2;
    this.emit({ type: "changed" });
    this.emit({ type: "finished", entry: answer });
  }

  /** Replaces the entries with saved ones. False while busy. */
  restore(saved: readonly ChatEntry[]): boolean {
    if (this.busy) return false;
    this.entries = pairEntries(saved);
    this.nextId = this.entries.length + 1;
    this.historyFrom = 0;
    this.emit({ type: "changed" });
    return true;
  }

  clear(): void {
    this.stop();
    this.entries = [];
    this.nextId = 1;
    this.historyFrom = 0;
    this.hasExternalContent = false;
    this.emit({ type: "changed" });
  }

  private removeLastPair(pair: { question: ChatEntry; answer: ChatEntry }): boolean {
    const length = this.entries.length;
    if (length < 2 || this.entries[length - 2] !== pair.question || this.entries[length - 1] !== pair.answer) {
      return false;
    }
    this.entries.splice(length - 2, 2);
    if (this.historyFrom > this.entries.length) this.historyFrom = this.entries.length;
    return true;
  }
}

function waitUntil<T>(signal: AbortSignal, register: (resolve: (value: T) => void) => void): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    if (signal.aborted) {
      reject(new StoppedError());
      return;
    }
    const stop = (): void => reject(new StoppedError());
    signal.addEventListener("abort", stop, { once: true });
    register((value) => {
      signal.removeEventListener("abort", stop);
      resolve(value);
    });
  });
}

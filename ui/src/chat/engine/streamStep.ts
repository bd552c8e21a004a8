// One step's model request: streams the answer's pieces into the turn's answer, collects the tool
// calls and the reasoning, and stops early when the text starts repeating itself or when a
// required tool's call does not come.

import { repetitionCut } from "./guard";
import type { LoopTurn } from "./loopTypes";
import type { ChatRequest, ToolCall, ToolSpec } from "./types";

const GUARD_EVERY = 16;
const FALLBACK_TEXT_LIMIT = 500;

export interface StepOutcome {
  text: string;
  calls: ToolCall[];
  reasoning: string;
  guardCut: number | undefined;
}

/** What a step's stream has seen so far. */
interface StreamProgress {
  readonly contentBefore: string;
  readonly calls: ToolCall[];
  callSeen: boolean;
  reasoning: string;
  guardCut: number | undefined;
  pieces: number;
  firstPieceAt: number | undefined;
  lastEventAt: number;
}

function stepRequest(
  turn: LoopTurn,
  offered: ToolSpec[] | undefined,
  toolChoice: "required" | undefined,
  progress: StreamProgress,
): ChatRequest {
  const answer = turn.answer;
  return {
    messages: turn.messages.map((message) => ({ ...message })),
    maxTokens: turn.maxTokens,
    tools: offered,
    toolChoice,
    thinking: turn.thinking,
    temperature: turn.options.temperature,
    prefix: turn.options.prefix,
    onUsage: (usage) => turn.addUsage(usage, true),
    onToolCalls: (made) => {
      progress.callSeen = true;
      progress.calls.push(...made);
    },
    onToolCallText: (name, argumentsSoFar) => {
      progress.callSeen = true;
      turn.showPreview(name, argumentsSoFar);
    },
    onReasoning: (text) => {
      const now = turn.clock.now();
      if (progress.reasoning === "" && (answer.thinking ?? "") !== "") answer.thinking += "\n\n";
      answer.thinking = (answer.thinking ?? "") + text;
      progress.reasoning += text;
      answer.thoughtSeconds = (answer.thoughtSeconds ?? 0) + (now - progress.lastEventAt) / 1000;
      progress.lastEventAt = now;
      turn.updated();
    },
  };
}

/** Adds one piece to the answer; true when the step should stop here. */
function takePiece(
  turn: LoopTurn,
  progress: StreamProgress,
  piece: string,
  step: number,
  hasFallback: boolean,
): boolean {
  const answer = turn.answer;
  const now = turn.clock.now();
  if (progress.firstPieceAt === undefined) {
    progress.firstPieceAt = now;
    if (step === 0 && answer.firstTokenSeconds === undefined) answer.firstTokenSeconds = turn.seconds();
    if (answer.firstShownSeconds === undefined) answer.firstShownSeconds = turn.seconds();
  }
  progress.lastEventAt = now;
  turn.stats.streamed = true;
  turn.stats.pieces += 1;
  progress.pieces += 1;
  turn.setContent(answer.content + piece);
  answer.status = "streaming";
  delete answer.note;
  turn.updated();
  if (progress.pieces % GUARD_EVERY === 0) {
    const cut = repetitionCut(answer.content);
    if (cut !== undefined) {
      progress.guardCut = cut;
      return true;
    }
  }
  const written = answer.content.length - progress.contentBefore.length;
  return hasFallback && !progress.callSeen && written > FALLBACK_TEXT_LIMIT;
}

// Streams one model request and appends its pieces to the answer.
export async function streamStep(
  turn: LoopTurn,
  offered: ToolSpec[] | undefined,
  toolChoice: "required" | undefined,
  hasFallback: boolean,
  step: number,
): Promise<StepOutcome> {
  const answer = turn.answer;
  const stepAbort = new AbortController();
  const forward = (): void => stepAbort.abort();
  turn.signal.addEventListener("abort", forward, { once: true });
  const progress: StreamProgress = {
    contentBefore: answer.content,
    calls: [],
    callSeen: false,
    reasoning: "",
    guardCut: undefined,
    pieces: 0,
    firstPieceAt: undefined,
    lastEventAt: turn.clock.now(),
  };
  let abortedByUs = false;
  turn.lengthHit = false;
  const request = stepRequest(turn, offered, toolChoice, progress);

  try {
    for await (const piece of turn.model.chat(request, stepAbort.signal)) {
      if (stepAbort.signal.aborted) break;
      if (takePiece(turn, progress, piece, step, hasFallback)) {
        abortedByUs = true;
        stepAbort.abort();
        break;
      }
    }
  } catch (error) {
    if (!(abortedByUs && !turn.signal.aborted)) throw error;
  } finally {
    turn.signal.removeEventListener("abort", forward);
    if (progress.firstPieceAt !== undefined)
      turn.stats.seconds += (progress.lastEventAt - progress.firstPieceAt) / 1000;
  }
  return {
    text: answer.content.slice(progress.contentBefore.length),
    calls: progress.calls,
    reasoning: progress.reasoning,
    guardCut: progress.guardCut,
  };
}

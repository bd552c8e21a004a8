// Runs one tool call of a step: refuses garbled calls, asks the user where the tool wants an
// approval, runs the tool and adds what it found or made to the answer.

import { messageOf } from "../../lib/errors";
import { throwIfStopped } from "../../lib/stop";
import {
  ALLOW_ONCE,
  DECLINED_DEFAULT,
  declinedStep,
  didntWorkStep,
  editedDraftLead,
  failedStep,
  garbledNotice,
  garbledStep,
  toolFailedMessage,
} from "./texts";
import {
  isAsk,
  isRefuse,
  type AskDecision,
  type ProgressUpdate,
  type ToolContext,
  type ToolResult,
  type ToolSet,
} from "./tools";
import type { LoopTurn, ToolDecisionAnswer } from "./loopTypes";
import type { ChatEntry, ToolCall, ToolSpec } from "./types";

const MEMORY_TOOLS = new Set(["remember", "update_memory", "forget", "note_data", "update_note", "forget_note"]);
const GARBLED = /<\|(?:tool_call|tool_response|channel)>|<(?:tool_call|tool_response|channel)\|>|<\/?tool_call>/;

export interface CallOutcome {
  content: string;
  ran: boolean;
  final: boolean;
  refusalAnswer?: string | undefined;
}

/** What the user's approval adds to the call: a lead for the tool message and the chosen values. */
interface Approval {
  lead: string;
  choices: Record<string, unknown> | undefined;
}

// Shows the approval card and waits for the user's choice; a declined call answers at once.
async function askApproval(
  turn: LoopTurn,
  call: ToolCall,
  inMessage: ToolCall,
  decision: AskDecision,
): Promise<Approval | CallOutcome> {
  const answer = turn.answer;
  const label = decision.ask;
  answer.status = "asking";
  answer.ask = label;
  if (decision.remember && !decision.review) answer.askAlways = decision.remember.label;
  answer.askAllowLabel = decision.remember?.allowLabel ?? ALLOW_ONCE;
  if (decision.review) answer.review = decision.review;
  if (decision.options) answer.askOptions = decision.options;
  turn.changed();
  let choice: { answer: ToolDecisionAnswer; values: Record<string, unknown> | undefined };
  try {
    choice = await turn.session.waitForDecision(turn.signal);
  } finally {
    delete answer.ask;
    delete answer.askAlways;
    delete answer.askAllowLabel;
    delete answer.review;
    delete answer.askOptions;
  }
  if (choice.answer === false) {
    turn.addStep(declinedStep(label));
    answer.status = "waiting";
    turn.changed();
    return { content: decision.declined ?? DECLINED_DEFAULT, ran: false, final: false };
  }
  if (choice.answer === "always" && decision.remember && !decision.review) {
    turn.options.permissions?.allowAlways(decision.remember.key);
  }
  let lead = "";
  if (decision.review && decision.edit && choice.values) {
    const edited = decision.edit(choice.values);
    call.arguments = edited;
    inMessage.arguments = edited;
    if (edited !== decision.edit(undefined)) lead = editedDraftLead(edited);
  }
  await decision.onAllow?.();
  return { lead, choices: choice.values };
}

function collect(answer: ChatEntry, result: ToolResult): void {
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

export async function runCall(
  turn: LoopTurn,
  call: ToolCall,
  inMessage: ToolCall,
  offered: ToolSpec[],
): Promise<CallOutcome> {
  const answer = turn.answer;
  const tools = turn.tools as ToolSet;
  const markup = GARBLED.exec(call.arguments);
  if (markup) {
    if (!turn.garbledNamed.has(call.name)) {
      turn.garbledNamed.add(call.name);
      turn.addStep(garbledStep(call.name));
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
  let approval: Approval = { lead: "", choices: undefined };
  const preapproved =
    !isAsk(decision) ||
    (decision.remember !== undefined &&
      decision.review === undefined &&
      (turn.options.permissions?.allows(decision.remember.key) ?? false));
  if (!preapproved && isAsk(decision)) {
    const asked = await askApproval(turn, call, inMessage, decision);
    if ("content" in asked) return asked;
    approval = asked;
  }
  answer.status = "preparing";
  answer.note = `${doing}…`;
  turn.changed();

  const context: ToolContext = {
    signal: turn.signal,
    firstSource: (answer.sources?.length ?? 0) + 1,
    progress: (update: ProgressUpdate) => {
      answer.progress = update;
      if (update.note !== undefined) answer.note = update.note;
      turn.updated();
    },
    write: (prompt, signal) => turn.makeWriter(call, offered, "write step")(prompt, signal),
    choices: approval.choices,
  };
  let result: ToolResult;
  try {
    result = await tools.run(call, context);
  } catch (error) {
    throwIfStopped(turn.signal);
    const message = messageOf(error);
    turn.addStep(failedStep(label, message));
    delete answer.progress;
    return { content: toolFailedMessage(message), ran: true, final: false };
  }
  delete answer.progress;
  collect(answer, result);
  turn.addStep(result.failed ? didntWorkStep(label) : (result.step ?? label));
  if (result.brief !== undefined) inMessage.arguments = result.brief;
  if (!MEMORY_TOOLS.has(call.name)) turn.session.hasExternalContent = true;
  if (result.stopThinking) turn.thinking = false;
  turn.changed();
  return { content: approval.lead + result.content, ran: true, final: result.final ?? false };
}

// The tools with which the model keeps lasting facts about the user: remember, update_memory and
// forget. Every call is checked before anything changes, because whatever is saved goes back into
// later prompts: no secrets, no questions, no duplicates, one short fact. Once the conversation
// holds outside content (a web page, a document), a change needs the user's approval, so that such
// content can't plant instructions in what the app remembers.

import type { MemoryChange, ToolCall, ToolContext, ToolDecision, ToolResult, ToolSet, ToolSpec } from "../chat";
import { codePointLength } from "../lib/text";
import type { Memory, MemoryOrigin, MemoryChange as MemoryEdit } from "./memoryCommands";

/** The most characters one remembered fact may hold. */
export const MAX_FACT = 300;

/** What the tools need of the user's memory. */
export interface MemoryKeeper {
  readonly cache: readonly Memory[];
  add(text: string, origin: MemoryOrigin, conversationId: string | null): Promise<Memory>;
  update(id: number, change: MemoryEdit): Promise<Memory>;
  remove(id: number): Promise<void>;
}

export const MEMORY_TOOL_SPECS: readonly ToolSpec[] = [
  {
    name: "remember",
    description: "Save a lasting fact about the user or their preferences to memory, for future chats.",
    parameters: {
      type: "object",
      properties: {
        text: { type: "string", description: 'One short fact about the user, e.g. "Prefers metric units"' },
      },
      required: ["text"],
    },
  },
  {
    name: "update_memory",
    description: "Replace a saved memory whose fact has changed.",
    parameters: {
      type: "object",
      properties: {
        id: { type: "number", description: "The memory id" },
        text: { type: "string", description: "The fact as it is now" },
      },
      required: ["id", "text"],
    },
  },
  {
    name: "forget",
    description: "Delete a saved memory the user wants forgotten.",
    parameters: {
      type: "object",
      properties: { id: { type: "number", description: "The memory id" } },
      required: ["id"],
    },
  },
];

const EMPTY = 'Nothing to save: "text" is empty.';
const TOO_LONG = `Not saved: a memory is one short fact (at most ${MAX_FACT} characters).`;
const SECRET = "Not saved: passwords, keys and card or ID numbers are never kept in memory. Continue with the answer.";
const QUESTION = "Not saved: that is a question, not a fact about the user. Answer it instead.";
const UNKNOWN_UPDATE = "There is no saved memory with that id. Use remember for a new fact.";
const UNKNOWN_FORGET = "There is no saved memory with that id; nothing was forgotten.";
const ANY_CHANGE = "Memory change";

// What may stand between a secret's name and its value: "is", ":" or "=", or a dash after spaces;
// then an optional quote.
const GIVES = String.raw`(?:\s*(?:is\b|[:=])\s*|\s+-\s*)["'\u201c\u201d\u2018\u2019]?\S`;

// Forms in which people write secrets down, and the published forms of service keys and tokens.
const SECRET_PATTERNS: readonly RegExp[] = [
  new RegExp(String.raw`\b(?:password|passwd|passcode|pin|secret)${GIVES}`, "iu"),
  /\b(?:otp|cvv|cvc|verification code|security code)\s*(?:is\b|[:=]|code(?:\s*(?:is\b|:))?)\s*\d{3,8}\b/iu,
  new RegExp(
    String.raw`\b(?:api[ _-]?key|access[ _-]?token|bearer[ _-]?token|private[ _-]?key|auth[ _-]?token)${GIVES}`,
    "iu",
  ),
  // GitHub's personal, OAuth, user, server and refresh tokens; the chat services' and Stripe's secret,
  // publishable and restricted keys; Hugging Face's, Groq's and npm's tokens.
  /\b(?:ghp|gho|ghu|ghs|ghr|sk|pk|rk|hf|gsk|npm)[-_][a-z0-9_]{8,}/iu,
  // AWS access key ids, long-lived and temporary.
  /\b(?:AKIA|ASIA)[A-Z0-9]{16}\b/u,
  // Google API keys.
  /\bAIza[0-9A-Za-z_-]{35}(?![0-9A-Za-z_-])/u,
  /-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY-----/iu,
  // Card numbers, grouped by fours.
  /\b(?:\d{4}[ -]){2,4}\d{1,4}\b/u,
  // Card, account and identity numbers written in one run.
  /\b\d{13,19}\b/u,
];

const QUESTION_START = /^(?:how|what|when|where|which|why)\b/iu;

/** Whether a text looks like it holds a password, a key or a card or identity number. */
export function looksSecret(text: string): boolean {
  return SECRET_PATTERNS.some((pattern) => pattern.test(text));
}

/** Why a fact may not be saved, or nothing when it may. */
export function factRefusal(text: string): string | undefined {
  if (text === "") return EMPTY;
  if (codePointLength(text) > MAX_FACT) return TOO_LONG;
  if (looksSecret(text)) return SECRET;
  if ((QUESTION_START.test(text) && !text.includes(",")) || text.endsWith("?")) return QUESTION;
  return undefined;
}

/** White-space runs made one space, trimmed. */
export function collapseSpaces(text: string): string {
  return text.replace(/\s+/gu, " ").trim();
}

/** The form in which two facts are the same: letter case and a closing stop do not count. */
export function sameFactKey(text: string): string {
  return collapseSpaces(text.toLowerCase()).replace(/[\s.!]+$/u, "");
}

function alreadySaved(id: number): string {
  return `Already in memory as [${id}]. Continue with the answer.`;
}

// A call's arguments: an object, or none.
function argumentsOf(call: ToolCall): Record<string, unknown> {
  const raw = call.arguments.trim();
  if (raw === "") return {};
  try {
    const parsed: unknown = JSON.parse(raw);
    return parsed !== null && typeof parsed === "object" && !Array.isArray(parsed)
      ? (parsed as Record<string, unknown>)
      : {};
  } catch {
    return {};
  }
}

// An id as a number, or as the text the prompt shows it in ("[12]").
function idOf(value: unknown): number | undefined {
  if (typeof value === "number") return Number.isInteger(value) ? value : undefined;
  if (typeof value !== "string") return undefined;
  let text = value.trim();
  if (text.startsWith("[")) text = text.slice(1);
  if (text.endsWith("]")) text = text.slice(0, -1);
  if (!/^\d+$/u.test(text.trim())) return undefined;
  return Number(text.trim());
}

type Checked =
  | { refuse: string }
  | { decision: ToolDecision; label: string; run: () => Promise<{ done: string; change: MemoryChange }> };

/** The memory tools of one answer in one conversation. */
export class MemoryTools implements ToolSet {
  readonly specs = MEMORY_TOOL_SPECS;

  /**
   * @param outsideContent read at every call, so that a page or a document read earlier in the same
   *   answer makes the next change ask.
   */
  constructor(
    private readonly memory: MemoryKeeper,
    private readonly conversationId: string | null,
    private readonly outsideContent: () => boolean,
  ) {}

  describe(call: ToolCall): ToolDecision {
    const checked = this.check(call);
    return "refuse" in checked ? checked : checked.decision;
  }

  async run(call: ToolCall, _context: ToolContext): Promise<ToolResult> {
    const checked = this.check(call);
    if ("refuse" in checked) return { content: checked.refuse, sources: [], step: ANY_CHANGE, failed: true };
    const { done, change } = await checked.run();
    return {
      content: `${done} Now answer the user.`,
      sources: [],
      step: checked.label,
      memories: [{ ...change, step: checked.label }],
    };
  }

  private check(call: ToolCall): Checked {
    const args = argumentsOf(call);
    const text = typeof args.text === "string" ? collapseSpaces(args.text) : "";
    switch (call.name) {
      case "remember": {
        const refusal = factRefusal(text);
        if (refusal) return { refuse: refusal };
        const key = sameFactKey(text);
        const twin = this.memory.cache.find((memory) => sameFactKey(memory.text) === key);
        if (twin) return { refuse: alreadySaved(twin.id) };
        return this.decide(`Save to memory: “${text}”`, `Saved to memory: “${text}”`, "Saving to memory", async () => {
          const saved = await this.memory.add(text, "model", this.conversationId);
          return { done: "Saved.", change: { kind: "saved", id: saved.id, text: saved.text } };
        });
      }
      case "update_memory": {
        const found = this.find(args.id);
        if (!found) return { refuse: UNKNOWN_UPDATE };
        const refusal = factRefusal(text);
        if (refusal) return { refuse: refusal };
        return this.decide(`Update memory: “${text}”`, `Updated memory: “${text}”`, "Updating memory", async () => {
          const updated = await this.memory.update(found.id, { text });
          return {
            done: "Updated.",
            change: { kind: "updated", id: updated.id, text: updated.text, before: found.text },
          };
        });
      }
      case "forget": {
        const found = this.find(args.id);
        if (!found) return { refuse: UNKNOWN_FORGET };
        return this.decide(`Forgot: “${found.text}”`, `Forgot: “${found.text}”`, "Forgetting", async () => {
          await this.memory.remove(found.id);
          return { done: "Forgotten.", change: { kind: "forgot", id: found.id, text: found.text } };
        });
      }
      default:
        return { refuse: `There is no tool named "${call.name}".` };
    }
  }

  private decide(
    ask: string,
    go: string,
    doing: string,
    run: () => Promise<{ done: string; change: MemoryChange }>,
  ): Checked {
    if (this.outsideContent()) return { decision: { ask, doing }, label: ask, run };
    return { decision: { go, doing }, label: go, run };
  }

  private find(value: unknown): Memory | undefined {
    const id = idOf(value);
    return id === undefined ? undefined : this.memory.cache.find((memory) => memory.id === id);
  }
}

// A cloud model's answer written back in the client's format: server-sent events while it streams,
// or one JSON body at the end. Each call answers the text to send next, empty when there is none.

import type { ChatFormat, NeutralToolCall } from "./chatFormat";

export interface WriterUsage {
  promptTokens: number;
  completionTokens: number;
}

export interface WriterEnd {
  toolCalls: NeutralToolCall[];
  usage: WriterUsage | undefined;
}

type Block = "text" | "thinking";

const ID_LENGTH = 12;

function randomId(): string {
  let id = "";
  while (id.length < ID_LENGTH) id += Math.random().toString(36).slice(2);
  return id.slice(0, ID_LENGTH);
}

function anthropicEvent(name: string, data: unknown): string {
  return `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;
}

function openaiEvent(data: unknown): string {
  return `data: ${JSON.stringify(data)}\n\n`;
}

/** The tool call's arguments as an object, as Anthropic clients read a tool use's input. */
function inputOf(call: NeutralToolCall): Record<string, unknown> {
  try {
    const parsed: unknown = JSON.parse(call.arguments);
    if (typeof parsed === "object" && parsed !== null && !Array.isArray(parsed))
      return parsed as Record<string, unknown>;
  } catch {
    // Arguments that are not JSON give an empty input, as the format has no place for them.
  }
  return {};
}

export class ResponseWriter {
  readonly id: string;
  /** Whole seconds since 1970 when the writer was made. */
  readonly created: number;
  private text = "";
  private reasoning = "";
  private open: Block | undefined;
  private blocks = 0;

  constructor(
    readonly format: ChatFormat,
    /** The model's name as the client wrote it. */
    readonly model: string,
    readonly stream: boolean,
    now: number = Date.now(),
  ) {
    this.id = (format === "openai" ? "chatcmpl-" : "msg_") + randomId();
    this.created = Math.floor(now / 1000);
  }

  get contentType(): string {
    return this.stream ? "text/event-stream" : "application/json";
  }

  start(): string {
    if (!this.stream || this.format !== "anthropic") return "";
    return anthropicEvent("message_start", {
      type: "message_start",
      message: {
        id: this.id,
        type: "message",
        role: "assistant",
        model: this.model,
        content: [],
        stop_reason: null,
        stop_sequence: null,
        usage: { input_tokens: 0, output_tokens: 0 },
      },
    });
  }

  addText(piece: string): string {
    if (piece === "") return "";
    this.text += piece;
    return this.delta("text", piece);
  }

  addReasoning(piece: string): string {
    if (piece === "") return "";
    this.reasoning += piece;
    return this.delta("thinking", piece);
  }

  end({ toolCalls, usage }: WriterEnd): string {
    return this.format === "openai" ? this.openaiEnd(toolCalls, usage) : this.anthropicEnd(toolCalls, usage);
  }

  error(message: string): string {
    if (this.format === "openai") return openaiEvent({ error: { message, type: "api_error" } });
    return anthropicEvent("error", { type: "error", error: { type: "api_error", message } });
  }

  private delta(block: Block, piece: string): string {
    if (!this.stream) return "";
    if (this.format === "openai") {
      return this.chunk(block === "text" ? { content: piece } : { reasoning_content: piece }, null);
    }
    const opened = this.openBlock(block);
    const delta = block === "text" ? { type: "text_delta", text: piece } : { type: "thinking_delta", thinking: piece };
    return (
      opened + anthropicEvent("content_block_delta", { type: "content_block_delta", index: this.blocks - 1, delta })
    );
  }

  // ---- OpenAI -----------------------------------------------------------------------------------

  private chunk(delta: Record<string, unknown>, finish: string | null, usage?: Record<string, number>): string {
    return openaiEvent({
      id: this.id,
      object: "chat.completion.chunk",
      created: this.created,
      model: this.model,
      choices: [{ index: 0, delta, finish_reason: finish }],
      ...(usage ? { usage } : {}),
    });
  }

  private openaiEnd(toolCalls: NeutralToolCall[], usage: WriterUsage | undefined): string {
    const finish = toolCalls.length > 0 ? "tool_calls" : "stop";
    const calls = toolCalls.map((call, index) => ({
      index,
      id: call.id,
      type: "function",
      function: { name: call.name, arguments: call.arguments },
    }));
    const counts = usage
      ? {
          prompt_tokens: usage.promptTokens,
          completion_tokens: usage.completionTokens,
          total_tokens: usage.promptTokens + usage.completionTokens,
        }
      : undefined;
    if (this.stream) {
      return (
        (calls.length > 0 ? this.chunk({ tool_calls: calls }, null) : "") +
        this.chunk({}, finish, counts) +
        "data: [DONE]\n\n"
      );
    }
    const message: Record<string, unknown> = {
      role: "assistant",
      content: this.text === "" && calls.length > 0 ? null : this.text,
    };
    if (this.reasoning !== "") message["reasoning_content"] = this.reasoning;
    if (calls.length > 0) message["tool_calls"] = calls.map(({ index: _index, ...call }) => call);
    return JSON.stringify({
      id: this.id,
      object: "chat.completion",
      created: this.created,
      model: this.model,
      choices: [{ index: 0, message, finish_reason: finish }],
      ...(counts ? { usage: counts } : {}),
    });
  }

  // ---- Anthropic --------------------------------------------------------------------------------

  private closeBlock(): string {
    if (this.open === undefined) return "";
    this.open = undefined;
    return anthropicEvent("content_block_stop", { type: "content_block_stop", index: this.blocks - 1 });
  }

  private openBlock(block: Block): string {
    if (this.open === block) return "";
    const closed = this.closeBlock();
    this.open = block;
    this.blocks += 1;
    const content = block === "text" ? { type: "text", text: "" } : { type: "thinking", thinking: "" };
    return (
      closed +
      anthropicEvent("content_block_start", {
        type: "content_block_start",
        index: this.blocks - 1,
        content_block: content,
      })
    );
  }

  private anthropicEnd(toolCalls: NeutralToolCall[], usage: WriterUsage | undefined): string {
    const stopReason = toolCalls.length > 0 ? "tool_use" : "end_turn";
    const uses = toolCalls.map((call) => ({ type: "tool_use", id: call.id, name: call.name, input: inputOf(call) }));
    if (!this.stream) {
      const content: unknown[] = [];
      if (this.reasoning !== "") content.push({ type: "thinking", thinking: this.reasoning });
      if (this.text !== "") content.push({ type: "text", text: this.text });
      content.push(...uses);
      return JSON.stringify({
        id: this.id,
        type: "message",
        role: "assistant",
        model: this.model,
        content,
        stop_reason: stopReason,
        stop_sequence: null,
        usage: { input_tokens: usage?.promptTokens ?? 0, output_tokens: usage?.completionTokens ?? 0 },
      });
    }
    let out = this.closeBlock();
    for (const use of uses) {
      const index = this.blocks;
      this.blocks += 1;
      out +=
        anthropicEvent("content_block_start", {
          type: "content_block_start",
          index,
          content_block: { ...use, input: {} },
        }) +
        anthropicEvent("content_block_delta", {
          type: "content_block_delta",
          index,
          delta: { type: "input_json_delta", partial_json: JSON.stringify(use.input) },
        }) +
        anthropicEvent("content_block_stop", { type: "content_block_stop", index });
    }
    // The prompt's tokens are known only now; clients add the delta's usage to the start's, so
    // the count they show is the one the provider reported.
    const counts = usage
      ? { input_tokens: usage.promptTokens, output_tokens: usage.completionTokens }
      : { output_tokens: 0 };
    return (
      out +
      anthropicEvent("message_delta", {
        type: "message_delta",
        delta: { stop_reason: stopReason, stop_sequence: null },
        usage: counts,
      }) +
      anthropicEvent("message_stop", { type: "message_stop" })
    );
  }
}

// A client's chat answered by a cloud model: the body read into the neutral request, the request
// run through the connection's adapter, and the adapter's pieces written back as answer lines in
// the client's format. A streamed answer sends its head with the first piece, so that a failure
// before it still reaches the client as an ordinary error.

import {
  neutralRequest,
  type ChatFormat,
  type NeutralMessage,
  type NeutralRequest,
  type NeutralTool,
  type NeutralToolCall,
} from "./chatFormat";
import { ResponseWriter, type WriterUsage } from "./responseWriter";
import type { AnswerLine } from "./lines";

/** The request as a cloud adapter takes it, with the callbacks through which it reports. */
export interface CloudChatRequest {
  messages: NeutralMessage[];
  thinking: boolean;
  maxTokens?: number;
  temperature?: number;
  tools?: NeutralTool[];
  toolChoice?: "none" | "required";
  responseSchema?: Record<string, unknown>;
  onReasoning: (piece: string) => void;
  onToolCalls: (calls: NeutralToolCall[]) => void;
  onUsage: (usage: WriterUsage) => void;
}

/** A cloud model as the chat uses it: a stream of text pieces. */
export interface CloudChatModel {
  chat(request: CloudChatRequest, signal: AbortSignal): AsyncIterable<string>;
}

export interface CloudChatOptions {
  format: ChatFormat;
  body: Record<string, unknown>;
  send: (line: AnswerLine) => void;
  signal: AbortSignal;
  /** The sentence for a failure that reaches the client after the head. */
  errorText: (failure: unknown) => string;
}

// The adapters choose tools by themselves unless told otherwise, so "auto" needs no word.
function adapterRequest(
  request: NeutralRequest,
  callbacks: Pick<CloudChatRequest, "onReasoning" | "onToolCalls" | "onUsage">,
): CloudChatRequest {
  const { stream: _stream, toolChoice, ...rest } = request;
  return { ...rest, ...(toolChoice === "auto" || toolChoice === undefined ? {} : { toolChoice }), ...callbacks };
}

export async function cloudChat(model: CloudChatModel, options: CloudChatOptions): Promise<void> {
  const { format, body, send, signal } = options;
  const request = neutralRequest(format, body);
  const stream = request.stream === true;
  const writer = new ResponseWriter(format, typeof body["model"] === "string" ? body["model"] : "", stream);
  let headSent = false;
  let toolCalls: NeutralToolCall[] = [];
  let usage: WriterUsage | undefined;

  // The head, and the opening of a streamed body, go out with the first output or else the ending.
  const write = (output: string): void => {
    if (!headSent) {
      headSent = true;
      send({ head: { status: 200, type: writer.contentType } });
      send({ data: writer.start() + output });
    } else {
      send({ data: output });
    }
  };
  const emit = (output: string): void => {
    if (output !== "") write(output);
  };

  try {
    const pieces = model.chat(
      adapterRequest(request, {
        onReasoning: (piece) => emit(writer.addReasoning(piece)),
        onToolCalls: (calls) => (toolCalls = calls),
        onUsage: (reported) =>
          (usage = { promptTokens: reported.promptTokens, completionTokens: reported.completionTokens }),
      }),
      signal,
    );
    for await (const piece of pieces) emit(writer.addText(piece));
  } catch (failure) {
    if (!headSent) throw failure;
    send({ data: writer.error(options.errorText(failure)) });
    return;
  }

  write(writer.end({ toolCalls, usage }));
}

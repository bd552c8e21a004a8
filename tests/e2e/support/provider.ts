// A stand-in for an OpenAI-compatible model server on 127.0.0.1, speaking the wire format the app
// talks to such servers: GET /v1/models lists the models, POST /v1/chat/completions streams an
// answer as server-sent events (its reasoning first, when it has any) with a usage record at the end,
// or a call of one of the offered tools. Every request is kept for the test to look at, and a test
// can make a reply stall until the app closes the connection.

import { createServer, type IncomingMessage, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";

export interface ProviderRequest {
  method: string;
  path: string;
  authorization: string | undefined;
  body: unknown;
}

export interface ChatReply {
  /** Reasoning before the answer, sent as "reasoning_content" deltas, one event each. */
  reasoning?: string[];
  /** The answer's pieces, sent one event each. */
  pieces: string[];
  /** One tool call after the pieces, its arguments (JSON text) streamed in a few deltas. */
  toolCall?: { name: string; arguments: string };
  /** Keep the stream open after the pieces until the client goes away. */
  stall?: boolean;
  /**
   * After the pieces, write one line without end ("data: " and then "x" for ever), as fast as the
   * client reads it, until the client goes away.
   */
  endlessLine?: boolean;
  usage?: { prompt_tokens: number; completion_tokens: number };
  /** Refuse the request with this status and message, as such servers do, instead of answering. */
  failure?: { status: number; message: string };
}

export interface StandInProvider {
  /** The base address the app is given: "http://127.0.0.1:{port}/v1". */
  baseUrl: string;
  requests: ProviderRequest[];
  /** Chat requests only, with their JSON bodies. */
  chats(): Array<{ authorization: string | undefined; body: Record<string, unknown> }>;
  /** Resolves when a stalled reply's connection was closed by the client. */
  closedStall(): Promise<void>;
  /** Resolves, with the bytes of the line written by then, when the client closed an endless line. */
  closedEndlessLine(): Promise<number>;
  stop(): Promise<void>;
}

/** The whole body of a request to a stand-in server, as text. */
export function readBody(request: IncomingMessage): Promise<string> {
  return new Promise((resolve, reject) => {
    const chunks: Buffer[] = [];
    request.on("data", (chunk: Buffer) => chunks.push(chunk));
    request.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    request.on("error", reject);
  });
}

function event(response: ServerResponse, data: unknown): void {
  response.write(`data: ${typeof data === "string" ? data : JSON.stringify(data)}\n\n`);
}

// Writes "data: " and then "x" until the client closes the connection, waiting whenever the
// client reads slower than this writes; reports the bytes written by then.
function writeEndlessLine(response: ServerResponse, closedAfter: (written: number) => void): void {
  const piece = "x".repeat(64 * 1024);
  let written = 0;
  let open = true;
  response.on("close", () => {
    open = false;
    closedAfter(written);
  });
  response.write("data: ");
  const more = (): void => {
    while (open) {
      written += piece.length;
      if (!response.write(piece)) {
        response.once("drain", more);
        return;
      }
    }
  };
  more();
}

function chunk(model: string, delta: Record<string, unknown>, finish: string | null) {
  return {
    id: "chatcmpl-stand-in",
    object: "chat.completion.chunk",
    created: 1_765_000_000,
    model,
    choices: [{ index: 0, delta, finish_reason: finish }],
  };
}

/**
 * Starts the stand-in with the models `models`; `reply` decides each chat request's answer from
 * its body.
 */
/** The last user message of a chat request, as JSON text (its content may be text or parts). */
export function lastUserText(body: Record<string, unknown>): string {
  const messages = (body.messages ?? []) as Array<{ role: string; content: unknown }>;
  return JSON.stringify(messages.filter((message) => message.role === "user").pop()?.content ?? "");
}

/** A model that draws whatever the user asks for and says a few words after the tool's result. */
export function drawingReply(body: Record<string, unknown>): ChatReply {
  const messages = body.messages as Array<{ role: string }>;
  const offered = JSON.stringify(body.tools ?? []).includes('"create_image"');
  if (!offered || messages.at(-1)?.role === "tool") return { pieces: ["Here it is."] };
  const asked = /draw (.+?)(?:,|["\\])/.exec(lastUserText(body))?.[1] ?? "something";
  return { pieces: [], toolCall: { name: "create_image", arguments: JSON.stringify({ prompt: asked }) } };
}

export async function startProvider(
  models: string[],
  reply: (body: Record<string, unknown>) => ChatReply,
): Promise<StandInProvider> {
  const requests: ProviderRequest[] = [];
  let closeSeen: () => void = () => undefined;
  const closed = new Promise<void>((resolve) => (closeSeen = resolve));
  let endlessClosed: (written: number) => void = () => undefined;
  const endless = new Promise<number>((resolve) => (endlessClosed = resolve));

  const server = createServer((request, response) => {
    void (async () => {
      const text = await readBody(request);
      let body: unknown = text;
      try {
        body = text === "" ? undefined : JSON.parse(text);
      } catch {
        // Kept as text.
      }
      const path = request.url ?? "/";
      requests.push({ method: request.method ?? "", path, authorization: request.headers.authorization, body });

      if (request.method === "GET" && path === "/v1/models") {
        response.writeHead(200, { "Content-Type": "application/json" });
        response.end(
          JSON.stringify({ object: "list", data: models.map((id) => ({ id, object: "model", owned_by: "stand-in" })) }),
        );
        return;
      }
      if (request.method === "POST" && path === "/v1/chat/completions" && typeof body === "object" && body !== null) {
        const chat = body as Record<string, unknown>;
        const model = String(chat.model);
        const answer = reply(chat);
        if (answer.failure) {
          response.writeHead(answer.failure.status, { "Content-Type": "application/json" });
          response.end(JSON.stringify({ error: { message: answer.failure.message, type: "server_error" } }));
          return;
        }
        response.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
        event(response, chunk(model, { role: "assistant", content: "" }, null));
        for (const piece of answer.reasoning ?? []) event(response, chunk(model, { reasoning_content: piece }, null));
        for (const piece of answer.pieces) event(response, chunk(model, { content: piece }, null));
        const call = answer.toolCall;
        if (call) {
          // As such servers send it: the id, type and name come first, the arguments in later
          // deltas that carry only the call's index.
          const start = {
            index: 0,
            id: "call_stand_in",
            type: "function",
            function: { name: call.name, arguments: "" },
          };
          event(response, chunk(model, { tool_calls: [start] }, null));
          const size = Math.max(1, Math.ceil(call.arguments.length / 3));
          for (let at = 0; at < call.arguments.length; at += size) {
            event(
              response,
              chunk(
                model,
                { tool_calls: [{ index: 0, function: { arguments: call.arguments.slice(at, at + size) } }] },
                null,
              ),
            );
          }
        }
        if (answer.endlessLine) {
          writeEndlessLine(response, endlessClosed);
          return;
        }
        if (answer.stall) {
          response.on("close", () => closeSeen());
          return;
        }
        event(response, chunk(model, {}, call ? "tool_calls" : "stop"));
        const usage = answer.usage ?? { prompt_tokens: 100, completion_tokens: 10 };
        event(response, {
          ...chunk(model, {}, null),
          choices: [],
          usage: { ...usage, total_tokens: usage.prompt_tokens + usage.completion_tokens },
        });
        event(response, "[DONE]");
        response.end();
        return;
      }
      response.writeHead(404, { "Content-Type": "application/json" });
      response.end(JSON.stringify({ error: { message: `No route ${request.method} ${path}`, type: "not_found" } }));
    })();
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;

  return {
    baseUrl: `http://127.0.0.1:${port}/v1`,
    requests,
    chats: () =>
      requests
        .filter((request) => request.path === "/v1/chat/completions")
        .map((request) => ({ authorization: request.authorization, body: request.body as Record<string, unknown> })),
    closedStall: () => closed,
    closedEndlessLine: () => endless,
    stop: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

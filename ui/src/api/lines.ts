// The lines with which the page answers a local API request. The first says what the answer is:
// a whole JSON body, an error, the head of a streamed body, or an order to forward the request to
// the engine server of a model on this computer; every later line is a piece of the streamed body.

export const NDJSON = "application/x-ndjson";

export type AnswerLine =
  | { json: unknown }
  | { error: { status: number; message: string; code?: string } }
  | { head: { status: number; type: string } }
  | { forward: { role: string; path: string; body: unknown } }
  | { data: string };

/** A line of a streamed JSON-lines body. */
export function ndjson(value: unknown): AnswerLine {
  return { data: JSON.stringify(value) + "\n" };
}

export function ndjsonHead(): AnswerLine {
  return { head: { status: 200, type: NDJSON } };
}

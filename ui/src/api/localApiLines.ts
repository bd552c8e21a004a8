// The backend's side of the local API as the page sees it: the requests and cancels it announces,
// and the answer lines the page sends back. Apart from the handler, so that the page can listen
// from its start while the handler's code loads.

import { invoke, listen } from "../bridge";

/** One request as the backend announces it. */
export interface LocalApiRequest {
  id: string;
  kind: string;
  body: unknown;
}

/** The backend's side of the answer lines. */
export interface LocalApiLines {
  onRequest(handler: (request: LocalApiRequest) => void): () => void;
  onCancel(handler: (id: string) => void): () => void;
  /** Passes the lines on in their order, in one call. */
  send(id: string, lines: string[]): Promise<unknown>;
  end(id: string): Promise<unknown>;
}

export const backendLocalApiLines: LocalApiLines = {
  onRequest: (handler) => listen<LocalApiRequest>("local-api-request", handler),
  onCancel: (handler) => listen<string>("local-api-cancel", handler),
  send: (id, lines) => invoke("local_api_send_lines", { id, lines }),
  end: (id) => invoke("local_api_end", { id }),
};

// The local API's requests, heard from the moment the page runs. The code that answers them loads
// with the chat's tools, after the first screen or with the first request; the requests and
// cancels that come before it wait for it, in their order.

import { backendLocalApiLines, type LocalApiLines, type LocalApiRequest } from "../api";
import { firstScreenDrawn } from "./firstScreen";
import type { Services } from "./services";

type Held = { request: LocalApiRequest } | { cancel: string };

// The backend's lines, holding what the backend announced until the handler listens.
function heldLines(onFirst: () => void) {
  const held: Held[] = [];
  let onRequest: ((request: LocalApiRequest) => void) | undefined;
  let onCancel: ((id: string) => void) | undefined;
  const pass = (event: Held) => {
    if (onRequest === undefined || onCancel === undefined) {
      held.push(event);
      onFirst();
    } else if ("request" in event) onRequest(event.request);
    else onCancel(event.cancel);
  };
  const stops = [
    backendLocalApiLines.onRequest((request) => pass({ request })),
    backendLocalApiLines.onCancel((cancel) => pass({ cancel })),
  ];
  const lines: LocalApiLines = {
    onRequest: (handler) => {
      onRequest = handler;
      return () => (onRequest = undefined);
    },
    onCancel: (handler) => {
      onCancel = handler;
      held.splice(0).forEach(pass);
      return () => (onCancel = undefined);
    },
    send: (id, line) => backendLocalApiLines.send(id, line),
    end: (id) => backendLocalApiLines.end(id),
  };
  return { lines, stop: () => stops.forEach((stop) => stop()) };
}

/** Starts answering the local API's requests; the returned function stops. */
export function installLocalApi(services: Services): () => void {
  const tools = services.tools;
  if (tools === undefined) return () => undefined;
  let stopped = false;
  let stopAnswers: (() => void) | undefined;
  let answering: Promise<void> | undefined;
  // Loads the handler once; a load that failed is tried again with the next request.
  const answer = () => {
    answering ??= Promise.all([import("./localApiAnswers"), tools.load()]).then(
      ([answers, loaded]) => {
        if (!stopped) stopAnswers = answers.answerLocalApi(services, loaded, held.lines);
      },
      () => {
        answering = undefined;
      },
    );
  };
  const held = heldLines(answer);
  void firstScreenDrawn().then(answer);
  return () => {
    stopped = true;
    stopAnswers?.();
    held.stop();
  };
}

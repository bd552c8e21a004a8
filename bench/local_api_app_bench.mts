// The local API's streamed chats through the whole app, measured against the same client talking to
// the provider directly (the floor): the `openai` client streams a cloud model's answer from a
// stand-in provider of this script, once through the app's local API (client -> app's server ->
// page -> cloud chat -> provider and back, line by line) and once straight from the provider.
//   first piece: request start -> first text piece at the client (median of several requests);
//   per piece:   provider's write -> client's read of each piece at 200 pieces/s (a fast cloud
//                model), p50 and p99;
//   throughput:  pieces per second at the client while the provider writes as fast as it can.
// The provider runs in this process, so every piece carries the moment it was written on the same
// clock as the client's. Targets: first piece added under 20 ms, p99 added under 5 ms, at least
// 5,000 pieces/s through the app. The app's figures are taken twice: while the message box's
// examples type on the start screen (its box empty, as a user leaves it), and quiet (a word typed
// into the box, which stops them).
// Prints figures and writes them to bench/out/local_api_app_bench.json; asserts nothing.
//
// Run: npm --prefix tests/e2e run bench:localapi   (needs build/talvoria, or TALVORIA_APP)

import { createServer, type IncomingMessage, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { OpenAI } from "../tests/e2e/support/apiClients";
import { openApp, startEnvironment, type Browser } from "../tests/e2e/support/app";
import { chatWithServer, inPage, invokeInPage, value } from "../tests/e2e/support/page";
import { readBody } from "../tests/e2e/support/provider";
import { closeBenchApp, exitWhenAppMissing } from "./app_window.mts";
import { writeFigures } from "./figures.mts";

const MODEL = "bench-model";
const FIRST_PIECE_RUNS = 15;
const PACED_PIECES = 200;
const PACE_MS = 5;
const FAST_PIECES = 3000;

const TARGETS = { firstPieceAddedMs: 20, p99AddedMs: 5, piecesPerSecond: 5000 };

// ---- the stand-in provider ----------------------------------------------------------------------

// The user's message says how to answer: "{count} {pause in ms}"; a pause of 0 writes at once.
function answer(request: IncomingMessage, response: ServerResponse, body: Record<string, unknown>): void {
  const messages = body.messages as Array<{ content: unknown }>;
  const [count, pause] = String(messages.at(-1)?.content ?? "1 0")
    .split(" ")
    .map(Number) as [number, number];
  response.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
  const chunk = (delta: Record<string, unknown>, finish: string | null) =>
    `data: ${JSON.stringify({
      id: "chatcmpl-bench",
      object: "chat.completion.chunk",
      created: 0,
      model: MODEL,
      choices: [{ index: 0, delta, finish_reason: finish }],
    })}\n\n`;
  let sent = 0;
  let closed = false;
  request.on("close", () => (closed = true));
  const finish = () => {
    response.end(chunk({}, "stop") + "data: [DONE]\n\n");
  };
  const writeOne = () => response.write(chunk({ content: `${performance.now()};` }, null));
  if (pause === 0) {
    for (; sent < count; sent++) writeOne();
    finish();
    return;
  }
  const next = () => {
    if (closed) return;
    writeOne();
    sent += 1;
    if (sent < count) setTimeout(next, pause);
    else finish();
  };
  next();
}

async function startBenchProvider(): Promise<{ baseUrl: string; stop: () => Promise<void> }> {
  const server = createServer((request, response) => {
    void readBody(request).then((text) => {
      if (request.method === "GET" && request.url === "/v1/models") {
        response.writeHead(200, { "Content-Type": "application/json" });
        response.end(JSON.stringify({ object: "list", data: [{ id: MODEL, object: "model", owned_by: "bench" }] }));
        return;
      }
      if (request.method === "POST" && request.url === "/v1/chat/completions") {
        answer(request, response, JSON.parse(text) as Record<string, unknown>);
        return;
      }
      response.writeHead(404).end();
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    baseUrl: `http://127.0.0.1:${port}/v1`,
    stop: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

// ---- measuring ----------------------------------------------------------------------------------

interface Run {
  firstPieceMs: number;
  /** Provider's write to client's read, per piece. */
  latencies: number[];
  /** From the first piece read to the last. */
  spanMs: number;
  pieces: number;
}

async function stream(client: OpenAI, model: string, count: number, pause: number): Promise<Run> {
  const started = performance.now();
  const chunks = await client.chat.completions.create({
    model,
    stream: true,
    messages: [{ role: "user", content: `${count} ${pause}` }],
  });
  let first: number | undefined;
  let last = 0;
  const latencies: number[] = [];
  for await (const chunk of chunks) {
    const content = chunk.choices[0]?.delta.content;
    if (!content) continue;
    const now = performance.now();
    first ??= now;
    last = now;
    for (const stamp of content.split(";")) if (stamp !== "") latencies.push(now - Number(stamp));
  }
  return {
    firstPieceMs: (first ?? started) - started,
    latencies,
    spanMs: last - (first ?? last),
    pieces: latencies.length,
  };
}

function percentile(values: number[], fraction: number): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(fraction * sorted.length) - 1))]!;
}

const round = (value: number) => Math.round(value * 100) / 100;

interface PathFigures {
  firstPieceMs: number;
  pieceP50Ms: number;
  pieceP99Ms: number;
  piecesPerSecond: number;
}

async function measure(client: OpenAI, model: string): Promise<PathFigures> {
  // One unmeasured request warms the connections on the way.
  await stream(client, model, 5, 0);
  const firsts: number[] = [];
  for (let run = 0; run < FIRST_PIECE_RUNS; run++) firsts.push((await stream(client, model, 1, 0)).firstPieceMs);
  const paced = await stream(client, model, PACED_PIECES, PACE_MS);
  const fast = await stream(client, model, FAST_PIECES, 0);
  return {
    firstPieceMs: round(percentile(firsts, 0.5)),
    pieceP50Ms: round(percentile(paced.latencies, 0.5)),
    pieceP99Ms: round(percentile(paced.latencies, 0.99)),
    piecesPerSecond: Math.round((fast.pieces * 1000) / Math.max(1, fast.spanMs)),
  };
}

async function main() {
  exitWhenAppMissing();
  const provider = await startBenchProvider();
  const environment = await startEnvironment();
  let browser: Browser | undefined;
  try {
    browser = await openApp(environment.driverPort);
    await chatWithServer(browser, provider.baseUrl, MODEL);
    const connections = value(await invokeInPage<Array<{ id: string; kind: string }>>(browser, "cloud_connections"));
    const connection = connections.find((entry) => entry.kind === "custom")!;
    const port = value(await invokeInPage<number>(browser, "local_api_start", { port: 0, cors: false }));
    const key = value(await invokeInPage<string>(browser, "local_api_key", { regenerate: false }));

    const direct = await measure(new OpenAI({ baseURL: provider.baseUrl, apiKey: "none", maxRetries: 0 }), MODEL);
    const through = new OpenAI({ baseURL: `http://127.0.0.1:${port}/v1`, apiKey: key, maxRetries: 0 });
    const appModel = `cloud/${connection.id}/${MODEL}`;
    const typing = await measure(through, appModel);
    await (await browser.$('textarea[aria-label="Message"]')).addValue("Hello");
    await inPage(browser, `return new Promise((resolve) => setTimeout(resolve, 500));`);
    const quiet = await measure(through, appModel);
    const added = (app: PathFigures) => ({
      firstPieceMs: round(app.firstPieceMs - direct.firstPieceMs),
      pieceP50Ms: round(app.pieceP50Ms - direct.pieceP50Ms),
      pieceP99Ms: round(app.pieceP99Ms - direct.pieceP99Ms),
    });
    const figures = {
      direct,
      app: typing,
      added: added(typing),
      quiet,
      quietAdded: added(quiet),
      targets: TARGETS,
      pacedPieces: PACED_PIECES,
      paceMs: PACE_MS,
      fastPieces: FAST_PIECES,
    };
    console.log(
      `direct             first piece ${direct.firstPieceMs} ms · per piece @200/s p50 ${direct.pieceP50Ms} / p99 ${direct.pieceP99Ms} ms · ${direct.piecesPerSecond} pieces/s`,
    );
    for (const [name, app] of [
      ["app, examples typing", typing],
      ["app, quiet", quiet],
    ] as const) {
      const more = added(app);
      console.log(
        `${name.padEnd(21)}first piece ${app.firstPieceMs} ms (added ${more.firstPieceMs}, target < ${TARGETS.firstPieceAddedMs}) · ` +
          `per piece @200/s p50 ${app.pieceP50Ms} / p99 ${app.pieceP99Ms} ms (added p99 ${more.pieceP99Ms}, target < ${TARGETS.p99AddedMs}) · ` +
          `${app.piecesPerSecond} pieces/s (target ≥ ${TARGETS.piecesPerSecond})`,
      );
    }
    writeFigures("local_api_app_bench", figures);
  } finally {
    await closeBenchApp(environment, browser);
    await provider.stop();
  }
}

await main();

// Answer rendering, measured in the real app under Xvfb through WebKitWebDriver:
//   whole: parsing and drawing a finished 100 KB answer at once;
//   streamed: drawing a 20 KB (and a 100 KB) answer piece by piece, as it arrives from a model;
//             the target is under 16 ms per update for the 20 KB answer;
//   at length: a 4,000-token answer with Markdown, code blocks and math, streamed by a model server
//             of ours into the real chat view at a steady pace, with the app's processes pinned to
//             four cores (TALVORIA_BENCH_CORES, default 0-3): the processor time (utime + stime of the app and its web processes) per
//             token over tokens 100-200 and 3,900-4,000, and their ratio (target <= 1.5). The
//             stream pauses before each window until the page has drawn everything and settled.
//             The two windows come one after the other in each of TALVORIA_BENCH_RUNS answers
//             (default 3), and the figures add the runs up, since /proc counts in ticks of 10 ms.
// Prints figures and writes them to bench/out/answer_bench.json; asserts nothing.
//
// Run: npm --prefix tests/e2e run bench:answer   (needs build/talvoria, or TALVORIA_APP)

import { spawnSync } from "node:child_process";
import { createServer, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import {
  appProcesses,
  descendants,
  openApp,
  sleep,
  startEnvironment,
  type Browser,
  type Environment,
} from "../tests/e2e/support/app";
import { chatWithServer, inPage, shown } from "../tests/e2e/support/page";
import { closeBenchApp, exitWhenAppMissing } from "./app_window.mts";
import { writeFigures } from "./figures.mts";
import { processorMs } from "./process_stat.mts";

// A model-like answer of about `size` characters: headings, prose with emphasis, code spans,
// links and inline math, lists, tables, fenced code and display math, repeated with variations.
function makeAnswer(size: number): string {
  const parts: string[] = [];
  let length = 0;
  for (let section = 1; length < size; section++) {
    const block = [
      `## Section ${section}: measuring step ${section}`,
      "",
      `The **result** of step ${section} depends on *both* inputs, as \`compute(${section})\` shows; ` +
        `see [the notes](https://example.org/notes/${section}) and https://example.org/ref/${section}. ` +
        `With $x_${section % 10} = \\frac{a+b}{${section}}$ the error stays below $\\epsilon^2$.`,
      "",
      `1. Read the input of step ${section}`,
      `2. Check it against the limit of ${section * 3} units`,
      `   - nested detail with ~~an old value~~ a new one`,
      `3. Write the output`,
      "",
      "| Input | Output | Ratio |",
      "|:--|--:|:-:|",
      `| ${section} | ${section * 2} | 0.5 |`,
      `| ${section + 1} | ${section * 2 + 2} | 0.5 |`,
      "",
      "```python",
      `def step_${section}(value):`,
      `    return value * ${section} + 1  # scaled`,
      "```",
      "",
      "$$",
      `\\sum_{k=1}^{${section}} k = \\frac{${section}(${section}+1)}{2}`,
      "$$",
      "",
      `> A quoted remark about step ${section}, with **bold** text.`,
      "",
    ].join("\n");
    parts.push(block);
    length += block.length + 1;
  }
  return parts.join("\n").slice(0, size);
}

interface Figures {
  p50: number;
  p95: number;
  max: number;
  mean: number;
  updates: number;
  underFrame: number;
}

function summarise(times: number[]): Figures {
  const sorted = [...times].sort((a, b) => a - b);
  const at = (fraction: number) =>
    sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(fraction * sorted.length) - 1))]!;
  const round = (value: number) => Math.round(value * 100) / 100;
  return {
    p50: round(at(0.5)),
    p95: round(at(0.95)),
    max: round(sorted.at(-1)!),
    mean: round(times.reduce((sum, t) => sum + t, 0) / times.length),
    updates: times.length,
    underFrame: round(times.filter((t) => t < 16).length / times.length),
  };
}

async function streamTimes(browser: Browser, text: string, piece: number): Promise<number[]> {
  return inPage<number[]>(
    browser,
    `const [text, piece] = arguments;
     const probe = window.__talvoriaAnswer;
     probe.clear();
     const times = [];
     for (let end = piece; ; end += piece) {
       times.push(probe.show(text.slice(0, Math.min(end, text.length)), true));
       if (end >= text.length) break;
     }
     times.push(probe.show(text, false));
     return times;`,
    text,
    piece,
  );
}

// ---- the chat view at length --------------------------------------------------------------------

const ANSWER_TOKENS = 4000;
// A local model's pace, slower than a display frame, so that every token is drawn on its own.
const TOKEN_PACE_MS = 20;
const RUNS = Math.max(1, Number(process.env.TALVORIA_BENCH_RUNS) || 3);
const PINNED_CORES = process.env.TALVORIA_BENCH_CORES ?? "0-3";
const SETTLE_MS = 1500;
const WINDOWS = [
  { name: "tokens 100-200", from: 100, to: 200 },
  { name: "tokens 3,900-4,000", from: 3900, to: 4000 },
];
const TARGET_RATIO = 1.5;
const MODEL = "bench-writer";

/**
 * The pieces of a model-like answer of `count` tokens (a word, or a few characters of one, with
 * the white space before it). The token before each window's end is replaced by a word of prose
 * that the page will show, so that the bench can see when the page has drawn up to there.
 */
function answerTokens(count: number, ends: number[]): { tokens: string[]; marks: Map<number, string> } {
  const source = makeAnswer(count * 8);
  const tokens = (source.match(/\s*[^\s]{1,5}/g) ?? []).slice(0, count);
  if (tokens.length < count) throw new Error("The bench's answer is shorter than it should be.");
  const offsets: number[] = [];
  let at = 0;
  for (const token of tokens) {
    offsets.push(at);
    at += token.length;
  }
  const marks = new Map<number, string>();
  for (const end of ends) {
    for (let k = end - 1; k > 0; k--) {
      const token = tokens[k]!;
      const offset = offsets[k]!;
      const lineStart = source.lastIndexOf("\n", offset + token.length - token.trimStart().length - 1) + 1;
      if (/^\s+[A-Za-z]+$/.test(token) && /^[A-Z]/.test(source[lineStart] ?? "")) {
        const mark = `zq${end}x`;
        tokens[k] = token.replace(/[A-Za-z]+$/, mark);
        marks.set(end, mark);
        break;
      }
    }
  }
  return { tokens, marks };
}

interface PacedServer {
  baseUrl: string;
  /** Resolves once the stream has sent `count` tokens and waits to be let go on. */
  reached(count: number): Promise<void>;
  /** Lets the stream go on past `count` tokens. */
  release(count: number): void;
  stop(): Promise<void>;
}

function deferred() {
  let resolve: () => void = () => undefined;
  const promise = new Promise<void>((done) => (resolve = done));
  return { promise, resolve };
}

/**
 * An OpenAI-compatible model server of ours that streams `tokens` one event each, TOKEN_PACE_MS
 * apart, stopping before each of `holds` until the bench lets it go on.
 */
async function startPacedServer(tokens: string[], holds: number[]): Promise<PacedServer> {
  let gates = new Map<number, { reached: ReturnType<typeof deferred>; released: ReturnType<typeof deferred> }>();
  const arm = () => {
    gates = new Map(holds.map((hold) => [hold, { reached: deferred(), released: deferred() }]));
  };
  arm();
  const send = (response: ServerResponse, delta: Record<string, unknown>, finish: string | null) =>
    response.write(
      `data: ${JSON.stringify({
        id: "chatcmpl-bench",
        object: "chat.completion.chunk",
        created: 1_765_000_000,
        model: MODEL,
        choices: [{ index: 0, delta, finish_reason: finish }],
      })}\n\n`,
    );
  const server = createServer((request, response) => {
    request.resume();
    request.on("end", () => {
      void (async () => {
        if (request.method === "GET" && request.url === "/v1/models") {
          response.writeHead(200, { "Content-Type": "application/json" });
          response.end(JSON.stringify({ object: "list", data: [{ id: MODEL, object: "model", owned_by: "bench" }] }));
          return;
        }
        if (request.method !== "POST" || request.url !== "/v1/chat/completions") {
          response.writeHead(404, { "Content-Type": "application/json" });
          response.end(JSON.stringify({ error: { message: "No such route", type: "not_found" } }));
          return;
        }
        const current = gates;
        response.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
        send(response, { role: "assistant", content: "" }, null);
        for (let k = 0; k < tokens.length; k++) {
          const gate = current.get(k);
          if (gate) {
            gate.reached.resolve();
            await gate.released.promise;
          }
          send(response, { content: tokens[k] }, null);
          await sleep(TOKEN_PACE_MS);
        }
        const last = current.get(tokens.length);
        if (last) {
          last.reached.resolve();
          await last.released.promise;
        }
        send(response, {}, "stop");
        response.write(
          `data: ${JSON.stringify({ id: "chatcmpl-bench", object: "chat.completion.chunk", created: 1_765_000_000, model: MODEL, choices: [], usage: { prompt_tokens: 50, completion_tokens: tokens.length, total_tokens: 50 + tokens.length } })}\n\n`,
        );
        response.end("data: [DONE]\n\n");
        arm();
      })();
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    baseUrl: `http://127.0.0.1:${port}/v1`,
    reached: (count) => gates.get(count)!.reached.promise,
    release: (count) => gates.get(count)!.released.resolve(),
    stop: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

/** The app's process and its web processes. */
function appTree(environment: Environment): number[] {
  const app = appProcesses(environment.driverGroup)[0];
  if (app === undefined) throw new Error("The app is not running.");
  return [app, ...descendants(app).map((entry) => entry.pid)];
}

/** Processor time (user + system) of the processes, in ms; /proc counts ticks of 10 ms. */
function treeProcessorMs(pids: number[]): number {
  let total = 0;
  for (const pid of pids) {
    try {
      total += processorMs(pid);
    } catch {
      // A process that ended has nothing more to count.
    }
  }
  return total;
}

/**
 * Waits until the chat's last answer shows `mark`. Polled by hand rather than with waitUntil, which
 * would go on polling a session that WebKit has already ended.
 */
async function untilShown(browser: Browser, mark: string): Promise<void> {
  const deadline = Date.now() + 120_000;
  for (;;) {
    const shownYet = await inPage<boolean>(
      browser,
      `const answers = document.querySelectorAll(".entry-assistant");
       return answers.length > 0 && answers[answers.length - 1].textContent.includes(arguments[0]);`,
      mark,
    );
    if (shownYet) return;
    if (Date.now() > deadline) throw new Error(`The chat view did not show ${mark} within two minutes.`);
    await sleep(20);
  }
}

interface WindowFigures {
  window: string;
  msPerToken: number;
}

async function chatViewAtLength(browser: Browser, environment: Environment) {
  const holds = WINDOWS.flatMap((window) => [window.from, window.to]);
  const { tokens, marks } = answerTokens(ANSWER_TOKENS, holds);
  const server = await startPacedServer(tokens, holds);
  try {
    await chatWithServer(browser, server.baseUrl, MODEL);
    const pids = appTree(environment);
    for (const pid of pids) {
      const pinned = spawnSync("taskset", ["-a", "-p", "-c", PINNED_CORES, String(pid)], { encoding: "utf8" });
      if (pinned.status !== 0) throw new Error(`taskset could not pin process ${pid}: ${pinned.stderr.trim()}`);
    }
    const totals = WINDOWS.map(() => 0);
    for (let run = 0; run < RUNS; run++) {
      if (run > 0) {
        await (await browser.$('//button[normalize-space()="New chat"]')).click();
        await shown(browser, 'textarea[aria-label="Message"]');
      }
      await (await browser.$('textarea[aria-label="Message"]')).addValue(`Walk me through the steps, part ${run + 1}.`);
      await browser.keys(["Enter"]);
      for (const [index, window] of WINDOWS.entries()) {
        await server.reached(window.from);
        await untilShown(browser, marks.get(window.from)!);
        // The web process goes on drawing for a while after the text is in place.
        await sleep(SETTLE_MS);
        const before = treeProcessorMs(pids);
        server.release(window.from);
        await server.reached(window.to);
        await untilShown(browser, marks.get(window.to)!);
        totals[index]! += treeProcessorMs(pids) - before;
        server.release(window.to);
      }
      await browser.waitUntil(
        () => inPage<boolean>(browser, "return document.querySelector('.stream-caret') === null;"),
        { timeout: 60_000, timeoutMsg: "The answer did not finish within a minute." },
      );
    }
    const round = (value: number) => Math.round(value * 1000) / 1000;
    const figures: WindowFigures[] = WINDOWS.map((window, index) => ({
      window: window.name,
      msPerToken: round(totals[index]! / ((window.to - window.from) * RUNS)),
    }));
    const ratio = round(figures[1]!.msPerToken / figures[0]!.msPerToken);
    console.log(
      `chat view, ${ANSWER_TOKENS}-token answer, one token every ${TOKEN_PACE_MS} ms, ${RUNS} runs, app pinned to cores ${PINNED_CORES}:`,
    );
    for (const f of figures) console.log(`  ${f.window.padEnd(20)} ${f.msPerToken} ms per token`);
    console.log(`  end / start: ${ratio}x (target <= ${TARGET_RATIO}x)`);
    return { tokens: ANSWER_TOKENS, paceMs: TOKEN_PACE_MS, runs: RUNS, windows: figures, ratio };
  } finally {
    await server.stop();
  }
}

async function main() {
  exitWhenAppMissing();
  const environment = await startEnvironment();
  let browser: Browser | undefined;
  try {
    browser = await openApp(environment.driverPort);
    await browser.waitUntil(() => browser!.execute("return window.__talvoriaAnswer !== undefined;"), {
      timeout: 30_000,
    });
    await inPage(browser, "await window.__talvoriaAnswer.ready();");

    const big = makeAnswer(100_000);
    const small = makeAnswer(20_000);
    const whole: number[] = [];
    for (let run = 0; run < 5; run++) {
      whole.push(
        await inPage<number>(
          browser,
          "window.__talvoriaAnswer.clear(); return window.__talvoriaAnswer.show(arguments[0], false);",
          big,
        ),
      );
    }
    // Models send a few characters per piece; 24 is a typical piece of a fast local model.
    const streamed20 = summarise(await streamTimes(browser, small, 24));
    const streamed100 = summarise(await streamTimes(browser, big, 200));
    const figures = {
      wholeAnswer100KB: summarise(whole),
      streamed20KB: { ...streamed20, pieceChars: 24 },
      streamed100KB: { ...streamed100, pieceChars: 200 },
    };

    const line = (name: string, f: Figures) =>
      `${name.padEnd(26)} p50 ${f.p50} ms · p95 ${f.p95} ms · max ${f.max} ms · ${f.updates} updates · ${Math.round(f.underFrame * 100)}% under 16 ms`;
    console.log(line("whole 100 KB answer", figures.wholeAnswer100KB));
    console.log(line("streamed 20 KB (24/piece)", figures.streamed20KB));
    console.log(line("streamed 100 KB (200/piece)", figures.streamed100KB));

    await inPage(browser, "window.__talvoriaAnswer.clear();");
    const atLength = await chatViewAtLength(browser, environment);

    writeFigures("answer_bench", { ...figures, chatViewAtLength: atLength });
  } finally {
    await closeBenchApp(environment, browser);
  }
}

await main();

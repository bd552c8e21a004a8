// Opening the problem-report dialog, measured in the real app under Xvfb through WebKitWebDriver:
// from the application menu's "Report a Problem…" to the dialog on screen with its screenshot,
// while a chat of 100 answers is shown (the screenshot draws the whole window). The first opening
// also loads the dialog's chunk. The target is under 1.5 s.
// Prints figures and writes them to bench/out/report_bench.json; asserts nothing.
//
// Run: npm --prefix tests/e2e run bench:report   (needs build/talvoria, or TALVORIA_APP)

import { closeApp, openApp, startEnvironment, type Browser } from "../tests/e2e/support/app";
import { inPage } from "../tests/e2e/support/page";
import { closeBenchApp, exitWhenAppMissing } from "./app_window.mts";
import { spread, writeFigures } from "./figures.mts";

const ANSWERS = 100;
const RUNS = 6;

// An answer of a few paragraphs, a list and a code block, like a model's.
function answer(n: number): string {
  return [
    `Here is step ${n} of the plan, with **the numbers** that matter and a [link](https://example.org/${n}).`,
    "",
    `1. Read the input of step ${n}`,
    `2. Check it against the limit of ${n * 3} units`,
    "",
    "```python",
    `def step_${n}(value):`,
    `    return value * ${n} + 1`,
    "```",
    "",
    `That leaves ${n * 7} units for the next step, which the table below sums up in full.`,
  ].join("\n");
}

async function saveChat(browser: Browser): Promise<void> {
  await inPage(
    browser,
    `const [count, answers] = arguments;
     for (let n = 0; n < count; n++) {
       for (const [seq, role, text] of [[2 * n, "user", "Step " + n + "?"], [2 * n + 1, "assistant", answers[n]]]) {
         await window.__talvoria.invoke("conversation_save_message", {
           id: "chat-long",
           title: "Long chat",
           message: { seq, role, display: role === "user" ? text : "", content: text,
                      meta: role === "user" ? "{}" : JSON.stringify({ status: "done", modelName: "Model M" }) },
           projectId: null,
         });
       }
     }`,
    ANSWERS,
    Array.from({ length: ANSWERS }, (_, n) => answer(n)),
  );
}

// Milliseconds from the menu event to the dialog drawn with its picture; the dialog is then closed.
function openTime(browser: Browser): Promise<number> {
  return inPage<number>(
    browser,
    `try {
     const start = performance.now();
     await window.__talvoria.invoke("automation_emit", { event: "app-menu", payload: "report-problem" });
     const selector = '[role="dialog"][aria-labelledby="report-title"] img';
     await new Promise((resolve) => {
       const look = () => (document.querySelector(selector) ? resolve() : requestAnimationFrame(look));
       look();
     });
     await new Promise((resolve) => requestAnimationFrame(resolve));
     const time = performance.now() - start;
     [...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent === "Cancel").click();
     await new Promise((resolve) => setTimeout(resolve, 200));
     return time;
     } catch (error) { return String(error && error.stack || error); }`,
  );
}

async function main() {
  exitWhenAppMissing();
  const environment = await startEnvironment();
  let browser: Browser | undefined;
  try {
    browser = await openApp(environment.driverPort);
    await saveChat(browser);
    // The chat list reads the saved chats when the app starts.
    await closeApp(browser, environment.driverGroup);
    browser = await openApp(environment.driverPort);
    await (await browser.$('button[title="Long chat"]')).click();
    await browser.waitUntil(
      () => browser!.execute(`return document.querySelectorAll(".thread .entry-assistant").length >= ${ANSWERS};`),
      { timeout: 60_000, timeoutMsg: "The long chat was not drawn within 60 seconds." },
    );

    const times: number[] = [];
    for (let run = 0; run < RUNS; run++) {
      const time = await openTime(browser);
      if (typeof time !== "number") throw new Error(String(time));
      times.push(time);
    }
    const figures = { answers: ANSWERS, first: Math.round(times[0]! * 10) / 10, later: spread(times.slice(1)) };
    console.log(
      `report dialog with ${ANSWERS} answers: first ${figures.first} ms (loads its chunk) · ` +
        `later p50 ${figures.later.p50} ms, max ${figures.later.max} ms (target under 1500 ms)`,
    );
    writeFigures("report_bench", figures);
  } finally {
    await closeBenchApp(environment, browser);
  }
}

await main();

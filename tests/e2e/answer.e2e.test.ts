import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { PNG } from "pngjs";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, openApp, REPO_ROOT, type Browser } from "./support/app";
import { inPage } from "./support/page";
import { pagePicture } from "./support/screen";

// One answer with every kind of block the renderer typesets: a table, highlighted code, inline
// and display math, a chemical formula and a diagram.
const ANSWER = [
  "# Results",
  "",
  "Energy is $E = mc^2$, and water forms as $\\ce{2H2 + O2 -> 2H2O}$.",
  "",
  "| Metal | Density (g/cm³) |",
  "|:--|--:|",
  "| Iron | 7.87 |",
  "| Gold | 19.3 |",
  "",
  "```python",
  "def area(r):",
  "    return 3.14159 * r ** 2",
  "```",
  "",
  "$$",
  "\\int_0^1 x^2\\,dx = \\frac{1}{3}",
  "$$",
  "",
  "```mermaid",
  "graph LR",
  "  A[Question] --> B[Answer]",
  "```",
  "",
].join("\n");

describe("answers in the real window", () => {
  let browser: Browser;

  beforeAll(async () => {
    browser = await openApp(inject("driverPort"));
    await browser.waitUntil(() => browser.execute("return window.__talvoriaAnswer !== undefined;"), {
      timeout: 30_000,
      timeoutMsg: "The page did not install its answer probe under automation.",
    });
    await inPage(browser, "await window.__talvoriaAnswer.ready();");
  });

  afterAll(async () => {
    if (browser) await closeApp(browser, inject("driverGroup"));
  });

  it("typesets math and chemistry, colours code, draws the table and the diagram", async () => {
    await inPage(browser, "window.__talvoriaAnswer.show(arguments[0], false);", ANSWER);
    await browser.waitUntil(
      () => browser.execute("return document.querySelector('#answer-probe .md-diagram-body svg') !== null;"),
      {
        timeout: 60_000,
        timeoutMsg: "The diagram was not drawn within a minute.",
      },
    );
    const page = await inPage<Record<string, unknown>>(
      browser,
      `await document.fonts.ready;
       const probe = document.getElementById("answer-probe");
       const inline = [...probe.querySelectorAll(".md-math")];
       return {
         inlineTypeset: inline.map((span) => span.classList.contains("md-katex") && span.querySelector(".katex") !== null),
         katexErrors: probe.querySelectorAll(".katex-error").length,
         displayTypeset: probe.querySelector(".md-math-block.md-katex .katex-display") !== null,
         keyword: probe.querySelector("code.hljs .hljs-keyword")?.textContent ?? null,
         tableRows: [...probe.querySelectorAll(".md-table tbody tr")].map((row) => row.textContent),
         align: probe.querySelector(".md-table tbody td:last-child")?.style.textAlign ?? null,
         heading: probe.querySelector("h2.md-h1")?.textContent ?? null,
         mathFont: document.fonts.check("16px KaTeX_Main"),
         diagramText: probe.querySelector(".md-diagram-body svg")?.textContent ?? "",
       };`,
    );
    expect(page).toMatchObject({
      inlineTypeset: [true, true],
      katexErrors: 0,
      displayTypeset: true,
      keyword: "def",
      tableRows: ["Iron7.87", "Gold19.3"],
      align: "right",
      heading: "Results",
      mathFont: true,
    });
    expect(page.diagramText).toContain("Question");

    await inPage(
      browser,
      "await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));",
    );
    const shot = await pagePicture(browser);
    const folder = join(REPO_ROOT, "build", "e2e");
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, "answer.png"), shot);
    const png = PNG.sync.read(shot);
    const colours = new Set<number>();
    for (let offset = 0; offset < png.data.length && colours.size < 64; offset += 4)
      colours.add(png.data.readUInt32BE(offset));
    expect(colours.size).toBeGreaterThanOrEqual(64);
  });

  // While an answer streams, its caret is drawn where an inline caret at the end of the text's
  // line would be, and the text's block is as high as with that caret (which starts a line of its
  // own where the line is full), at every length of the answer from the first that shows a caret.
  it.each([
    ["a paragraph that wraps", "The quick brown fox jumps over the lazy dog again and again; ".repeat(14), 1],
    ["a paragraph ending in bold text", "Before the end comes **a bold run of words that goes on and on** ", 1],
    ["a heading", "Some text first.\n\n## A heading of some length that streams in", 1],
    ["a list item", "- first item\n- second item that is long enough to wrap around ".repeat(2), 1],
    ["a quote", "> a quoted remark, which continues for a while and then ends", 3],
    ["a second line of a paragraph", "one line\nand the next line of the same paragraph", 1],
    ["text written right to left", "Hello שלום עולם and back again, שלום ".repeat(6), 1],
  ])("draws the streaming caret where it sits at the end of %s", async (_, answer, from) => {
    const run = await inPage<{ mismatches: string[]; wrapped: number }>(
      browser,
      `const [text, step, from] = arguments;
       const probe = window.__talvoriaAnswer;
       probe.clear();
       const holder = () => document.getElementById("answer-probe");
       const round = (value) => Math.round(value * 4) / 4;
       const box = (element) => {
         const rect = element.getBoundingClientRect();
         return [rect.left, rect.top, rect.width, rect.height].map(round);
       };
       const mismatches = [];
       let wrapped = 0;
       for (let end = from; end <= text.length; end += step) {
         probe.show(text.slice(0, end), true);
         const carets = holder().querySelectorAll(".stream-caret");
         if (carets.length !== 1 || !carets[0].classList.contains("stream-caret-placed")) {
           mismatches.push(carets.length + " carets, not placed, at " + end);
           continue;
         }
         const walker = document.createTreeWalker(holder().querySelector(".md"), NodeFilter.SHOW_TEXT);
         let last = null;
         while (walker.nextNode()) last = walker.currentNode;
         const block = last.parentElement.closest("p, li, h2, h3, h4");
         const height = round(block.getBoundingClientRect().height);
         const padding = block.style.paddingBottom;
         if (padding !== "") wrapped += 1;
         block.style.paddingBottom = "";
         const reference = document.createElement("span");
         reference.className = "stream-caret";
         block.append(reference);
         const want = [...box(reference), round(block.getBoundingClientRect().height)];
         reference.remove();
         block.style.paddingBottom = padding;
         const got = [...box(carets[0]), height];
         if (want.join() !== got.join()) mismatches.push(end + ": " + got.join() + " for " + want.join());
       }
       probe.show(text, false);
       if (holder().querySelector(".stream-caret")) mismatches.push("a caret after the end");
       return { mismatches, wrapped };`,
      answer,
      3,
      from,
    );
    expect(run.mismatches).toEqual([]);
    if (answer.length > 300) expect(run.wrapped).toBeGreaterThan(0);
  });

  it("updates a streamed answer block by block", async () => {
    const run = await inPage<{ counts: number[]; outside: string[]; carets: number[]; final: number }>(
      browser,
      `const [text, size] = arguments;
       const probe = window.__talvoriaAnswer;
       probe.clear();
       probe.show("", true);
       const holder = document.getElementById("answer-probe");
       // The answer's top-level blocks, without the caret that follows the last one.
       const blocks = () => [...holder.querySelector(".md").children].filter((child) => !child.classList.contains("stream-caret"));
       // Which top-level block each change of the page touched.
       const blockOf = (node) => {
         const md = holder.querySelector(".md");
         while (node && node.parentNode !== md) node = node.parentNode;
         return node ? blocks().indexOf(node) : -1;
       };
       const observer = new MutationObserver(() => {});
       observer.observe(holder, { subtree: true, childList: true, characterData: true, attributes: true });
       const counts = [], outside = [], carets = [];
       let before = 0;
       for (let end = size; ; end += size) {
         const piece = text.slice(0, Math.min(end, text.length));
         probe.show(piece, true);
         for (const record of observer.takeRecords()) {
           const index = blockOf(record.target);
           if (index >= 0 && index < before - 1) outside.push(index + " at " + piece.length);
         }
         before = blocks().length;
         counts.push(before);
         carets.push(holder.querySelectorAll(".stream-caret").length);
         if (end >= text.length) break;
       }
       observer.disconnect();
       probe.show(text, false);
       return { counts, outside, carets, final: holder.querySelectorAll(".stream-caret").length };`,
      ANSWER,
      12,
    );
    expect(run.outside).toEqual([]);
    expect(run.carets.every((count) => count === 1)).toBe(true);
    expect(run.final).toBe(0);
    for (let k = 1; k < run.counts.length; k++) expect(run.counts[k]).toBeGreaterThanOrEqual(run.counts[k - 1]!);
    expect(run.counts.at(-1)).toBe(6);
  });
});

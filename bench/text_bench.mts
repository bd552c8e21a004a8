// The page-text pipeline of the web tools, measured in Node on the front end's own modules:
//   article:     a 1 MiB article page read, cut into passages and ranked against a five-word
//                question; the target is under 100 ms;
//   adversarial: a 1 MiB hostile page (10,000 start tags with unclosed quoted attributes, start
//                tags that never close, unmatched end tags and comments, lines of 100,000
//                characters) through the same steps; the target is under 300 ms, so that such a
//                page cannot freeze the chat.
// Prints figures and writes them to bench/out/text_bench.json; asserts nothing.
//
// Run: npm --prefix tests/e2e run bench:text

import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { readHtml } from "../ui/src/web/pageText.ts";
import { cutPassages, rankPassages } from "../ui/src/web/passages.ts";

const MIB = 1024 * 1024;
const QUESTION = "When did the northern railway bridge open?";
const BUDGET = 2500;
const RUNS = 30;

// A news-site article: a head with scripts and styles, a header with a menu, the article itself
// (headings, paragraphs with links and emphasis, lists, tables) and a footer, grown to `size`.
function articlePage(size: number): string {
  const head = [
    '<!DOCTYPE html><html lang="en"><head><meta charset="utf-8">',
    "<title>The bridges of the river &amp; their history</title>",
    `<style>${".c{color:#333;margin:0 auto}".repeat(200)}</style>`,
    `<script>window.dataLayer=[];${"function f(a){return a<2?a:f(a-1)+f(a-2)}".repeat(100)}</script>`,
    '</head><body class="article">',
    '<header class="site"><nav><ul>',
    ...["Home", "World", "Business", "Sport", "Culture", "Travel", "Weather"].map(
      (item) => `<li><a href="/${item.toLowerCase()}" data-track='{"menu":"top"}'>${item}</a></li>`,
    ),
    "</ul></nav></header><main><article>",
  ].join("\n");
  const tail = "</article></main><footer><p>&copy; 2026 The Paper</p></footer></body></html>";
  const sections: string[] = [];
  let length = head.length + tail.length;
  for (let section = 1; length < size; section += 1) {
    const block = [
      `<h2 id="s${section}">Part ${section}: crossings of the lower valley</h2>`,
      `<p class="lead">The <a href="/bridges/${section}" title="Bridge ${section}">bridge number ${section}</a> ` +
        `was built of <em>stone</em> and <strong>iron</strong>; the town council paid ${section * 1200} pounds ` +
        `for it&nbsp;in ${1850 + (section % 150)}. Traffic grew every year &mdash; carts, then trams, then cars.</p>`,
      `<p>${section % 97 === 0 ? "The northern railway bridge opened in 1898 after six years of work. " : ""}` +
        "Engineers inspected the piers after each flood, and the records of those visits are kept in the " +
        "county archive, where anyone may read them on weekday mornings.</p>",
      "<ul>",
      `<li>Length: ${100 + section} metres</li><li>Spans: ${3 + (section % 5)}</li><li>Material: stone</li>`,
      "</ul>",
      '<table class="data"><thead><tr><th>Year</th><th>Crossings</th><th>Tolls</th></tr></thead><tbody>',
      `<tr><td>${1900 + (section % 100)}</td><td>${section * 37}</td><td>${section % 3 === 0 ? "yes" : "no"}</td></tr>`,
      `<tr><td>${1950 + (section % 50)}</td><td>${section * 91}</td><td>no</td></tr>`,
      "</tbody></table>",
      `<figure><img src="/img/${section}.jpg" alt="The bridge &quot;${section}&quot; at dusk"><figcaption>` +
        `Bridge ${section} at dusk.</figcaption></figure>`,
    ].join("\n");
    sections.push(block);
    length += block.length + 1;
  }
  return `${head}\n${sections.join("\n")}\n${tail}`.slice(0, size);
}

// A page made to hurt a reader that scans too far. First, 5,000 start tags whose quoted attribute
// is never closed (the next tag's quote closes it instead), among unmatched end tags and comments
// that never close; then lines of 100,000 characters; then, to the end, 5,000 start tags that never
// reach a ">", where a careless reader searches to the end of the page once for every tag.
function hostilePage(size: number): string {
  const parts: string[] = ["<html><head><title>Hostile</title></head><body>"];
  let length = parts[0]!.length;
  const add = (part: string): void => {
    parts.push(part);
    length += part.length;
  };
  for (let tag = 0; tag < 5000; tag += 1) {
    const quote = tag % 3 === 0 ? "'" : '"';
    add(`<div class=${quote}never closed ${tag}>text ${tag} </span></td></article></nav><!-- open `);
  }
  add(`<p>${"word ".repeat(20_000)}</p>`);
  add(`<pre>${"x".repeat(100_000)}</pre>`);
  const tail: string[] = [];
  let tailLength = 0;
  for (let tag = 0; tag < 5000; tag += 1) {
    const part = `<a href=x data-n=${tag} title='${tag} more text </b `;
    tail.push(part);
    tailLength += part.length;
  }
  while (length + tailLength < size) add(`${"z".repeat(100_000)}\n`);
  return (parts.join("") + tail.join("")).slice(-size);
}

interface Figures {
  min: number;
  p50: number;
  p95: number;
  max: number;
  mean: number;
}

function figures(times: number[]): Figures {
  const sorted = [...times].sort((a, b) => a - b);
  const at = (fraction: number): number => sorted[Math.min(sorted.length - 1, Math.floor(fraction * sorted.length))]!;
  const round = (value: number): number => Math.round(value * 10) / 10;
  return {
    min: round(sorted[0]!),
    p50: round(at(0.5)),
    p95: round(at(0.95)),
    max: round(sorted[sorted.length - 1]!),
    mean: round(times.reduce((sum, time) => sum + time, 0) / times.length),
  };
}

function measure(page: string): { figures: Figures; passages: number; chosen: number } {
  let passages = 0;
  let chosen = 0;
  const once = (): number => {
    const started = performance.now();
    const { text } = readHtml(page);
    const cut = cutPassages(text, 0);
    const ranked = rankPassages(QUESTION, cut, BUDGET);
    const elapsed = performance.now() - started;
    passages = cut.length;
    chosen = ranked.length;
    return elapsed;
  };
  for (let warm = 0; warm < 3; warm += 1) once();
  const times = Array.from({ length: RUNS }, once);
  return { figures: figures(times), passages, chosen };
}

const results = {
  article: { target: 100, ...measure(articlePage(MIB)) },
  adversarial: { target: 300, ...measure(hostilePage(MIB)) },
};

for (const [name, result] of Object.entries(results)) {
  const { min, p50, p95, max, mean } = result.figures;
  console.log(
    `${name.padEnd(12)} 1 MiB: min ${min} ms, p50 ${p50} ms, p95 ${p95} ms, max ${max} ms, mean ${mean} ms ` +
      `(target under ${result.target} ms; ${result.passages} passages, ${result.chosen} chosen)`,
  );
}

const out = join(import.meta.dirname, "out");
mkdirSync(out, { recursive: true });
writeFileSync(join(out, "text_bench.json"), `${JSON.stringify(results, null, 2)}\n`);

// A 30-slide deck with pictures and a table, made from Markdown in Node through the same modules
// that the page loads (by Vite): the .pptx file and the slides PDF. Target: both together under 2 s.
// Prints figures and writes them to bench/out/slides_bench.json; asserts nothing.
//
// Run: npm --prefix tests/e2e run bench:slides

import { deflateSync } from "node:zlib";
import { openPageModules } from "./page_modules.mts";
import { writeFigures } from "./figures.mts";

const RUNS = 5;

function crc32(bytes: Uint8Array): number {
  let crc = ~0;
  for (const byte of bytes) {
    crc ^= byte;
    for (let bit = 0; bit < 8; bit++) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return ~crc >>> 0;
}

function chunk(type: string, data: Uint8Array): Buffer {
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const out = Buffer.alloc(body.length + 8);
  out.writeUInt32BE(data.length, 0);
  body.copy(out, 4);
  out.writeUInt32BE(crc32(body), body.length + 4);
  return out;
}

/** A 1200 × 800 RGB picture with a pattern, so that it compresses like a chart or a photo would. */
function picture(seed: number): {
  png: Uint8Array;
  width: number;
  height: number;
} {
  const width = 1200;
  const height = 800;
  const rows = Buffer.alloc(height * (1 + width * 3));
  for (let y = 0; y < height; y++) {
    const row = y * (1 + width * 3);
    for (let x = 0; x < width; x++) {
      rows[row + 1 + x * 3] = (x + seed * 40) % 256;
      rows[row + 2 + x * 3] = (y * 3) % 256;
      rows[row + 3 + x * 3] = (x ^ y) % 256;
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const png = Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(rows)),
    chunk("IEND", new Uint8Array()),
  ]);
  return { png: new Uint8Array(png), width, height };
}

function deckMarkdown(ids: string[]): string {
  const parts = ["# Quarterly review", "Sales and operations", "Prepared for the board"];
  for (let section = 1; section <= 26; section++) {
    parts.push(`## Slide ${section}: Topic ${section}`);
    if (section % 3 === 0) parts.push(`![Chart ${section}](picture:${ids[section % ids.length]})`);
    parts.push(
      `The results of topic ${section} in a sentence or two, with **bold** words and a [link](https://example.org).`,
    );
    parts.push(Array.from({ length: 5 }, (_, item) => `- Point ${item + 1} of topic ${section}`).join("\n"));
  }
  parts.push(
    "## Figures",
    "| Region | Sales | Share |\n|---|---|---|\n" +
      Array.from({ length: 12 }, (_, row) => `| R${row} | $${row},200 | ${row}% |`).join("\n"),
  );
  parts.push("## Thank you", "Questions welcome");
  return parts.join("\n\n");
}

async function main() {
  const server = await openPageModules();
  try {
    const decks = await server.ssrLoadModule("/src/documents/slidesDocuments.ts");
    const pdf = await server.ssrLoadModule("/src/documents/pdf.ts");
    const ids = ["aaaaaaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbbbbbb", "cccccccccccccccccccccccc"];
    const pictures = new Map(ids.map((id, index) => [id, picture(index)]));
    const markdown = deckMarkdown(ids);
    const times: { pptx: number; pdf: number }[] = [];
    let slideCount = 0;
    let pages = 0;
    for (let run = 0; run <= RUNS; run++) {
      const started = performance.now();
      const deck = decks.slides(markdown, pictures.keys());
      await decks.writePptx(deck, { theme: "light" }, pictures);
      const written = performance.now();
      pages = (await pdf.renderDefinition(decks.slidesPdfLayout(deck, { theme: "light", font: "sans" }, pictures)))
        .pages;
      slideCount = deck.slides.length;
      if (run > 0)
        times.push({
          pptx: written - started,
          pdf: performance.now() - written,
        });
    }
    const median = (values: number[]) => Math.round([...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]!);
    const figures = {
      slides: slideCount,
      pages,
      pptxMs: median(times.map((time) => time.pptx)),
      pdfMs: median(times.map((time) => time.pdf)),
      bothMs: median(times.map((time) => time.pptx + time.pdf)),
    };
    console.log(
      `${figures.slides} slides · pptx ${figures.pptxMs} ms · slides PDF ${figures.pdfMs} ms (${figures.pages} pages) · both ${figures.bothMs} ms`,
    );
    writeFigures("slides_bench", figures);
  } finally {
    await server.close();
  }
}

await main();

import { beforeAll, expect, it } from "vitest";
import { renderDefinition } from "../pdf";
import { readFontsFromDisk } from "../testing/fonts";
import { readPdf } from "../testing/pdfText";
import { slides } from "./deck";
import { slidesPdfLayout } from "./slidesPdf";

beforeAll(() => readFontsFromDisk());

it(
  "lays out one landscape page per slide, with numbers except on the title and closing slides",
  { timeout: 30_000 },
  async () => {
    const markdown = [
      "# Launch",
      "Q3 plan",
      "## Goals",
      "- Grow",
      "  - in the north",
      "## Numbers",
      "| Region | Sales |\n|---|---|\n| North | $1,200 |",
      "## Motto",
      "> Ship it.",
      "## Break",
      "## Thank you",
      "See you",
    ].join("\n\n");
    const deck = slides(markdown, []);
    const pdf = await renderDefinition(slidesPdfLayout(deck, { theme: "dark", font: "sans" }, new Map()));
    const read = await readPdf(pdf.bytes);
    expect(pdf.pages).toBe(deck.slides.length);
    expect(read.pages.map((page) => [page.width, page.height])).toEqual(deck.slides.map(() => [960, 540]));
    expect(read.pages.map((page) => page.lines)).toEqual([
      ["Launch", "Q3 plan"],
      ["Goals", "Grow", "in the north", "2 / 6"],
      ["Numbers", "Region Sales", "North $1,200", "3 / 6"],
      ["“", "Ship it.", "Motto", "4 / 6"],
      ["Break", "5 / 6"],
      ["Thank you", "See you"],
    ]);
    expect(read.info).toMatchObject({ Title: "Launch", Creator: "Talvoria" });
  },
);

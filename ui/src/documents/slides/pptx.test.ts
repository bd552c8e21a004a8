import JSZip from "jszip";
import { describe, expect, it } from "vitest";
import type { Pictures } from "../documentModel";
import { slides } from "./deck";
import { storePicturesOnce, writePptx } from "./pptx";

// A 1 × 1 PNG and another with different bytes.
const PNG = Uint8Array.from(
  atob("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=="),
  (c) => c.charCodeAt(0),
);
const OTHER = Uint8Array.from(
  atob("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg=="),
  (c) => c.charCodeAt(0),
);
const CHART = "aaaaaaaaaaaaaaaaaaaaaaaa";
const LOGO = "cccccccccccccccccccccccc";
const PICTURES: Pictures = new Map([
  [CHART, { png: PNG, width: 400, height: 300 }],
  [LOGO, { png: OTHER, width: 100, height: 100 }],
]);

const MARKDOWN = [
  "# Launch",
  "Q3 plan",
  "## Goals",
  "- Grow <fast>",
  `![Chart](picture:${CHART})`,
  "Notes: open with the chart",
  "## Again",
  `![Chart](picture:${CHART})`,
  "## Logo",
  `![Logo](picture:${LOGO})`,
  "## Thanks",
].join("\n\n");

async function read(bytes: Uint8Array) {
  const zip = await JSZip.loadAsync(bytes);
  const text = async (name: string) => (await zip.file(name)?.async("string")) ?? "";
  const slideNames = Object.keys(zip.files)
    .filter((name) => /^ppt\/slides\/slide\d+\.xml$/.test(name))
    .sort((a, b) => Number(/\d+/.exec(a)![0]) - Number(/\d+/.exec(b)![0]));
  const words = (xml: string) => [...xml.matchAll(/<a:t>([^<]*)<\/a:t>/g)].map((match) => match[1]).join(" ");
  return {
    zip,
    slides: await Promise.all(slideNames.map(async (name) => words(await text(name)))),
    slideXml: await Promise.all(slideNames.map(text)),
    notes: await Promise.all(
      Object.keys(zip.files)
        .filter((name) => /^ppt\/notesSlides\/notesSlide\d+\.xml$/.test(name))
        .map(async (name) => words(await text(name))),
    ),
    presentation: await text("ppt/presentation.xml"),
    core: await text("docProps/core.xml"),
    media: Object.keys(zip.files).filter((name) => name.startsWith("ppt/media/") && !zip.files[name]!.dir),
    rels: await Promise.all(slideNames.map((name) => text(name.replace("slides/", "slides/_rels/") + ".rels"))),
  };
}

describe("writePptx", { timeout: 30_000 }, () => {
  it("writes the slides in order with titles, notes, numbers, the wide size and the document's properties", async () => {
    const deck = slides(MARKDOWN, PICTURES.keys());
    const file = await read(await writePptx(deck, { theme: "light" }, PICTURES));
    expect(file.slides).toEqual([
      "Launch Q3 plan",
      "Goals Grow &lt;fast&gt; 2 / 5",
      "Again Chart 3 / 5",
      "Logo Logo 4 / 5",
      "Thanks",
    ]);
    expect(file.notes.some((notes) => notes.includes("open with the chart"))).toBe(true);
    expect(file.presentation).toContain('<p:sldSz cx="12192000" cy="6858000"');
    expect(file.core).toContain("<dc:title>Launch</dc:title>");
    expect(file.core).toContain("<dc:creator>Talvoria</dc:creator>");
    expect(file.slideXml[0]).toContain('<a:srgbClr val="FFFFFF"/>');
  });

  it("stores a picture used on two slides once", async () => {
    const file = await read(await writePptx(slides(MARKDOWN, PICTURES.keys()), { theme: "light" }, PICTURES));
    expect(file.media).toHaveLength(2);
    const targets = file.rels.map((rels) =>
      [...rels.matchAll(/Target="\.\.\/media\/([^"]+)"/g)].map((match) => match[1]),
    );
    expect(targets[1]).toEqual(targets[2]);
    expect(targets[3]).toHaveLength(1);
    expect(targets[3]).not.toEqual(targets[1]);
    for (const target of targets.flat()) expect(file.media).toContain(`ppt/media/${target}`);
  });

  it("paints the dark theme's background, and the accent on section slides", async () => {
    const deck = slides("# Dark\n\n## Part one", []);
    const file = await read(await writePptx(deck, { theme: "dark", accent: "#336699" }, new Map()));
    expect(file.slideXml[0]).toContain('<a:srgbClr val="0F1B2D"/>');
    expect(file.slideXml[1]).toContain('<a:srgbClr val="336699"/>');
  });

  it("leaves a package without copies as it was", async () => {
    const bytes = await writePptx(slides("# One\n\n## Two\n\n- a", []), { theme: "light" }, new Map());
    expect(await storePicturesOnce(bytes)).toBe(bytes);
  });
});

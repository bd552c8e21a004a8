import { beforeAll, describe, expect, it } from "vitest";
import type { EditableFile } from "../../chat";
import { loadFontFiles } from "../fonts";
import { wordPdf } from "../maker/wordPdf";
import { renderDefinition } from "../pdf";
import { pdfToWord } from "../pdfWord/convert";
import { readFontsFromDisk } from "../testing/fonts";
import type { EditRequest } from "../tools/editTools";
import { createMetrics } from "../word/metrics";
import { editFile } from "./editFile";
import { DocumentEditor, editedName, SAME_AS_ORIGINAL, type EditorServices, type RenderedWord } from "./editor";
import { docxOutline } from "./outline";
import { reworkDocx } from "./rework";
import { RESUME_OUTLINE, resume } from "./testing/resume";
import { tightenDocx } from "./tighten";

beforeAll(() => readFontsFromDisk());

const FILE_ID = "0123456789abcdef01234567";

/** An editor over one kept file, storing into a list; the renderer and converter can be swapped. */
function editorFor(kept: Uint8Array, overrides: Partial<EditorServices> = {}) {
  const stored: { name: string; bytes: Uint8Array }[] = [];
  const services: EditorServices = {
    attachment: async () => kept.slice().buffer,
    store: async (name, bytes) => {
      stored.push({ name, bytes });
      return { id: `${stored.length}`.padStart(24, "0"), name, sizeBytes: bytes.length };
    },
    pdfToWord,
    wordPdf,
    reworkDocx,
    tightenDocx,
    editFile,
    metrics: async () => createMetrics(await loadFontFiles()),
    ...overrides,
  };
  return { editor: new DocumentEditor(services, (text) => JSON.parse(text) as Record<string, unknown>), stored };
}

function request(file: EditableFile, change: Partial<EditRequest>): EditRequest {
  return { file, formats: [], replace: [], insertAfter: [], cells: [], addRows: [], question: "", ...change };
}

const word: EditableFile = { name: "Resume.docx", fileId: FILE_ID, format: "docx" };
const changedOutline = RESUME_OUTLINE.replace("3 teams", "5 teams");

describe("DocumentEditor", { timeout: 60_000 }, () => {
  it.each([
    { threshold: 310, tried: [0.92, 0.85], renders: 4, change: "Spacing tightened a little to keep it on 1 page" },
    {
      threshold: 200,
      tried: [0.92, 0.85, 0.78],
      renders: 5,
      problem: "it is now 2 pages (the original had 1); ask to shorten it to fit",
    },
  ])(
    "tightens the spacing in turn until the page count fits (threshold $threshold)",
    async ({ threshold, tried, renders, change, problem }) => {
      const factors: number[] = [];
      let rendered = 0;
      // A stand-in renderer: the edited file runs onto a second page unless its heading's space is small.
      const render = async (docx: Uint8Array): Promise<RenderedWord> => {
        rendered++;
        const xml = new TextDecoder().decode(
          await (
            await import("jszip")
          ).default
            .loadAsync(docx)
            .then((zip) => zip.file("word/document.xml")!.async("uint8array")),
        );
        const before = Math.max(...[...xml.matchAll(/w:before="(\d+)"/g)].map((match) => Number(match[1])));
        const pages = xml.includes("5 teams") && before > threshold ? 2 : 1;
        return { bytes: new Uint8Array([pages]), pages, problems: [] };
      };
      const { editor, stored } = editorFor(await resume(), {
        wordPdf: render,
        tightenDocx: (docx, factor) => {
          factors.push(factor);
          return tightenDocx(docx, factor);
        },
      });
      const [first] = await editor.edit(request(word, { content: changedOutline }));
      expect(factors).toEqual(tried);
      expect(rendered).toBe(renders);
      expect(stored.map((file) => file.name)).toEqual(["Resume (edited).docx"]);
      if (change) expect(first!.changes).toContain(change);
      if (problem) expect(first!.problems).toEqual([problem]);
    },
  );

  it("answers an unstored record when the new version is the same", async () => {
    const { editor, stored } = editorFor(await resume());
    const files = await editor.edit(request(word, { content: RESUME_OUTLINE }));
    expect(files).toEqual([
      { id: "", name: "Resume (edited).docx", format: "docx", sizeBytes: 0, changes: [], problems: [SAME_AS_ORIGINAL] },
    ]);
    expect(stored).toEqual([]);
  });

  it("stores a CSV edit under the edited name, and nothing when nothing changed", async () => {
    const csv: EditableFile = { name: "budget.csv", fileId: FILE_ID, format: "csv" };
    const { editor, stored } = editorFor(new TextEncoder().encode("Item,Cost\nRent,900\n"));
    const [added] = await editor.edit(request(csv, { addRows: [{ values: ["Food", "300"] }] }));
    expect(added).toMatchObject({
      id: "1".padStart(24, "0"),
      name: "budget (edited).csv",
      changes: ["Added row 3: Food · 300"],
    });
    expect(new TextDecoder().decode(stored[0]!.bytes)).toBe("Item,Cost\r\nRent,900\r\nFood,300\r\n");
    const [none] = await editor.edit(request(csv, { replace: [{ find: "Gym", with: "Pool" }] }));
    expect(none).toMatchObject({ id: "", sizeBytes: 0, problems: ["“Gym” wasn't found"] });
  });

  it("converts a PDF once across two edits and hands back a PDF", async () => {
    const lines = [
      "Jordan Vale",
      "Platform engineer with nine years of practice in payments.",
      "Led the ledger rebuild for three regions.",
    ];
    const pdf = (
      await renderDefinition(<object>{
        pageSize: "LETTER",
        pageMargins: 72,
        defaultStyle: { font: "Sans", fontSize: 11 },
        content: lines.map((text) => ({ text, margin: [0, 0, 0, 18] })),
      })
    ).bytes;
    let conversions = 0;
    const { editor, stored } = editorFor(pdf, {
      pdfToWord: (bytes) => {
        conversions++;
        return pdfToWord(bytes);
      },
    });
    const converted = await pdfToWord(pdf);
    if (!("docx" in converted)) throw new Error(converted.why);
    const outline = await docxOutline(converted.docx);
    const file: EditableFile = { name: "cv.pdf", fileId: FILE_ID, format: "pdf" };
    const first = await editor.edit(request(file, { content: outline.replace("three regions", "four regions") }));
    const second = await editor.edit(request(file, { content: outline.replace("nine years", "ten years") }));
    expect(conversions).toBe(1);
    expect(first[0]).toMatchObject({ name: "cv (edited).pdf", format: "pdf", pages: 1 });
    expect(second[0]!.changes).toEqual([
      "Changed “Platform engineer with nine years of pr…” → “Platform engineer with ten years of practice in payments.”",
    ]);
    expect(new TextDecoder().decode(stored[0]!.bytes.slice(0, 5))).toBe("%PDF-");
  });
});

describe("editedName", () => {
  it.each([
    ["Resume.docx", undefined, "Resume (edited).docx"],
    ["Resume (edited).docx", "pdf", "Resume (edited).pdf"],
    [".profile", "csv", ".profile (edited).csv"],
    ["budget.final.xlsx", undefined, "budget.final (edited).xlsx"],
  ])("%s as %s gives %s", (name, extension, edited) => {
    expect(editedName(name, extension)).toBe(edited);
  });

  it("cuts a long name at a character boundary so that it still fits the store", () => {
    const name = `${"é".repeat(57)}x.docx`; // 120 bytes
    const edited = editedName(name);
    expect(new TextEncoder().encode(edited).length).toBeLessThanOrEqual(120);
    expect(edited).toBe(`${"é".repeat(53)} (edited).docx`);
  });
});

import JSZip from "jszip";
import { describe, expect, it } from "vitest";
import type { Attachment } from "../chat";
import { editFile } from "./editor/editFile";
import { docxOutline } from "./editor/outline";
import { ENTRY_LIMIT, PRESENTATION_TOO_BIG, SPREADSHEET_TOO_BIG, WORD_TOO_BIG } from "./officePackage";
import { prepareOutline } from "./prepare";
import { storedZip, withDeclaredEntries, zipOf, type ZipEntry } from "./testing/zipBomb";
import { loadWord } from "./word/load";
import { NAMESPACES, paragraph } from "./word/testing/docx";

const BIG = 64 * 1024 * 1024;

const documentXml = (body: string) =>
  `<?xml version="1.0" encoding="UTF-8"?><w:document ${NAMESPACES}><w:body>${body}</w:body></w:document>`;

/** A Word package of the text "Hello there" and the further entries. */
function word(...more: ZipEntry[]): Promise<Uint8Array> {
  return zipOf([
    { name: "word/document.xml", content: documentXml(paragraph([["Hello there"]])) },
    {
      name: "word/_rels/document.xml.rels",
      content:
        '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
        '<Relationship Id="rId9" Type="x/image" Target="media/photo.png"/></Relationships>',
    },
    ...more,
  ]);
}

const spaces = (name: string, times = BIG): ZipEntry => ({ name, repeated: { fill: " ", times } });

/** A Word package of the text "Hello there" holding `count` entries in all. */
const wordOfEntries = (count: number) => [
  { name: "word/document.xml", content: documentXml(paragraph([["Hello there"]])) },
  ...Array.from({ length: count - 1 }, (_, index) => ({ name: `m/${index}`, content: "" })),
];

describe("reading a Word package", { timeout: 60_000 }, () => {
  it.each([
    ["a styles part of 64 MiB", () => word(spaces("word/styles.xml"))],
    ["a styles part declared small that inflates to 64 MiB", async () => zipOf([spaces("word/document.xml")], 100)],
    [
      "a million empty paragraphs",
      () => zipOf([{ name: "word/document.xml", content: documentXml("<w:p/>".repeat(1_000_001)) }]),
    ],
    [
      "parts each within bounds that pass the package's bound together",
      () =>
        zipOf([
          {
            name: "word/document.xml",
            content: documentXml(paragraph([["Hello there"]])),
            repeated: { fill: " ", times: 30 * 1024 * 1024 },
          },
          ...["styles", "numbering", "settings", "theme/theme1"].map((part) =>
            spaces(`word/${part}.xml`, 30 * 1024 * 1024),
          ),
        ]),
    ],
    ["a listing of 30,000 entries", async () => withDeclaredEntries(await word(), 30_000)],
    ["20,003 entries claiming 3", async () => storedZip(wordOfEntries(20_003), 3)],
    ["20,003 entries claiming 3 in a 64-bit end record", async () => storedZip(wordOfEntries(20_003), 3, true)],
  ])("refuses %s with its sentence, and its outline keeps the extracted text", async (_case, made) => {
    const bytes = await made();
    expect(bytes.length).toBeLessThan(2_000_000);
    await expect(loadWord(bytes)).rejects.toThrow(WORD_TOO_BIG);
    const attachment: Attachment = {
      name: "report.docx",
      kind: "text",
      text: "extracted",
      fileId: "0123456789abcdef01234567",
    };
    const prepared = await prepareOutline(attachment, {
      attachment: async () => bytes.slice().buffer,
      pdfToWord: async () => ({ why: "not asked" }),
      docxOutline,
      discard: async () => undefined,
    });
    expect(prepared).toEqual(attachment);
  });

  it.each([false, true])(
    "opens a package of exactly as many entries as it may hold (64-bit end record: %s)",
    async (zip64) => {
      const file = await loadWord(storedZip(wordOfEntries(ENTRY_LIMIT), 3, zip64));
      expect(file.items).toHaveLength(1);
    },
  );

  it("leaves a picture of 64 MiB packed for the outline, and refuses it where the file is drawn", async () => {
    const bytes = await word(spaces("word/media/photo.png"));
    expect(await docxOutline(bytes)).toBe("Hello there");
    await expect(loadWord(bytes)).rejects.toThrow(WORD_TOO_BIG);
  });
});

describe("editing a package", { timeout: 60_000 }, () => {
  it.each([
    ["pptx", PRESENTATION_TOO_BIG, () => zipOf([spaces("ppt/slides/slide1.xml")])],
    [
      "xlsx",
      SPREADSHEET_TOO_BIG,
      () =>
        zipOf([
          {
            name: "xl/workbook.xml",
            content: '<workbook><sheets><sheet name="One" r:id="rId1"/></sheets></workbook>',
          },
          {
            name: "xl/_rels/workbook.xml.rels",
            content: '<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/></Relationships>',
          },
          spaces("xl/worksheets/sheet1.xml"),
        ]),
    ],
    ["docx", WORD_TOO_BIG, () => zipOf([spaces("word/document.xml")])],
  ])("refuses a %s part of 64 MiB with its sentence", async (format, sentence, made) => {
    const request = { replace: [{ find: "a", with: "b" }], cells: [{ cell: "A1", value: "1" }] };
    await expect(editFile(format, await made(), request)).rejects.toThrow(sentence);
  });

  it("writes a part it never read as it was, without unpacking it", async () => {
    const bytes = await word(spaces("word/media/photo.png"));
    const edited = await editFile("docx", bytes, { replace: [{ find: "Hello", with: "Goodbye" }] });
    expect(edited.changes).toEqual(["“Hello” → “Goodbye”"]);
    expect(edited.bytes.length).toBeLessThan(2_000_000);
    const zip = await JSZip.loadAsync(edited.bytes);
    expect(await zip.file("word/document.xml")!.async("string")).toContain("Goodbye there");
  });
});

// Word files come from anywhere: whatever the bytes, loading gives a file or one of the loader's
// own sentences, never another failure.

import fc from "fast-check";
import JSZip from "jszip";
import { describe, expect, it } from "vitest";
import { propertyRuns } from "../../lib/testing/properties";
import { docxOutline } from "../editor/outline";
import { loadWord, NO_BODY, NOT_A_WORD_DOCUMENT } from "./load";
import { docx, paragraph } from "./testing/docx";

const SENTENCES = [NOT_A_WORD_DOCUMENT, NO_BODY];

/** Fails the test unless the work succeeds or fails with one of the loader's sentences. */
async function loadedOrRefused(work: Promise<unknown>): Promise<void> {
  try {
    await work;
  } catch (error) {
    expect(error).toBeInstanceOf(Error);
    expect(SENTENCES).toContain((error as Error).message);
  }
}

// Pieces of WordprocessingML, numbers and markup that go wrong, so that drawn parts open, nest,
// cut and misnumber what the loader reads.
const XML_PIECES = [
  "<w:document>",
  "</w:document>",
  "<w:body>",
  "</w:body>",
  "<w:p>",
  "</w:p>",
  "<w:r>",
  "</w:r>",
  "<w:t>",
  "</w:t>",
  "text",
  "<w:pPr>",
  "</w:pPr>",
  "<w:rPr>",
  "</w:rPr>",
  '<w:pStyle w:val="S"/>',
  '<w:rStyle w:val="S"/>',
  '<w:style w:styleId="S"><w:basedOn w:val="S"/></w:style>',
  '<w:numPr><w:numId w:val="1"/><w:ilvl w:val="1e400"/></w:numPr>',
  '<w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num>',
  '<w:abstractNum w:abstractNumId="0"><w:lvl w:ilvl="-3"><w:start w:val="x"/></w:lvl></w:abstractNum>',
  "<w:tbl>",
  "<w:tr>",
  "<w:tc>",
  '<w:gridSpan w:val="-5"/>',
  '<w:tcW w:w="NaN" w:type="dxa"/>',
  "<w:sdt><w:sdtContent>",
  '<w:hyperlink r:id="rId1">',
  "<w:ins>",
  '<w:fldChar w:fldCharType="begin"/>',
  '<w:fldChar w:fldCharType="separate"/>',
  '<w:fldChar w:fldCharType="end"/>',
  '<w:sym w:char="F0B7"/>',
  '<w:sym w:char="-1"/>',
  '<w:sym w:char="D800"/>',
  '<w:sym w:char="7FFFFFFF"/>',
  '<w:br w:type="page"/>',
  "<w:tab/>",
  '<w:drawing><wp:inline><wp:extent cx="-1" cy="1e309"/><a:blip r:embed="rId1"/></wp:inline></w:drawing>',
  '<Relationship Id="rId1" Type="x/image" Target="media/a.png"/>',
  '<Relationship Id="rId1" Type="x/theme" Target="../../../x"/>',
  '<w:pgSz w:w="abc" w:h="-1" w:orient="landscape"/>',
  '<w:spacing w:line="0" w:lineRule="exact"/>',
  '<w:defaultTabStop w:val="0"/>',
  "&#x110000;",
  "&#99999999999999999999;",
  "&amp;",
  "&",
  "<",
  ">",
  "/>",
  '"',
  "'",
  "<!--",
  "-->",
  "<?xml",
  "?>",
  "<![CDATA[",
  "]]>",
  "<!DOCTYPE",
];

const xmlText = fc.string({
  unit: fc.oneof(fc.constantFrom(...XML_PIECES), fc.string({ maxLength: 2 })),
  maxLength: 80,
});

const PART_NAMES = [
  "word/document.xml",
  "word/styles.xml",
  "word/numbering.xml",
  "word/settings.xml",
  "word/_rels/document.xml.rels",
  "word/theme/theme1.xml",
  "word/media/a.png",
  "[Content_Types].xml",
  "word/",
  "other.bin",
];

const part = fc.tuple(fc.constantFrom(...PART_NAMES), fc.oneof(xmlText, fc.uint8Array({ maxLength: 64 })));

describe("any Word file", () => {
  it("loads or is refused with the loader's sentence, whatever its bytes", async () => {
    await fc.assert(
      fc.asyncProperty(fc.uint8Array({ maxLength: 600 }), (bytes) => loadedOrRefused(loadWord(bytes))),
      propertyRuns(100),
    );
  });

  it("loads or is refused for any package of Word parts, also as an outline", async () => {
    await fc.assert(
      fc.asyncProperty(fc.array(part, { maxLength: 7 }), fc.boolean(), async (parts, deflate) => {
        const zip = new JSZip();
        for (const [name, content] of parts) zip.file(name, content);
        const bytes = await zip.generateAsync({ type: "uint8array", compression: deflate ? "DEFLATE" : "STORE" });
        await loadedOrRefused(loadWord(bytes));
        await loadedOrRefused(docxOutline(bytes));
      }),
      propertyRuns(60),
    );
  });

  it("loads or is refused when a real file is damaged or cut", async () => {
    const made = await docx({
      body:
        paragraph([["Bold", "<w:b/>"], [" and plain"]], '<w:numPr><w:numId w:val="1"/></w:numPr>') +
        `<w:tbl><w:tr><w:tc>${paragraph([["cell"]])}</w:tc></w:tr></w:tbl>` +
        '<w:p><w:r><w:drawing><wp:inline><wp:extent cx="12700" cy="12700"/><a:blip r:embed="rId1"/></wp:inline></w:drawing></w:r></w:p>',
      styles: '<w:style w:styleId="Normal" w:default="1"><w:rPr><w:sz w:val="22"/></w:rPr></w:style>',
      numbering:
        '<w:abstractNum w:abstractNumId="0"><w:lvl w:ilvl="0"><w:numFmt w:val="bullet"/></w:lvl></w:abstractNum>' +
        '<w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num>',
      rels: '<Relationship Id="rId1" Type="x/image" Target="media/a.png"/>',
      parts: { "word/media/a.png": new Uint8Array(300).fill(7) },
    });
    const deflated = await (await JSZip.loadAsync(made)).generateAsync({ type: "uint8array", compression: "DEFLATE" });
    const change = fc.tuple(fc.nat(), fc.integer({ min: 0, max: 255 }));
    await fc.assert(
      fc.asyncProperty(
        fc.constantFrom(made, deflated),
        fc.array(change, { minLength: 1, maxLength: 8 }),
        fc.option(fc.nat()),
        async (original, changes, cut) => {
          const bytes = original.slice(0, cut === null ? undefined : cut % original.length);
          for (const [at, value] of changes) bytes[at % bytes.length] = value;
          await loadedOrRefused(loadWord(bytes));
        },
      ),
      propertyRuns(100),
    );
  });
});

describe("nesting without end", () => {
  const DEPTH = 100_000;
  it.each([
    ["content controls", "<w:sdt><w:sdtContent>".repeat(DEPTH)],
    ["tables", "<w:tbl><w:tr><w:tc>".repeat(DEPTH)],
    ["insertions in a paragraph", "<w:p>" + "<w:ins>".repeat(DEPTH) + "<w:r><w:t>x</w:t></w:r>"],
    ["hyperlinks", "<w:p>" + '<w:hyperlink r:id="rId1">'.repeat(DEPTH)],
    ["drawing parts", "<w:p><w:r><w:drawing><wp:inline>" + "<a:graphic>".repeat(DEPTH)],
  ])("loads %s nested 100,000 deep, keeping the text above them", async (_name, nested) => {
    const bytes = await docx({ body: paragraph([["Before"]]) + nested });
    const file = await loadWord(bytes);
    const first = file.items[0]!;
    expect(first.kind === "p" && first.pieces[0]).toMatchObject({ kind: "text", text: "Before" });
    expect(await docxOutline(bytes)).toContain("Before");
  });
});

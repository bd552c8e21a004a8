import JSZip from "jszip";
import { describe, expect, it } from "vitest";
import { loadWord, NO_BODY, NOT_A_WORD_DOCUMENT, type WordParagraph } from "./load";
import { docx, paragraph } from "./testing/docx";
import { pngHeader } from "../../lib/testing/pictures";

const paragraphs = async (bytes: Uint8Array) =>
  (await loadWord(bytes)).items.filter((item): item is WordParagraph => item.kind === "p");

describe("loadWord", () => {
  it("resolves styles through their chains over the document defaults", async () => {
    const styles = `
      <w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii="Arial"/><w:sz w:val="22"/></w:rPr></w:rPrDefault>
        <w:pPrDefault><w:pPr><w:spacing w:after="160" w:line="259" w:lineRule="auto"/></w:pPr></w:pPrDefault></w:docDefaults>
      <w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/></w:style>
      <w:style w:type="paragraph" w:styleId="Base"><w:basedOn w:val="Normal"/><w:rPr><w:rFonts w:ascii="Georgia"/><w:sz w:val="32"/></w:rPr></w:style>
      <w:style w:type="paragraph" w:styleId="Heading1"><w:basedOn w:val="Base"/><w:pPr><w:jc w:val="center"/></w:pPr><w:rPr><w:b/></w:rPr></w:style>
      <w:style w:type="paragraph" w:styleId="LoopA"><w:basedOn w:val="LoopB"/><w:rPr><w:i/></w:rPr></w:style>
      <w:style w:type="paragraph" w:styleId="LoopB"><w:basedOn w:val="LoopA"/><w:rPr><w:sz w:val="40"/></w:rPr></w:style>
      <w:style w:type="character" w:styleId="Strong"><w:rPr><w:b/><w:color w:val="FF0000"/></w:rPr></w:style>`;
    const [heading, looping, plain] = await paragraphs(
      await docx({
        styles,
        body:
          paragraph([["Title"]], '<w:pStyle w:val="Heading1"/>') +
          paragraph([["Loop"]], '<w:pStyle w:val="LoopA"/>') +
          `<w:p><w:r><w:t>a </w:t></w:r><w:r><w:rPr><w:rStyle w:val="Strong"/><w:i/></w:rPr><w:t>b</w:t></w:r></w:p>`,
      }),
    );
    expect(heading!.props).toMatchObject({
      align: "center",
      after: 8,
      line: { rule: "auto", mult: 259 / 240 },
      styleId: "Heading1",
    });
    expect(heading!.mark).toMatchObject({ font: "Georgia", size: 16, bold: true });
    expect(looping!.mark).toMatchObject({ italic: true, size: 20 });
    expect(
      plain!.pieces.map(
        (piece) =>
          piece.kind === "text" && [
            piece.text,
            piece.props.font,
            piece.props.bold,
            piece.props.italic,
            piece.props.color,
          ],
      ),
    ).toEqual([
      ["a ", "Arial", false, false, undefined],
      ["b", "Arial", true, true, "#ff0000"],
    ]);
  });

  it("keeps a field's result, fixes its paragraph and reads through hyperlinks", async () => {
    const [field, link] = await paragraphs(
      await docx({
        rels: '<Relationship Id="rId9" Type="http://x/hyperlink" Target="https://example.org/a" TargetMode="External"/>',
        body:
          `<w:p><w:r><w:t>Page </w:t></w:r><w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText> PAGE </w:instrText></w:r>` +
          `<w:r><w:fldChar w:fldCharType="separate"/></w:r><w:r><w:t>7</w:t></w:r><w:r><w:fldChar w:fldCharType="end"/></w:r></w:p>` +
          `<w:p><w:hyperlink r:id="rId9"><w:r><w:t>site &amp; more&#x21;</w:t></w:r></w:hyperlink><w:ins><w:r><w:t> new</w:t></w:r></w:ins></w:p>`,
      }),
    );
    expect(field!.fixed).toBe(true);
    expect(field!.pieces.map((piece) => piece.kind === "text" && piece.text).join("")).toBe("Page 7");
    expect(link!.fixed).toBe(false);
    expect(link!.pieces.map((piece) => piece.kind === "text" && [piece.text, piece.link])).toEqual([
      ["site & more!", "https://example.org/a"],
      [" new", undefined],
    ]);
  });

  it.each([
    [
      "a landscape section given in portrait order",
      '<w:pgSz w:w="12240" w:h="15840" w:orient="landscape"/><w:pgMar w:top="-1440" w:right="720" w:bottom="1440" w:left="720"/>',
      { width: 792, height: 612, top: 72, right: 36, left: 36 },
    ],
    ["no section properties", "", { width: 612, height: 792, top: 72, right: 72, bottom: 72, left: 72 }],
  ])("reads the page of %s", async (_name, section, page) => {
    const file = await loadWord(await docx({ body: `${paragraph([["x"]])}<w:sectPr>${section}</w:sectPr>` }));
    expect(file.page).toMatchObject(page);
  });

  it("reads tables with spans and vertical merges", async () => {
    const cell = (text: string, tcPr = "") => `<w:tc><w:tcPr>${tcPr}</w:tcPr>${paragraph([[text]])}</w:tc>`;
    const file = await loadWord(
      await docx({
        body:
          `<w:tbl><w:tblPr><w:tblBorders><w:top w:val="single" w:sz="4"/></w:tblBorders><w:tblInd w:w="200" w:type="dxa"/></w:tblPr>` +
          `<w:tblGrid><w:gridCol w:w="2000"/><w:gridCol w:w="3000"/></w:tblGrid>` +
          `<w:tr>${cell("a", '<w:vMerge w:val="restart"/><w:shd w:fill="EEEEEE"/>')}${cell("b", '<w:tcW w:w="3000" w:type="dxa"/>')}</w:tr>` +
          `<w:tr>${cell("", "<w:vMerge/>")}${cell("c")}</w:tr>` +
          `<w:tr>${cell("wide", '<w:gridSpan w:val="2"/>')}</w:tr></w:tbl>`,
      }),
    );
    const table = file.items[0]!;
    expect(table.kind).toBe("tbl");
    if (table.kind !== "tbl") return;
    expect(table).toMatchObject({ grid: [100, 150], borders: true, indent: 10 });
    expect(
      table.rows.map((row) => row.cells.map((cell) => [cell.span, cell.merged, cell.width, cell.shading])),
    ).toEqual([
      [
        [1, false, undefined, "#eeeeee"],
        [1, false, 150, undefined],
      ],
      [
        [1, true, undefined, undefined],
        [1, false, undefined, undefined],
      ],
      [[2, false, undefined, undefined]],
    ]);
  });

  it("reads a symbol whose code is below zero as no text", async () => {
    const [symbols] = await paragraphs(
      await docx({ body: '<w:p><w:r><w:t>a</w:t><w:sym w:char="-1"/><w:sym w:char="2192"/></w:r></w:p>' }),
    );
    expect(symbols!.fixed).toBe(true);
    expect(symbols!.pieces.map((piece) => piece.kind === "text" && piece.text)).toEqual(["a→"]);
  });

  /** The package deflated, with the stored data of one part overwritten so that it no longer unpacks. */
  async function damaged(bytes: Uint8Array, name: string): Promise<Uint8Array> {
    const packed = await (await JSZip.loadAsync(bytes)).generateAsync({ type: "uint8array", compression: "DEFLATE" });
    const view = new DataView(packed.buffer);
    for (let at = 0; view.getUint32(at, true) === 0x04034b50;) {
      const size = view.getUint32(at + 18, true);
      const nameLength = view.getUint16(at + 26, true);
      const data = at + 30 + nameLength + view.getUint16(at + 28, true);
      if (new TextDecoder().decode(packed.subarray(at + 30, at + 30 + nameLength)) === name) {
        packed.fill(0xff, data, data + size);
        return packed;
      }
      at = data + size;
    }
    throw new Error(`no part ${name}`);
  }

  it("refuses a package whose parts cannot be unpacked, but leaves out a damaged picture", async () => {
    const picture =
      '<w:p><w:r><w:t>before</w:t><w:drawing><wp:inline><wp:extent cx="12700" cy="12700"/><a:blip r:embed="rId1"/></wp:inline></w:drawing></w:r></w:p>';
    const made = await docx({
      body: picture,
      styles: '<w:style w:styleId="Normal" w:default="1"/>',
      rels: '<Relationship Id="rId1" Type="x/image" Target="media/a.png"/>',
      parts: { "word/media/a.png": pngHeader(1, 1, 200) },
    });
    for (const name of ["word/document.xml", "word/styles.xml", "word/_rels/document.xml.rels"]) {
      await expect(loadWord(await damaged(made, name))).rejects.toThrow(NOT_A_WORD_DOCUMENT);
    }
    const [kept] = await paragraphs(await damaged(made, "word/media/a.png"));
    expect(kept!.pieces.map((piece) => piece.kind)).toEqual(["text"]);
    const [whole] = await paragraphs(made);
    expect(whole!.pieces.map((piece) => piece.kind)).toEqual(["text", "image"]);
  });

  it("refuses files that are not Word documents or have no body", async () => {
    await expect(loadWord(new TextEncoder().encode("plain text"))).rejects.toThrow(NOT_A_WORD_DOCUMENT);
    const zip = new JSZip();
    zip.file("word/document.xml", '<w:document xmlns:w="x"></w:document>');
    await expect(loadWord(await zip.generateAsync({ type: "uint8array" }))).rejects.toThrow(NO_BODY);
  });
});
